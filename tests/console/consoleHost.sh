#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The console program against the managed-host simulator, inside a network namespace of its own
# (tests/netns/run.sh: SLP multicasts, the listener needs port 5990): discover's exit codes,
# results alone on standard output, send's outcome for a command carried out or not, listen's
# refusal of a taken port, its subscription failure, what Ctrl-C and a second Ctrl-C leave, the
# password checks, and unsubscribe's outcomes after a listen that was killed. Each step that waits
# has a time limit of its own (hostSteps.sh): one that does not end shows what it was waiting for
# and ends the test at once.
# Usage: consoleHost.sh LAUNCHER BUILD_DIR SOURCE_DIR
set -uo pipefail
launcher=$1 build=$2 source=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/cimplugin-console-host.XXXXXX")
# shellcheck source=hostSteps.sh
. "$source/tests/console/hostSteps.sh"
trap 'cleanup; rm -rf "$work"' EXIT
cd "$work" || exit 1
export CIMPLUGIN_BUILD=$build CIMPLUGIN_PASSWORD=secret

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=cimplugin-console-test" \
  -keyout server.key -out server.cert >/dev/null 2>&1

# The demo's three hosts (esx1 127.0.0.1, esx2 127.0.0.2, nas1 without the profile).
scenario=$source/scripts/demo/scenario.json

# count CLASS: how many instances of CLASS the simulator holds in root/interop.
count() {
  sim GET "/objects?class=$1&namespace=root/interop&server=esx1" |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["objects"]))'
}

# command_file FILE CMDTYPE CMD CTRLID DATASIZE DATA_BYTES: a 40-byte record and its data area.
command_file() {
  python3 - "$@" <<'EOF'
import struct, sys
path, cmd_type, cmd, ctrl_id, data_size, data_len = sys.argv[1], *map(lambda v: int(v, 0), sys.argv[2:])
record = bytearray(40)
record[0], record[1] = cmd_type, cmd
struct.pack_into("<I", record, 4, ctrl_id)
struct.pack_into("<I", record, 28, data_size)
open(path, "wb").write(bytes(record) + bytes(range(1, data_len + 1)))
EOF
}

# --- discover: exit 3 and a message when nothing answers, 1 when the lookup fails, else 0.
step "discover"
start_simulator
run discover
[ "$rc" = 3 ] && [ -z "$out" ] || fail "discover without SLP: exit $rc, output: $out"
case $err in *'no CIM server advertising "QOR Support" answered'*) ;; *) fail "discover without SLP: $err" ;; esac
stop_simulator

start_simulator --slp
run discover
[ "$rc" = 0 ] || fail "discover: exit $rc: $err"
[ "$(sort out.txt)" = "$(printf 'service:wbem:https://127.0.0.1:5989\nservice:wbem:https://127.0.0.2:5989')" ] \
  || fail "discover: standard output is: $out"

# No multicast route: the lookup itself fails.
step "discover without a route"
shown=(out.txt err.txt)
unshare --net sh -c 'ip link set lo up; "$0" discover >out.txt 2>err.txt; echo $? >rc.txt' "$launcher" &
await $! "$CALL_LIMIT" "discover in a namespace without a route"
rc=$(cat rc.txt) err=$(cat err.txt)
[ "$rc" = 1 ] || fail "discover without a route: exit $rc: $err"
case $err in *"discover: the SLP lookup failed: Exception in discoverCIMOM"*) ;; *) fail "discover without a route: $err" ;; esac

# --- controllers: one per line on standard output; the library's lines elsewhere.
step "controllers"
run controllers 127.0.0.1 5989 admin --host-name cimtest
[ "$rc" = 0 ] || fail "controllers: exit $rc: $err"
[ "$out" = "$(printf 'Orvane 9260-8i (slot 1)\nOrvane 9361-4i (slot 3)\nUlvar 8405 (slot 5)')" ] \
  || fail "controllers: standard output is: $out"
case $err in *"Inside getControllerNames"*) ;; *) fail "controllers: the library's lines are not on standard error: $err" ;; esac

# The pin the plug-in recorded is written as the simulator shows the certificate.
[ "$(grep '^127.0.0.1:5989 ' known_servers)" = "127.0.0.1:5989 $esx1_fingerprint" ] \
  || fail "known_servers holds $(cat known_servers), the simulator shows $esx1_fingerprint"

run --log lib.log controllers 127.0.0.1 5989 admin
[ "$rc" = 0 ] && [ "$(wc -l <out.txt)" = 3 ] || fail "controllers --log: exit $rc, output: $out"
[ -z "$err" ] || fail "controllers --log: standard error holds: $err"
grep -q "Inside getControllerNames" lib.log || fail "controllers --log: the log lacks the library's lines"

# The library's lines reach standard error or the log whole and in order up to the last one,
# which the library writes just before the program ends its last call and exits.
step "the library's lines"
last_lines=$(printf 'Initialise host name to cimtest\nret val = 0\nInside getControllerNames \nFind OV controllers \n')
run --log fresh.log controllers 127.0.0.1 5989 admin --host-name cimtest
[ "$rc" = 0 ] && [ "$(head -n 4 fresh.log)" = "$last_lines" ] && [ "$(grep -c '' fresh.log)" = 8 ] \
  || fail "controllers --log: the log holds: $(cat fresh.log)"
[ "$(tail -n 1 fresh.log)" = "Added Name Ulvar 8405 (slot 5)to list" ] && [ "$(tail -c 1 fresh.log | od -An -c)" = '  \n' ] \
  || fail "controllers --log: the library's last line is not the log's: $(tail -n 2 fresh.log)"
run controllers 127.0.0.1 5989 admin --host-name cimtest
[ "$rc" = 0 ] && [ "$(tail -n 1 err.txt)" = "Added Name Ulvar 8405 (slot 5)to list" ] \
  || fail "controllers: the library's last line is not the last on standard error: $(tail -n 2 err.txt)"
run --log login.log login 127.0.0.1 5989 admin --host-name cimtest
[ "$rc" = 0 ] && [ "$out" = "logged in" ] && [ "$(cat login.log)" = "$(head -n 2 <<<"$last_lines")" ] \
  || fail "login --log: exit $rc, output $out, the log holds: $(cat login.log)"

CIMPLUGIN_PASSWORD=wrong run controllers 127.0.0.1 5989 admin
[ "$rc" = 1 ] && [ -z "$out" ] || fail "controllers with a wrong password: exit $rc, output: $out"
case $err in *"login to 127.0.0.1:5989 as admin failed: credentials refused (result 1)"*) ;; *) fail "wrong password: $err" ;; esac
case $err in *wrong*) fail "the password appears in the output" ;; esac

# The password typed at a terminal (at_prompt) goes through this FIFO.
mkfifo typed

# Without CIMPLUGIN_PASSWORD the password is asked for on the terminal, and not echoed.
step "password at the prompt"
at_prompt secret login 127.0.0.1 5989 admin
[ "$rc" = 0 ] || fail "password from the terminal: exit $rc: $(cat terminal.txt)"
grep -q "logged in" terminal.txt || fail "password from the terminal: $(cat terminal.txt)"
grep -q secret terminal.txt && fail "password from the terminal: echoed"

# An empty password (an empty CIMPLUGIN_PASSWORD, or Enter at the prompt) is a usage error before
# anything is sent, SLP included; --empty-password sends it.
step "empty password"
sim POST /log/clear >/dev/null
CIMPLUGIN_PASSWORD='' run login 127.0.0.1 5989 admin --host-name cimtest
[ "$rc" = 2 ] && [ -z "$out" ] || fail "empty CIMPLUGIN_PASSWORD: exit $rc, output: $out"
[ "$err" = "cimplugin-console login: the password is empty (CIMPLUGIN_PASSWORD is set to an empty text), so nothing was sent; --empty-password logs in with an empty one (see cimplugin-console login --help)" ] \
  || fail "empty CIMPLUGIN_PASSWORD: $err"
head -c 48 /dev/zero >zero.bin
CIMPLUGIN_PASSWORD='' run send 127.0.0.1 5989 admin zero.bin empty-password.bin
[ "$rc" = 2 ] && [ ! -e empty-password.bin ] || fail "send with an empty password: exit $rc, answer file left: $err"
at_prompt '' controllers 127.0.0.1 5989 admin
[ "$rc" = 2 ] && grep -q "the password is empty (nothing was typed), so nothing was sent" terminal.txt \
  || fail "Enter at the prompt: exit $rc: $(cat terminal.txt)"
[ ! -s requests.jsonl ] || fail "empty password: sent: $(cat requests.jsonl)"
sim POST /scenario '{"server": "esx1", "users": {"guest": ""}}' >/dev/null
CIMPLUGIN_PASSWORD='' run login 127.0.0.1 5989 guest --empty-password
[ "$rc" = 0 ] && [ "$out" = "logged in" ] || fail "--empty-password: exit $rc, output $out: $err"
sim POST /reset >/dev/null

# A read-only user: logs in, but lists no controllers.
step "read-only user"
sim POST /scenario '{"server": "esx1", "users": {"reader": {"password": "pw", "permission": 1}}}' >/dev/null
CIMPLUGIN_PASSWORD=pw run controllers 127.0.0.1 5989 reader
[ "$rc" = 1 ] && [ -z "$out" ] || fail "read-only user: exit $rc, output: $out"
case $err in *"accepted the credentials of reader, but no write permission for this user (result 2)"*) ;;
  *) fail "read-only user: $err" ;; esac
sim POST /reset >/dev/null

# --- send: exit 0 and the answer when retVal is 0, 3 when it is not, 1 when nothing was carried
# out, with the library's reason and the answer file left alone.
step "send"
command_file command.bin 1 5 0 8 8
run send 127.0.0.1 5989 admin command.bin answer.bin
[ "$rc" = 0 ] && [ "$out" = "retVal 0, answer in answer.bin" ] || fail "send: exit $rc, output $out: $err"
expected=$(python3 -c 'print(bytes(b ^ 0xFF for b in range(1, 9)).hex())')
[ "$(tail -c 8 answer.bin | od -An -tx1 | tr -d ' \n')" = "$expected" ] || fail "send: answer data wrong"
[ "$(stat -c %s answer.bin)" = 48 ] || fail "send: answer file of $(stat -c %s answer.bin) bytes"

# An answer file that cannot be written: refused before the command reaches the host.
step "send, unwritable answer file"
sim POST /log/clear >/dev/null
run send 127.0.0.1 5989 admin command.bin no-such-folder/answer.bin
[ "$rc" = 1 ] && [ "$err" = "cimplugin-console: send: cannot write ANSWER_FILE no-such-folder/answer.bin: no such file or directory" ] \
  || fail "unwritable answer file: exit $rc: $err"
grep -q InvokeCommandEx requests.jsonl && fail "unwritable answer file: the command was sent"

sim POST /scenario '{"server": "esx1", "invoke_command_ex": {"return_code": 7}}' >/dev/null
run send 127.0.0.1 5989 admin command.bin status.bin
[ "$rc" = 3 ] && [ "$out" = "retVal 7, answer in status.bin" ] || fail "send with status 7: exit $rc, $out: $err"
sim POST /reset >/dev/null

echo "kept" >kept.bin
while IFS='|' read -r description fault record expected; do
  step "send, $description"
  [ -n "$fault" ] && sim POST /faults "$fault" >/dev/null
  # shellcheck disable=SC2086
  command_file cmd.bin $record
  rm -f new.bin
  for answer in new.bin kept.bin; do
    run send 127.0.0.1 5989 admin cmd.bin "$answer"
    [ "$rc" = 1 ] && [ -z "$out" ] || fail "$description: exit $rc, output: $out"
    case $err in *"send: the command was not carried out (retVal was not written): "*"$expected"*) ;;
      *) fail "$description: $err" ;; esac
  done
  [ ! -e new.bin ] || fail "$description: an answer file was created"
  [ "$(cat kept.bin)" = kept ] || fail "$description: the existing answer file was changed"
  sim DELETE /faults >/dev/null
done <<'EOF'
host answers a CIM error|{"kind": "cim_error", "code": 1, "description": "provider failed", "method": "InvokeCommandEx"}|1 5 0 8 8|provider failed
dataSize larger than the file||1 5 0 64 8|data size 64 is larger than the 8-byte data area; command not sent
a library type the host lacks||1 5 0x03000000 8 8|No matching PravixCommandService reference found
EOF

# --- listen
# What the library names the objects: the host's address, "_" and the local address of its
# connection to the host (inside the namespace, loopback to loopback).
name=127.0.0.1_127.0.0.1
hint="to remove them: cimplugin-console unsubscribe 127.0.0.1 5989 admin --host-name cimtest"
# Port 5990 taken: refused before anything is subscribed.
step "listen, port taken"
hold_port
sleep 0.5
sim POST /log/clear >/dev/null
run listen 127.0.0.1 5989 admin
release_port
[ "$rc" = 1 ] || fail "listen on a taken port: exit $rc: $err"
case $err in *"port 5990 is in use by another program"*"nothing was subscribed"*) ;; *) fail "taken port: $err" ;; esac
case $err in *"listening for alerts"*) fail "taken port: says it is listening" ;; esac
grep -q CreateInstance requests.jsonl && fail "taken port: something was created on the host"

# The host refuses the subscription: say so, exit 1, remove what was created.
step "listen, subscription refused"
sim POST /faults '{"kind": "cim_error", "code": 7, "description": "no indication provider", "operation": "CreateInstance", "class": "CIM_IndicationSubscription"}' >/dev/null
run listen 127.0.0.1 5989 admin --host-name cimtest
[ "$rc" = 1 ] || fail "refused subscription: exit $rc: $err"
case $err in *"the subscription to 127.0.0.1's alerts failed: the subscription was not created (retVal 5): "*"no indication provider"*"what the subscription had created was removed again"*) ;;
  *) fail "refused subscription: $err" ;; esac
case $err in *"listening for alerts"*) fail "refused subscription: says it is listening" ;; esac
[ "$(count CIM_IndicationFilter)" = 0 ] && [ "$(count CIM_IndicationHandlerCIMXML)" = 0 ] \
  || fail "refused subscription: filter or handler left on the host"
sim DELETE /faults >/dev/null

# Alerts on standard output, one per line; Ctrl-C unsubscribes and says so.
step "listen, Ctrl-C"
listen_start
wait_for listen.err "listening for alerts" || fail "listen: not listening: $(cat listen.err)"
[ "$(count CIM_IndicationSubscription)" = 1 ] || fail "listen: no subscription on the host"
sim POST /alerts '{"count": 2, "server": "esx1"}' >/dev/null
wait_for listen.out "hostsim alert 2" || fail "listen: alerts not printed: $(cat listen.out)"
kill -INT "$listen_pid"
listen_end "listen after Ctrl-C"
[ "$rc" = 0 ] || fail "listen, Ctrl-C: exit $rc: $(cat listen.err)"
[ "$(grep -c '^alert: seq ' listen.out)" = 2 ] && [ "$(wc -l <listen.out)" = 2 ] \
  || fail "listen: standard output is: $(cat listen.out)"
grep -qx "cimplugin-console: listen: listening for alerts from 127.0.0.1 on port 5990 through the filter, handler and subscription named $name; Ctrl-C ends" \
  listen.err || fail "listen: the objects are not named as the library named them: $(cat listen.err)"
grep -qx "cimplugin-console: listen: unsubscribed: deleted from 127.0.0.1: the subscription, the filter and the handler named $name" \
  listen.err || fail "listen, Ctrl-C: $(cat listen.err)"
[ "$(count CIM_IndicationSubscription)" = 0 ] && [ "$(count CIM_IndicationFilter)" = 0 ] \
  || fail "listen, Ctrl-C: objects left on the host"

# listen --tls: the handler names https://, the host's alerts come over TLS with its own
# certificate (the one the login pinned), and Ctrl-C removes the handler as it does the plain one.
step "listen --tls"
sim POST /log/clear >/dev/null
listen_start --tls
wait_for listen.err "listening for alerts" || fail "listen --tls: not listening: $(cat listen.err)"
grep -qx "cimplugin-console: listen: listening for alerts from 127.0.0.1 on port 5990 over TLS through the filter, handler and subscription named $name; Ctrl-C ends" \
  listen.err || fail "listen --tls: $(cat listen.err)"
destination=$(sim GET "/objects?class=CIM_IndicationHandlerCIMXML&namespace=root/interop&server=esx1" |
  python3 -c 'import json,sys; print([p["value"] for o in json.load(sys.stdin)["objects"] for p in o["properties"] if p["name"] == "Destination"])')
[ "$destination" = "['https://127.0.0.1:5990/test']" ] || fail "listen --tls: the handler's destination is $destination"
sim POST /alerts '{"count": 2, "server": "esx1", "connection_per_alert": true}' >/dev/null
wait_for listen.out "hostsim alert 2" || fail "listen --tls: alerts not printed: $(cat listen.out)"
grep -q '"tls":\["https://127.0.0.1:5990/test"\]' requests.jsonl || fail "listen --tls: the alerts did not go over TLS"
kill -INT "$listen_pid"
listen_end "listen --tls after Ctrl-C"
[ "$rc" = 0 ] || fail "listen --tls, Ctrl-C: exit $rc: $(cat listen.err)"
[ "$(grep -c '^alert: seq ' listen.out)" = 2 ] || fail "listen --tls: standard output is: $(cat listen.out)"
[ "$(count CIM_IndicationHandlerCIMXML)" = 0 ] || fail "listen --tls, Ctrl-C: the handler is left on the host"

# The host refuses to delete the subscription: Ctrl-C says it is still there, exit 1.
step "listen, delete refused"
listen_start
wait_for listen.err "listening for alerts" || fail "listen (refused delete): not listening: $(cat listen.err)"
sim POST /faults '{"kind": "cim_error", "code": 2, "description": "access denied", "operation": "DeleteInstance", "class": "CIM_IndicationSubscription"}' >/dev/null
kill -INT "$listen_pid"
listen_end "listen after Ctrl-C, the host refusing the delete"
[ "$rc" = 1 ] || fail "listen, refused delete: exit $rc: $(cat listen.err)"
grep -q "unsubscribing failed: still on 127.0.0.1: the subscription, the filter and the handler named $name (retVal 5): .*access denied.*; $hint\$" \
  listen.err || fail "listen, refused delete: $(cat listen.err)"
grep -q "unsubscribed" listen.err && fail "listen, refused delete: says unsubscribed"
sim DELETE /faults >/dev/null
[ "$(count CIM_IndicationSubscription)" = 1 ] || fail "listen, refused delete: the subscription is not where it said"
sim POST /reset >/dev/null

# A host that stops answering: the first Ctrl-C waits for it, a second one ends at once and says
# what is left on the host.
step "listen, stalled host"
listen_start
wait_for listen.err "listening for alerts" || fail "listen (stalled host): not listening: $(cat listen.err)"
sim POST /faults '{"kind": "stall"}' >/dev/null
kill -INT "$listen_pid"
wait_for listen.err "Ctrl-C again to leave at once" || fail "listen, first Ctrl-C: $(cat listen.err)"
sleep 1
kill -INT "$listen_pid"
listen_end "listen after a second Ctrl-C"
[ "$rc" = 130 ] || fail "listen, second Ctrl-C: exit $rc"
grep -q "left at once, without unsubscribing: the filter, handler and subscription named $name may still be on 127.0.0.1; $hint\$" \
  listen.err || fail "listen, second Ctrl-C: $(cat listen.err)"
grep -q "unsubscribed" listen.err && fail "listen, second Ctrl-C: says unsubscribed"
sim DELETE /faults >/dev/null
[ "$(count CIM_IndicationSubscription)" = 1 ] || fail "listen, second Ctrl-C: the subscription is not where it said"

# --- unsubscribe: removes what a listen left on the host, with no listener and no port 5990.
step "unsubscribe after a killed listen"
sim POST /reset >/dev/null

# listen_killed: a listen ended by SIGKILL, which leaves its three objects on the host.
listen_killed() {
  listen_start
  wait_for listen.err "listening for alerts" || fail "listen (to be killed): not listening: $(cat listen.err)"
  kill -KILL "$listen_pid"
  listen_end "listen after SIGKILL" 2>/dev/null
}

# objects: how many subscriptions, filters and handlers the host holds.
objects() {
  echo "$(count CIM_IndicationSubscription) $(count CIM_IndicationFilter) $(count CIM_IndicationHandlerCIMXML)"
}

listen_killed
[ "$(objects)" = "1 1 1" ] || fail "listen killed: the host holds $(objects)"
hold_port
run unsubscribe 127.0.0.1 5989 admin --host-name cimtest
release_port
[ "$rc" = 0 ] && [ "$out" = "deleted from 127.0.0.1: the subscription, the filter and the handler named $name" ] \
  || fail "unsubscribe after a killed listen: exit $rc, output $out: $err"
[ "$(objects)" = "0 0 0" ] || fail "unsubscribe after a killed listen: the host holds $(objects)"

# Nothing left: exit 3. With another console's filter on the host, the library's lookup names ours.
step "unsubscribe, nothing left"
run unsubscribe 127.0.0.1 5989 admin
[ "$rc" = 3 ] && [ "$out" = "nothing to delete: 127.0.0.1 holds no alert filter or handler at all" ] \
  || fail "unsubscribe, nothing there: exit $rc, output $out: $err"
sim POST /objects '{"server": "esx1", "class": "CIM_IndicationFilter", "properties": {"SystemCreationClassName": "OMC_UnitaryComputerSystem", "CreationClassName": "CIM_IndicationFilter", "Name": "127.0.0.1_10.0.0.8"}}' >/dev/null
run unsubscribe 127.0.0.1 5989 admin
[ "$rc" = 3 ] && [ "$out" = "nothing to delete: no subscription, filter or handler named $name is on 127.0.0.1" ] \
  || fail "unsubscribe, only another console's filter: exit $rc, output $out: $err"
[ "$(objects)" = "0 1 0" ] || fail "unsubscribe touched another console's filter: the host holds $(objects)"
sim POST /reset >/dev/null

# The subscription gone, its filter and handler left: those two deleted, exit 0.
step "unsubscribe without the subscription"
listen_killed
sim DELETE "/objects?class=CIM_IndicationSubscription" >/dev/null
run unsubscribe 127.0.0.1 5989 admin
[ "$rc" = 0 ] && [ "$out" = "deleted from 127.0.0.1: the filter and the handler named $name; the subscription was not there" ] \
  || fail "unsubscribe without the subscription: exit $rc, output $out: $err"
[ "$(objects)" = "0 0 0" ] || fail "unsubscribe without the subscription: the host holds $(objects)"

# The host refuses a deletion (which ends the sequence: subscription, filter, handler) or a lookup:
# exit 1, what is still there named, the host's reason given.
while IFS='|' read -r description fault retval left counts; do
  step "unsubscribe, $description"
  listen_killed
  sim POST /faults "$fault" >/dev/null
  run --log lib.log unsubscribe 127.0.0.1 5989 admin
  sim DELETE /faults >/dev/null
  [ "$rc" = 1 ] && [ -z "$out" ] || fail "$description: exit $rc, output: $out"
  case $err in "cimplugin-console: unsubscribe: $left (retVal $retval): "*"refused here"*) ;; *) fail "$description: $err" ;; esac
  [ "$(objects)" = "$counts" ] || fail "$description: the host holds $(objects), not $counts"
  sim POST /reset >/dev/null
done <<EOF
subscription's deletion refused|{"kind": "cim_error", "code": 2, "description": "refused here", "operation": "DeleteInstance", "class": "CIM_IndicationSubscription"}|5|still on 127.0.0.1: the subscription, the filter and the handler named $name|1 1 1
filter's deletion refused|{"kind": "cim_error", "code": 2, "description": "refused here", "operation": "DeleteInstance", "class": "CIM_IndicationFilter"}|3|still on 127.0.0.1: the filter and the handler named $name|0 1 1
handler's deletion refused|{"kind": "cim_error", "code": 2, "description": "refused here", "operation": "DeleteInstance", "class": "CIM_IndicationHandlerCIMXML"}|4|still on 127.0.0.1: the handler named $name|0 0 1
filter's lookup refused|{"kind": "cim_error", "code": 1, "description": "refused here", "operation": "EnumerateInstances", "class": "CIM_IndicationFilter"}|3|may still be on 127.0.0.1: the filter named $name|0 1 0
EOF

# --- A host that SLP lists only by its name, in namespaces of its own (the simulator script's
# scenario): without --host-name the login goes on with the default namespaces and the controller
# list fails, saying why; with it the host is found.
step "host listed by name"
stop_simulator
"$source/scripts/simulator.sh" --print slp-by-name >slp-by-name.json
scenario=$work/slp-by-name.json
start_simulator --slp
rm -f known_servers
run --log lib.log controllers 127.0.0.1 5989 admin
[ "$rc" = 1 ] && [ -z "$out" ] || fail "host listed by name, no --host-name: exit $rc, output: $out"
[ "$err" = "cimplugin-console: controllers: the host's controllers could not be listed: Exception in getting OV instances; Exception in getting UV instances; the login did not find 127.0.0.1 over SLP and used the namespaces qor/qorov13 and root/interop (--host-name NAME looks it up by its name too)" ] \
  || fail "host listed by name, no --host-name: $err"
run --log lib.log controllers 127.0.0.1 5989 admin --host-name esx1
[ "$rc" = 0 ] && [ "$(wc -l <out.txt)" = 3 ] || fail "host listed by name, --host-name esx1: exit $rc, output $out: $err"

if [ "$failures" != 0 ]; then
  show_simulator
  echo "$failures failures"
  exit 1
fi
echo "console against the simulator: all cases passed"
