#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The console and a freshly started managed host on a lossy network: inside a network namespace
# of its own (tests/netns/run.sh), nftables drops every packet of SLP, CIM-XML and alerts with
# probability LOSS % on its way in (tests/fault/lossRules.sh), and the JVM console program
# plugins.LossConsole makes SLP lookups, logins and relays, while the host sends alerts, each on a
# connection of its own and sent again (up to RETRY times) when no answer came within the alert
# time-out (for its connection, then for its answer). Prints one summary
# line; --json FILE gets every figure, --output FILE the library's own lines.
#
#   lossTest.sh BUILD_DIR [--loss P] [--lookups N] [--logins N] [--relays N] [--alerts N]
#               [--retry N] [--alert-timeout SECONDS] [--partition SECONDS] [--json FILE]
#               [--output FILE] [--check]
#
# --check makes it the fault test: it fails unless the lookups found the host (at most one miss
# among the lookups of every server, one among the logins' lookups), every relay succeeded
# without waiting for its time-out, every alert the host sent reached the console exactly once,
# and the listener closed no alert's connection without an answer. Why those checks
# hold at 15 % loss with the defaults (100 alerts; the host waits 5 s for each connection and for
# each answer, and tries an alert up to 6 times), not just usually:
# - Each packet is dropped independently with p = 0.15. A connection needs the SYN in and the
#   SYN-ACK back (one of them lost with probability at most 1 - 0.85^2 = 0.28); the kernel sends
#   the SYN again after 1 and 3 s, so the 5 s allow 3 handshakes, all lost with probability
#   0.28^3 = 0.022. Once connected, a lost segment is sent again after 0.2 s, the wait doubling
#   each time, or after 3 s when the SYN had to be sent again (probability at most 0.28): the
#   answer misses its 5 s when one of the half dozen segments of the exchange is lost twice in a
#   row in the second case (0.28 x 6 x 0.15^2 = 0.038) or 5 times in the first (negligible). So
#   an attempt fails with probability below 0.06, and all 6 attempts at one alert with below
#   0.06^6 = 5e-8: for 100 alerts, a lost alert is a 1 in 200,000 event. About one alert in 20 is
#   sent again, and its first attempt may still arrive: the repeats test the listener's
#   recognition of alerts it already handed on.
# - A repeat is known by its sequence identifier and answered without being handed on, so no
#   alert comes twice.
# - The listener allows a minute for a request's head and for the whole request, far more than
#   the 5 s the host waits: it never closes an alert's connection while the host still waits.
# - At most one of the 5 lookups of every server (discoverCIMOMs) and of the 3 logins' lookups
#   for their host misses the host. A lookup that hears nothing sends its request 5 times (over
#   5.75 s), each round lost (request or reply) with probability at most 0.28, so it hears
#   nothing with probability 0.28^5 = 0.0017; the attribute request that follows is sent up to 7
#   times in 15 s, all lost with probability 0.28^7 = 0.0001. A lookup misses with probability
#   below 0.002, two of five with below 10 x 0.002^2 = 4e-5. A login's lookup also asks the host
#   directly, so it misses mostly by its attribute request (0.0001): two of three, 3e-8. Both
#   checks hold only where a lookup keeps going while it has heard nothing and asks again for
#   attributes whose reply was lost; before, a lookup ended after two silent rounds (a miss in
#   one lookup of 13 at 15 %).
# - Every relay succeeds, none near its 100-second time-out: a connection whose handshake was lost
#   is made again (each connect and each TLS handshake has 10 s), and a request on its way is
#   carried by TCP, which gives up on a segment only after it was lost many times in a row. With
#   TLS 1.3 the client's handshake ends before its last flight has reached the host, and the
#   request follows at once: the host waits a minute for that flight, so it is lost only if TCP's
#   first send and four resends all are (after a lost SYN they start 3 s apart): below
#   0.28 x 0.15^5 = 2e-5 a relay. A host that waited 15 s, three sends, lost about 1 relay in 1000
#   this way, a request already sent, which the client never sends again.
# Exit 77 (skipped) only where no network namespace can be made.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
source_dir=$(readlink -f "$here/../..")

if [ "${CIMPLUGIN_IN_NETNS:-}" != 1 ]; then
  exec "$source_dir/tests/netns/run.sh" "$0" "$@"
fi

usage() {
  echo "usage: $0 BUILD_DIR [--loss P] [--lookups N] [--logins N] [--relays N] [--alerts N] [--retry N]" \
       "[--alert-timeout SECONDS] [--partition SECONDS] [--json FILE] [--output FILE] [--check]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
build=$(readlink -f "$1")
shift
loss=15 lookups=5 logins=3 relays=10 alerts=100 retry=5 alert_timeout=5 partition=0 json= output= check=
while [ $# -gt 0 ]; do
  case $1 in
    --loss) loss=$2; shift 2 ;;
    --lookups) lookups=$2; shift 2 ;;
    --logins) logins=$2; shift 2 ;;
    --relays) relays=$2; shift 2 ;;
    --alerts) alerts=$2; shift 2 ;;
    --retry) retry=$2; shift 2 ;;
    --alert-timeout) alert_timeout=$2; shift 2 ;;
    --partition) partition=$2; shift 2 ;;
    --json) json=$(readlink -f "$2"); shift 2 ;;
    --output) output=$(readlink -f "$2"); shift 2 ;;
    --check) check=1; shift ;;
    *) usage ;;
  esac
done

if ! command -v nft >/dev/null; then
  echo "FAIL: nft not found (Debian package nftables; scripts/deps.sh installs it)"
  exit 1
fi
java=${JAVA:-java}
classpath=$build/java/cimplugin-tests.jar:$build/java/cimplugin.jar
# CIMPLUGIN_LIBRARY: another build of the plug-in to try (say, of an older commit), with this
# build's console program.
library=${CIMPLUGIN_LIBRARY:-$build/src/bridge/libCIMPlugin.so.4}
for f in "$build/java/cimplugin-tests.jar" "$build/java/cimplugin.jar" "$library"; do
  [ -f "$f" ] || { echo "FAIL: $f is missing: build first (cmake --build $build)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/cimplugin-loss.XXXXXX")
trap '"$here/lossRules.sh" 0; rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.cert -days 2 \
  -subj "/CN=cimplugin-loss-test" >/dev/null 2>&1

status=0
"$java" -cp "$classpath" -Dcimplugin.lib="$library" -Dcimplugin.source="$source_dir" plugins.LossConsole \
  "$work/result.json" "$here/lossRules.sh" "$loss" "$lookups" "$logins" "$relays" "$alerts" "$retry" \
  "$alert_timeout" "$partition" >"$work/console.out" 2>&1 || status=$?
if [ "$status" != 0 ] || [ ! -s "$work/result.json" ]; then
  echo "FAIL: the console program ended with status $status"
  tail -n 40 "$work/console.out"
  exit 1
fi

[ -z "$output" ] || cp "$work/console.out" "$output"
# The library's line for each repeat it answered without handing the alert on again, and for
# each login whose SLP lookup did not find the host (it goes on with the default namespaces).
repeats=$(grep -c " received again (SequenceContext " "$work/console.out" || true)
missed=$(grep -c "^SLP does not find the server\.$" "$work/console.out" || true)
python3 - "$work/result.json" "$check" "$repeats" "$json" "$missed" <<'EOF'
import json, statistics, sys
r = json.load(open(sys.argv[1]))
check = sys.argv[2] == "1"
r["alerts_repeats_answered"] = int(sys.argv[3])
r["login_lookups_missed"] = int(sys.argv[5])
def times(key):
    t = r.get(key) or []
    return "median %.1f s, worst %.1f s" % (statistics.median(t), max(t)) if t else "-"
parts = ["loss %d %%" % r["loss"]]
if r.get("lookups"):
    parts.append("lookups found the host %d/%d (%s)" % (r["lookups_found"], r["lookups"], times("lookup_seconds")))
if r.get("logins"):
    parts.append("logins %s, %s, their lookups found the host %d/%d"
                 % (r["login_results"], times("login_seconds"), r["logins"] - r["login_lookups_missed"],
                    r["logins"]))
if r.get("relays"):
    parts.append("relays ok %d/%d in %.1f s (%s)" % (r["relays_ok"], r["relays"], r["relays_total_seconds"],
                                                     times("relay_seconds")))
if r.get("alerts"):
    parts.append("alerts delivered %d/%d, twice %d, in %.1f s (attempts %d, closed unanswered %d, timed out %d,"
                 " repeats answered without handing on %d)"
                 % (r["alerts_delivered"], r["alerts"], r["alerts_twice"], r["alerts_seconds"],
                    r["alerts_sender_attempts"], r["alerts_sender_closed_unanswered"],
                    r["alerts_sender_timed_out"], r["alerts_repeats_answered"]))
if r.get("partition_seconds"):
    for what in ("relay", "login"):
        parts.append("%s across a %d s partition: %s, %.1f s after the heal"
                     % (what, r["partition_seconds"], "ok" if r["partition_%s_ok" % what] else "FAILED",
                        r["partition_%s_after_heal_seconds" % what]))
print("; ".join(parts))
if sys.argv[4]:
    json.dump(r, open(sys.argv[4], "w"))
for e in r.get("alerts_sender_errors") or []:
    print("  alert not answered: " + e)
if not check:
    sys.exit(0)
failures = []
if r["alerts_delivered"] != r["alerts"]:
    failures.append("%d of %d alerts reached the console" % (r["alerts_delivered"], r["alerts"]))
if r["alerts_twice"] or r["alerts_stray"]:
    failures.append("%d alerts reached the console twice, %d unknown ones" % (r["alerts_twice"], r["alerts_stray"]))
if r["alerts_sender_closed_unanswered"]:
    failures.append("the listener closed %d alert connections without an answer"
                    % r["alerts_sender_closed_unanswered"])
if r["lookups"] - r["lookups_found"] > 1:
    failures.append("%d of %d lookups found the host" % (r["lookups_found"], r["lookups"]))
if r["login_lookups_missed"] > 1:
    failures.append("the SLP lookups of %d of %d logins did not find the host"
                    % (r["login_lookups_missed"], r["logins"]))
if r["relays_ok"] != r["relays"]:
    failures.append("%d of %d relays succeeded" % (r["relays_ok"], r["relays"]))
slow = [t for t in r["relay_seconds"] if t >= 90]
if slow:
    failures.append("%d relays took 90 s or more: %s" % (len(slow), slow))
for f in failures:
    print("FAIL: " + f)
sys.exit(1 if failures else 0)
EOF
