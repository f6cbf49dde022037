#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A login through the JVM entry point (authenticateUser) against its peer, loginPeer: a bare OpenSSL
# client making the login's CIM operations (GetClass, EnumerateInstances, CheckPermissions,
# GetClass, EnumerateInstances: the plug-in's own requests, recorded once by loginRecorder) on a new
# connection per login, on the same simulated host. The peer does no SLP: what the login spends
# on its namespace probe is what the comparison shows.
#
# Two machines on a bridge of network namespaces of their own (tests/netns/bridged.sh): the console
# (10.231.7.1: the JVM, the peer) and the host "esx" (10.231.7.2: the simulator, CIM-XML on port
# 5989). Four SLP situations, one after the other:
#   address    SLP lists the host by its address
#   name       SLP lists it by its name only ("https://esx:5989"; the console's /etc/hosts maps
#              the name, and the login block carries the host name "esx")
#   unreached  the host's SLP agent answers, but multicast does not reach it (the bridge floods
#              no multicast to the host's port, as a router does not forward the SLP group)
#   none       the host has no SLP agent at all (nothing listens on UDP 427)
#
#   bench/login/run.sh [jvm] [--before BUILD] [--reps N] [--rounds N] [--passes N]
#                      [--situations LIST] [BUILD]
#       In each situation, PASSES times for each build (BUILD, then BEFORE): a JVM that logs in
#       once untimed, then ROUNDS rounds of REPS timed logins each followed by one peer run of
#       REPS logins (then REPS more resuming its TLS session). Medians of each build's logins, of
#       all the situation's peer logins, ratios.
#   bench/login/run.sh console [--before BUILD] [--runs N] [--situations LIST] [BUILD]
#       The console program's "login HOST PORT USER --host-name esx" from start to exit, JVM
#       included: one untimed run each, then RUNS runs of each build in turn (BUILD, BEFORE, then
#       the program's --help as the time of its start and exit alone).
#   bench/login/run.sh exec [--before BUILD] [--situations LIST] [BUILD] -- COMMAND [ARG...]
#       Runs COMMAND in the console machine, once per situation, after one untimed console login
#       of each build, with BENCH_LOGIN_CONSOLE (BUILD's) and BENCH_LOGIN_CONSOLE_BEFORE holding
#       that login as one command line (no shell needed) and BENCH_LOGIN_SITUATION its name: for timing
#       the console login with a tool of one's own.
#
# BUILD (default: build) is a build configured with -DCIMPLUGIN_BENCH=ON; BEFORE any other build of
# the library and jar (an older commit's, say), whose console launcher is taken from that build's
# source tree. With --only-before, BUILD provides only the benchmark's own programs and BEFORE
# alone is measured. The library's lines go to WORK/*.log; WORK (kept, printed) holds every figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
self=$root/bench/login/run.sh

if [ "${1:-}" != __inside ]; then
  mode=jvm
  case ${1:-} in jvm | console | exec) mode=$1; shift ;; esac
  before='' only_before=0 reps=10 rounds=2 passes=2 runs=10 situations=address,name,unreached,none build=$root/build
  command=()
  while [ $# -gt 0 ]; do
    case $1 in
      --before) before=$(cd "$2" && pwd); shift 2 ;;
      --only-before) only_before=1; shift ;;
      --reps) reps=$2; shift 2 ;;
      --rounds) rounds=$2; shift 2 ;;
      --passes) passes=$2; shift 2 ;;
      --runs) runs=$2; shift 2 ;;
      --situations) situations=$2; shift 2 ;;
      --) shift; command=("$@"); break ;;
      -*) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
      *) build=$1; shift ;;
    esac
  done
  build=$(cd "$build" && pwd)
  [ -f "$build/bench/login/bench-login-jvm.jar" ] ||
    { echo "$build has no bench/login/bench-login-jvm.jar: configure it with -DCIMPLUGIN_BENCH=ON and build" >&2; exit 1; }
  [ $only_before = 0 ] || [ -n "$before" ] || { echo "--only-before needs --before BUILD" >&2; exit 2; }
  [ "$mode" != exec ] || [ ${#command[@]} -gt 0 ] || { echo "exec: no COMMAND after --" >&2; exit 2; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/login-bench.XXXXXX")
  echo "work folder: $work"
  export BENCH_MODE=$mode BENCH_BEFORE=$before BENCH_ONLY_BEFORE=$only_before BENCH_BUILD=$build BENCH_REPS=$reps BENCH_ROUNDS=$rounds \
    BENCH_PASSES=$passes BENCH_RUNS=$runs BENCH_SITUATIONS=$situations BENCH_WORK=$work
  exec "$root/tests/netns/bridged.sh" console=1 esx=2 -- "$self" __inside "${command[@]}"
fi
shift
work=$BENCH_WORK
console=$BRIDGED_ADDR_console esx=$BRIDGED_ADDR_esx port=5989
password=Login-Bench-Secret-2093
export BENCH_LOGIN_PASSWORD=$password
# Two rounds without an answer end the lookup's multicast phase: 500 + 750 ms (the user agent's
# default multicast time-outs).
multicast_wait_ms=1250

in_console() { "$BRIDGED" exec console "$@"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# The builds: label, build folder, source folder (for the console launcher).
labels=(after) dirs=("$BENCH_BUILD")
[ "$BENCH_ONLY_BEFORE" = 0 ] || { labels=() dirs=(); }
[ -z "$BENCH_BEFORE" ] || { labels+=(before); dirs+=("$BENCH_BEFORE"); }
source_of() { sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt"; }
for i in "${!labels[@]}"; do
  d=${dirs[$i]}
  [ -f "$d/java/cimplugin.jar" ] && ls "$d"/src/bridge/libCIMPlugin.so.4.* >/dev/null 2>&1 ||
    { echo "${dirs[$i]}: no java/cimplugin.jar or src/bridge/libCIMPlugin.so.4.*" >&2; exit 1; }
  src=$(source_of "$d")
  # The commit: the source's own checkout, or a snapshot's ".commit" file (git archive has no .git).
  if [ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$src" ]; then
    commit=$(git -C "$src" rev-parse --short HEAD)$(git -C "$src" diff --quiet HEAD -- src java 2>/dev/null || echo ' + changes')
  else
    commit=$(cat "$src/.commit" 2>/dev/null || echo '?')
  fi
  echo "${labels[$i]}: $d (source $src, commit $commit)" >>"$work/builds.txt"
done
cat "$work/builds.txt"
bench=$BENCH_BUILD/bench/login

# The console's client certificate (what an installed console has) and the recorder's own; each
# build logs in from a folder of its own (its own known_servers).
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=console" -keyout server.key -out server.cert 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$console" \
  -addext "subjectAltName=IP:$console" -keyout recorder.key -out recorder.cert 2>/dev/null
# The host keeps one certificate across the situations (the logins pin it on first use).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=esx" \
  -addext "subjectAltName=IP:$esx,DNS:esx" -keyout host.key -out host.cert 2>/dev/null
for label in "${labels[@]}"; do mkdir -p "$label" && cp server.cert server.key "$label/"; done

# One simulator for the situation, in the host machine.
sim_pid=''
start_simulator() {
  local situation=$1 slp=(--slp) extra=''
  case $situation in
    name) extra=', "slp": {"template_url": "https://esx:5989", "url": "service:wbem:https://esx:5989"}' ;;
    none) slp=() ;;
  esac
  printf '{"users": {"admin": "%s"}, "servers": [{"name": "esx", "address": "%s", "port": %s%s}]}\n' \
    "$password" "$esx" "$port" "$extra" >"scenario-$situation.json"
  "$BRIDGED" exec esx python3 "$root/tools/hostsim/hostsim.py" --scenario "scenario-$situation.json" \
    --test-network "$BRIDGED_SUBNET.0/24" --cert host.cert --key host.key "${slp[@]}" --log "requests-$situation.log" \
    >"sim-$situation.out" 2>"sim-$situation.err" &
  sim_pid=$!
  for _ in $(seq 200); do grep -q '"ready": true' "sim-$situation.out" 2>/dev/null && break; sleep 0.05; done
  grep -q '"ready": true' "sim-$situation.out" ||
    { echo "simulator did not start: $(cat "sim-$situation.err")" >&2; exit 1; }
  # Multicast reaches the host's port of the bridge, or not.
  if [ "$situation" = unreached ]; then flood=off; else flood=on; fi
  bridge link set dev vesx mcast_flood "$flood"
}
stop_simulator() { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; sim_pid=''; }
trap 'stop_simulator' EXIT

jvm() {  # LABEL INDEX LOG ARGS...: the Java host with that build's library and jar
  local label=$1 index=$2 log=$3
  shift 3
  local d=${dirs[$index]}
  (cd "$work/$label" && in_console java -Xms256m -Xmx256m \
    -cp "$bench/bench-login-jvm.jar:$d/java/cimplugin.jar" \
    -Dcimplugin.lib="$(ls "$d"/src/bridge/libCIMPlugin.so.4.* | head -n 1)" plugins.bench.JvmLoginBench "$@" \
    >>"$work/$log")
}

# The plug-in's own login requests, for the peer: one login of the first build through the recorder.
record_requests() {
  mkdir -p requests
  in_console "$bench/login_recorder" --listen "$console" --port 5988 --cert recorder.cert --key recorder.key \
    --forward "$esx:$port" --dir "$work/requests" >recorder.out 2>&1 &
  local recorder=$!
  for _ in $(seq 200); do grep -q ready recorder.out 2>/dev/null && break; sleep 0.05; done
  jvm "${labels[0]}" 0 record.log "$console" 5988 esx 1 0 0 true 2>record.err ||
    { echo "the recording login failed: $(cat record.err)" >&2; exit 1; }
  kill "$recorder"; wait "$recorder" 2>/dev/null || true
  requests=("$work"/requests/request-*)
  echo "peer's requests (recorded from one login):"
  for r in "${requests[@]}"; do
    printf '  %s %s bytes, %s\n' "$(basename "$r")" "$(wc -c <"$r")" \
      "$(grep -a -o -i 'CIMMethod: [A-Za-z]*' "$r" | head -n 1)"
  done
  [ ${#requests[@]} -eq 5 ] || { echo "expected 5 requests, recorded ${#requests[@]}" >&2; exit 1; }
}

describe() {
  case $1 in
    address) echo "SLP lists the host by address" ;;
    name) echo "SLP lists the host by name only" ;;
    unreached) echo "multicast does not reach the host" ;;
    none) echo "no SLP agent on the host" ;;
    *) echo "unknown situation $1" >&2; exit 2 ;;
  esac
}

console_line() {  # LABEL INDEX: the console login of that build as one command line
  local d=${dirs[$2]}
  echo "env -C $work/$1 CIMPLUGIN_PASSWORD=$password CIMPLUGIN_BUILD=$d $(source_of "$d")/java/cimplugin-console login $esx $port admin --host-name esx"
}

warm_up_consoles() {  # SITUATION: one untimed console login of each build
  local i line
  for i in "${!labels[@]}"; do
    read -r -a line <<<"$(console_line "${labels[$i]}" "$i")"
    in_console "${line[@]}" >/dev/null 2>"console-$1-${labels[$i]}-warmup.err" ||
      { echo "${labels[$i]}: console login failed: $(cat "console-$1-${labels[$i]}-warmup.err")" >&2; exit 1; }
  done
}

IFS=, read -r -a sits <<<"$BENCH_SITUATIONS"
echo "load before: $(load), $(nproc) CPUs"
case $BENCH_MODE in
  jvm)
    start_simulator address
    record_requests
    stop_simulator
    # Each round's peer run: the logins with a full handshake each (the figure the logins are
    # compared with), then as many resuming the previous login's TLS session.
    peer=(sh -c '"$0" "$@" && exec "$0" --resume "$@"' "$bench/login_peer" --host "$esx" --port "$port"
      --logins "$BENCH_REPS" "${requests[@]}")
    for situation in "${sits[@]}"; do
      echo "== $situation: $(describe "$situation") (load $(load))"
      start_simulator "$situation"
      for pass in $(seq "$BENCH_PASSES"); do
        for i in "${!labels[@]}"; do
          label=${labels[$i]}
          : >"lines-$situation-$label-$pass.log"
          jvm "$label" "$i" "lines-$situation-$label-$pass.log" "$esx" "$port" esx 1 "$BENCH_REPS" "$BENCH_ROUNDS" \
            "${peer[@]}" 2>"times-$situation-$label-$pass.txt" ||
            { echo "$label failed: $(tail -n 3 "times-$situation-$label-$pass.txt")" >&2; exit 1; }
        done
      done
      stop_simulator
    done
    echo "load after: $(load)"
    python3 "$root/bench/login/summary.py" "$work" "$multicast_wait_ms" "${sits[@]}" -- "${labels[@]}"
    ;;
  console)
    for situation in "${sits[@]}"; do
      echo "== $situation: $(describe "$situation") (load $(load))"
      start_simulator "$situation"
      warm_up_consoles "$situation"
      for run in $(seq "$BENCH_RUNS"); do
        for i in "${!labels[@]}"; do
          read -r -a line <<<"$(console_line "${labels[$i]}" "$i")"
          start=$(date +%s%N)
          in_console "${line[@]}" >/dev/null 2>>"console-$situation-${labels[$i]}.err" ||
            { echo "${labels[$i]}: console login failed" >&2; exit 1; }
          echo "console $(( ($(date +%s%N) - start) / 1000 ))" >>"console-$situation-${labels[$i]}.txt"
        done
        # The program's start and exit alone (its help), with the first build: the JVM's share.
        start=$(date +%s%N)
        in_console "$(source_of "${dirs[0]}")/java/cimplugin-console" --help >/dev/null 2>&1
        echo "console $(( ($(date +%s%N) - start) / 1000 ))" >>"console-$situation-start.txt"
      done
      stop_simulator
    done
    echo "load after: $(load)"
    python3 "$root/bench/login/summary.py" --console "$work" "${sits[@]}" -- "${labels[@]}"
    ;;
  exec)
    for situation in "${sits[@]}"; do
      echo "== $situation: $(describe "$situation") (load $(load))"
      start_simulator "$situation"
      warm_up_consoles "$situation"
      vars=("BENCH_LOGIN_SITUATION=$situation")
      for i in "${!labels[@]}"; do
        case ${labels[$i]} in
          after) vars+=("BENCH_LOGIN_CONSOLE=$(console_line after "$i")") ;;
          before) vars+=("BENCH_LOGIN_CONSOLE_BEFORE=$(console_line before "$i")") ;;
        esac
      done
      env "${vars[@]}" "$BRIDGED" exec console "$@"
      stop_simulator
    done
    echo "load after: $(load)"
    ;;
esac
