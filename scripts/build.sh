#!/usr/bin/env bash
# build.sh [DIR] [SANITIZER] [TARGET]: configures and builds into DIR (default
# build). SANITIZER is empty, "address" (ASan + UBSan, gcc), "thread" (TSan)
# or "fuzz" (clang, ASan + UBSan, everything instrumented for libFuzzer: the
# fuzz targets and the test suite under the sanitizers come from one build);
# TARGET limits the build to one target (default: everything).
#
# Debug information is line tables only (-g1): enough for every stack trace,
# profile and annotated listing, and a third less compile time than full
# debug information. The sanitizer builds are optimised at -O1, the normal
# build (the benchmarks' build) at -O2.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
dir="${1:-build}"
san="${2:-}"
opt="-O1"
config=(-DOMBREL_WERROR=ON -DOMBREL_BENCHMARKS=OFF)
case "$san" in
  "") opt="-O2"; config=(-DOMBREL_WERROR=ON -DOMBREL_BENCHMARKS=ON) ;;
  fuzz) export CC=clang CXX=clang++; config+=(-DOMBREL_FUZZ=ON) ;;
  *) config+=(-DOMBREL_SANITIZE="$san") ;;
esac
flags="$opt -g1 -DNDEBUG"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" "${config[@]}" >/dev/null
target=()
[ -n "${3:-}" ] && target=(--target "$3")
cmake --build "$dir" -j "$(nproc)" "${target[@]}"
