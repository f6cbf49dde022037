#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs ctest in a build directory, then lists every test that did not run and why.
# Usage: scripts/ctest.sh BUILD_DIR STAGE [ctest options...]
# Fails when a test failed, and under CI (CI set) when any test was skipped, unless
# CIMPLUGIN_ALLOW_SKIPS=1. The number of skipped tests is left in BUILD_DIR/ctest-STAGE.skipped.
set -uo pipefail
if [ $# -lt 2 ]; then
  echo "usage: scripts/ctest.sh BUILD_DIR STAGE [ctest options...]   (STAGE names this run in the skip report)" >&2
  exit 2
fi
build=$1 stage=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
junit="$(cd "$build" && pwd)/ctest-$stage.junit.xml"
count="$(cd "$build" && pwd)/ctest-$stage.skipped"
rm -f "$junit" "$count"
# The whole output of every test goes into the JUnit file, so that skips inside an entry are seen.
ctest --test-dir "$build" --output-junit "$junit" --test-output-size-passed 16000000 "$@"
status=$?
python3 "$here/skipped.py" "$junit" "$stage" "$count" || { [ $status -ne 0 ] || status=1; }
exit $status
