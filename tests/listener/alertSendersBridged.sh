#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Alerts reach the console only from the hosts it manages, on a network of three machines made by
# tests/netns/bridged.sh: a managed host (the simulator as "esx", with a second address), the
# console (the console program's listen, through the JVM, logged in to the host by its name), and
# a third machine sending the same alerts. Checks that the host's alerts are delivered; that the
# third machine's thousand are answered CIM_ERR_ACCESS_DENIED, never reach pluginCallback and are
# reported in one line; that once its address is in alert_senders its alert is delivered; and that
# an alert the host sends from its second address, which the console knows only through the host's
# name, is delivered.
#   tests/netns/bridged.sh esx=10 console=11 rogue=12 -- tests/listener/alertSendersBridged.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
[ -n "${BRIDGED:-}" ] || { echo "run me through tests/netns/bridged.sh esx=10 console=11 rogue=12 --"; exit 2; }
for file in "$build/java/cimplugin.jar" "$build/src/bridge/libCIMPlugin.so.4"; do
  [ -f "$file" ] || { echo "FAIL: $file is not built"; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/alert-senders.XXXXXX")
trap 'cd /; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  for f in console.err library.log alerts.txt; do echo "--- $f"; tail -n 30 "$work/$f" 2>/dev/null || true; done
  exit 1
}
subnet=$BRIDGED_SUBNET esx=$BRIDGED_ADDR_esx console=$BRIDGED_ADDR_console rogue=$BRIDGED_ADDR_rogue
second=$subnet.20
CONTROL_PORT=8990

# The host answers from a second interface too; the console's hosts file names both addresses.
"$BRIDGED" exec esx ip addr add "$second/24" dev eth0
"$BRIDGED" exec console sh -c "echo '$second esx' >> /etc/hosts"

# MEMBER NAME ADDRESS: a simulator playing one server, with SLP on the host.
start_sim() {
  local member=$1 name=$2 address=$3 slp=${4:-}
  printf '{"servers": [{"name": "%s", "address": "%s", "port": 5989, "system_name": "esx"}]}' \
    "$name" "$address" >"$work/$member.json"
  "$BRIDGED" exec "$member" python3 "$root/tools/hostsim/hostsim.py" --scenario "$work/$member.json" \
    --log "$work/$member.log" --test-network "$subnet.0/24" --control-port $CONTROL_PORT $slp \
    >"$work/$member.ready" 2>"$work/$member.err" &
  for _ in $(seq 1 300); do grep -q '"ready": true' "$work/$member.ready" 2>/dev/null && return; sleep 0.1; done
  cat "$work/$member.err"
  fail "the simulator in $member did not start"
}

# MEMBER PATH JSON: a control call to the simulator in MEMBER; prints its JSON answer.
control() {
  "$BRIDGED" exec "$1" python3 -c '
import sys, urllib.request
request = urllib.request.Request("http://127.0.0.1:%s%s" % (sys.argv[1], sys.argv[2]),
                                 data=sys.argv[3].encode() if len(sys.argv) > 3 else None)
print(urllib.request.urlopen(request, timeout=300).read().decode())' "$CONTROL_PORT" "$2" ${3:+"$3"}
}

# JSON EXPRESSION: the value of a Python expression over the parsed JSON answer `a`.
field() { python3 -c 'import json, sys; a = json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }

start_sim esx esx "$esx" --slp
start_sim rogue rogue "$rogue"

mkdir "$work/console"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=console" \
  -keyout "$work/console/server.key" -out "$work/console/server.cert" >/dev/null 2>&1
# The console's working directory is the member's own (bridged.sh exec keeps the caller's).
cd "$work/console"
CIMPLUGIN_BUILD=$build CIMPLUGIN_PASSWORD=secret "$BRIDGED" exec console \
  "$root/java/cimplugin-console" --log "$work/library.log" listen esx 5989 admin \
  >"$work/alerts.txt" 2>"$work/console.err" &
console_pid=$!  # the console program itself: the launcher and bridged.sh exec replace themselves
for _ in $(seq 1 1200); do
  grep -q 'listening for alerts' "$work/console.err" 2>/dev/null && break
  kill -0 $console_pid 2>/dev/null || fail "the console program ended before it listened"
  sleep 0.1
done
grep -q 'listening for alerts' "$work/console.err" || fail "the console program did not start listening"
grep -q '^esx:5989 ' "$work/console/known_servers" || fail "known_servers does not record esx:5989 by name"

filter=$(field "$(control esx '/objects?class=CIM_IndicationFilter')" 'next(p["value"] for p in a["objects"][0]["properties"] if p["name"] == "Name")')

# ORDER-JSON MEMBER: sends alerts; prints "ok cim_errors" as the sender saw them.
send() {
  local answer
  answer=$(control "$2" /alerts "$1")
  field "$answer" '"%d %s" % (a["ok"], json.dumps(a["results"][0]["cim_errors"], sort_keys=True))'
}
to_console="\"destination\": \"http://$console:5990/test\", \"filter_name\": \"$filter\""

result=$(send '{"count": 2, "properties": {"Description": "managed {seq}"}}' esx)
[ "$result" = "2 {}" ] || fail "the managed host's alerts: $result"
echo "ok: the managed host's alerts are delivered"

result=$(send "{\"count\": 1000, \"connections\": 4, \"first_sequence\": 1001, $to_console,
               \"properties\": {\"Description\": \"managed {seq}\"}}" rogue)
[ "$result" = '1000 {"2": 1000}' ] || fail "the third machine's burst: $result (want 1000 answers, each CIM error 2)"
echo "ok: the third machine's thousand identical alerts are answered CIM_ERR_ACCESS_DENIED"

echo "$rogue   # the third machine" >"$work/console/alert_senders"
result=$(send "{\"first_sequence\": 3, $to_console, \"properties\": {\"Description\": \"managed {seq}\"}}" rogue)
[ "$result" = "1 {}" ] || fail "the third machine once in alert_senders: $result"
echo "ok: once in alert_senders, the third machine's alert is accepted"

result=$(send "{\"first_sequence\": 4, \"source\": \"$second\", \"properties\": {\"Description\": \"managed {seq}\"}}" esx)
[ "$result" = "1 {}" ] || fail "the host's alert from its second address: $result"
echo "ok: the host's alert from its second address, known through its name, is accepted"

# As at Ctrl-C (SIGINT is ignored by a background job of a script): the console unsubscribes,
# stops and writes out the library's lines.
kill -TERM $console_pid
for _ in $(seq 1 600); do kill -0 $console_pid 2>/dev/null || break; sleep 0.1; done
kill -0 $console_pid 2>/dev/null && fail "the console program did not end when told to"

delivered=$(grep -o ': managed [0-9]*$' "$work/alerts.txt" | sed 's/^: //' | sort -V | tr '\n' ' ')
[ "$delivered" = "managed 1 managed 2 managed 3 managed 4 " ] ||
  fail "pluginCallback received: [$delivered]; want managed 1 to 4 and none of the refused burst"
echo "ok: pluginCallback received exactly the four accepted alerts"
line="Alert from $rogue refused: not a managed host; add it to alert_senders to accept it"
count=$(grep -cxF "$line" "$work/library.log" || true)
[ "$count" = 1 ] || fail "the refusal line appears $count times, not once: $line"
if grep -q "refused: not a managed host" <(grep -vxF "$line" "$work/library.log"); then
  fail "another sender was refused"
fi
echo "ok: one refusal line for the burst"
echo "alerts only from managed hosts: OK"
