#!/usr/bin/env bash
# Sets everything up, builds, and runs the query demo: a local MongoDB-wire
# test server (FerretDB) with a small plant data set (machines as nested
# documents with dates and ObjectIds, sensor readings as time series with
# "__metric"); the plugin started the way the dashboard host starts it (magic
# cookie, handshake line, gRPC on the announced Unix socket); a health check
# and a few representative queries (a table, a time series, an aggregation, a
# command, a listing, a query that fails); every returned frame printed as a
# table decoded from its Arrow bytes by pyarrow; then Shutdown.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export OMBREL_TOOLS="${OMBREL_TOOLS:-$HOME/.cache/ombrel}"
bash scripts/build.sh build "" ombrel-datasource
bash scripts/build.sh build "" query_demo
./build/tests/demo/query_demo ./build/ombrel-datasource
