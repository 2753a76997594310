#!/usr/bin/env bash
# The test trace collector's Python packages (the OTLP messages and gRPC), in
# a virtual environment of their own at $OMBREL_TOOLS/otlp-venv. Pinned;
# idempotent and quiet when present.
set -euo pipefail

tools="${OMBREL_TOOLS:-$HOME/.cache/ombrel}"
proto_version="1.46.1"
grpcio_version="1.86.0"

venv="$tools/otlp-venv"
check="import grpc, importlib.metadata as m, sys; sys.exit(m.version('opentelemetry-proto') != '$proto_version' or grpc.__version__ != '$grpcio_version')"
if ! "$venv/bin/python" -c "$check" 2>/dev/null; then
  echo "setup: opentelemetry-proto $proto_version and grpcio $grpcio_version into $venv"
  python3 -m venv "$venv"
  "$venv/bin/pip" install --quiet --disable-pip-version-check \
    "opentelemetry-proto==$proto_version" "grpcio==$grpcio_version"
fi
