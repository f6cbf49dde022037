#!/usr/bin/env bash
# Runs the listener benchmark inside a network namespace of its own (it needs port 5990).
# Usage: bench/listener/run.sh BUILD_DIR [--count N] [--connections K] [--idle N] [--log FILE]
set -euo pipefail
build=$1; shift
root=$(cd "$(dirname "$0")/../.." && pwd)
exec "$root/tests/netns/run.sh" "$build/bench/listener/bench_listener" "$@"
