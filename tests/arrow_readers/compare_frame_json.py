"""Reads each frame in both of its forms, NAME.json (the frame JSON form,
with Python's json module) and NAME.arrow (the Arrow IPC file, with pyarrow),
and checks that they describe the same frame: name, refId, meta, each
field's name, type, nullability, labels and config, and every cell, after
the JSON side's "entities" (NaN and infinities) and "nanos" (sub-millisecond
parts) are put back. A NAME.json without NAME.arrow is only read. Prints one
JSON object mapping NAME to "ok" or to the list of differences found.

The JSON text must be strict JSON in UTF-8: NaN, Infinity and the like are
refused, as a standard parser would. "-0" is read as the float -0.0 (the
writer's negative zero), which json reads as the integer 0 by default.
"""

import json
import math
import os
import struct
import sys

import pyarrow as pa

ITEM_TYPES = {
    "int8": pa.int8(), "int16": pa.int16(), "int32": pa.int32(), "int64": pa.int64(),
    "uint8": pa.uint8(), "uint16": pa.uint16(), "uint32": pa.uint32(), "uint64": pa.uint64(),
    "float32": pa.float32(), "float64": pa.float64(), "string": pa.string(), "bool": pa.bool_(),
    "time.Time": pa.timestamp("ns"), "json.RawMessage": pa.binary(), "enum": pa.uint16(),
}


def refuse_constant(name):
    raise ValueError("not JSON: " + name)


def read_arrow(path):
    with pa.memory_map(path) as source:
        reader = pa.ipc.open_file(source)
        schema = reader.schema
        batches = [reader.get_batch(i) for i in range(reader.num_record_batches)]
    return schema, pa.Table.from_batches(batches, schema=schema)


def meta_json(metadata, key):
    value = (metadata or {}).get(key.encode())
    return None if value is None else json.loads(value.decode())


def wrap64(n):
    return (n + 2**63) % 2**64 - 2**63


def same_float(item, want, got):
    if want is None or got is None:
        return want is got
    if math.isnan(want) or math.isnan(got):
        return math.isnan(want) and math.isnan(got)
    if item == "float32":
        return struct.pack("<f", want) == struct.pack("<f", got)
    return struct.pack("<d", want) == struct.pack("<d", got)


def compare(name, text, arrow_path):
    diffs = []
    # "-0" (a float cell holding negative zero) would read as the integer 0.
    doc = json.loads(text.decode("utf-8"), parse_constant=refuse_constant,
                     parse_int=lambda s: -0.0 if s == "-0" else int(s))
    if not os.path.exists(arrow_path):
        return "ok"  # a text without its Arrow twin: reading it is the check
    if set(doc) != {"schema", "data"}:
        return ["members %s" % sorted(doc)]
    schema_json, data = doc["schema"], doc["data"]
    schema, table = read_arrow(arrow_path)
    md = schema.metadata or {}
    for key in ("name", "refId"):
        if md.get(key.encode(), b"").decode() != schema_json.get(key, ""):
            diffs.append("%s: arrow %r, json %r" % (key, md.get(key.encode()), schema_json.get(key)))
    if meta_json(md, "meta") != schema_json.get("meta"):
        diffs.append("meta differs")
    fields = schema_json["fields"]
    if len(fields) != len(schema):
        return diffs + ["%d fields in json, %d in arrow" % (len(fields), len(schema))]

    values = data["values"]
    entities = data.get("entities") or [None] * len(fields)
    nanos = data.get("nanos") or [None] * len(fields)
    for k, (fj, fa) in enumerate(zip(fields, schema)):
        where = "field %d %r" % (k, fa.name)
        item = fj["typeInfo"]["frame"]
        nullable = fj["typeInfo"].get("nullable", False)
        if fj.get("name", "") != fa.name:
            diffs.append("%s: json name %r" % (where, fj.get("name")))
        if ITEM_TYPES[item] != fa.type or nullable != fa.nullable:
            diffs.append("%s: json %s nullable=%s, arrow %s nullable=%s" % (where, item, nullable, fa.type, fa.nullable))
        if fj.get("type") != (fa.metadata or {}).get(b"tstype", b"").decode():
            diffs.append("%s: type %r" % (where, fj.get("type")))
        for key in ("labels", "config"):
            if fj.get(key) != meta_json(fa.metadata, key):
                diffs.append("%s: %s differ" % (where, key))

        cells = list(values[k]) if k < len(values) else []
        for entity, value in (("NaN", math.nan), ("Inf", math.inf), ("NegInf", -math.inf)):
            for row in (entities[k] or {}).get(entity, []):
                cells[row] = value
        column = table.column(k)
        if item == "time.Time":
            arrow_cells = column.cast(pa.int64()).to_pylist()
            extra = nanos[k] or [0] * len(cells)
            cells = [None if c is None else wrap64(c * 1_000_000 + n) for c, n in zip(cells, extra)]
        else:
            arrow_cells = column.to_pylist()
        if len(arrow_cells) != len(cells):
            diffs.append("%s: %d json cells, %d arrow cells" % (where, len(cells), len(arrow_cells)))
            continue
        for row, (want, got) in enumerate(zip(cells, arrow_cells)):
            if item in ("float32", "float64"):
                ok = same_float(item, want, got)
            elif item == "json.RawMessage":
                ok = (want is None and not got) or (got is not None and json.loads(got) == want)
            else:
                ok = want == got and type(want) == type(got)
            if not ok:
                diffs.append("%s row %d: json %r, arrow %r" % (where, row, want, got))
    return diffs or "ok"


def main():
    out = {}
    for path in sys.argv[1:]:
        if not path.endswith(".json"):
            continue
        name = os.path.basename(path)[: -len(".json")]
        with open(path, "rb") as f:
            text = f.read()
        try:
            out[name] = compare(name, text, path[: -len(".json")] + ".arrow")
        except Exception as e:  # a reader refusing the input is a finding, not a crash
            out[name] = ["%s: %s" % (type(e).__name__, e)]
    print(json.dumps(out))


if __name__ == "__main__":
    main()
