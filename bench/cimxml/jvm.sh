#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One relayed command through the JVM entry point against answers large or hostile, this tree's
# plug-in beside the peer's (the plug-in of an earlier commit, by default the last whose CIM-XML
# reader built a pugixml tree, as bench/cimxml/run.sh picks it), inside a network namespace of its
# own (the login's namespace probe multicasts). The simulator serves the login; one relay stub
# (bench/relay/relayStub) per target answers InvokeCommandEx: a plain 1 KiB command, a 16 MiB one,
# and the hostile 90 MiB answers of cimxml_memory (--tail), plus one whose head announces 4 GiB.
# For each target plugins.bench.JvmHostileBench prints the JVM's peak resident size above its size
# before the command, the time and the relay's status.
#   bench/cimxml/jvm.sh BUILD_DIR
# BUILD_DIR is a build configured with -DCIMPLUGIN_BENCH=ON; the peer is built in
# BUILD_DIR/cimxml-peer-tree. PEER=COMMIT picks the peer.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
peer=${PEER:-$(git -C "$root" log --format=%H --diff-filter=A -- src/cim/xml/XmlPullReader.cpp | tail -n 1)^}
peer=$(git -C "$root" rev-parse --short "$peer")
peertree=$build/cimxml-peer-tree
if [ "${CIMPLUGIN_IN_NETNS:-}" != 1 ]; then
  if ! dpkg-query -W -f='${Status}' libpugixml-dev 2>/dev/null | grep -q "install ok installed"; then
    echo "the peer's plug-in needs pugixml. Run: sudo apt-get install -y libpugixml-dev" >&2
    exit 1
  fi
  cmake --build "$build" -j"${JOBS:-4}" --target CIMPlugin cimplugin_jar relay_stub cimxml_memory bench_cimxml_jvm >/dev/null
  if [ ! -d "$peertree/src" ] || [ "$(git -C "$peertree" rev-parse --short HEAD 2>/dev/null)" != "$peer" ]; then
    [ -d "$peertree/src" ] && git -C "$root" worktree remove --force "$peertree/src"
    git -C "$root" worktree add --detach "$peertree/src" "$peer" >/dev/null
  fi
  cmake -S "$peertree/src" -B "$peertree/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIMPLUGIN_TESTS=OFF >/dev/null
  cmake --build "$peertree/build" -j"${JOBS:-4}" --target CIMPlugin >/dev/null
  exec "$root/tests/netns/run.sh" "$0" "$build"
fi
dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=console" -keyout server.key -out server.cert 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout stub.key -out stub.cert 2>/dev/null
password=Hostile-Bench-Secret-2911
printf '{"port": 5989, "users": {"admin": "%s"}, "command_service": {"invoke_command_ex": true}}' "$password" >scenario.json
coproc SIM { exec python3 "$root/tools/hostsim/hostsim.py" --scenario scenario.json --slp --exit-on-stdin-eof; }
pids+=("$SIM_PID")
read -r ready <&"${SIM[0]}"
case $ready in *'"ready": true'*) ;; *) echo "simulator not ready: $ready" >&2; exit 1 ;; esac
stub=$build/bench/relay/relay_stub
# NAME:PORT:DATA:STUB_OPTIONS (the command's data size; options after the common ones)
targets=(plain:5991:1024: 16MiB:5992:16777216: unclosed:5993:1024:tail empty:5994:1024:tail
         attributes:5995:1024:tail values:5996:1024:tail 4GiB:5997:1024:--content-length=4294967296)
args=()
for target in "${targets[@]}"; do
  IFS=: read -r name port data option <<<"$target"
  extra=(--data-bytes "$data")
  if [ "$option" = tail ]; then
    "$build/bench/cimxml/cimxml_memory" --tail "$name" "tail-$name"
    extra+=(--answer-tail "tail-$name")
  elif [ -n "$option" ]; then
    extra+=("${option%%=*}" "${option#*=}")
  fi
  "$stub" --port "$port" --cert stub.cert --key stub.key --forward 5989 "${extra[@]}" >"stub-$port.out" 2>&1 &
  pids+=($!)
  args+=("$name:$port:$data")
done
for target in "${targets[@]}"; do
  port=$(cut -d: -f2 <<<"$target")
  for _ in $(seq 200); do grep -q ready "stub-$port.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "stub-$port.out" || { echo "stub on port $port did not start: $(cat "stub-$port.out")" >&2; exit 1; }
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs; peer: $peer"
for which in this peer; do
  if [ $which = this ]; then lib=$(ls "$build"/src/bridge/libCIMPlugin.so.4.* | head -n 1); else
    lib=$(ls "$peertree"/build/src/bridge/libCIMPlugin.so.4.* | head -n 1); fi
  echo "-- $which plug-in ($lib)"
  java -Xms512m -Xmx512m -XX:+AlwaysPreTouch -cp "$build/bench/cimxml/bench-cimxml-jvm.jar:$build/java/cimplugin.jar" \
    -Dcimplugin.lib="$lib" plugins.bench.JvmHostileBench "$password" "${args[@]}" 2>&1 >"$build/bench/cimxml/jvm-$which-stdout.log"
done
