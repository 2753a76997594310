#!/usr/bin/env bash
# build.sh [DIR] [SANITIZER]: configures and builds into DIR (default build).
# SANITIZER is empty, "address" (ASan + UBSan) or "thread" (TSan).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
san="${2:-}"
bench=ON
[ -n "$san" ] && bench=OFF
cmake -S . -B "$dir" -G Ninja -DOMBREL_SANITIZE="$san" -DOMBREL_BENCHMARKS="$bench" >/dev/null
cmake --build "$dir" -j "$(nproc)"
