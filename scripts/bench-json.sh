#!/usr/bin/env bash
# bench-json.sh [DIR]: the frame JSON writer and reader against orjson on the
# same values. Runs DIR/bench/frame_json_bench (default build; it is not
# built here) and tests/arrow_readers/bench_orjson.py in one go and prints,
# per case, the MB/s of JSON text on CPU time (each side on its own text's
# size) and the ratio ours / orjson: FrameToJSON against orjson.dumps,
# UnmarshalJSON (which also builds the typed columns) against orjson.loads.
# Above 1 means we are faster.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
python="${OMBREL_TOOLS:-$HOME/.cache/ombrel}/venv/bin/python"

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$dir/bench/frame_json_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/ours.json" --benchmark_out_format=json
"$python" tests/arrow_readers/bench_orjson.py 5 --json >"$out/theirs.json"

"$python" - "$out/ours.json" "$out/theirs.json" <<'PY'
import json, sys
ours = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
theirs = json.load(open(sys.argv[2]))
print("\norjson", theirs["orjson"])
for mine, other in (("BM_FrameToJSON", "orjson_dumps"), ("BM_UnmarshalJSON", "orjson_loads")):
    for nulls in (0, 1):
        b = ours["%s/nulls:%d_median" % (mine, nulls)]
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        cpu_ms = b["cpu_time"] * scale
        o = theirs["%s/nulls:%d" % (other, nulls)]
        ours_mbs = b["json_MB"] / (cpu_ms / 1e3)
        theirs_mbs = o["json_MB"] / (o["cpu_ms"] / 1e3)
        print("%-22s nulls:%d  ours %7.1f MB/s (%6.1f ms)  %s %7.1f MB/s (%6.1f ms)  ratio %.2f"
              % (mine[3:], nulls, ours_mbs, cpu_ms, other, theirs_mbs, o["cpu_ms"], ours_mbs / theirs_mbs))
PY
