#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs inside the demo's network namespace: starts the simulator (three hosts, SLP on), makes the
# client certificate the plug-in presents, and runs the demo program on the built library.
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'kill "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=cimplugin-demo-client" \
    -keyout server.key -out server.cert >/dev/null 2>&1

echo "== starting the managed-host simulator (esx1 127.0.0.1, esx2 127.0.0.2, nas1 127.0.0.3; SLP on)"
mkfifo sim.out
python3 "$root/tools/hostsim/hostsim.py" --scenario "$root/scripts/demo/scenario.json" \
    --log "$work/requests.jsonl" --slp > sim.out 2> sim.err &
sim_pid=$!
read -r ready < sim.out
control=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["control_port"])' "$ready")
cat sim.out > /dev/null &

javac -cp "$build/java/cimplugin.jar" -d "$work/classes" "$root/java/demo/plugins/demo/Demo.java"
java -cp "$build/java/cimplugin.jar:$work/classes" -Dcimplugin.lib="$build/src/bridge/libCIMPlugin.so.4" \
    plugins.demo.Demo "$control"
echo
echo "== the simulator received $(wc -l < "$work/requests.jsonl") requests; trust on first use recorded:"
sed 's/^/   /' known_servers 2>/dev/null || true
