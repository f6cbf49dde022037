#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the bridged test network itself: names and hosts files per member, a TCP connection and
# a multicast datagram across the bridge (IPv4 and IPv6), the command's exit status, and that no
# process started in a member outlives the run. Exit 77 when no namespace can be made.
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
marker="sleep 7777.$$"
export READY_FILE="$PWD/bridged-ready.$$"

"$here/bridged.sh" --loopback-name one one=11 two=111 -- bash -c '
set -eu
fail() { echo "FAIL: $*"; exit 1; }
[ "$BRIDGED_MEMBERS" = "one two" ] || fail "members: $BRIDGED_MEMBERS"
[ "$BRIDGED_ADDR_two" = "$BRIDGED_SUBNET.111" ] || fail "address of two: $BRIDGED_ADDR_two"
[ "$("$BRIDGED" exec one hostname)" = one ] || fail "host name of one"
[ "$("$BRIDGED" exec one getent ahostsv4 one | head -1 | cut -d" " -f1)" = 127.0.1.1 ] || fail "one maps its name to 127.0.1.1"
[ "$("$BRIDGED" exec two getent ahostsv4 two | head -1 | cut -d" " -f1)" = "$BRIDGED_ADDR_two" ] || fail "two maps its name to its address"
[ "$("$BRIDGED" exec two getent ahostsv4 one | head -1 | cut -d" " -f1)" = "$BRIDGED_ADDR_one" ] || fail "two knows one"
ip -4 addr show | grep -q "$BRIDGED_SUBNET\." && fail "the command namespace has a member address"
"$BRIDGED" exec two '"$marker"' &
"$BRIDGED" exec two python3 -c "
import socket, sys
g = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
g.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
g.bind((\"239.255.255.253\", 4427))
g.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(\"239.255.255.253\") + socket.inet_aton(\"$BRIDGED_ADDR_two\"))
t = socket.socket(socket.AF_INET6)
t.bind((\"::\", 4000)); t.listen(4)
open(\"$READY_FILE\", \"w\").close()
g.settimeout(20); t.settimeout(20)
data, peer = g.recvfrom(64)
assert peer[0] == \"$BRIDGED_ADDR_one\", peer
for want in (\"::ffff:$BRIDGED_ADDR_one\", \"$BRIDGED_ADDR6_one\"):
    c, peer = t.accept()
    assert peer[0] == want, (peer, want)
    c.close()
" &
listener=$!
for _ in $(seq 1 500); do [ -e "$READY_FILE" ] && break; sleep 0.02; done
"$BRIDGED" exec one python3 -c "
import socket
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b\"x\", (\"239.255.255.253\", 4427))
socket.create_connection((\"$BRIDGED_ADDR_two\", 4000), 20).close()
socket.create_connection((\"$BRIDGED_ADDR6_two\", 4000), 20).close()
"
wait "$listener" || fail "the datagram or a connection did not arrive"
exit 42
'
status=$?
rm -f "$READY_FILE"
if [ $status = 77 ]; then exit 77; fi
[ $status = 42 ] || { echo "FAIL: run ended with $status, not the command's 42"; exit 1; }
if pgrep -f "$marker" >/dev/null; then echo "FAIL: a member process outlived the run"; exit 1; fi

# A delayed member: each round trip to it takes twice its delay more, and the delay can change.
"$here/bridged.sh" --delay far=20 near=1 far=2 -- bash -c '
set -eu
rtt() {  # milliseconds of the quickest of three TCP handshakes from near to far (refused: RST)
  "$BRIDGED" exec near python3 -c "
import socket, sys, time
best = None
for _ in range(3):
    s = socket.socket()
    start = time.monotonic()
    try:
        s.connect((sys.argv[1], 9))
    except OSError:
        pass
    s.close()
    took = (time.monotonic() - start) * 1000
    best = took if best is None else min(best, took)
print(round(best))
" "$BRIDGED_ADDR_far"
}
ms=$(rtt)
[ "$ms" -ge 38 ] && [ "$ms" -lt 200 ] || { echo "FAIL: round trip with 20 ms each way: $ms ms"; exit 1; }
"$BRIDGED" delay far 0
ms=$(rtt)
[ "$ms" -lt 20 ] || { echo "FAIL: round trip with no delay: $ms ms"; exit 1; }
' || exit 1
echo "bridged network: OK"
