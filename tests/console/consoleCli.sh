#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The console program's command line, without a host: help, usage errors, files it cannot use, a
# checkout without a build. Needs no network.
# Usage: consoleCli.sh LAUNCHER BUILD_DIR
set -uo pipefail
launcher=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/cimplugin-console-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
export CIMPLUGIN_BUILD=$build CIMPLUGIN_PASSWORD=unused
failures=0
long_name=$(printf 'h%.0s' $(seq 300))

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run ARGS...: runs the launcher; sets rc, out (standard output) and err (standard error).
run() {
  "$launcher" "$@" >out.txt 2>err.txt
  rc=$?
  out=$(cat out.txt)
  err=$(cat err.txt)
}

# Help: on standard output, exit 0, nothing on standard error.
while IFS='|' read -r description args first_line; do
  # shellcheck disable=SC2086
  run $args
  [ "$rc" = 0 ] || fail "$description: exit $rc"
  [ -z "$err" ] || fail "$description: standard error holds: $err"
  [ "$(head -n 1 out.txt)" = "$first_line" ] || fail "$description: first line is: $(head -n 1 out.txt)"
done <<'EOF'
--help|--help|usage: cimplugin-console [--log FILE] COMMAND ...
-h|-h|usage: cimplugin-console [--log FILE] COMMAND ...
help|help|usage: cimplugin-console [--log FILE] COMMAND ...
help with a command|help send|usage: cimplugin-console [--log FILE] send HOST PORT USER COMMAND_FILE ANSWER_FILE [--host-name NAME] [--empty-password]
a command's --help|listen --help|usage: cimplugin-console [--log FILE] listen HOST PORT USER [--tls] [--host-name NAME] [--empty-password]
a command's -h with arguments|controllers 10.0.0.1 5989 -h|usage: cimplugin-console [--log FILE] controllers HOST PORT USER [--host-name NAME] [--empty-password]
help for unsubscribe|help unsubscribe|usage: cimplugin-console [--log FILE] unsubscribe HOST PORT USER [--host-name NAME] [--empty-password]
EOF

# The help lists every command and every exit status.
run --help
for listed in "  unsubscribe HOST PORT USER " "  listen      HOST PORT USER " "--empty-password" "--tls" "unsubscribe: nothing was there" \
  "130 listen was left by a second Ctrl-C"; do
  case $out in *"$listed"*) ;; *) fail "--help does not list \"$listed\"" ;; esac
done

# Usage errors: one line on standard error that names the problem and the help to read, exit 2.
# Each is found before the password is asked for: without CIMPLUGIN_PASSWORD and without a terminal
# to ask on, a check made after the prompt would fail with exit 1 instead.
while IFS='|' read -r description args expected; do
  args=${args//HOSTNAME300/$long_name} expected=${expected//HOSTNAME300/$long_name}
  # shellcheck disable=SC2086
  (unset CIMPLUGIN_PASSWORD; exec setsid -w "$launcher" $args) >out.txt 2>err.txt
  rc=$? out=$(cat out.txt) err=$(cat err.txt)
  [ "$rc" = 2 ] || fail "$description: exit $rc"
  [ -z "$out" ] || fail "$description: standard output holds: $out"
  [ "$(wc -l <err.txt)" = 1 ] || fail "$description: $(wc -l <err.txt) lines on standard error: $err"
  case $err in *"$expected"*"(see cimplugin-console"*--help\)) ;; *) fail "$description: message is: $err" ;; esac
done <<'EOF'
no command||no command given
unknown command|list|unknown command "list"
too few arguments|login 10.0.0.1 5989|expected HOST PORT USER, got 2 arguments
too many arguments|discover now|expected no arguments, got 1 argument
host longer than its field|login raid-host-01.datacenter-east.example.com 5989 admin|"raid-host-01.datacenter-east.example.com" is 40 bytes long; the request has room for 32
five-digit port|login 10.0.0.1 15989 admin|PORT must be one to four digits
option without its value|login 10.0.0.1 5989 admin --host-name|--host-name needs a value
unknown option|controllers 10.0.0.1 5989 admin --quiet|unknown option --quiet
port zero|login 10.0.0.1 0 admin|PORT must be one to four digits, not 0
help for an unknown command|help frobnicate|unknown command "frobnicate"
log option without its value|discover --log|--log needs a value
host name longer than its field|send 10.0.0.1 5989 admin command.bin answer.bin --host-name HOSTNAME300|--host-name "HOSTNAME300" is 300 bytes long; the request has room for 256
flag given twice|unsubscribe 10.0.0.1 5989 admin --empty-password --empty-password|--empty-password given twice
host with no room for the objects' name|unsubscribe raid-host-01.datacenter-east.exa 5989 admin|unsubscribe names the host's objects HOST_ and this machine's address in at most 39 characters, so HOST can take at most 31
the same for listen|listen raid-host-01.datacenter-east.exa 5989 admin|listen names the host's objects HOST_
unsubscribe without its user|unsubscribe 10.0.0.1 5989|expected HOST PORT USER, got 2 arguments
--tls for another command than listen|unsubscribe 10.0.0.1 5989 admin --tls|--tls is an option of listen only
--tls given twice|listen 10.0.0.1 5989 admin --tls --tls|--tls given twice
discover with a login option|discover --host-name esx1|discover logs in nowhere: it takes no --host-name
EOF

run login 10.0.0.1 5989 ''
[ "$rc" = 2 ] && [ "$err" = "cimplugin-console login: USER is empty (see cimplugin-console login --help)" ] \
  || fail "empty user: exit $rc: $err"

# A host text of exactly 32 characters is accepted (the failure is then the missing command file).
run send raid-host-01.datacenter-east.exa 5989 admin missing.bin answer.bin
[ "$rc" = 1 ] && [ "$err" = "cimplugin-console: send: cannot read COMMAND_FILE missing.bin: no such file or directory" ] \
  || fail "32-character host: exit $rc: $err"
[ ! -e answer.bin ] || fail "missing command file: answer file created"

# Files the console cannot use: the file and the reason, exit 1, nothing sent.
mkdir folder
head -c 48 /dev/zero >command.bin
head -c 10 /dev/zero >short.bin
while IFS='|' read -r description args expected; do
  # shellcheck disable=SC2086
  run $args
  [ "$rc" = 1 ] || fail "$description: exit $rc"
  [ "$err" = "$expected" ] || fail "$description: message is: $err"
done <<'EOF'
command file is a directory|send 10.0.0.1 5989 admin folder answer.bin|cimplugin-console: send: COMMAND_FILE folder is a directory
command file shorter than a record|send 10.0.0.1 5989 admin short.bin answer.bin|cimplugin-console: send: COMMAND_FILE short.bin holds 10 bytes; the command record alone takes 40
answer file is a directory|send 10.0.0.1 5989 admin command.bin folder|cimplugin-console: send: ANSWER_FILE folder is a directory
answer file in a missing folder|send 10.0.0.1 5989 admin command.bin nowhere/answer.bin|cimplugin-console: send: cannot write ANSWER_FILE nowhere/answer.bin: no such file or directory
log file in a missing folder|--log nowhere/log.txt discover|cimplugin-console: cannot write the log file nowhere/log.txt: no such file or directory
EOF

# Results keep their place among a script's own lines written to the same file.
{ echo before; "$launcher" help login | head -n 1; echo after; } >ordered.txt 2>&1
[ "$(cat ordered.txt)" = "$(printf 'before\nusage: cimplugin-console [--log FILE] login HOST PORT USER [--host-name NAME] [--empty-password]\nafter')" ] \
  || fail "results out of order in a shared file: $(cat ordered.txt)"
{ echo before; "$launcher" help; echo after; } >ordered.txt
[ "$(head -n 1 ordered.txt)" = before ] && [ "$(tail -n 1 ordered.txt)" = after ] \
  || fail "results overwrite a script's lines: $(cat ordered.txt)"

# A checkout without a build: says to build first, no Java stack trace.
mkdir empty-build
CIMPLUGIN_BUILD=$work/empty-build run --help
[ "$rc" = 1 ] || fail "no build: exit $rc"
case $err in *"no build in $work/empty-build"*"Build first"*"cmake --build build"*) ;; *) fail "no build: $err" ;; esac
case $err in *Exception*) fail "no build: stack trace: $err" ;; esac

if [ "$failures" != 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "console command line: all cases passed"
