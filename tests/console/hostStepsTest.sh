#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The waiting steps of consoleHost.sh (hostSteps.sh) with stand-ins for the console program and the
# simulator: a listen started after another one is sent Ctrl-C only once it listens itself, and a
# console or simulator that does not end (or never starts) ends the script within its step's limit,
# naming the step and showing the process and its output, with nothing left running.
# Usage: hostStepsTest.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/cimplugin-host-steps.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# On one CPU the shell goes on after starting a background command before that command runs, so
# a step that leaves work to the background command (emptying a file) shows it at once.
cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
taskset -pc "$cpu" $$ >/dev/null

# The stand-in console: listen ignores Ctrl-C while it starts (as a program that has no handler
# yet), then says it listens and ends on Ctrl-C; hang writes a line and its process id and never
# ends; sim is a simulator that prints its ready line and ignores SIGTERM (sim silent: prints
# nothing and never ends).
cat >console <<'EOF'
#!/usr/bin/env bash
case $1 in
  listen)
    trap '' INT
    sleep 0.5
    trap 'echo "cimplugin-console: listen: unsubscribed" >&2; exit 0' INT
    echo "cimplugin-console: listen: listening for alerts from 127.0.0.1" >&2
    while :; do sleep 0.1; done ;;
  hang)
    echo "a line before the hang" >&2
    echo $$ >hang.pid
    exec sleep 1000 ;;
  sim)
    echo $$ >sim.pid
    [ "$2" = silent ] && exec sleep 1000
    trap '' TERM
    echo '{"control_port": 1, "servers": [{"cert_sha256": "none"}]}'
    while :; do sleep 0.1; done ;;
esac
EOF
chmod +x console

# steps LIMIT COMMANDS: COMMANDS in a shell of their own with hostSteps.sh and every limit LIMIT
# seconds, as consoleHost.sh runs them; rc is its exit status, steps.txt its output.
steps() {
  CALL_LIMIT=$1 WAIT_LIMIT=$1 SIM_LIMIT=$1 launcher=$work/console source=$source_dir \
    bash -c '. "$source/tests/console/hostSteps.sh"; trap cleanup EXIT; '"$2" >steps.txt 2>&1
  rc=$?
}

# --- A listen after another one: the lines of the one before do not count as the new one's. Five
# times, since the shell may let the background command run first.
for round in 1 2 3 4 5; do
  echo "cimplugin-console: listen: listening for alerts from 127.0.0.1" >listen.err
  echo "alert: seq 1" >listen.out
  steps 20 '
    listen_start
    [ -s listen.err ] || [ -s listen.out ] && echo "lines left from before"
    wait_for listen.err "listening for alerts" || echo "not listening"
    kill -INT "$listen_pid"
    listen_end "listen after Ctrl-C"
    echo "ended $rc"'
  [ "$rc" = 0 ] && [ "$(cat steps.txt)" = "ended 0" ] \
    || fail "listen after another listen (round $round): exit $rc: $(cat steps.txt)"
  grep -qx "cimplugin-console: listen: unsubscribed" listen.err \
    || fail "listen after another listen (round $round): $(cat listen.err)"
done

# --- Steps that do not end: the script gives up within the step's limit, says which step and what
# it waited for, shows the process's state and the output so far, and leaves nothing running.
while IFS='|' read -r description commands expected pidfile; do
  rm -f hang.pid sim.pid
  steps 2 "step \"$description\"; $commands"
  [ "$rc" = 1 ] || fail "$description: exit $rc: $(cat steps.txt)"
  grep -qxF "FAIL ($description): $expected" steps.txt || fail "$description: $(cat steps.txt)"
  grep -q '^--- process [0-9]*: ' steps.txt && grep -q '^State:' steps.txt \
    || fail "$description: the process's state is not shown: $(cat steps.txt)"
  if [ ! -s "$pidfile" ]; then
    fail "$description: the stand-in did not start"
  elif kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    fail "$description: the process is left running"
    kill -KILL "$(cat "$pidfile")"
  fi
done <<'EOF'
a console that does not end|run hang; echo "went on"|cimplugin-console hang has not ended within 2 s|hang.pid
a simulator that ignores SIGTERM|simulator=("$launcher" sim); scenario=none; start_simulator; stop_simulator; echo "went on"|the simulator, sent SIGTERM, has not ended within 2 s|sim.pid
a simulator that never gets ready|simulator=("$launcher" sim silent); scenario=none; start_simulator; echo "went on"|the simulator printed no ready line within 2 s (or ended)|sim.pid
EOF
steps 2 'step "a console that does not end"; run hang'
grep -qx -- "--- err.txt (last 60 lines):" steps.txt && grep -qx "a line before the hang" steps.txt \
  || fail "a console that does not end: its output is not shown: $(cat steps.txt)"

if [ "$failures" != 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "the console test's waiting steps: all cases passed"
