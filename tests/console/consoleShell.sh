#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The console program's shell companions, without a host: its bash completion, driven as readline
# drives it, and the scenarios scripts/simulator.sh composes (--print: composed, not started).
# Usage: consoleShell.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
completion=$source_dir/java/cimplugin-console.bash-completion
work=$(mktemp -d "${TMPDIR:-/tmp}/cimplugin-console-shell.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# completions LINE: what the completion offers with the cursor at the end of LINE, sorted, joined
# by spaces. COMP_WORDS is split as readline splits it: at blanks and around ":", and an open
# quote starts the last word.
completions() {
  bash --norc --noprofile -c '
    source "$1" || exit 1
    COMP_LINE=$2 COMP_POINT=${#2}
    line=$2 open=
    quotes=${line//[^\x27]/}
    if (( ${#quotes} % 2 )); then open=\x27${line##*\x27} line=${line%\x27*}; fi
    read -ra COMP_WORDS <<<"$(sed "s/:\{1,\}/ & /g" <<<"$line")"
    if [[ -n $open ]]; then COMP_WORDS+=("$(printf "$open")"); elif [[ $line == *" " ]]; then COMP_WORDS+=(""); fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _cimplugin_console cimplugin-console "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " "
  ' _ "$completion" "$1"
}

[ "$(bash --norc --noprofile -c 'source "$1" && complete -p cimplugin-console' _ "$completion")" = \
  "complete -F _cimplugin_console cimplugin-console" ] || fail "the completion is not registered for cimplugin-console"

touch command.bin cmd.txt answer.bin "my file.bin" a:b.bin
mkdir cfg
while IFS='|' read -r description line expected; do
  got=$(completions "$line")
  [ "$got" = "$expected" ] || fail "$description: \"$line\" offers \"$got\", not \"$expected\""
done <<'EOF'
commands|cimplugin-console |controllers discover help listen login send unsubscribe
a command begun|cimplugin-console l|listen login
unsubscribe|cimplugin-console un|unsubscribe
after --log and its file|cimplugin-console --log lib.log d|discover
help's command|cimplugin-console help s|send
nothing after help's command|cimplugin-console help send |
options before the command|cimplugin-console --|--help --log
listen's options|cimplugin-console listen --|--empty-password --help --host-name --log --tls
another login command's options|cimplugin-console login --|--empty-password --help --host-name --log
--tls begun|cimplugin-console listen 10.0.0.1 5989 admin --t|--tls
an option begun|cimplugin-console unsubscribe 10.0.0.1 5989 admin --e|--empty-password
discover's options|cimplugin-console discover --|--help --log
send's COMMAND_FILE|cimplugin-console send 10.0.0.1 5989 admin c|cfg cmd.txt command.bin
send's ANSWER_FILE|cimplugin-console send 10.0.0.1 5989 admin command.bin an|answer.bin
with an IPv6 HOST|cimplugin-console send fe80::1 5989 admin c|cfg cmd.txt command.bin
with --host-name before|cimplugin-console send --host-name esx1 10.0.0.1 5989 admin c|cfg cmd.txt command.bin
a quoted file name|cimplugin-console send 10.0.0.1 5989 admin 'my f|my file.bin
no file for USER|cimplugin-console send 10.0.0.1 5989 c|
no file after ANSWER_FILE|cimplugin-console send 10.0.0.1 5989 admin command.bin answer.bin c|
no file for login|cimplugin-console login 10.0.0.1 5989 admin c|
a file name with a colon|cimplugin-console send 10.0.0.1 5989 admin a:|b.bin
--log's FILE|cimplugin-console listen 10.0.0.1 5989 admin --log c|cfg cmd.txt command.bin
nothing for --host-name's NAME|cimplugin-console login 10.0.0.1 5989 admin --host-name c|
EOF

# --- scripts/simulator.sh: scenarios by name or path, applied to the demo's hosts in order.
simulator=$source_dir/scripts/simulator.sh
# scenario_check PYTHON_CONDITION SCENARIO...: the composed scenario, as s, meets the condition and
# is one the simulator accepts.
scenario_check() {
  local condition=$1
  shift
  "$simulator" --print "$@" >composed.json 2>composed.err || { fail "--print $*: exit $?: $(cat composed.err)"; return; }
  python3 - "$source_dir/tools/hostsim" composed.json "$condition" <<'EOF' || fail "--print $*: $(cat composed.json)"
import json, sys
sys.path.insert(0, sys.argv[1])
import scenario
s = json.load(open(sys.argv[2]))
servers, _ = scenario.build(s)
by_name = {c["name"]: c for c in servers}
if not eval(sys.argv[3]):
    sys.exit("condition not met: " + sys.argv[3])
EOF
}
demo=$source_dir/scripts/demo/scenario.json
scenario_check "s == json.load(open('$demo'))"
scenario_check "by_name['esx1']['users']['reader']['permission'] == 1 and by_name['nas1']['users']['reader']['password'] == 'pw'" \
  readonly-user
scenario_check "by_name['esx1']['slp']['template_url'] == 'https://esx1:5989' and by_name['esx1']['orvane'] == ['Orvane 9260-8i (slot 1)', 'Orvane 9361-4i (slot 3)'] and by_name['esx2']['slp']['template_url'] is None and len(servers) == 3" \
  slp-by-name
echo '{"servers": [{"name": "esx9", "address": "127.0.0.9", "port": 5989}], "ulvar": null}' >extra.json
scenario_check "[c['name'] for c in servers] == ['esx1', 'esx2', 'nas1', 'esx9'] and by_name['esx9']['ulvar'] is None and by_name['esx1']['faults'][0]['code'] == 7" \
  no-alerts extra.json
"$simulator" --print no-such-scenario >out.txt 2>err.txt
rc=$?
[ "$rc" = 2 ] && grep -q 'no scenario "no-such-scenario"' err.txt && grep -q "^    readonly-user$" err.txt \
  || fail "unknown scenario: exit $rc: $(cat err.txt)"

if [ "$failures" != 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "console completion and simulator scenarios: all cases passed"
