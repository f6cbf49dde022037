#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the good-alert latency benchmark inside a network namespace of its own (it needs port 5990).
#   bench/listener/latency.sh BUILD_DIR [--samples N] [--connections K] [--properties P] [--slow S]
# BUILD_DIR is a build configured with -DCIMPLUGIN_BENCH=ON. Results on standard output.
set -euo pipefail
build=$(cd "$1" && pwd); shift
root=$(cd "$(dirname "$0")/../.." && pwd)
exec "$root/tests/netns/run.sh" "$build/bench/listener/bench_listener_latency" "$@"
