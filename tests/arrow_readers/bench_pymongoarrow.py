"""Times pymongoarrow turning the documents of src/mongo/convert/docs_bench.cc
(1,000,000 documents, the same members and values) into an Arrow table, so
that its figures can be held against BM_ToFrames and BM_ToFramesArrow.

  $OMBREL_TOOLS/venv-pymongoarrow/bin/python tests/arrow_readers/bench_pymongoarrow.py [repetitions]

The documents are encoded once with pymongo's bson package into one BSON
byte stream, as a cursor batch arrives; that is not timed. Timed is what
pymongoarrow does for each batch of find_arrow_all: a context on the schema,
the stream through it, and the table out of it. Variants:

  table         an explicit schema ("meta" as a struct)
  inferred      no schema: pymongoarrow takes the columns from the documents,
                as our conversion discovers them
  table_ipc     table, then the table as an Arrow IPC file in memory
  inferred_ipc  inferred, then the same

Each prints "VARIANT_wall MS" and "VARIANT_cpu MS", the medians over the
repetitions, then the row count and the IPC file's size.
"""

import statistics
import sys
import time

import bson
import pyarrow as pa
import pymongoarrow
from pymongoarrow.context import PyMongoArrowContext
from pymongoarrow.schema import Schema
from pymongoarrow.types import ObjectIdType

DOCS = 1_000_000
HOSTS = ["alpha", "bravo", "charlie-long-host-name", "delta"]
TS0 = 1_700_000_000_000
CHECKED = (0, 1, 2, 3, 7, 500_001, DOCS - 1)

SCHEMA = Schema({
    "value": pa.float64(),
    "count": pa.int32(),
    "host": pa.string(),
    "ts": pa.timestamp("ms"),
    "ok": pa.bool_(),
    "ref": ObjectIdType(),
    "meta": pa.struct([("level", pa.int32()), ("zone", pa.string())]),
})


def documents():
    """The BSON stream, and the ObjectId of each checked row."""
    parts, refs = [], {}
    encode = bson.encode
    for i in range(DOCS):
        ref = bson.ObjectId()
        if i in CHECKED:
            refs[i] = ref
        parts.append(encode({
            "value": i * 0.25,
            "count": i % 1000,
            "host": HOSTS[i % 4],
            "ts": bson.DatetimeMS(TS0 + i * 1000),
            "ok": i % 3 == 0,
            "ref": ref,
            "meta": {"level": i % 7, "zone": "eu" if i % 2 else "us"},
        }))
    return b"".join(parts), refs


def to_table(stream, schema):
    context = PyMongoArrowContext(schema)
    context.process_bson_stream(stream)
    return context.finish()


def to_ipc(tbl):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_file(sink, tbl.schema) as writer:
        writer.write_table(tbl)
    return sink.getvalue()


def check(tbl, refs, label):
    """Fails unless every row is there with the values the documents hold."""
    if tbl.num_rows != DOCS:
        sys.exit("%s: %d rows, want %d" % (label, tbl.num_rows, DOCS))
    want_cols = ["value", "count", "host", "ts", "ok", "ref", "meta"]
    if tbl.column_names != want_cols:
        sys.exit("%s: columns %s, want %s" % (label, tbl.column_names, want_cols))
    for i in CHECKED:
        row = {name: tbl.column(name)[i] for name in want_cols}
        got = {
            "value": row["value"].as_py(),
            "count": row["count"].as_py(),
            "host": row["host"].as_py(),
            "ts": row["ts"].cast(pa.int64()).as_py(),
            "ok": row["ok"].as_py(),
            "ref": bytes(row["ref"].value.as_py()),
            "meta": row["meta"].as_py(),
        }
        want = {
            "value": i * 0.25,
            "count": i % 1000,
            "host": HOSTS[i % 4],
            "ts": TS0 + i * 1000,
            "ok": i % 3 == 0,
            "ref": refs[i].binary,
            "meta": {"level": i % 7, "zone": "eu" if i % 2 else "us"},
        }
        if got != want:
            sys.exit("%s: row %d is %s, want %s" % (label, i, got, want))


def median_ms(fn, reps):
    wall, cpu = [], []
    for _ in range(reps):
        start, start_cpu = time.perf_counter(), time.process_time()
        out = fn()
        wall.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
        del out
    return 1e3 * statistics.median(wall), 1e3 * statistics.median(cpu)


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    print("pymongoarrow %s pyarrow %s memory pool %s"
          % (pymongoarrow.__version__, pa.__version__, pa.default_memory_pool().backend_name))
    stream, refs = documents()
    print("bson_bytes %d" % len(stream))

    schemas = {"table": SCHEMA, "inferred": None}
    ipc_bytes = {}
    for name, schema in schemas.items():
        tbl = to_table(stream, schema)
        check(tbl, refs, name)
        ipc = to_ipc(tbl)
        with pa.ipc.open_file(ipc) as reader:
            check(reader.read_all(), refs, name + "_ipc")
        ipc_bytes[name] = ipc.size
        del tbl, ipc

    variants = {
        "table": lambda: to_table(stream, SCHEMA),
        "inferred": lambda: to_table(stream, None),
        "table_ipc": lambda: to_ipc(to_table(stream, SCHEMA)),
        "inferred_ipc": lambda: to_ipc(to_table(stream, None)),
    }
    for name, fn in variants.items():
        wall, cpu = median_ms(fn, reps)
        print("%s_wall %.2f" % (name, wall))
        print("%s_cpu %.2f" % (name, cpu))
    print("rows %d" % DOCS)
    for name, size in ipc_bytes.items():
        print("%s_ipc_bytes %d" % (name, size))


if __name__ == "__main__":
    main()
