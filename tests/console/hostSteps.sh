# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2034,SC2154
# The steps of consoleHost.sh that start something and wait for it (sourced): runs of the console
# program, listen in the background, the simulator, its control interface. The variables they set
# (rc, out, err, control, ...) are read by the script; it sets launcher, source and scenario and
# works in the folder it is in.
#
# Every wait has a time limit of its own. A step that does not end within it is taken for a hang:
# the script names the step, shows the state and stacks of the processes it waited for (Java's
# threads from jstack, the native ones from gdb, where those are installed), the console's output
# and the simulator's, and ends at once with exit status 1 instead of running into ctest's limit
# for the whole test. A check that fails names the step too and shows the console's output of it.

# The limits in seconds: many times what a step takes on a loaded machine. The environment may set
# them (the steps' own test makes them short).
: "${CALL_LIMIT:=120}"  # one run of the console program; listen's end after Ctrl-C
: "${WAIT_LIMIT:=120}"  # a line that listen or a prompt is to print
: "${SIM_LIMIT:=60}"    # the simulator's ready line, and its end after SIGTERM
: "${CURL_LIMIT:=30}"   # one request to the simulator's control interface

failures=0
step=
shown=()
shown_for=
sim_pid=
listen_pid=
holder=
[ -n "${simulator+set}" ] || simulator=(python3 "$source/tools/hostsim/hostsim.py")

# step TEXT: names what the script does next, in its messages.
step() {
  step=$*
}

fail() {
  echo "FAIL ($step): $*"
  failures=$((failures + 1))
  # The console's output once for each step that failed.
  if [ "$shown_for" != "$step" ]; then
    shown_for=$step
    show "${shown[@]}"
  fi
}

# show FILE...: the last lines of each file that exists, long lines cut.
show() {
  local file
  for file in "$@"; do
    [ -e "$file" ] || continue
    echo "--- $file (last 60 lines):"
    tail -n 60 "$file" | cut -c1-600
  done
}

show_simulator() {
  show sim.err
  [ -e requests.jsonl ] && { echo "--- the simulator's last requests:"; tail -n 30 requests.jsonl | cut -c1-400; }
}

# family PID: PID and every process below it.
family() {
  local child
  echo "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do family "$child"; done
}

# stacks PID: the state of PID and of its descendants, and the threads' stacks of the Java ones.
stacks() {
  local pid
  for pid in $(family "$1"); do
    [ -e /proc/"$pid" ] || continue
    echo "--- process $pid: $(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null | cut -c1-400)"
    grep -E '^(State|SigPnd|ShdPnd|SigBlk|SigIgn|SigCgt):' /proc/"$pid"/status 2>/dev/null
    [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = java ] || continue
    if command -v jstack >/dev/null; then
      echo "--- jstack $pid:"
      timeout 60 jstack -l "$pid" 2>&1
    fi
    if command -v gdb >/dev/null; then
      echo "--- gdb $pid, every thread:"
      timeout 120 gdb -p "$pid" -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' 2>&1 |
        grep -E '^(Thread|#)'
    fi
  done
}

# give_up TEXT [PID]: a step that did not end. Says so, shows PID's stacks and the output, ends.
give_up() {
  echo "FAIL ($step): $1"
  failures=$((failures + 1))
  [ -n "${2:-}" ] && stacks "$2"
  show "${shown[@]}"
  show_simulator
  exit 1
}

# await PID LIMIT WHAT: waits for PID, a child of this shell, to end, at most LIMIT seconds; sets rc
# to its exit status. Past the limit: give_up.
await() {
  local pid=$1 end=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$SECONDS" -lt "$end" ] || give_up "$3 has not ended within $2 s" "$pid"
    sleep 0.1
  done
  wait "$pid"
  rc=$?
}

# run ARGS...: the launcher with ARGS, out.txt and err.txt its output; sets rc, out and err.
run() {
  shown=(out.txt err.txt)
  "$launcher" "$@" >out.txt 2>err.txt &
  await $! "$CALL_LIMIT" "cimplugin-console $*"
  out=$(cat out.txt)
  err=$(cat err.txt)
}

# at_prompt TEXT ARGS...: runs the launcher on a terminal without CIMPLUGIN_PASSWORD and types TEXT
# and Enter at its prompt; sets rc, and terminal.txt holds what the terminal showed. The caller has
# made the FIFO "typed".
at_prompt() {
  local text=$1
  shift
  shown=(terminal.txt)
  # Emptied first, so that the prompt of an earlier run is not taken for this one's.
  : >terminal.txt
  (unset CIMPLUGIN_PASSWORD; exec script -qec "$launcher $*" /dev/null <typed >terminal.txt 2>&1) &
  local prompt_pid=$! end=$((SECONDS + WAIT_LIMIT))
  # Read and write, so that opening it does not wait for the reader.
  exec 8<>typed
  until grep -q "Password: " terminal.txt; do
    kill -0 "$prompt_pid" 2>/dev/null || break
    [ "$SECONDS" -lt "$end" ] || give_up "no password prompt after $WAIT_LIMIT s" "$prompt_pid"
    sleep 0.1
  done
  echo "$text" >&8
  exec 8>&-
  await "$prompt_pid" "$CALL_LIMIT" "cimplugin-console $* at the prompt"
}

# start_simulator [--slp]: the scenario file $scenario; sets control (its control port) and
# esx1_fingerprint.
start_simulator() {
  mkfifo sim.out
  "${simulator[@]}" --scenario "$scenario" --log "$PWD/requests.jsonl" "$@" >sim.out 2>sim.err &
  sim_pid=$!
  local ready
  exec 7<sim.out
  rm sim.out
  if ! read -r -t "$SIM_LIMIT" ready <&7; then
    exec 7<&-
    give_up "the simulator printed no ready line within $SIM_LIMIT s (or ended)" "$sim_pid"
  fi
  control=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["control_port"])' "$ready")
  esx1_fingerprint=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["servers"][0]["cert_sha256"])' "$ready")
  cat <&7 >/dev/null &
  exec 7<&-
}

# stop_simulator: SIGTERM, and its end (rc is left as it was).
stop_simulator() {
  local rc_before=${rc-}
  kill "$sim_pid"
  await "$sim_pid" "$SIM_LIMIT" "the simulator, sent SIGTERM,"
  sim_pid= rc=$rc_before
}

# sim METHOD PATH [JSON]: a call on the simulator's control interface.
sim() {
  curl -sf --max-time "$CURL_LIMIT" -X "$1" "http://127.0.0.1:$control$2" \
    ${3:+-H 'Content-Type: application/json' -d "$3"}
}

# listen_start ARGS...: listen in the background (SIGINT handled as on a terminal), listen.out and
# listen.err its output; sets listen_pid.
listen_start() {
  shown=(listen.out listen.err)
  # Emptied here and not only by the redirection, which the background shell makes when it gets to
  # run: until then wait_for would read the lines of the listen before, and a Ctrl-C sent then
  # would reach a process that does not handle it yet.
  : >listen.out
  : >listen.err
  python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])' \
    "$launcher" listen 127.0.0.1 5989 admin --host-name cimtest "$@" >listen.out 2>listen.err &
  listen_pid=$!
}

# wait_for FILE TEXT: up to WAIT_LIMIT seconds for TEXT to appear in FILE, while listen runs.
wait_for() {
  local end=$((SECONDS + WAIT_LIMIT))
  until grep -q -- "$2" "$1"; do
    kill -0 "$listen_pid" 2>/dev/null || { grep -q -- "$2" "$1"; return; }
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# listen_end WHAT: waits for listen to end (after the Ctrl-C the caller sent); sets rc.
listen_end() {
  await "$listen_pid" "$CALL_LIMIT" "$1"
  listen_pid=
}

# hold_port: another program takes port 5990 (ended by release_port).
hold_port() {
  python3 -c 'import socket, time; s = socket.socket(); s.bind(("127.0.0.1", 5990)); s.listen(); time.sleep(120)' &
  holder=$!
}

# release_port: ends hold_port's program (rc is left as it was).
release_port() {
  local rc_before=${rc-}
  kill "$holder"
  await "$holder" 10 "the program holding port 5990"
  holder= rc=$rc_before
}

# cleanup: ends whatever still runs (after a failure): listen at once, the rest by SIGTERM and,
# past 10 s, SIGKILL.
cleanup() {
  local pid end=$((SECONDS + 10))
  for pid in $listen_pid $holder; do kill -KILL "$pid" 2>/dev/null; done
  for pid in $(jobs -pr); do kill "$pid" 2>/dev/null; done
  while [ -n "$(jobs -pr)" ] && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
  for pid in $(jobs -pr); do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
