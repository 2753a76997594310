#!/usr/bin/env bash
# Builds the MongoDB-wire test server (FerretDB, SQLite backend) once and caches
# it as $OMBREL_TOOLS/bin/ferretdb. Skipped when the cached binary already
# reports the pinned version.
#
# The module zip from the Go module proxy lacks the generated
# build/version/version.txt that the server embeds, so a plain `go install`
# gives a binary that refuses to start. We build from a writable copy of the
# downloaded module with that file written.
set -euo pipefail

version=v1.24.2
tools="${OMBREL_TOOLS:-$HOME/.cache/ombrel}"
bin="$tools/bin/ferretdb"

# The version report is read whole before it is looked at: a reader that stops
# at the first match (grep -q) closes the pipe while the server still writes,
# and under pipefail the server's SIGPIPE would count as a failure.
reports_version() {
  local out
  out="$("$bin" --version 2>/dev/null)" || return 1
  grep -qx "version: $version" <<<"$out"
}

if [ -x "$bin" ] && reports_version; then
  exit 0
fi

go=go
[ -x /usr/local/go/bin/go ] && go=/usr/local/go/bin/go

export GOPATH="$tools/go"
export GOMODCACHE="$tools/go/mod"
export GOFLAGS=-modcacherw
export GOTOOLCHAIN=local
export CGO_ENABLED=0

echo "setup: building ferretdb $version (once)"
dir="$("$go" mod download -json "github.com/FerretDB/FerretDB@$version" |
  sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')"
[ -d "$dir" ] || { echo "setup: ferretdb module download failed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$dir"/. "$work/"
chmod -R u+w "$work"
echo "$version" >"$work/build/version/version.txt"
mkdir -p "$tools/bin"
(cd "$work" && "$go" build -trimpath -o "$bin.tmp" ./cmd/ferretdb)
mv "$bin.tmp" "$bin"
reports_version || { echo "setup: the ferretdb just built does not report $version" >&2; exit 1; }
