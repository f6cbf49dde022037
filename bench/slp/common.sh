# SPDX-License-Identifier: Apache-2.0
# Sourced by the SLP benchmark scripts (after they set root, the source tree): the build of one
# benchmark program, and the host simulator answering SLP inside the network namespace.

# bench_build BUILD_DIR TARGET: configures BUILD_DIR with the benchmarks, builds TARGET and sets
# exe to its program; on failure prints the build's output and exits.
bench_build() {
  local build=$1 target=$2 log
  log=$(mktemp)
  { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIMPLUGIN_BENCH=ON &&
    cmake --build "$build" -j"${JOBS:-6}" --target "$target"; } >"$log" 2>&1 || { cat "$log"; rm -f "$log"; exit 1; }
  rm -f "$log"
  exe=$(find "$build" -name "$target" -type f -perm -u+x | head -n 1)
}

# make_work: work, a temporary folder removed (with the simulator stopped) when the script exits.
make_work() {
  work=$(mktemp -d)
  trap 'kill "${sim:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
}

# start_simulator SCENARIO: the host simulator for SCENARIO's hosts, answering SLP, in the
# background (sim), its request log and output in work (made here unless make_work came first);
# returns once it is ready, or exits with its errors.
start_simulator() {
  [ -n "${work:-}" ] || make_work
  python3 "$root/tools/hostsim/hostsim.py" --scenario "$1" --log "$work/requests.log" --slp \
    >"$work/ready" 2>"$work/errors" &
  sim=$!
  for _ in $(seq 100); do grep -q '"ready"' "$work/ready" && break; sleep 0.1; done
  grep -q '"ready"' "$work/ready" || { echo "host simulator did not start:"; cat "$work/errors"; exit 1; }
}

# build_before OLD TARGET "LIBS" SOURCE [COMPILER FLAGS...]: the benchmark SOURCE built against
# commit OLD (its tree from `git archive` in work/old, where TARGET is built and LIBS, names
# without lib and .a, are taken from), as work/before (set in before; make_work first); on failure
# prints the build's output and exits.
build_before() {
  local old=$1 target=$2 names=$3 source=$4 libs l
  shift 4
  mkdir "$work/old"
  git -C "$root" archive "$old" | tar -x -C "$work/old"
  { cmake -S "$work/old" -B "$work/old/b" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build "$work/old/b" -j"${JOBS:-6}" --target "$target"; } >"$work/log" 2>&1 ||
    { cat "$work/log"; exit 1; }
  libs=$(for l in $names; do find "$work/old/b" -name "lib$l.a"; done)
  # shellcheck disable=SC2086
  c++ -std=c++20 -O2 "$@" -I"$work/old/src" "$source" $libs -lpthread -o "$work/before"
  before=$work/before
}

# before_and_after BEFORE OLD NEW ARGS...: runs the older commit's program (unless BEFORE is none)
# and this tree's, each under a heading.
before_and_after() {
  local before=$1 old=$2 new=$3
  shift 3
  if [ "$before" != none ]; then
    echo "before ($old):"
    "$before" "$@"
  fi
  echo "this tree:"
  "$new" "$@"
}
