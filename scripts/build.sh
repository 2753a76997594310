#!/usr/bin/env bash
# build.sh [DIR] [SANITIZER] [TARGET]: configures and builds into DIR (default
# build). SANITIZER is empty, "address" (ASan + UBSan, gcc), "thread" (TSan)
# or "fuzz" (clang, ASan + UBSan, everything instrumented for libFuzzer: the
# fuzz targets and the test suite under the sanitizers come from one build);
# TARGET limits the build to one target (default: everything).
#
# Debug information is line tables only (-g1): enough for every stack trace,
# profile and annotated listing, and about a third less compile time with gcc
# than full debug information. The sanitizer builds are optimised at -O1, the normal
# build (the benchmarks' build) at -O2.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
dir="${1:-build}"
san="${2:-}"
# Every option is passed on each run, so that a tree configured before for
# another kind of build becomes this kind.
opt="-O1"
bench=OFF
fuzz=OFF
sanitize="$san"
case "$san" in
  "") opt="-O2"; bench=ON ;;
  fuzz) export CC=clang CXX=clang++; fuzz=ON; sanitize="" ;;
esac
flags="$opt -g1 -DNDEBUG"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_WERROR=ON \
  -DOMBREL_SANITIZE="$sanitize" -DOMBREL_FUZZ="$fuzz" -DOMBREL_BENCHMARKS="$bench" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" >/dev/null
target=()
[ -n "${3:-}" ] && target=(--target "$3")
cmake --build "$dir" -j "$(nproc)" "${target[@]}"
