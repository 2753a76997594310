#!/usr/bin/env bash
# Sets everything up, builds, and runs the plugin the way the dashboard host
# does: a small host starts build/ombrel-datasource with the magic cookie,
# reads the handshake line, calls health, reflection, CheckHealth,
# CollectMetrics and QueryData over the Unix socket, prints what came back
# and shuts the plugin down.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
./build/tests/host/host_demo ./build/ombrel-datasource
