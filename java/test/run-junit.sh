#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs one JUnit 4 test class in a JVM of its own, in a fresh working directory holding the
# client certificate files the library loads (server.cert, server.key). The JVM's standard output,
# where the native library writes its lines, goes to a file the tests read back (system property
# cimplugin.stdout); it is shown afterwards.
# Usage: run-junit.sh JAVA CLASSPATH LIBRARY SOURCE_DIR CLASS
set -eu
java=$1 classpath=$2 library=$3 source=$4 class=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/cimplugin-jvm.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.cert -days 2 \
    -subj "/CN=cimplugin-test-client" >/dev/null 2>&1
status=0
"$java" -Xcheck:jni -cp "$classpath" -Dcimplugin.lib="$library" -Dcimplugin.source="$source" \
    -Dcimplugin.stdout="$work/stdout.txt" plugins.JUnitRun "$class" >"$work/stdout.txt" 2>&1 \
    || status=$?
cat "$work/stdout.txt"
exit $status
