#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The reliability table of docs/reliability.md: tests/fault/lossTest.sh at 0, 5, 15 and 30 % loss,
# a fresh host for every run, then a 15-second partition. Per level: 5 SLP lookups, 5 logins,
# 30 relays and 200 alerts from a host that does not send an alert again (60 s for each alert's
# connection and answer); then, on another fresh host, 200 alerts from a host that sends an
# alert again up to 5 times when no answer came within 10 s. Prints the table in Markdown.
#
#   tests/fault/reliability.sh BUILD_DIR [--before LIBRARY] [--levels "0 5 15 30"] [--keep DIR]
#
# --before LIBRARY also runs the alerts without retries against another build of the plug-in
#   (for example of the commit before a change), at each level above 0 %.
# --keep DIR keeps every run's JSON figures and the library's lines there.
# As root, or where user namespaces are allowed; takes about 15 minutes.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [--before LIBRARY] [--levels \"0 5 15 30\"] [--keep DIR]" >&2; exit 2; }
build=$1
shift
before= levels="0 5 15 30" keep=
while [ $# -gt 0 ]; do
  case $1 in
    --before) before=$(readlink -f "$2"); shift 2 ;;
    --levels) levels=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
dir=${keep:-$(mktemp -d "${TMPDIR:-/tmp}/cimplugin-reliability.XXXXXX")}
mkdir -p "$dir"
[ -n "$keep" ] || trap 'rm -rf "$dir"' EXIT

run() {  # NAME LOSS-TEST-OPTIONS...
  local name=$1
  shift
  echo "== $name: $*" >&2
  "$here/lossTest.sh" "$build" "$@" --json "$dir/$name.json" --output "$dir/$name.out" >&2
}
for level in $levels; do
  run "main-$level" --loss "$level" --lookups 5 --logins 5 --relays 30 --alerts 200 --retry 0 --alert-timeout 60
  run "retry-$level" --loss "$level" --lookups 0 --logins 0 --relays 0 --alerts 200 --retry 5 --alert-timeout 10
  if [ -n "$before" ] && [ "$level" != 0 ]; then
    CIMPLUGIN_LIBRARY=$before run "before-$level" --loss "$level" --lookups 0 --logins 0 --relays 0 --alerts 200 \
      --retry 0 --alert-timeout 60
  fi
done
run partition --loss 0 --lookups 0 --logins 1 --relays 0 --alerts 0 --partition 15

python3 - "$dir" "$levels" <<'EOF'
import json, os, statistics, sys
d, levels = sys.argv[1], sys.argv[2].split()
def load(name):
    p = os.path.join(d, name + ".json")
    return json.load(open(p)) if os.path.exists(p) else None
def median_worst(t):
    return "%.1f s / %.1f s" % (statistics.median(t), max(t)) if t else "-"
print("| Loss | lookups that found the host (5) | relays ok (30): all / worst one | login median / worst"
      " (5; results; their lookups that found the host) | alerts delivered (200, host without retries): before / now | closed unanswered:"
      " before / now | alerts delivered (200, host retrying up to 5 times): once / twice; attempts, repeats answered |")
print("|---|---|---|---|---|---|---|")
for level in levels:
    m, r, b = load("main-" + level), load("retry-" + level), load("before-" + level)
    results = sorted(set(m["login_results"]))
    before_delivered = "%d / " % b["alerts_delivered"] if b else ""
    before_closed = "%d / " % b["alerts_sender_closed_unanswered"] if b else ""
    print("| %s %% | %d/5 | %d/30 in %.1f s / %.1f s | %s (%s; %d/5) | %s%d | %s%d | %d / %d; %d, %d |" % (
        level, m["lookups_found"], m["relays_ok"], m["relays_total_seconds"], max(m["relay_seconds"]),
        median_worst(m["login_seconds"]), ", ".join(map(str, results)), 5 - m["login_lookups_missed"],
        before_delivered, m["alerts_delivered"],
        before_closed, m["alerts_sender_closed_unanswered"], r["alerts_delivered"], r["alerts_twice"],
        r["alerts_sender_attempts"], r["alerts_repeats_answered"]))
p = load("partition")
print()
print("A %d-second partition (every packet dropped), no loss otherwise: a relay started 1 s into it %s"
      " %.1f s after the heal (%.1f s in all); a login started 1 s into another %s %.1f s after the heal."
      % (p["partition_seconds"], "completed" if p["partition_relay_ok"] else "FAILED",
         p["partition_relay_after_heal_seconds"], p["partition_relay_seconds"],
         "completed" if p["partition_login_ok"] else "FAILED", p["partition_login_after_heal_seconds"]))
EOF
