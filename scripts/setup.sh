#!/usr/bin/env bash
# Installs everything the build and the tests need: the Debian packages of the
# build, then each test-only tool through scripts/setup.d/*.sh (in name order).
# Idempotent, and quiet when everything is already there.
#
# Test tools are cached under $OMBREL_TOOLS (default ~/.cache/ombrel) so that
# later runs on the same machine reuse them.
set -euo pipefail
cd "$(dirname "$0")/.."

export OMBREL_TOOLS="${OMBREL_TOOLS:-$HOME/.cache/ombrel}"
mkdir -p "$OMBREL_TOOLS"

packages=(
  cmake ninja-build g++ make pkg-config git ca-certificates curl ccache
  libgrpc++-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  libmongoc-dev libbson-dev libre2-dev libssl-dev
  libflatbuffers-dev flatbuffers-compiler nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-venv nodejs npm golang-go
  prometheus stunnel4 dante-server openssl procps dnsmasq-base
  clang libfuzzer-14-dev libclang-rt-14-dev
  libboost-dev libgoogle-perftools-dev google-perftools
)

missing=()
for p in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" || true
  if [[ "$status" != *" ok installed" ]]; then
    missing+=("$p")
  fi
done
# A toolchain the machine already has outside Debian's packages counts as present.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    golang-go) command -v go >/dev/null 2>&1 && continue ;;
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
    python3|python3-venv) command -v python3 >/dev/null 2>&1 && python3 -c 'import venv' 2>/dev/null && continue ;;
  esac
  filtered+=("$p")
done
if [ ${#filtered[@]} -gt 0 ]; then
  echo "setup: installing ${filtered[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${filtered[@]}" >/dev/null
fi

for step in scripts/setup.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
