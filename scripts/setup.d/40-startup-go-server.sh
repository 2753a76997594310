#!/usr/bin/env bash
# Builds the yardstick of the start-up benchmark, a minimal Go gRPC server
# (tests/startup/go_server, google.golang.org/grpc pinned by its go.mod and
# go.sum, fetched from the Go module proxy), as
# $OMBREL_TOOLS/bin/ombrel-startup-go-server. Skipped when the cached binary
# was built from the same sources.
set -euo pipefail
cd "$(dirname "$0")/../.."

src=tests/startup/go_server
tools="${OMBREL_TOOLS:-$HOME/.cache/ombrel}"
bin="$tools/bin/ombrel-startup-go-server"
stamp="$(cat "$src/main.go" "$src/go.mod" "$src/go.sum" | sha256sum | cut -d' ' -f1)"
if [ -x "$bin" ] && [ "$(cat "$bin.sources" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi

go=go
[ -x /usr/local/go/bin/go ] && go=/usr/local/go/bin/go
export GOPATH="$tools/go"
export GOMODCACHE="$tools/go/mod"
export GOFLAGS="-modcacherw -mod=readonly"
export GOTOOLCHAIN=local
export CGO_ENABLED=0

echo "setup: building the start-up benchmark's Go server (once)"
mkdir -p "$tools/bin"
(cd "$src" && "$go" build -trimpath -o "$bin.tmp" .)
mv "$bin.tmp" "$bin"
echo "$stamp" >"$bin.sources"
