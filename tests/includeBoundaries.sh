#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The layers' include rules: jni.h only in the bridge; Boost and OpenSSL only in the CIM library's
# transport and SLP code; no XML parser library anywhere (the CIM-XML code reads with its own); the
# bridge's headers only in the bridge; the hand-off below both the listener (which hands records to
# it) and the bridge (which runs the Java side of it), using nothing of the project's other layers.
# Prints each breach and fails on any.
set -u
cd "$(dirname "$0")/../src"
status=0
check() {  # pattern, allowed path prefixes...
  local pattern=$1; shift
  local allowed=$*
  while IFS= read -r file; do
    local ok=0
    for prefix in $allowed; do [[ $file == $prefix* ]] && ok=1; done
    if [ $ok = 0 ]; then echo "forbidden include ($pattern) in src/$file"; status=1; fi
  done < <(grep -rlE "#include [<\"]($pattern)" . | sed 's#^\./##')
}
# pattern, folder: no file under folder may include it.
forbid() {
  local pattern=$1 folder=$2
  while IFS= read -r file; do
    echo "forbidden include ($pattern) in src/$file"; status=1
  done < <(grep -rlE "#include [<\"]($pattern)" "$folder" | sed 's#^\./##')
}
check 'jni\.h' bridge/
check 'boost/' cim/http/ cim/slp/
check 'openssl/' cim/http/ cim/SSLContext.cpp
forbid 'pugixml|expat|libxml/' .
check 'bridge/' bridge/
check 'handoff/' handoff/ listener/ bridge/
check 'session/|listener/|discovery/' session/ listener/ discovery/ bridge/
forbid 'log/|codec/|cim/|session/|listener/|discovery/|bridge/|jni\.h' handoff/
[ $status = 0 ] && echo "include boundaries hold"
exit $status
