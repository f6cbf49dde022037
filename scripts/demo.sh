#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job: builds the plug-in and runs the console's whole flow against the bundled
# managed-host simulator, inside a network namespace of its own (SLP multicasts; the listener
# needs port 5990), printing a readable transcript.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
echo "== building the plug-in"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target CIMPlugin cimplugin_jar
exec tests/netns/run.sh scripts/demo/run-inside.sh "$PWD/build"
