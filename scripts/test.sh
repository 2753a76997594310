#!/usr/bin/env bash
# Sets everything up and runs the whole suite: each setup step twice in a row
# (the second run must succeed and do nothing), the normal build, the packaged
# static plugin (scripts/package.sh) with the end-to-end suites run against it
# (a check in a bare chroot among them), the AddressSanitizer +
# UndefinedBehaviorSanitizer build (clang; the same build gives the fuzz
# targets) with the whole suite and a short run of every fuzz target, the
# ThreadSanitizer build of the concurrency tests, and a short run of every
# benchmark. Each step's heading gives the seconds since the start.
set -euo pipefail
cd "$(dirname "$0")/.."
began=$(date +%s)
heading() { echo "== [$(( $(date +%s) - began )) s] $*"; }
trap 'echo "== [$(( $(date +%s) - began )) s] end (exit $?)"' EXIT
heading "setup"
bash scripts/setup.sh
export OMBREL_TOOLS="${OMBREL_TOOLS:-$HOME/.cache/ombrel}"

heading "setup steps, each run twice in a row: both succeed, the second finds everything in place"
# A second run must do nothing (every step says "setup: ..." when it has work
# to do) and exit 0.
for step in scripts/setup.d/*.sh; do
  for run in first second; do
    start=$(date +%s%N)
    if ! out="$(bash "$step" 2>&1)"; then
      printf '%s\n' "$out" >&2
      echo "test: $step failed on its $run run" >&2
      exit 1
    fi
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
  done
  if [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    echo "test: $step did its work again on its second run" >&2
    exit 1
  fi
  echo "$step: second run ${ms} ms"
done

heading "normal build"
bash scripts/build.sh build
# The load case (label "load") runs once, against the packaged plugin below.
ctest --test-dir build --output-on-failure -j 2 -LE load

heading "the packaged plugin: static release build, its folder, a bare chroot, and the end-to-end suites against it"
OMBREL_WERROR=ON bash scripts/package.sh
OMBREL_PLUGIN_EXE="$PWD/dist/corvane-ombrel-datasource/ombrel-datasource" \
  ctest --test-dir build --output-on-failure -j 2 -L e2e
heading "32 large results at once within the memory budget, against the packaged plugin"
OMBREL_PLUGIN_EXE="$PWD/dist/corvane-ombrel-datasource/ombrel-datasource" \
  ctest --test-dir build --output-on-failure -L load

heading "address + undefined sanitizer build (clang, instrumented for the fuzz targets too) and the suite under it"
bash scripts/build.sh build-fuzz fuzz
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-fuzz --output-on-failure -j 2 -LE load

heading "fuzz targets (the same build): a short smoke run of each"
# An input may take up to two minutes: the served path's target builds
# results of up to 300,000 rows, which take tens of seconds under ASan and
# libFuzzer's coverage when most of their cells are reported as misfits.
OMBREL_FUZZ_TIMEOUT="${OMBREL_FUZZ_TIMEOUT:-120}" bash scripts/fuzz.sh all "${OMBREL_FUZZ_SECONDS:-20}"

heading "thread sanitizer build (concurrency tests, the executable under faults and the soak)"
bash scripts/build.sh build-tsan thread concurrency_tests
# Debian's absl and gRPC are not built with TSan: their mutexes synchronise
# through atomics TSan cannot see, so accesses that its interceptors (memcpy,
# epoll, ...) observe from inside those libraries would be reported as races.
# ignore_noninstrumented_modules drops exactly those; every access made by our
# own (instrumented) code is still checked, but for two hand-offs through
# gRPC's callback API that only libgrpc orders (tests/tsan.supp).
TSAN_OPTIONS="halt_on_error=1:ignore_noninstrumented_modules=1:suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -L concurrency

heading "benchmarks (short run)"
bash scripts/bench.sh build --quick
