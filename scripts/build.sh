#!/usr/bin/env bash
# build.sh [DIR] [SANITIZER] [TARGET]: configures and builds into DIR (default
# build). SANITIZER is empty, "address" (ASan + UBSan) or "thread" (TSan);
# TARGET limits the build to one target (default: everything).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
dir="${1:-build}"
san="${2:-}"
bench=ON
[ -n "$san" ] && bench=OFF
cmake -S . -B "$dir" -G Ninja -DOMBREL_WERROR=ON -DOMBREL_SANITIZE="$san" -DOMBREL_BENCHMARKS="$bench" >/dev/null
target=()
[ -n "${3:-}" ] && target=(--target "$3")
cmake --build "$dir" -j "$(nproc)" "${target[@]}"
