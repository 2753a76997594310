"""Times orjson dumping and loading the values of the JSON benchmark frame
(src/encode/bench_frame.h: 1,000,000 rows, 8 columns, with and without nulls)
held as Python lists, in the same document shape as the frame's JSON form:
{"schema": {...}, "data": {"values": [[...], ...]}}, times as whole
milliseconds, nulls as None. The figures sit beside BM_FrameToJSON and
BM_UnmarshalJSON of build/bench/frame_json_bench.

  $OMBREL_TOOLS/venv/bin/python tests/arrow_readers/bench_orjson.py [repetitions] [--json]

Prints one line per case: the median wall and CPU time and the MB/s of the
JSON text (its own output's size), as the benchmark reports bytes_per_second;
with --json one JSON object of the same figures instead (for
scripts/bench-json.sh).
"""

import json
import sys
import time

import orjson

ROWS = 1_000_000


def document(with_nulls):
    def cell(i, v):
        return None if with_nulls and i % 10 == 3 else v

    rng = range(ROWS)
    values = [
        [1_700_000_000_000 + i * 1000 for i in rng],
        [cell(i, i * 0.5) for i in rng],
        [cell(i, (i % 1000) / 7.0) for i in rng],
        [cell(i, i * 3) for i in rng],
        [cell(i, i % 100000) for i in rng],
        [cell(i, i % 256) for i in rng],
        [cell(i, i % 3 == 0) for i in rng],
        [cell(i, "host-%d" % (i % 1000)) for i in rng],
    ]
    kinds = [("time", "time", "time.Time", False), ("f64", "number", "float64", True),
             ("f64b", "number", "float64", True), ("i64", "number", "int64", True),
             ("i32", "number", "int32", True), ("u8", "number", "uint8", True),
             ("flag", "boolean", "bool", True), ("host", "string", "string", True)]
    fields = []
    for name, display, item, nullable in kinds:
        info = {"frame": item}
        if nullable:
            info["nullable"] = True
        fields.append({"name": name, "type": display, "typeInfo": info})
    return {"schema": {"name": "bench", "refId": "A", "fields": fields}, "data": {"values": values}}


def timed(fn, reps):
    wall, cpu = [], []
    for _ in range(reps):
        start, start_cpu = time.perf_counter(), time.process_time()
        fn()
        wall.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    wall.sort()
    cpu.sort()
    return wall[len(wall) // 2], cpu[len(cpu) // 2]


def main():
    args = [a for a in sys.argv[1:] if a != "--json"]
    as_json = "--json" in sys.argv[1:]
    reps = int(args[0]) if args else 10
    figures = {"orjson": orjson.__version__}
    if not as_json:
        print("orjson", orjson.__version__)
    for with_nulls in (False, True):
        doc = document(with_nulls)
        text = orjson.dumps(doc)
        mb = len(text) / 1e6
        for name, fn in (("dumps", lambda: orjson.dumps(doc)), ("loads", lambda: orjson.loads(text))):
            wall, cpu = timed(fn, reps)
            case = "orjson_%s/nulls:%d" % (name, with_nulls)
            figures[case] = {"wall_ms": 1e3 * wall, "cpu_ms": 1e3 * cpu, "json_MB": mb}
            if not as_json:
                print("%s  wall median %.1f ms  cpu median %.1f ms  json %.1f MB  %.1f MB/s (cpu)"
                      % (case, 1e3 * wall, 1e3 * cpu, mb, mb / cpu))
    if as_json:
        print(json.dumps(figures))


if __name__ == "__main__":
    main()
