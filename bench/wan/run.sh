#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The console across a WAN: the plug-in's calls through the JVM entry points against a bare client
# of our own (wan_peer) making the same calls' CIM requests, on a kept-alive connection and with a
# new connection per call, at several round-trip times, in one run.
#
# Two machines on a bridge of network namespaces (tests/netns/bridged.sh): the console
# (10.231.7.1: the JVM, the peer) and the host "esx" (10.231.7.2: the simulator with two CIM
# servers, ports 5989 and 5991, and its SLP agent), whose link delays every frame by half the
# round trip in each direction (--delay: vde_switch and wirefilter, Debian's vde2). The calls'
# requests are recorded once, with no delay, through the login benchmark's recorder (as user
# "peer", so the host's log tells the peer's requests from the plug-in's). Then, for each round
# trip, one JVM (plugins.bench.JvmWanBench) runs each case ROUNDS times: REPS timed calls through
# the entry points, then the peer's REPS calls kept, then REPS calls with a new connection each.
# Cases: relay (a burst of extended relays of 1 KiB after a login), login (alternately to the two
# servers: no connection of an earlier call can serve it), login-after (a login right after a
# relay to the same server), subscribe (a subscribe that finds its objects there already).
# Round trips of a figure: (its time - its time with no delay) / the round-trip time.
#
#   bench/wan/run.sh [--rtts LIST] [--reps N] [--rounds N] [--cases LIST] [BUILD]
#
# LIST: round-trip times in milliseconds (default 0,20,50,100; 0 must come first), cases (default
# relay,login,login-after,subscribe); REPS default 20, ROUNDS 2. BUILD (default: build) is a build
# configured with -DCIMPLUGIN_BENCH=ON. WORK (kept, printed) holds every figure, the library's
# lines and the host's log.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
self=$root/bench/wan/run.sh

if [ "${1:-}" != __inside ]; then
  rtts=0,20,50,100 reps=20 rounds=2 cases=relay,login,login-after,subscribe build=$root/build
  while [ $# -gt 0 ]; do
    case $1 in
      --rtts) rtts=$2; shift 2 ;;
      --reps) reps=$2; shift 2 ;;
      --rounds) rounds=$2; shift 2 ;;
      --cases) cases=$2; shift 2 ;;
      -*) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
      *) build=$1; shift ;;
    esac
  done
  build=$(cd "$build" && pwd)
  [ -f "$build/bench/wan/bench-wan-jvm.jar" ] ||
    { echo "$build has no bench/wan/bench-wan-jvm.jar: configure it with -DCIMPLUGIN_BENCH=ON and build" >&2; exit 1; }
  [[ ${rtts%%,*} = 0 ]] || { echo "--rtts must start with 0 (the figures without delay)" >&2; exit 2; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/wan-bench.XXXXXX")
  echo "work folder: $work"
  export BENCH_BUILD=$build BENCH_RTTS=$rtts BENCH_REPS=$reps BENCH_ROUNDS=$rounds BENCH_CASES=$cases BENCH_WORK=$work
  exec "$root/tests/netns/bridged.sh" --delay esx=0 console=1 esx=2 -- "$self" __inside
fi
shift
work=$BENCH_WORK build=$BENCH_BUILD
console=$BRIDGED_ADDR_console esx=$BRIDGED_ADDR_esx port=5989 port2=5991
export BENCH_WAN_PASSWORD=Wan-Bench-Secret-5150
in_console() { "$BRIDGED" exec console "$@"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
commit=$(git -C "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")" rev-parse --short HEAD 2>/dev/null || echo '?')
echo "build: $build (commit $commit)" | tee "$work/build.txt"

cd "$work"
# The console's client certificate, the recorders' and the host's (pinned on first use).
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=console" -keyout server.key -out server.cert 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$console" \
  -addext "subjectAltName=IP:$console" -keyout recorder.key -out recorder.cert 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=esx" \
  -addext "subjectAltName=IP:$esx,DNS:esx" -keyout host.key -out host.cert 2>/dev/null
mkdir -p record console && cp server.cert server.key record/ && cp server.cert server.key console/

printf '{"users": {"admin": "%s", "peer": "%s"}, "servers": [{"name": "esx", "address": "%s", "port": %s},
 {"name": "esx2", "address": "%s", "port": %s}]}\n' \
  "$BENCH_WAN_PASSWORD" "$BENCH_WAN_PASSWORD" "$esx" "$port" "$esx" "$port2" >scenario.json
"$BRIDGED" exec esx python3 "$root/tools/hostsim/hostsim.py" --scenario scenario.json \
  --test-network "$BRIDGED_SUBNET.0/24" --cert host.cert --key host.key --slp --log host.log >sim.out 2>sim.err &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 200); do grep -q '"ready": true' sim.out 2>/dev/null && break; sleep 0.05; done
grep -q '"ready": true' sim.out || { echo "simulator did not start: $(cat sim.err)" >&2; exit 1; }

jvm() {  # FOLDER LOG ARGS...
  local folder=$1 log=$2
  shift 2
  (cd "$work/$folder" && in_console java -Xms256m -Xmx256m \
    -cp "$build/bench/wan/bench-wan-jvm.jar:$build/java/cimplugin.jar" \
    -Dcimplugin.lib="$(ls "$build"/src/bridge/libCIMPlugin.so.4.* | head -n 1)" plugins.bench.JvmWanBench "$@" \
    >>"$work/$log")
}

# The calls' requests, recorded once: one recorder per call kind, each passing on to esx:5989.
recorders=() kinds=(login relay subscribe-first subscribe) rport=6001
for kind in "${kinds[@]}"; do
  mkdir -p "requests/$kind"
  in_console "$build/bench/login/login_recorder" --listen "$console" --port $rport --cert recorder.cert \
    --key recorder.key --forward "$esx:$port" --dir "$work/requests/$kind" >"recorder-$kind.out" 2>&1 &
  recorders+=($!)
  rport=$((rport + 1))
done
for kind in "${kinds[@]}"; do
  for _ in $(seq 200); do grep -q ready "recorder-$kind.out" 2>/dev/null && break; sleep 0.05; done
done
jvm record record.log record "$esx" "$port" "$console" 6001 6002 6003 6004 2>record.err ||
  { echo "the recording failed: $(cat record.err)" >&2; exit 1; }
kill "${recorders[@]}"; wait "${recorders[@]}" 2>/dev/null || true
# The relay's recorder also saw the login before it: the relay's request is the last.
ls requests/relay/request-* | head -n -1 | xargs rm -f
rm -rf requests/subscribe-first
echo "requests of one call (recorded):"
for kind in login relay subscribe; do
  printf '  %-10s %s\n' "$kind" "$(for r in requests/$kind/request-*; do grep -a -o -i 'CIMMethod: [A-Za-z]*' "$r" | head -n 1 | cut -d' ' -f2; done | tr '\n' ' ')"
done

IFS=, read -r -a rtt_list <<<"$BENCH_RTTS"
echo "load before: $(load), $(nproc) CPUs"
for rtt in "${rtt_list[@]}"; do
  "$BRIDGED" delay esx $((rtt / 2))
  echo "== round trip $rtt ms (load $(load))"
  jvm console "lines-$rtt.log" run "$esx" "$port" "$port2" esx "$BENCH_REPS" "$BENCH_ROUNDS" "$BENCH_CASES" \
    "$build/bench/wan/wan_peer" "$work/requests" 2>"times-$rtt.txt" ||
    { echo "the run at $rtt ms failed: $(tail -n 3 "times-$rtt.txt")" >&2; exit 1; }
done
echo "load after: $(load)"
python3 "$root/bench/wan/summary.py" "$work" "${rtt_list[@]}"
