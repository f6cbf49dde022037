#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The alert path against its bare peer, in one run, inside a network namespace of its own (port 5990):
# the same C sender (bench_alert_sender) drives first the do-nothing C HTTP sink (bench_alert_sink),
# then the plug-in all the way to pluginCallback in a real JVM (plugins.bench.JvmAlertHost), on one
# and on eight connections, kept alive and with a new connection per alert. TLS cases (t) go over
# TLS to the bare C TLS sink (bench_alert_tls_sink: the listener's handshake, the same answer) and
# to the plug-in started with CIMPLUGIN_ALERT_SCHEME=https; the sender presents the certificate
# that known_servers pins for 127.0.0.1, so the pin check runs and passes, and makes a full
# handshake on every new connection, as a CIM server that keeps no sessions does. For each case: the rate
# of each, their ratio, the median round trip of an alert (connect and handshake included on a new
# connection) and its ratio, the context switches per alert of the serving process (all its threads, from
# /proc: voluntary ones are the sleeps that each cost a wake-up), its CPU time per alert, and whether
# every record reached pluginCallback exactly once. Then the JVM's CPU over ten idle seconds with
# the listener and the callback thread up. Rounds alternate which side goes first; the summary gives
# the median of each figure over the rounds.
#   bench/listener/peers.sh BUILD_DIR [--count N] [--tls-count N] [--rounds R] [--cases "1k 8k 1n 8n 1tn 8tn"]
# Cases: the number of connections, then k (kept alive) or n (a new connection per alert), after t
# for TLS. TLS bursts send --tls-count alerts (default: a tenth of --count): a handshake costs
# milliseconds where a plain alert costs microseconds.
# BUILD_DIR is a build configured with -DCIMPLUGIN_BENCH=ON. The library's own lines go to
# BUILD_DIR/bench/listener/peers-jvm-stdout.log.
set -euo pipefail
build=$(cd "$1" && pwd); shift
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${CIMPLUGIN_IN_NETNS:-}" != 1 ]; then
  exec "$root/tests/netns/run.sh" "$0" "$build" "$@"
fi
count=20000 tls_count='' rounds=3 cases="1k 8k 1n 8n 1tn 8tn"
while [ $# -gt 0 ]; do
  case $1 in
    --count) count=$2; shift 2 ;;
    --tls-count) tls_count=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    *) echo "usage: peers.sh BUILD_DIR [--count N] [--tls-count N] [--rounds R] [--cases \"1k 8k 1n 8n 1tn 8tn\"]" >&2; exit 2 ;;
  esac
done
tls_count=${tls_count:-$((count / 10))}
port=5990
sink=$build/bench/listener/bench_alert_sink
tls_sink=$build/bench/listener/bench_alert_tls_sink
sender=$build/bench/listener/bench_alert_sender
classpath=$build/bench/listener/bench-listener-jvm.jar:$build/java/cimplugin.jar
library=$(ls "$build"/src/bridge/libCIMPlugin.so.4.* | head -n 1)
jvmlog=$build/bench/listener/peers-jvm-stdout.log
# A new connection per alert: the sender's side closes last, so its ports would sit in TIME_WAIT.
sysctl -qw net.ipv4.tcp_tw_reuse=1 2>/dev/null || true
sysctl -qw net.ipv4.ip_local_port_range="1024 65000" 2>/dev/null || true

ticks=$(getconf CLK_TCK)
# Context switches of every thread of a process: voluntary nonvoluntary.
switches() {
  awk '/^voluntary_ctxt_switches/ {v += $2} /^nonvoluntary_ctxt_switches/ {n += $2} END {print v + 0, n + 0}' \
    /proc/"$1"/task/*/status 2>/dev/null
}
# CPU time of a process so far, in clock ticks (user + system, every thread).
cputicks() { awk '{print $14 + $15}' /proc/"$1"/stat; }

results=$(mktemp)
trap 'rm -f "$results"' EXIT
# The alerts come from this machine's loopback: accepted as from a managed host, through the
# alert_senders file of the working directory the plug-in runs in.
work=$build/bench/listener/work
mkdir -p "$work"
echo "127.0.0.1" >"$work/alert_senders"
cd "$work"
# The console's pair as the README makes it, and the host's certificate (as the simulator makes
# its own), pinned for 127.0.0.1 as a login would pin it.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench-console" \
  -keyout server.key -out server.cert >/dev/null 2>&1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=bench-host" \
  -keyout host.key -out host.cert >/dev/null 2>&1
echo "127.0.0.1:5989 sha256:$(openssl x509 -in host.cert -noout -fingerprint -sha256 | cut -d= -f2)" >known_servers
tls_cases=0 plain_cases=0
for name in $cases; do case $name in *t*) tls_cases=1 ;; *) plain_cases=1 ;; esac; done

# 1k -> "--connections 1", 8n -> "--connections 8 --new", 1tn -> "--connections 1 --new --tls ..."
case_args() {
  local c=${1%%[a-z]*} kind=${1#"${1%%[a-z]*}"}
  echo "--connections $c$(case $kind in *n) echo " --new" ;; esac)$(case $kind in t*) echo " --tls --cert $work/host.cert --key $work/host.key" ;; esac)"
}
case_count() { case $1 in *t*) echo "$tls_count" ;; *) echo "$count" ;; esac; }

# One burst against the process pid; appends "side case rate vol/alert invol/alert cpu_us/alert ok
# failed round_trip_us".
burst() {
  local side=$1 name=$2 pid=$3 n
  n=$(case_count "$name")
  read -r v0 n0 < <(switches "$pid"); local c0; c0=$(cputicks "$pid")
  local output line latency
  output=$("$sender" --port $port --count "$n" $(case_args "$name")) || true
  line=$(grep '^rate ' <<<"$output") || true
  latency=$(grep '^latency ' <<<"$output") || true
  read -r v1 n1 < <(switches "$pid"); local c1; c1=$(cputicks "$pid")
  local ok failed seconds rate median
  read -r _ _ ok failed seconds rate <<<"${line:-rate send 0 $n 0 0}"
  read -r _ median _ <<<"${latency:-latency 0 0}"
  awk -v s="$side" -v c="$name" -v r="$rate" -v ok="$ok" -v f="$failed" -v n="$n" -v m="$median" \
      -v dv=$((v1 - v0)) -v dn=$((n1 - n0)) -v dc=$((c1 - c0)) -v t="$ticks" \
      'BEGIN { printf "%s %s %.0f %.2f %.2f %.1f %d %d %.1f\n", s, c, r, dv / n, dn / n, dc * 1e6 / t / n, ok, f, m }' >>"$results"
  [ "$failed" = 0 ] || echo "  $side $name: $failed of $n not answered 200" >&2
}

# The plain cases against the plain sink, then the TLS cases against the TLS sink.
sink_round() {
  local tls pid name
  for tls in 0 1; do
    [ $tls = 0 ] && [ $plain_cases = 0 ] && continue
    [ $tls = 1 ] && [ $tls_cases = 0 ] && continue
    if [ $tls = 0 ]; then "$sink" $port 8 >/dev/null & else "$tls_sink" $port server.cert server.key 16 >/dev/null & fi
    pid=$!
    for _ in $(seq 100); do "$sender" --port $port --count 1 $([ $tls = 1 ] && echo --tls) >/dev/null 2>&1 && break; sleep 0.05; done
    for name in $cases; do
      case $name in *t*) [ $tls = 1 ] || continue ;; *) [ $tls = 0 ] || continue ;; esac
      "$sender" --port $port --count $(( $(case_count "$name") / 10 + 1 )) $(case_args "$name") >/dev/null
      burst sink "$name" $pid
    done
    kill $pid; wait $pid 2>/dev/null || true
  done
}

jvm_round() {
  local scheme=http
  [ $tls_cases = 1 ] && scheme=https
  coproc JVM { CIMPLUGIN_ALERT_SCHEME=$scheme exec java -Xms256m -Xmx256m -XX:+AlwaysPreTouch -cp "$classpath" -Dcimplugin.lib="$library" \
      plugins.bench.JvmAlertHost 2>&1 >>"$jvmlog"; }
  local ready pid
  read -r ready pid <&"${JVM[0]}"
  [ "$ready" = ready ] || { echo "JVM host did not start: $ready $pid" >&2; exit 1; }
  local answer
  ask() { echo "$1" >&"${JVM[1]}"; read -r answer <&"${JVM[0]}"; }
  for name in $cases; do
    local n warm
    n=$(case_count "$name")
    warm=$((n / 10 + 1))
    ask "reset $warm"
    "$sender" --port $port --count $warm $(case_args "$name") >/dev/null || true
    ask "wait $warm"
    ask "reset $n"
    burst plugin "$name" "$pid"
    ask "wait $n"
    echo "  plugin $name: $answer"
    case $answer in "delivered $n missing 0 duplicated 0 outside 0") ;; *) echo "  plugin $name: RECORDS LOST OR DUPLICATED" >&2; lost=1 ;; esac
  done
  # Idle: the listener and the callback thread up, nothing arriving.
  sleep 1
  local c0 c1; c0=$(cputicks "$pid"); read -r iv0 in0 < <(switches "$pid")
  sleep 10
  c1=$(cputicks "$pid"); read -r iv1 in1 < <(switches "$pid")
  echo "idle $(( (c1 - c0) * 1000 / ticks )) $((iv1 - iv0 + in1 - in0))" >>"$results"
  echo "stop" >&"${JVM[1]}"
  read -r answer <&"${JVM[0]}" || true
  wait "$JVM_PID" 2>/dev/null || true
}

: >"$jvmlog"
lost=0
echo "alert path against the bare sink: $count alerts a plain case, $tls_count a TLS case, $rounds rounds, cases $cases"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then sink_round; jvm_round; else jvm_round; sink_round; fi
  echo "  round $round done (load $(cut -d' ' -f1-3 /proc/loadavg))"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf '%-5s %10s %10s %7s %9s %9s %7s   %-28s %-28s\n' case sink/s plugin/s ratio "sink rt" "plugin rt" "rt x" "sink: vol invol us (per alert)" "plugin: vol invol us (per alert)"
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for name in $cases; do
  col() { awk -v s="$1" -v c="$name" -v k="$2" '$1 == s && $2 == c {print $k}' "$results" | median; }
  ratios=$(paste <(awk -v c="$name" '$1 == "sink" && $2 == c {print $3}' "$results") \
                 <(awk -v c="$name" '$1 == "plugin" && $2 == c {print $3}' "$results") |
           awk '$1 > 0 {printf "%.3f\n", $2 / $1}')
  trips=$(paste <(awk -v c="$name" '$1 == "sink" && $2 == c {print $9}' "$results") \
                <(awk -v c="$name" '$1 == "plugin" && $2 == c {print $9}' "$results") |
          awk '$1 > 0 {printf "%.3f\n", $2 / $1}')
  printf '%-5s %10s %10s %7s %9s %9s %7s   %-28s %-28s\n' "$name" "$(col sink 3)" "$(col plugin 3)" "$(median <<<"$ratios")" \
    "$(col sink 9)" "$(col plugin 9)" "$(median <<<"$trips")" \
    "$(col sink 4) $(col sink 5) $(col sink 6)" "$(col plugin 4) $(col plugin 5) $(col plugin 6)"
  echo "      rate ratios by round: $(echo $ratios); round-trip ratios: $(echo $trips)"
done
idle_ms=$(awk '$1 == "idle" {print $2}' "$results" | median)
idle_cs=$(awk '$1 == "idle" {print $3}' "$results" | median)
echo "JVM idle with the listener and callback thread up: ${idle_ms} ms CPU and ${idle_cs} context switches in 10 s (median)"
[ "$lost" = 0 ] && echo "every record delivered exactly once" || { echo "SOME RECORDS LOST OR DUPLICATED"; exit 1; }
