#!/usr/bin/env bash
# fuzz.sh [TARGET] [SECONDS]: builds the libFuzzer targets (clang, ASan +
# UBSan, into build-fuzz: scripts/build.sh build-fuzz fuzz) and runs TARGET
# (default: every target) for SECONDS each (default 30). The checked-in seeds
# under fuzz/corpus/TARGET are read, never written; new inputs go to
# build-fuzz/corpus/TARGET. A crash, leak or time-out leaves its input in
# build-fuzz/crashes/ and fails the script.
# OMBREL_FUZZ_RUNS=N stops each target after N executions instead (SECONDS
# then only caps it; 0 means no cap), for the long runs.
# OMBREL_FUZZ_TIMEOUT (seconds per input, default 10) and OMBREL_FUZZ_MAX_LEN
# (bytes per input, default 65536) tune those runs.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
which="${1:-all}"
seconds="${2:-30}"
runs="${OMBREL_FUZZ_RUNS:--1}"
timeout="${OMBREL_FUZZ_TIMEOUT:-10}"
maxLen="${OMBREL_FUZZ_MAX_LEN:-65536}"

bash scripts/build.sh build-fuzz fuzz fuzzers

targets=()
for f in fuzz/*_fuzz.cc; do
  t="$(basename "$f" .cc)"
  [ "$which" = all ] || [ "$which" = "$t" ] && targets+=("$t")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no target named $which" >&2; exit 2; }

mkdir -p build-fuzz/crashes
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "fuzz/corpus/$t"
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  if [ "$runs" -ge 0 ]; then echo "== $t ($runs runs)"; else echo "== $t (${seconds}s)"; fi
  log="build-fuzz/$t.log"
  set +e
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/$t" -max_total_time="$seconds" -runs="$runs" -timeout="$timeout" -rss_limit_mb=2048 -max_len="$maxLen" \
    -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$t-" "${dict[@]}" \
    "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1
  status=$?
  set -e
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$log" || true
  if [ "$status" -ne 0 ]; then
    grep -E -A25 "==[0-9]+==ERROR|runtime error|deadly signal|Test unit written" "$log" | sed -n 1,60p >&2 || true
    echo "fuzz: $t failed (log: $log)" >&2
    exit 1
  fi
done
