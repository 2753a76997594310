"""Reads Arrow IPC files with pyarrow and prints one JSON object that maps
each file's base name to a description of what pyarrow found in it:

  {"metadata": [[key, value], ...],            schema metadata, in file order
   "fields": [{"name", "type", "nullable", "metadata": [[key, value], ...]}],
   "batches": n, "rows": n,
   "columns": [[value, ...], ...]}             null for a null element

Types use one vocabulary shared with read_arrow_js.mjs ("int8" ... "uint64",
"float32", "float64", "utf8", "binary", "bool", "timestamp[ns]", with ", tz=Z"
appended when a time zone is set). Values are written so that nothing is lost
on the way: integers and timestamps as decimal strings, floats as the hex of
their IEEE bits, binary as hex, strings as strings, booleans as booleans.
On a read failure the file maps to {"error": text}.
"""

import json
import os
import struct
import sys

import pyarrow as pa
import pyarrow.ipc as ipc


def type_name(t):
    if pa.types.is_timestamp(t):
        name = "timestamp[%s]" % t.unit
        return name + (", tz=" + t.tz if t.tz is not None else "")
    if pa.types.is_float32(t):
        return "float32"
    if pa.types.is_float64(t):
        return "float64"
    if pa.types.is_string(t):
        return "utf8"
    return str(t)


def pairs(metadata):
    return [[k.decode("utf-8"), v.decode("utf-8")] for k, v in (metadata or {}).items()]


def cell(t, value):
    if value is None:
        return None
    if pa.types.is_float32(t):
        return "%08x" % struct.unpack("<I", struct.pack("<f", value))[0]
    if pa.types.is_float64(t):
        return "%016x" % struct.unpack("<Q", struct.pack("<d", value))[0]
    if pa.types.is_integer(t):
        return str(value)
    if pa.types.is_binary(t):
        return value.hex()
    return value


def column_values(t, array):
    if pa.types.is_timestamp(t):
        # Raw nanosecond counts: datetime objects cannot hold all of them.
        return [None if v is None else str(v) for v in array.cast(pa.int64()).to_pylist()]
    return [cell(t, v) for v in array.to_pylist()]


def describe(path):
    with pa.memory_map(path) as source:
        reader = ipc.open_file(source)
        schema = reader.schema
        batches = [reader.get_batch(i) for i in range(reader.num_record_batches)]
        for batch in batches:
            batch.validate(full=True)  # offsets, UTF-8, buffer sizes
    table = pa.Table.from_batches(batches, schema=schema)
    return {
        "metadata": pairs(schema.metadata),
        "fields": [
            {
                "name": f.name,
                "type": type_name(f.type),
                "nullable": f.nullable,
                "metadata": pairs(f.metadata),
            }
            for f in schema
        ],
        "batches": len(batches),
        "rows": table.num_rows,
        "columns": [
            column_values(f.type, table.column(i).combine_chunks()) if table.num_rows else []
            for i, f in enumerate(schema)
        ],
    }


def main():
    out = {}
    for path in sys.argv[1:]:
        try:
            out[os.path.basename(path)] = describe(path)
        except Exception as e:  # the test reports the reader's own words
            out[os.path.basename(path)] = {"error": "%s: %s" % (type(e).__name__, e)}
    json.dump(out, sys.stdout, sort_keys=True)


if __name__ == "__main__":
    main()
