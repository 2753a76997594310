#!/usr/bin/env bash
# bench-pymongoarrow.sh [DIR]: our documents-to-frames conversion against
# pymongoarrow on the same 1,000,000 documents, already in memory as BSON.
# Runs docs_bench from DIR (default build; it is not built here) at
# 1,000,000 documents and
# tests/arrow_readers/bench_pymongoarrow.py, then prints the ratios of the
# medians: BM_ToFrames against pymongoarrow's table, BM_ToFramesArrow against
# its table written as an Arrow IPC file. Below 1 means we are faster.
#
# pymongoarrow lives in its own virtual environment, pinned with the pyarrow
# its wheel was built against (another pyarrow warns of a binary mismatch).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"

tools="${OMBREL_TOOLS:-$HOME/.cache/ombrel}"
venv="$tools/venv-pymongoarrow"
pins=(pymongoarrow==1.15.0 pyarrow==25.0.0 pymongo==4.20.3 numpy==2.4.6)
if ! "$venv/bin/python" -c "
import sys, pyarrow, pymongoarrow
sys.exit((pymongoarrow.__version__, pyarrow.__version__) != ('1.15.0', '25.0.0'))" 2>/dev/null; then
  echo "setup: ${pins[*]} into $venv"
  python3 -m venv "$venv"
  "$venv/bin/pip" install --quiet --disable-pip-version-check "${pins[@]}"
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

if [ -x "$dir/bench/docs_bench" ]; then
  "$dir/bench/docs_bench" --benchmark_filter='BM_(BareWalk|ToFrames)[A-Za-z]*/1000000$' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true | tee "$out/ours"
else
  echo "no $dir/bench/docs_bench: our side skipped"
  : >"$out/ours"
fi
echo
"$venv/bin/python" tests/arrow_readers/bench_pymongoarrow.py | tee "$out/theirs"
echo

# Median wall and CPU milliseconds of one of ours at 1,000,000 documents:
# "BM_X/1000000_median 812345 us 810123 us 3" (or in ms).
ours() {
  awk -v n="$1/1000000_median" '$1 == n { s = $3 == "us" ? 1000 : $3 == "ns" ? 1000000 : 1; print $2 / s, $4 / s }' "$out/ours"
}
theirs() { awk -v n="$1" '$1 == n "_wall" { w = $2 } $1 == n "_cpu" { c = $2 } END { print w, c }' "$out/theirs"; }
ratio() {
  local o t
  o="$(ours "$1")"
  t="$(theirs "$2")"
  [ -n "$o" ] || { echo "$1: no figure"; return; }
  echo "$o $t" | awk -v l="$1 / pymongoarrow $2" '{
    printf "%-44s wall %8.1f / %8.1f ms = %.2f   cpu %8.1f / %8.1f ms = %.2f\n", l, $1, $3, $1 / $3, $2, $4, $2 / $4 }'
}
ratio BM_ToFrames table
ratio BM_ToFramesArrow table_ipc
# Ours discovers the columns from the documents, as pymongoarrow does without a schema.
ratio BM_ToFrames inferred
ratio BM_ToFramesArrow inferred_ipc
