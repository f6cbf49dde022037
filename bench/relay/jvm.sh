#!/usr/bin/env bash
# The extended relay through the JVM entry point against its floor, inside a network namespace of
# its own (the login's namespace probe multicasts): the simulator, one stub CIM server (relay_stub)
# per data size on loopback that answers InvokeCommandEx itself and passes the login's requests to
# the simulator, and plugins.bench.JvmRelayBench, which logs in to each stub and times
# processPXPassthroughCommand against relay_floor (a bare OpenSSL client sending the same request)
# in alternating batches, then the peak memory of one 16 MiB command.
#   bench/relay/jvm.sh BUILD_DIR [REPS [ROUNDS]]
# BUILD_DIR is a build configured with -DCIMPLUGIN_BENCH=ON. The library's lines go to
# BUILD_DIR/bench/relay/jvm-stdout.log.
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
cases=()
for target in 5991:1024 5992:1048576; do
  port=${target%%:*} data=${target#*:}
  "$stub" --port "$port" --cert stub.cert --key stub.key --data-bytes "$data" --forward 5989 --record "request-$port" >"stub-$port.out" 2>&1 &
  pids+=($!)
  cases+=("$port:$data:$dir/request-$port")
done
"$stub" --port 5993 --cert stub.cert --key stub.key --data-bytes 16777216 --forward 5989 >stub-5993.out 2>&1 &
pids+=($!)
for port in 5991 5992 5993; do
  for _ in $(seq 200); do grep -q ready "stub-$port.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "stub-$port.out" || { echo "stub on port $port did not start: $(cat "stub-$port.out")" >&2; exit 1; }
done
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
java -Xms512m -Xmx512m -XX:+AlwaysPreTouch -cp "$build/bench/relay/bench-relay-jvm.jar:$build/java/cimplugin.jar" \
  -Dcimplugin.lib="$(ls "$build"/src/bridge/libCIMPlugin.so.4.* | head -n 1)" plugins.bench.JvmRelayBench \
  "$password" "$build/bench/relay/relay_floor" "$reps" "$rounds" "${cases[@]}" memory 5993:16777216 \
  2>&1 >"$build/bench/relay/jvm-stdout.log"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
