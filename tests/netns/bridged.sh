#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A small network of machines for tests: each member is a network, UTS and mount namespace of
# its own with one interface on a shared bridge, its own host name and its own /etc/hosts.
# Nothing leaves the machine: the bridge and every member live inside a private network
# namespace that this script makes, and all of it (processes included) goes away when the
# command ends, however it ends.
#
#   tests/netns/bridged.sh [--subnet A.B.C] [--loopback-name MEMBER]... [--delay MEMBER=MS]...
#                          MEMBER=OCTET... -- COMMAND [ARG...]
#
#   MEMBER=OCTET      a machine named MEMBER ([a-z][a-z0-9]*) at A.B.C.OCTET/24 and
#                     fd5a:11b:7::OCTET/64 on the bridge; its host name is MEMBER.
#   --subnet A.B.C    the IPv4 /24 of the bridge (default 10.231.7, a private range that exists
#                     only inside these namespaces).
#   --delay MEMBER=MS
#                     MEMBER's link to the bridge delays every frame by MS milliseconds in each
#                     direction, so a round trip between MEMBER and any other member takes 2 x MS
#                     more (a WAN between sites). The link is then a tap interface in MEMBER and one
#                     on the bridge, joined by two vde_switch processes and a wirefilter between
#                     them (Debian's vde2: this kernel has no netem); MS may be 0 (the same path,
#                     no delay). "$BRIDGED" delay MEMBER MS changes it while the network runs.
#   --loopback-name MEMBER
#                     MEMBER's own /etc/hosts maps its host name to 127.0.1.1, as Debian and
#                     Ubuntu installations do; otherwise the name maps to its bridge address.
#
# Every member's /etc/hosts holds "127.0.0.1 localhost", "::1 localhost ip6-localhost", its own
# name as above and "ADDRESS NAME" for every other member. In each member lo is up with its
# multicast flag, eth0 carries the addresses, and 224.0.0.0/4 is routed through eth0, so SLP
# multicast reaches the other members (the bridge floods multicast; snooping is off).
#
# COMMAND runs in the bridge's namespace (loopback only, no member address) with:
#   BRIDGED                "path/to/bridged.sh"; run "$BRIDGED" exec MEMBER PROGRAM [ARG...] to run
#                          a program inside MEMBER (its network, host name and /etc/hosts; same
#                          working directory, same files otherwise); "$BRIDGED" delay MEMBER MS
#                          sets the one-way delay of a member made with --delay
#   BRIDGED_MEMBERS        the member names, space-separated, in the order given
#   BRIDGED_SUBNET         A.B.C;  BRIDGED_SUBNET6  fd5a:11b:7:
#   BRIDGED_ADDR_<MEMBER>  the member's IPv4 address;  BRIDGED_ADDR6_<MEMBER> its IPv6 address
# The script exits with COMMAND's status. Processes started inside members (in the background
# too) are killed when COMMAND ends. Exit 77 (skipped) only when no namespace can be made
# (neither root nor user namespaces); any later failure to build the network is an error (1).
set -euo pipefail

self=$(readlink -f "$0")

usage() {
  echo "usage: $0 [--subnet A.B.C] [--loopback-name MEMBER]... MEMBER=OCTET... -- COMMAND [ARG...]" >&2
  echo "       $0 exec MEMBER PROGRAM [ARG...]   (inside COMMAND only)" >&2
  echo "       $0 delay MEMBER MS                (inside COMMAND only)" >&2
  exit 2
}

# Sends one command to a wirefilter's management socket and fails unless it answers success.
wirefilter_command() {  # SOCKET COMMAND...
  python3 - "$@" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.settimeout(5)
def until(marker):
    got = b""
    while marker not in got:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    return got
until(b"$ ")
s.sendall(" ".join(sys.argv[2:]).encode() + b"\n")
answer = until(b"$ ")
sys.exit(0 if b"1000 Success" in answer else 1)
PY
}

if [ "${1:-}" = exec ]; then
  [ $# -ge 3 ] || usage
  [ -n "${BRIDGED_STATE:-}" ] || { echo "$0 exec: only inside a bridged run" >&2; exit 2; }
  member=$2
  shift 2
  [ -f "$BRIDGED_STATE/$member.pid" ] || { echo "$0 exec: no member named $member" >&2; exit 2; }
  exec nsenter --target "$(cat "$BRIDGED_STATE/$member.pid")" --net --uts --mount --wd="$PWD" -- "$@"
fi

if [ "${1:-}" = delay ]; then
  [ $# -eq 3 ] || usage
  [ -n "${BRIDGED_STATE:-}" ] || { echo "$0 delay: only inside a bridged run" >&2; exit 2; }
  [[ $3 =~ ^[0-9]+$ ]] || { echo "$0 delay: bad delay $3" >&2; exit 2; }
  [ -S "$BRIDGED_STATE/$2.wire" ] || { echo "$0 delay: $2 was not made with --delay" >&2; exit 2; }
  wirefilter_command "$BRIDGED_STATE/$2.wire" delay "$3" || { echo "$0 delay: wirefilter refused" >&2; exit 1; }
  exit 0
fi

if [ "${1:-}" = __member ]; then
  # First process of a member: its namespaces were made by unshare; set them up and wait.
  state=$2 member=$3
  mount --bind "$state/$member.hosts" /etc/hosts
  hostname "$member"
  ip link set lo up
  ip link set lo multicast on
  touch "$state/$member.ready"
  exec sleep infinity
fi

if [ "${1:-}" != __inside ]; then
  # Outside: make the private namespaces that hold the whole network, and run again in them.
  # --pid with --kill-child: when this run ends, every process of the network ends with it.
  ns=(--net --uts --mount --propagation private --pid --mount-proc --kill-child)
  if [ "$(id -u)" = 0 ] && unshare "${ns[@]}" true 2>/dev/null; then
    exec unshare "${ns[@]}" "$self" __inside "$@"
  fi
  if unshare --user --map-root-user "${ns[@]}" true 2>/dev/null; then
    exec unshare --user --map-root-user "${ns[@]}" "$self" __inside "$@"
  fi
  echo "SKIPPED: cannot make network namespaces here (needs root or user namespaces); not run on the host network"
  exit 77
fi
shift

subnet=10.231.7
subnet6=fd5a:11b:7:
members=()
declare -A octet=() loopname=() delay=()
while [ $# -gt 0 ]; do
  case $1 in
    --subnet) [ $# -ge 2 ] || usage; subnet=$2; shift 2 ;;
    --loopback-name) [ $# -ge 2 ] || usage; loopname[$2]=1; shift 2 ;;
    --delay)
      [ $# -ge 2 ] && [[ $2 =~ ^[a-z][a-z0-9]*=[0-9]+$ ]] || usage
      delay[${2%%=*}]=${2#*=}
      shift 2 ;;
    --) shift; break ;;
    *=*)
      name=${1%%=*} num=${1#*=}
      [[ $name =~ ^[a-z][a-z0-9]*$ ]] || { echo "bad member name: $name" >&2; exit 2; }
      [[ $num =~ ^[0-9]+$ ]] && [ "$num" -ge 1 ] && [ "$num" -le 254 ] || { echo "bad octet: $1" >&2; exit 2; }
      [ -z "${octet[$name]:-}" ] || { echo "member $name given twice" >&2; exit 2; }
      members+=("$name")
      octet[$name]=$num
      shift ;;
    *) usage ;;
  esac
done
[ $# -ge 1 ] && [ ${#members[@]} -ge 1 ] || usage
[[ $subnet =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "bad subnet: $subnet" >&2; exit 2; }
for m in "${!loopname[@]}"; do
  [ -n "${octet[$m]:-}" ] || { echo "--loopback-name $m: no such member" >&2; exit 2; }
done
for m in "${!delay[@]}"; do
  [ -n "${octet[$m]:-}" ] || { echo "--delay $m: no such member" >&2; exit 2; }
done
if [ ${#delay[@]} -gt 0 ]; then
  for tool in vde_switch wirefilter; do
    command -v $tool >/dev/null || { echo "--delay needs $tool (Debian package vde2; scripts/deps.sh installs it)" >&2; exit 1; }
  done
fi

# Member state (pid files, hosts files) on a tmpfs of this mount namespace: gone with it.
state=$(mktemp -d)
mount -t tmpfs -o mode=0755 bridged "$state"
export BRIDGED_STATE=$state

ip link set lo up
ip link add br0 type bridge mcast_snooping 0
ip link set br0 up

for m in "${members[@]}"; do
  {
    printf '127.0.0.1 localhost\n::1 localhost ip6-localhost\n'
    if [ -n "${loopname[$m]:-}" ]; then
      printf '127.0.1.1 %s\n' "$m"
    else
      printf '%s.%s %s\n' "$subnet" "${octet[$m]}" "$m"
    fi
    for o in "${members[@]}"; do
      [ "$o" = "$m" ] || printf '%s.%s %s\n' "$subnet" "${octet[$o]}" "$o"
    done
  } > "$state/$m.hosts"
  unshare --net --uts --mount --propagation private "$self" __member "$state" "$m" &
  echo $! > "$state/$m.pid"
done

for m in "${members[@]}"; do
  for _ in $(seq 1 500); do
    [ -e "$state/$m.ready" ] && break
    kill -0 "$(cat "$state/$m.pid")" 2>/dev/null || { echo "member $m did not start" >&2; exit 1; }
    sleep 0.02
  done
  [ -e "$state/$m.ready" ] || { echo "member $m did not start" >&2; exit 1; }
  pid=$(cat "$state/$m.pid")
  in=(nsenter --target "$pid" --net)
  if [ -n "${delay[$m]:-}" ]; then
    # tap in the member <-> switch <-> wirefilter <-> switch <-> tap on the bridge. The switches
    # and the filter run in this namespace's mounts (their sockets on the state tmpfs), each
    # switch in the network namespace of its tap.
    "${in[@]}" ip tuntap add dev eth0 mode tap
    ip tuntap add dev "v$m" mode tap
    ip link set "v$m" master br0 up
    "${in[@]}" vde_switch --sock "$state/$m.member" --tap eth0 --daemon --pidfile "$state/$m.member.pid"
    vde_switch --sock "$state/$m.bridge" --tap "v$m" --daemon --pidfile "$state/$m.bridge.pid"
    wirefilter --vde-plug "$state/$m.member:$state/$m.bridge" --delay "${delay[$m]}" --mgmt "$state/$m.wire" \
      --daemon --pidfile "$state/$m.wire.pid"
    for _ in $(seq 1 250); do [ -S "$state/$m.wire" ] && break; sleep 0.02; done
    [ -S "$state/$m.wire" ] || { echo "the delayed link of $m did not start" >&2; exit 1; }
  else
    ip link add "v$m" type veth peer name eth0 netns "$pid"
    ip link set "v$m" master br0 up
  fi
  "${in[@]}" ip link set eth0 up
  "${in[@]}" ip addr add "$subnet.${octet[$m]}/24" dev eth0
  "${in[@]}" ip -6 addr add "$subnet6:${octet[$m]}/64" dev eth0 nodad
  "${in[@]}" ip route add 224.0.0.0/4 dev eth0
  export "BRIDGED_ADDR_$m=$subnet.${octet[$m]}" "BRIDGED_ADDR6_$m=$subnet6:${octet[$m]}"
done

export BRIDGED=$self BRIDGED_SUBNET=$subnet BRIDGED_SUBNET6=$subnet6 BRIDGED_MEMBERS="${members[*]}"
# Not exec: this process is the namespace's first and must outlive the command's children only
# as long as the command runs; its end ends them all.
set +e
"$@"
status=$?
exit $status
