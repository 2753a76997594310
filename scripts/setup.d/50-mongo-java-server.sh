#!/usr/bin/env bash
# The second MongoDB-wire test server: mongo-java-server 1.46.0 with its
# in-memory backend (a library; tests/mongo/java_server/pom.xml pins it and,
# through its POM, Netty and SLF4J's API), fetched from Maven Central into
# $OMBREL_TOOLS/mongo-java-server/lib (Maven's own repository under
# $OMBREL_TOOLS/m2), with the launcher tests/mongo/java_server/MemoryServer.java
# compiled beside it and started by $OMBREL_TOOLS/bin/ombrel-mongo-java-server.
# Skipped when the cached copy was made from the same sources.
set -euo pipefail
self="$(realpath "$0")"
cd "$(dirname "$0")/../.."

src=tests/mongo/java_server
tools="${OMBREL_TOOLS:-$HOME/.cache/ombrel}"
home="$tools/mongo-java-server"
bin="$tools/bin/ombrel-mongo-java-server"
stamp="$(cat "$src/pom.xml" "$src/MemoryServer.java" "$self" | sha256sum | cut -d' ' -f1)"
if [ -x "$bin" ] && [ "$(cat "$home/sources" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi

if ! command -v javac >/dev/null 2>&1 || ! command -v mvn >/dev/null 2>&1; then
  echo "setup: installing a JDK and Maven"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends openjdk-17-jdk-headless maven >/dev/null
fi

echo "setup: mongo-java-server 1.46.0 into $home (once)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$src/pom.xml" "$work/"
if ! (cd "$work" && mvn -B -q --no-transfer-progress -Dstyle.color=never -Dmaven.repo.local="$tools/m2" \
      org.apache.maven.plugins:maven-dependency-plugin:3.8.1:copy-dependencies \
      -DoutputDirectory="$work/lib" >"$work/mvn.log" 2>&1); then
  cat "$work/mvn.log" >&2
  echo "setup: fetching mongo-java-server failed" >&2
  exit 1
fi
mkdir -p "$work/classes"
javac -Xlint:all -Werror --release 17 -d "$work/classes" -cp "$work/lib/*" "$src/MemoryServer.java"

rm -rf "$home"
mkdir -p "$home" "$tools/bin"
mv "$work/lib" "$work/classes" "$home/"
# The serial collector: one server per test on a machine of few cores; the
# heap holds the test data sets with room to spare.
cat >"$bin.tmp" <<SCRIPT
#!/bin/sh
# mongo-java-server 1.46.0, in-memory backend, on 127.0.0.1 (written by
# scripts/setup.d/50-mongo-java-server.sh). Usage: $(basename "$bin") [PORT]
exec "\${JAVA_HOME:+\$JAVA_HOME/bin/}java" -Xmx1g -XX:+UseSerialGC \\
  -cp "$home/classes:$home/lib/*" MemoryServer "\$@"
SCRIPT
chmod 755 "$bin.tmp"
mv "$bin.tmp" "$bin"
echo "$stamp" >"$home/sources"
