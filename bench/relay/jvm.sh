#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The extended relay through the JVM entry point against its floor, inside a network namespace of
# its own (the login's namespace probe multicasts): the simulator, one stub CIM server (relay_stub)
# per target on loopback that answers InvokeCommandEx itself and passes the login's requests to
# the simulator, and plugins.bench.JvmRelayBench, which logs in to each stub and times
# processPXPassthroughCommand against relay_floor (a bare OpenSSL client sending the same request
# over a new connection with a full handshake) in alternating batches, then the peak memory of one
# 16 MiB command. The stubs of the full-handshake targets resume no session, so the relay makes a
# full handshake on every call as the floor does; the "resumed" target's stub lets the relay resume.
#   bench/relay/jvm.sh BUILD_DIR [REPS [ROUNDS]]
# BUILD_DIR is a build configured with -DCIMPLUGIN_BENCH=ON. The library's lines go to
# BUILD_DIR/bench/relay/jvm-stdout.log. WRAP, when set, is put before the java command (a
# profiler: WRAP="perf record -g -o FILE"); TARGETS picks targets (names from the list below, and
# "memory" for the 16 MiB command).
set -euo pipefail
build=$(cd "$1" && pwd); shift
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${CIMPLUGIN_IN_NETNS:-}" != 1 ]; then
  exec "$root/tests/netns/run.sh" "$0" "$build" "$@"
fi
reps=${1:-20} rounds=${2:-5}
dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
cd "$dir"
# The client certificate the plug-in presents, and the stub's own (EC P-256, as the simulator's).
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=console" -keyout server.key -out server.cert 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout stub.key -out stub.cert 2>/dev/null
password=Relay-Bench-Secret-4411
printf '{"port": 5989, "users": {"admin": "%s"}, "command_service": {"invoke_command_ex": true}}' "$password" >scenario.json
coproc SIM { exec python3 "$root/tools/hostsim/hostsim.py" --scenario scenario.json --slp --exit-on-stdin-eof; }
pids+=("$SIM_PID")
read -r ready <&"${SIM[0]}"
case $ready in *'"ready": true'*) ;; *) echo "simulator not ready: $ready" >&2; exit 1 ;; esac
stub=$build/bench/relay/relay_stub
# NAME:PORT:DATA:STUB_OPTION
all=(full-1KiB:5991:1024:--no-resume full-1MiB:5992:1048576:--no-resume resumed-1KiB:5994:1024:)
cases=() ports=()
for target in "${all[@]}"; do
  IFS=: read -r name port data option <<<"$target"
  case " ${TARGETS:-full-1KiB full-1MiB resumed-1KiB} " in *" $name "*) ;; *) continue ;; esac
  "$stub" --port "$port" --cert stub.cert --key stub.key --data-bytes "$data" --forward 5989 --record "request-$port" \
    $option >"stub-$port.out" 2>&1 &
  pids+=($!)
  cases+=("$name:$port:$data:$dir/request-$port")
  ports+=("$port")
done
memory=()
case " ${TARGETS:-memory} " in
  *" memory "*)
    "$stub" --port 5993 --cert stub.cert --key stub.key --data-bytes 16777216 --forward 5989 >stub-5993.out 2>&1 &
    pids+=($!)
    memory=(memory 5993:16777216)
    ;;
esac
for port in "${ports[@]}" ${memory:+5993}; do
  for _ in $(seq 200); do grep -q ready "stub-$port.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "stub-$port.out" || { echo "stub on port $port did not start: $(cat "stub-$port.out")" >&2; exit 1; }
done
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
${WRAP:-} java -Xms512m -Xmx512m -XX:+AlwaysPreTouch -cp "$build/bench/relay/bench-relay-jvm.jar:$build/java/cimplugin.jar" \
  -Dcimplugin.lib="$(ls "$build"/src/bridge/libCIMPlugin.so.4.* | head -n 1)" plugins.bench.JvmRelayBench \
  "$password" "$build/bench/relay/relay_floor" "$reps" "$rounds" "${cases[@]}" "${memory[@]}" \
  2>&1 >"$build/bench/relay/jvm-stdout.log"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
# Each stub's handshakes: the full-handshake targets must have resumed none, the resumed one nearly
# all of the relay's (the floor's own full handshakes count there too).
for port in "${ports[@]}"; do
  echo "stub on port $port: $(grep -c '^handshake full' "stub-$port.out") full handshakes, $(grep -c '^handshake resumed' "stub-$port.out") resumed"
done
