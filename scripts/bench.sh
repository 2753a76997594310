#!/usr/bin/env bash
# bench.sh [DIR] [--quick]: runs every benchmark built in DIR/bench.
# --quick runs each case once with a minimal time, as CI does; without it the
# figures are the ones worth reporting.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
args=()
[ "${2:-}" = "--quick" ] && args=(--benchmark_min_time=0.001)
shopt -s nullglob
for b in "$dir"/bench/*; do
  [ -x "$b" ] || continue
  echo "-- $(basename "$b")"
  "$b" "${args[@]}"
done
