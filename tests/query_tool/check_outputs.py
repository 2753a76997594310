"""Checks that the four outputs of ombrel-query for the same queries agree:

  ARROW_DIR   the Arrow IPC files as the plugin sent them (--format arrow),
              read by pyarrow: the reference
  JSON_FILE   the response in its JSON form (--format json), read by Python's
              json module; each frame must describe the same frame as its
              Arrow file (compare_frame_json.compare)
  CSV_DIR     one CSV file per frame (--format csv), read by Python's csv
              module: the header names the fields (labels in braces) and
              every cell holds the Arrow value
  TABLE_FILE  the table output (--format table, no terminal: nothing cut or
              wrapped): per frame, the same cells as the CSV file

Prints one JSON object: {"frames": N, "diffs": [...]}.
"""

import csv
import datetime
import json
import math
import os
import struct
import sys

import pyarrow as pa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "arrow_readers"))
import compare_frame_json  # noqa: E402


def read_arrow(path):
    with pa.memory_map(path) as source:
        reader = pa.ipc.open_file(source)
        batches = [reader.get_batch(i) for i in range(reader.num_record_batches)]
        return reader.schema, pa.Table.from_batches(batches, schema=reader.schema)


def title(field):
    labels = json.loads((field.metadata or {}).get(b"labels", b"{}").decode())
    if not labels:
        return field.name
    return "%s {%s}" % (field.name, ", ".join("%s=%s" % (k, labels[k]) for k in sorted(labels)))


def rfc3339_ns(text):
    """Nanoseconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.fffffffff]Z"."""
    assert text.endswith("Z"), text
    whole, _, fraction = text[:-1].partition(".")
    seconds = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return int(seconds.timestamp()) * 1_000_000_000 + int((fraction + "000000000")[:9])


def float_text(text):
    special = {"NaN": math.nan, "+Inf": math.inf, "-Inf": -math.inf}
    return special[text] if text in special else float(text)


def same_cell(arrow_type, value, text):
    """Whether the CSV text of a cell holds the Arrow value."""
    if value is None:
        return text == ""
    if pa.types.is_timestamp(arrow_type):
        return rfc3339_ns(text) == value
    if pa.types.is_boolean(arrow_type):
        return text == ("true" if value else "false")
    if pa.types.is_integer(arrow_type):
        return int(text) == value
    if pa.types.is_floating(arrow_type):
        got = float_text(text)
        if math.isnan(value) or math.isnan(got):
            return math.isnan(value) and math.isnan(got)
        fmt = "<f" if arrow_type == pa.float32() else "<d"
        return struct.pack(fmt, value) == struct.pack(fmt, got)
    if pa.types.is_binary(arrow_type):
        return json.loads(text) == json.loads(value)
    return text == value


def table_blocks(text):
    """The table output as {(refId, frame index): [rows of cell texts]}."""
    blocks = {}
    ref, index, lines = None, -1, text.split("\n")
    k = 0
    while k < len(lines):
        line = lines[k]
        if line.startswith("== "):
            ref, index = line[3:].split(":")[0], -1
        elif line.startswith("-- frame "):
            index += 1
            # Head lines up to the rule, whose dashes give the columns.
            j = k + 1
            while j < len(lines) and not (lines[j] and set(lines[j]) <= {"-", " "}):
                j += 1
            if j == len(lines):
                break
            spans, start = [], 0
            for part in lines[j].split("  "):
                spans.append((start, start + len(part)))
                start += len(part) + 2
            rows = []
            j += 1
            while j < len(lines) and lines[j] != "" and not lines[j].startswith(("warning:", "info:", "error:", "(")):
                rows.append([lines[j][a:b].strip() for a, b in spans])
                j += 1
            blocks[(ref, index)] = rows
            k = j
            continue
        k += 1
    return blocks


def main():
    arrow_dir, json_file, csv_dir, table_file = sys.argv[1:5]
    diffs = []
    with open(json_file, "rb") as f:
        response = json.loads(f.read().decode("utf-8"), parse_int=lambda s: -0.0 if s == "-0" else int(s))
    with open(table_file, encoding="utf-8") as f:
        tables = table_blocks(f.read())
    names = sorted(n for n in os.listdir(arrow_dir) if n.endswith(".arrow"))
    for name in names:
        base = name[: -len(".arrow")]
        ref, index = base.split("-")[0], int(base.split("-")[1])
        where = base
        schema, table = read_arrow(os.path.join(arrow_dir, name))

        frames = response["results"].get(ref, {}).get("frames", [])
        if index >= len(frames):
            diffs.append("%s: no frame in the JSON form" % where)
        else:
            text = json.dumps(frames[index]).encode("utf-8")
            result = compare_frame_json.compare(base, text, os.path.join(arrow_dir, name))
            if result != "ok":
                diffs.append("%s: json and arrow: %s" % (where, result))

        if len(schema) == 0:
            continue  # an error frame: no CSV, no table
        csv_path = os.path.join(csv_dir, base + ".csv")
        if not os.path.exists(csv_path):
            diffs.append("%s: no CSV file" % where)
            continue
        with open(csv_path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        if rows[0] != [title(field) for field in schema]:
            diffs.append("%s: CSV header %r" % (where, rows[0]))
        body = rows[1:]
        if len(body) != table.num_rows:
            diffs.append("%s: %d CSV rows, %d in Arrow" % (where, len(body), table.num_rows))
            continue
        columns = []
        for k, field in enumerate(schema):
            column = table.column(k)
            cells = column.cast(pa.int64()).to_pylist() if pa.types.is_timestamp(field.type) else column.to_pylist()
            columns.append(cells)
            for row in range(table.num_rows):
                if not same_cell(field.type, cells[row], body[row][k]):
                    diffs.append("%s field %r row %d: CSV %r, Arrow %r" % (where, field.name, row, body[row][k], cells[row]))

        shown = tables.get((ref, index))
        if shown is None:
            diffs.append("%s: not in the table output" % where)
            continue
        want = [["null" if columns[k][row] is None else body[row][k] for k in range(len(schema))]
                for row in range(table.num_rows)]
        if shown != want:
            diffs.append("%s: table rows %r, CSV rows %r" % (where, shown, want))
    print(json.dumps({"frames": len(names), "diffs": diffs}))


if __name__ == "__main__":
    main()
