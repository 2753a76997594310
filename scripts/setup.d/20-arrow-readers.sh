#!/usr/bin/env bash
# Independent Arrow readers for the encoder's tests: pyarrow in a Python
# virtual environment at $OMBREL_TOOLS/venv and the apache-arrow npm package
# under $OMBREL_TOOLS/node; orjson in the same virtual environment for the
# frame JSON benchmark's comparison. Pinned versions; idempotent and quiet
# when present.
set -euo pipefail

tools="${OMBREL_TOOLS:-$HOME/.cache/ombrel}"
pyarrow_version="26.0.1"
arrow_js_version="21.2.0"
orjson_version="3.13.0"

venv="$tools/venv"
if ! "$venv/bin/python" -c "import pyarrow, sys; sys.exit(pyarrow.__version__ != '$pyarrow_version')" 2>/dev/null; then
  echo "setup: pyarrow $pyarrow_version into $venv"
  python3 -m venv "$venv"
  "$venv/bin/pip" install --quiet --disable-pip-version-check "pyarrow==$pyarrow_version"
fi
if ! "$venv/bin/python" -c "import orjson, sys; sys.exit(orjson.__version__ != '$orjson_version')" 2>/dev/null; then
  echo "setup: orjson $orjson_version into $venv"
  "$venv/bin/pip" install --quiet --disable-pip-version-check "orjson==$orjson_version"
fi

node_dir="$tools/node"
stamp="$node_dir/node_modules/apache-arrow/package.json"
if ! grep -q "\"version\": \"$arrow_js_version\"" "$stamp" 2>/dev/null; then
  echo "setup: apache-arrow $arrow_js_version into $node_dir"
  mkdir -p "$node_dir"
  [ -f "$node_dir/package.json" ] || echo '{"name":"ombrel-arrow-readers","private":true}' >"$node_dir/package.json"
  npm install --silent --no-audit --no-fund --prefix "$node_dir" "apache-arrow@$arrow_js_version" >/dev/null
fi
