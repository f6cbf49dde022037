#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Two consoles and one managed host on the bridged test network (bridged.sh): the host at .1 runs
# the simulator; console "one" at .11 has the Debian habit of mapping its own host name to
# 127.0.1.1, console "two" at .111 does not. Both log in and subscribe through the JVM (two
# first, so that one's names, 10.231.7.1_10.231.7.11, are contained in two's), the host sends
# alerts, and then one unsubscribes. Checks that each console's handler points at the address the
# host sees it at, that the alerts reach both listeners, and that one's unsubscribe leaves two's
# filter, handler and subscription in place.
# With --ipv6 everything runs over the members' IPv6 addresses (the host's SLP answers IPv4 only,
# so the logins take the default namespaces, which are the simulator's too).
# Usage: bridgedSubscriptionTest.sh [--ipv6] JAVA CLASSPATH LIBRARY SOURCE_DIR. Exit 77 when no
# namespace can be made.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")

if [ "${1:-}" != __run ]; then
  family=4
  if [ "${1:-}" = --ipv6 ]; then family=6; shift; fi
  [ $# = 4 ] || { echo "usage: $0 [--ipv6] JAVA CLASSPATH LIBRARY SOURCE_DIR" >&2; exit 2; }
  exec "$here/bridged.sh" --loopback-name one host=1 one=11 two=111 -- "$0" __run "$family" "$@"
fi
shift
family=$1 java=$2 classpath=$3 library=$4 source=$5
if [ "$family" = 6 ]; then
  host=$BRIDGED_ADDR6_host addr_one=$BRIDGED_ADDR6_one addr_two=$BRIDGED_ADDR6_two
  networks=(--test-network "$BRIDGED_SUBNET6:/64")
else
  host=$BRIDGED_ADDR_host addr_one=$BRIDGED_ADDR_one addr_two=$BRIDGED_ADDR_two
  networks=(--test-network "$BRIDGED_SUBNET.0/24")
fi
url_host() { case $1 in *:*) echo "[$1]" ;; *) echo "$1" ;; esac; }
alerts=3
export CIMPLUGIN_PASSWORD=Bridged-Secret-3390

work=$(mktemp -d "${TMPDIR:-/tmp}/cimplugin-bridged.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.out "$work"/sim.err; do [ -s "$f" ] && { echo "--- $(basename "$f")"; cat "$f"; }; done
  exit 1
}
wait_for() {  # file, seconds
  for _ in $(seq 1 $(( $2 * 10 ))); do [ -e "$1" ] && return 0; sleep 0.1; done
  fail "$(basename "$1") did not appear within $2 s"
}

# Short SLP waits: with --ipv6 no SLP answer comes, and each login waits them out twice.
printf 'net.slp.multicastTimeouts=300,300\nnet.slp.multicastMaximumWait=600\n' > "$work/slp.conf"
export CIMPLUGIN_SLP_CONF=$work/slp.conf
cat > "$work/scenario.json" <<JSON
{"servers": [{"name": "host", "address": "$host", "port": 5989}],
 "users": {"admin": "$CIMPLUGIN_PASSWORD"}}
JSON
"$BRIDGED" exec host python3 "$source/tools/hostsim/hostsim.py" --scenario "$work/scenario.json" \
    --log "$work/requests.log" --slp "${networks[@]}" >"$work/sim.ready" 2>"$work/sim.err" &
for _ in $(seq 1 300); do [ -s "$work/sim.ready" ] && break; sleep 0.1; done
control=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["control_port"])' "$work/sim.ready") \
  || fail "the simulator did not start"
sim() {  # METHOD PATH [BODY]: the simulator's control interface, inside the host
  "$BRIDGED" exec host curl -sf -X "$1" ${3:+-d "$3"} "http://127.0.0.1:$control$2"
}

console() {  # NAME UNSUBSCRIBE
  mkdir "$work/$1"
  (cd "$work/$1" && openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.cert -days 2 \
      -subj "/CN=console-$1" >/dev/null 2>&1)
  (cd "$work/$1" && exec "$BRIDGED" exec "$1" "$java" -Xcheck:jni -cp "$classpath" -Dcimplugin.lib="$library" \
      plugins.BridgedConsole "$work" "$1" "$host" 5989 admin host "$alerts" "$2") >"$work/$1.out" 2>&1 &
  pids+=($!)
}
pids=()
console two no
wait_for "$work/two.subscribed" 120
console one yes
wait_for "$work/one.subscribed" 120
for c in one two; do
  [ "$(cat "$work/$c.subscribed")" = "login 0 retVal 0" ] || fail "console $c: $(cat "$work/$c.subscribed")"
done

name_one="${host}_$addr_one" name_two="${host}_$addr_two"
destinations=$(sim GET "/objects?class=CIM_IndicationHandlerCIMXML" | python3 -c '
import json, sys
for o in json.load(sys.stdin)["objects"]:
    p = {x["name"]: x["value"] for x in o["properties"]}
    print(p["Name"], p["Destination"])' | sort)
expected=$(printf '%s http://%s:5990/test\n%s http://%s:5990/test\n' \
  "$name_one" "$(url_host "$addr_one")" "$name_two" "$(url_host "$addr_two")" | sort)
[ "$destinations" = "$expected" ] || fail "handlers on the host:
$destinations
expected:
$expected"

answer=$(sim POST /alerts "{\"count\": $alerts}") || fail "the alerts could not be sent"
ok=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["ok"])' "$answer")
[ "$ok" = $(( 2 * alerts )) ] || fail "alerts answered 200: $ok of $(( 2 * alerts )): $answer"
touch "$work/sent"

wait_for "$work/one.unsubscribed" 120
wait_for "$work/two.alerts" 120
for c in one two; do
  want="${host}_$(eval echo "\$addr_$c")"
  got=$(sort -u "$work/$c.alerts")
  [ "$(wc -l < "$work/$c.alerts")" = $alerts ] && [ "$got" = "$want" ] \
    || fail "console $c received: $(cat "$work/$c.alerts") (expected $alerts records for $want)"
done
[ "$(cat "$work/one.unsubscribed")" = "retVal 0" ] || fail "console one unsubscribe: $(cat "$work/one.unsubscribed")"
for pid in "${pids[@]}"; do wait "$pid" || fail "a console ended with status $?"; done

left=$(for class in CIM_IndicationFilter CIM_IndicationHandlerCIMXML CIM_IndicationSubscription; do
  sim GET "/objects?class=$class" | python3 -c '
import json, sys
for o in json.load(sys.stdin)["objects"]:
    p = {x["name"]: x["value"] for x in o["properties"]}
    name = p.get("Name") or "%s+%s" % (p["Filter"]["keys"]["Name"], p["Handler"]["keys"]["Name"])
    print(o["class"], name)'
done)
expected=$(printf 'CIM_IndicationFilter %s\nCIM_IndicationHandlerCIMXML %s\nCIM_IndicationSubscription %s+%s\n' \
  "$name_two" "$name_two" "$name_two" "$name_two")
[ "$left" = "$expected" ] || fail "left on the host after one unsubscribed:
$left
expected:
$expected"
echo "bridged subscriptions: OK"
