#!/usr/bin/env bash
# package.sh: builds the plugin as it ships and lays out its folder.
#
#   dist/corvane-ombrel-datasource/             the plugin folder a host loads
#     ombrel-datasource                         the static executable (stripped)
#     plugin.json                               the plugin's manifest
#     LICENSES/ombrel.LICENSE                   the plugin's own license (Apache 2.0)
#     LICENSES/<package>.copyright              the license texts of the Debian
#                                               packages whose code it contains
#     LICENSES/SOURCES.txt                      which archive came from which
#                                               package and version
#   dist/corvane-ombrel-datasource-VERSION.linux-amd64.tar.gz   the same folder
#
# The executable is the Release build of build-release/ (OMBREL_STATIC: every
# library but glibc is linked in from Debian's static archives). The license
# list is taken from the linker's map, so it names exactly the archives and
# objects that went in. OMBREL_WERROR=ON makes warnings errors (CI does so).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"

id=$(python3 -c 'import json; print(json.load(open("plugin.json"))["id"])')
exe=$(python3 -c 'import json; print(json.load(open("plugin.json"))["executable"])')
version=$(python3 -c 'import json; print(json.load(open("plugin.json"))["info"]["version"])')

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBREL_STATIC=ON -DOMBREL_BENCHMARKS=OFF \
  -DOMBREL_WERROR="${OMBREL_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "$exe"

# Nothing but glibc may be left to load at run time.
glibc='^(libc|libm|libmvec|libresolv|libpthread|libdl|librt|libanl|libutil)\.so\.[0-9]+$|^ld-linux-x86-64\.so\.2$'
needed=$(readelf -d "$build/$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
if others=$(grep -Ev "$glibc" <<<"$needed"); then
  echo "package: $exe still needs shared libraries beyond glibc:" $others >&2
  exit 1
fi

folder="dist/$id"
rm -rf dist
mkdir -p "$folder/LICENSES"
strip -o "$folder/$exe" "$build/$exe"
cp plugin.json "$folder/plugin.json"
cp LICENSE "$folder/LICENSES/ombrel.LICENSE"

# Every archive member and object file from the system that the linker took.
map="$build/$exe.map"
inputs=$( { sed -n 's|^\(/usr/[^ ()]*\.a\)(.*|\1|p' "$map"; sed -n 's|^LOAD \(/usr/[^ ]*\.o\)$|\1|p' "$map"; } | sort -u)
declare -A owner=()
for file in $inputs; do
  real=$(readlink -f "$file")
  # sed reads dpkg's whole answer (head would close the pipe on it early).
  pkg=$(dpkg -S "$real" 2>/dev/null | sed -n '1s/:.*//p') || true
  [ -n "$pkg" ] || pkg=$(dpkg -S "$file" 2>/dev/null | sed -n '1s/:.*//p') || true
  [ -n "$pkg" ] || { echo "package: no Debian package owns $file" >&2; exit 1; }
  owner[$pkg]+=" $file"
done
{
  echo "$exe contains code from these Debian packages (static archives and start-up objects):"
  for pkg in $(printf '%s\n' "${!owner[@]}" | sort); do
    echo
    echo "$pkg $(dpkg-query -W -f='${Version}' "$pkg")"
    for file in ${owner[$pkg]}; do echo "  $file"; done
    copyright="/usr/share/doc/$pkg/copyright"
    [ -r "$copyright" ] || { echo "package: $pkg has no $copyright" >&2; exit 1; }
    cp -L "$copyright" "$folder/LICENSES/$pkg.copyright"
  done
} >"$folder/LICENSES/SOURCES.txt"

tarball="dist/$id-$version.linux-amd64.tar.gz"
tar -C dist -czf "$tarball" "$id"
echo "package: $folder ($(du -sh "$folder/$exe" | cut -f1) executable, ${#owner[@]} license texts), $tarball"
