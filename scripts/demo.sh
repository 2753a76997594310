#!/usr/bin/env bash
# Sets everything up, builds, and runs the query demo: a local MongoDB-wire
# test server (FerretDB) with a small plant data set (machines as nested
# documents with dates and ObjectIds, sensor readings as time series with
# "__metric"); then ombrel-query, which starts the plugin the way the dashboard
# host starts it (magic cookie, handshake line, gRPC on the announced Unix
# socket, mutual TLS) for each call and prints what came back: a health check,
# a table, a time series, an aggregation, a command, a listing and a query
# that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export OMBREL_TOOLS="${OMBREL_TOOLS:-$HOME/.cache/ombrel}"
bash scripts/build.sh build "" ombrel-datasource
bash scripts/build.sh build "" ombrel-query
bash scripts/build.sh build "" query_demo
./build/tests/demo/query_demo ./build/ombrel-query
