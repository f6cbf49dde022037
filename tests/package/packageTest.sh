#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages as an administrator gets them: built from a copy of the source tree with
# dpkg-buildpackage (Debian's flags, the C++ tests run at build time), checked for what they hold
# and declare, lintian included, unpacked into a scratch root, and the installed console program
# run from there.
#   packageTest.sh build    SOURCE_DIR DEB_DIR  make the source package and the binary packages in
#                                               DEB_DIR
#   packageTest.sh contents DEB_DIR             what they hold and declare; lintian on the source
#                                               package and the binaries; --help
#   packageTest.sh discover DEB_DIR SOURCE_DIR  the installed program's discover against the
#                                               simulator (inside a network namespace)
#   packageTest.sh install  BUILD_DIR SOURCE_DIR  what `cmake --install` puts under a prefix: the
#                                               program's files, nothing that only a package holds
set -uo pipefail
mode=$1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" != 0 ]; then
    echo "$failures failures"
    exit 1
  fi
  echo "packages ($mode): all checks passed"
  exit 0
}
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -dumpmachine)
version=4.0.0
lib_deb=libcimplugin4_${version}_$arch.deb
java_deb=libcimplugin-java_${version}_all.deb
console_deb=cimplugin-console_${version}_all.deb

# unpack DEB_DIR ROOT: every package into ROOT.
unpack() {
  for deb in "$1/$lib_deb" "$1/$java_deb" "$1/$console_deb"; do
    dpkg-deb -x "$deb" "$2" || fail "dpkg-deb -x $deb"
  done
}

case $mode in
build)
  source=$2 debs=$3
  rm -rf "$debs"
  mkdir -p "$debs"
  # The package's version is the project's.
  project_version=$(sed -n 's/^project(CIMPlugin VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
  changelog_version=$(cd "$source" && dpkg-parsechangelog -SVersion)
  [ "$changelog_version" = "$project_version" ] \
    || fail "debian/changelog is at $changelog_version, the project (CMakeLists.txt) at $project_version"
  [ "$version" = "$project_version" ] || fail "this test expects version $version, the project is at $project_version"
  # A copy of the tree as a checkout has it (tracked and new files, nothing ignored), in a folder
  # laid out like the checkout's: ../shared beside it when the checkout has one.
  tree=$debs/src/libcimplugin-$version
  mkdir -p "$tree"
  if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source" && git ls-files -co --exclude-standard -z) \
      | tar -C "$source" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$tree" -xf - \
      || { echo "FAIL: cannot copy the source tree"; exit 1; }
  else
    tar -C "$source" --exclude='./build*' --exclude=./.git --exclude='./obj-*' -cf - . | tar -C "$tree" -xf - \
      || { echo "FAIL: cannot copy the source tree"; exit 1; }
  fi
  [ -d "$source/../shared" ] && ln -s "$(cd "$source/.." && pwd)/shared" "$debs/src/shared"
  # The source package and the binary packages, as a maintainer builds them; the C++ tests run
  # at build time (debian/rules), on every core unless DEB_BUILD_OPTIONS says otherwise.
  # dpkg-buildpackage leaves its output beside the tree.
  options=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
  (cd "$tree" && DEB_BUILD_OPTIONS=$options dpkg-buildpackage -us -uc) >"$debs/build.log" 2>&1 || {
    tail -n 150 "$debs/build.log"
    echo "FAIL: dpkg-buildpackage -us -uc failed; the whole log is $debs/build.log"
    exit 1
  }
  junit=$tree/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)/ctest-package.junit.xml
  tests=$(grep -o -m 1 '[[:space:]]tests="[0-9]*"' "$junit" 2>/dev/null | tr -dc 0-9)
  [ "${tests:-0}" -gt 0 ] || fail "the package build ran no tests (no $junit)"
  sed -n '/^== skipped (package)/,$p' "$debs/build.log" | head -n 40
  for deb in "$lib_deb" "$java_deb" "$console_deb"; do
    if [ -f "$debs/src/$deb" ]; then
      cp "$debs/src/$deb" "$debs/"
    else
      fail "dpkg-buildpackage made no $deb: $(ls "$debs/src")"
    fi
  done
  echo "package build: $tests tests ran at build time; log in $debs/build.log"
  finish
  ;;
contents)
  debs=$2
  work=$(mktemp -d "${TMPDIR:-/tmp}/cimplugin-package.XXXXXX")
  trap 'rm -rf "$work"' EXIT

  # Each package's files, exactly (directories left out).
  while IFS='|' read -r deb files; do
    actual=$(dpkg-deb -c "$debs/$deb" | awk '$1 !~ /^d/ {print $6 ($7 == "->" ? " -> " $8 : "")}' | sed 's|^\./||' | sort)
    expected=$(printf '%s\n' $files | sed 's/=>/ -> /' | sort)
    [ "$actual" = "$expected" ] || fail "$deb holds:
$actual
expected:
$expected"
  done <<EOF2
$lib_deb|usr/lib/$triplet/libCIMPlugin.so.4.0.0 usr/lib/$triplet/libCIMPlugin.so.4=>libCIMPlugin.so.4.0.0 usr/lib/$triplet/jni/libCIMPlugin.so=>../libCIMPlugin.so.4 usr/share/doc/libcimplugin4/copyright usr/share/doc/libcimplugin4/changelog.gz
$java_deb|usr/share/java/cimplugin-4.0.0.jar usr/share/java/cimplugin.jar=>cimplugin-4.0.0.jar usr/share/doc/libcimplugin-java/copyright usr/share/doc/libcimplugin-java/changelog.gz
$console_deb|usr/bin/cimplugin-console usr/share/man/man1/cimplugin-console.1.gz usr/share/bash-completion/completions/cimplugin-console usr/share/doc/cimplugin-console/copyright usr/share/doc/cimplugin-console/changelog.gz
EOF2

  # Control fields.
  while IFS='|' read -r deb field expected; do
    actual=$(dpkg-deb -f "$debs/$deb" "$field")
    case $actual in $expected) ;; *) fail "$deb: $field is \"$actual\", expected $expected" ;; esac
  done <<EOF2
$lib_deb|Package|libcimplugin4
$lib_deb|Section|libs
$lib_deb|Architecture|$arch
$lib_deb|Depends|*libc6 (>= *libssl3 (>= *libstdc++6 (>= *
$java_deb|Section|java
$java_deb|Architecture|all
$java_deb|Depends|libcimplugin4 (>= $version)
$console_deb|Section|admin
$console_deb|Architecture|all
$console_deb|Depends|default-jre-headless (>= 2:1.11) | java11-runtime-headless, libcimplugin-java (= $version)
$console_deb|Maintainer|?*<?*@?*.?*>
$console_deb|Description|?*
EOF2
  for deb in "$lib_deb" "$java_deb" "$console_deb"; do
    [ "$(dpkg-deb -f "$debs/$deb" Version)" = "$version" ] || fail "$deb: version"
    dpkg-deb -f "$debs/$deb" Maintainer | grep -q localhost && fail "$deb: maintainer address on localhost"
    [ "$(dpkg-deb -f "$debs/$deb" Description | wc -l)" -ge 3 ] || fail "$deb: no long description"
  done

  # The library package: shlibs and symbols (the exported functions), the ldconfig trigger, no
  # maintainer scripts, a stripped library whose SONAME names the package.
  dpkg-deb -e "$debs/$lib_deb" "$work/control"
  [ "$(cat "$work/control/shlibs")" = "libCIMPlugin 4 libcimplugin4 (>= $version)" ] \
    || fail "shlibs: $(cat "$work/control/shlibs")"
  [ "$(grep -c '^ [A-Za-z_0-9]*@Base 4.0.0$' "$work/control/symbols")" = 16 ] \
    || fail "symbols: $(cat "$work/control/symbols")"
  grep -qx "activate-noawait ldconfig" "$work/control/triggers" || fail "no ldconfig trigger"
  for script in preinst postinst prerm postrm; do
    [ ! -e "$work/control/$script" ] || fail "the library package has a $script"
  done
  unpack "$debs" "$work/root"
  library=$work/root/usr/lib/$triplet/libCIMPlugin.so.4.0.0
  readelf -d "$library" | grep -q 'Library soname: \[libCIMPlugin.so.4\]' || fail "SONAME"
  readelf -S "$library" | grep -Eq '\.debug_|\.symtab' && fail "the library is not stripped"

  # Documentation: changelog compressed and readable, copyright, the manual page.
  for package in libcimplugin4 libcimplugin-java cimplugin-console; do
    doc=$work/root/usr/share/doc/$package
    gzip -dc "$doc/changelog.gz" | head -n 1 | grep -q "^libcimplugin ($version) " \
      || fail "$package: changelog.gz"
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" \
      && grep -qx 'License: Apache-2.0' "$doc/copyright" \
      || fail "$package: copyright"
  done
  man_out=$(MANWIDTH=80 man --warnings -l "$work/root/usr/share/man/man1/cimplugin-console.1.gz" 2>&1 >/dev/null)
  [ -z "$man_out" ] || fail "manual page warnings: $man_out"
  MANWIDTH=80 man -l "$work/root/usr/share/man/man1/cimplugin-console.1.gz" 2>/dev/null | grep -q "EXIT STATUS" \
    || fail "manual page does not render"

  # The installed program finds its jar and library where the packages put them.
  console=$work/root/usr/bin/cimplugin-console
  out=$("$console" --help 2>"$work/err.txt")
  rc=$?
  [ "$rc" = 0 ] && [ "${out%%$'\n'*}" = "usage: cimplugin-console [--log FILE] COMMAND ..." ] \
    || fail "installed --help: exit $rc, $out $(cat "$work/err.txt")"
  [ ! -s "$work/err.txt" ] || fail "installed --help wrote on standard error: $(cat "$work/err.txt")"
  (cd "$work" && "$console" send 10.0.0.1 5989 admin missing.bin answer.bin 2>"$work/err.txt")
  [ "$?" = 1 ] && grep -q "cannot read COMMAND_FILE missing.bin" "$work/err.txt" \
    || fail "installed send: $(cat "$work/err.txt")"

  # Debian's own checks on the source package and every binary package: no error and no warning.
  if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$debs"/src/libcimplugin_${version}_$arch.changes >"$work/lintian.txt" 2>&1 \
      || fail "lintian: $(grep -v 'root privileges' "$work/lintian.txt")"
    grep -E '^[EW]: ' "$work/lintian.txt" && fail "lintian reports the lines above"
  else
    fail "lintian is not installed (scripts/deps.sh installs it)"
  fi
  finish
  ;;
discover)
  debs=$2 source=$3
  work=$(mktemp -d "${TMPDIR:-/tmp}/cimplugin-package.XXXXXX")
  sim_pid=
  trap '[ -n "$sim_pid" ] && kill "$sim_pid"; rm -rf "$work"' EXIT
  unpack "$debs" "$work/root"
  cd "$work"
  mkfifo sim.out
  python3 "$source/tools/hostsim/hostsim.py" --scenario "$source/scripts/demo/scenario.json" \
    --log "$work/requests.jsonl" --slp >sim.out 2>sim.err &
  sim_pid=$!
  exec 7<sim.out
  rm sim.out
  read -r _ <&7 || { echo "FAIL: the simulator did not start: $(cat sim.err)"; exit 1; }
  cat <&7 >/dev/null &
  out=$("$work/root/usr/bin/cimplugin-console" discover 2>err.txt)
  rc=$?
  [ "$rc" = 0 ] || fail "installed discover: exit $rc: $(cat err.txt)"
  [ "$(sort <<<"$out")" = "$(printf 'service:wbem:https://127.0.0.1:5989\nservice:wbem:https://127.0.0.2:5989')" ] \
    || fail "installed discover printed: $out"
  finish
  ;;
install)
  build=$2 source=$3
  work=$(mktemp -d "${TMPDIR:-/tmp}/cimplugin-install.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
  actual=$(cd "$work/prefix" && find . ! -type d | sed 's|^\./||' | sort | while read -r f; do
    if [ -L "$f" ]; then echo "$f -> $(readlink "$f")"; else echo "$f"; fi
  done)
  expected=$(printf '%s\n' lib/$triplet/libCIMPlugin.so.4.0.0 lib/$triplet/libCIMPlugin.so.4=\>libCIMPlugin.so.4.0.0 \
    lib/$triplet/libCIMPlugin.so=\>libCIMPlugin.so.4 lib/$triplet/jni/libCIMPlugin.so=\>../libCIMPlugin.so.4 \
    share/java/cimplugin-$version.jar share/java/cimplugin.jar=\>cimplugin-$version.jar \
    bin/cimplugin-console share/man/man1/cimplugin-console.1 share/bash-completion/completions/cimplugin-console | sed 's/=>/ -> /' | sort)
  [ "$actual" = "$expected" ] || fail "cmake --install put under the prefix:
$actual
expected:
$expected"
  out=$("$work/prefix/bin/cimplugin-console" --help 2>"$work/err.txt")
  [ "$?" = 0 ] && [ "${out%%$'\n'*}" = "usage: cimplugin-console [--log FILE] COMMAND ..." ] \
    || fail "installed --help: $out $(cat "$work/err.txt")"
  finish
  ;;
esac
echo "usage: packageTest.sh build|contents|discover|install ..."
exit 2
