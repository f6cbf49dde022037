#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The login's namespace probe (address try, then host-name try) against the four hosts of
# bench/slp/hosts.json, this tree against an older commit (built from `git archive` in a
# temporary folder: only its SLP and discovery libraries; with lookFor where it has it), in a
# network namespace of its own.
# Usage: bench/slp/probe.sh [BUILD_DIR] [OLD_COMMIT] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/slp/common.sh"
if [ "${1:-}" != "--inside" ]; then
  build=${1:-$root/build-bench}
  old=${2:-}
  rounds=${3:-3}
  make_work
  bench_build "$build" bench_slp_probe
  new=$exe
  before=none
  if [ -n "$old" ]; then
    # An older commit whose discoverer has lookFor runs the probe as this tree does (one lookup).
    lookfor=()
    header=$(git -C "$root" show "$old:src/discovery/CIMOMDiscoverer.h" 2>/dev/null || true)
    [[ $header == *"void lookFor"* ]] && lookfor=(-DCIMPLUGIN_PROBE_LOOK_FOR)
    build_before "$old" cimplugin_discovery "cimplugin_discovery cim_slp cim_model cimplugin_log" \
      "$root/bench/slp/probeBench.cpp" "${lookfor[@]}"
  fi
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  "$root/tests/netns/run.sh" "$0" --inside "$new" "$before" "$rounds" "$old"
  exit
fi
new=$2; before=$3; rounds=$4; old=${5:-}
start_simulator "$root/bench/slp/hosts.json"
before_and_after "$before" "$old" "$new" "$rounds"
