#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Checks what the plug-in exports: the ten native methods of plugins.CIMPlugin and the six b64_*
# functions, nothing else but the linker's own symbols; and its SONAME.
set -eu
lib=$1
expected='Java_plugins_CIMPlugin_authenticateUser
Java_plugins_CIMPlugin_checkHeartBeat
Java_plugins_CIMPlugin_discoverCIMOMs
Java_plugins_CIMPlugin_getControllerNames
Java_plugins_CIMPlugin_initCIMPlugin
Java_plugins_CIMPlugin_processPXPassthroughCommand
Java_plugins_CIMPlugin_startCallbackThread
Java_plugins_CIMPlugin_startIndicationListener
Java_plugins_CIMPlugin_stopCallbackThread
Java_plugins_CIMPlugin_stopIndicationListener
b64_decode
b64_decode2
b64_encode
b64_encode2
b64_getErrorString
b64_getErrorStringLength'
# Linker-made symbols that every shared object may define.
linker='^(_init|_fini|_edata|_end|__bss_start|_DYNAMIC|_GLOBAL_OFFSET_TABLE_)$'
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | grep -Ev "$linker" | LC_ALL=C sort -u)
status=0
if [ "$actual" != "$expected" ]; then
    echo "exported symbols differ from the expected list:"
    printf '%s\n' "$expected" > expected.$$
    printf '%s\n' "$actual" > actual.$$
    diff expected.$$ actual.$$ || true
    rm -f expected.$$ actual.$$
    status=1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libCIMPlugin.so.4" ]; then
    echo "SONAME is '$soname', expected libCIMPlugin.so.4"
    status=1
fi
[ $status -eq 0 ] && echo "exports and SONAME as expected"
exit $status
