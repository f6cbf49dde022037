#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the listener benchmark inside a network namespace of its own (it needs port 5990).
#   bench/listener/run.sh BUILD_DIR [--count N] [--connections K] [--idle N] [--log FILE]
#       in one process, with a C++ thread in place of the Java callback thread
#   bench/listener/run.sh BUILD_DIR --jvm [COUNT [CONNECTIONS]]
#       through the JVM: the plug-in loaded by a Java program whose pluginCallback counts the records
# BUILD_DIR is a build configured with -DCIMPLUGIN_BENCH=ON. Results on standard output; the
# library's own lines go to /dev/null (the JVM run: to BUILD_DIR/bench/listener/jvm-stdout.log).
# The JVM heap is committed at start (-Xms = -Xmx, pre-touched), so that its RSS shows native memory;
# JAVA_BENCH_OPTIONS adds options (-Dbench.extraBursts=N: N more bursts, to watch RSS longer).
set -euo pipefail
build=$(cd "$1" && pwd); shift
root=$(cd "$(dirname "$0")/../.." && pwd)
# The alerts come from this machine's loopback: accepted as from a managed host, through the
# alert_senders file of the working directory the plug-in runs in.
mkdir -p "$build/bench/listener/work"
echo "127.0.0.1" >"$build/bench/listener/work/alert_senders"
cd "$build/bench/listener/work"
bench=$build/bench/listener/bench_listener
if [ "${1:-}" = "--jvm" ]; then
  count=${2:-100000}; connections=${3:-8}
  jar=$build/bench/listener/bench-listener-jvm.jar
  classpath=$jar:$build/java/cimplugin.jar
  library=$(ls "$build"/src/bridge/libCIMPlugin.so.4.* | head -n 1)
  exec "$root/tests/netns/run.sh" sh -c 'exec "$@" 2>&1 >"$0"' "$build/bench/listener/jvm-stdout.log" \
    java -Xms256m -Xmx256m -XX:+AlwaysPreTouch ${JAVA_BENCH_OPTIONS:-} -cp "$classpath" -Dcimplugin.lib="$library" plugins.bench.JvmListenerBench \
    "$bench" "$count" "$connections"
fi
exec "$root/tests/netns/run.sh" "$bench" "$@"
