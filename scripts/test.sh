#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The full test run: installs what is missing, builds (warnings are errors), runs every test (C++
# units, the JVM suite, the end-to-end runs against the simulator, the Debian package build with the
# C++ units under Debian's flags), then the C++ units again under AddressSanitizer and
# UndefinedBehaviorSanitizer and once more under ThreadSanitizer, then a short run of each fuzz
# target. After each ctest run it lists the tests that did not run and why; under CI (CI set) any
# such test fails the run, unless CIMPLUGIN_ALLOW_SKIPS=1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-15}

# Our own builds treat every warning as an error (users' and packagers' builds do not).
strict=-DCIMPLUGIN_WERROR=ON

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $strict >/dev/null
cmake --build build -j"$jobs"
echo "== tests"
scripts/ctest.sh build main --output-on-failure -j"$jobs" --timeout 600

echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCIMPLUGIN_SANITIZE=ON $strict >/dev/null
cmake --build build-asan -j"$jobs"
# Left to the plain run: the accept loop out of file descriptors. UndefinedBehaviorSanitizer's check
# of a virtual call tests the object's memory through a pipe, which a process with no descriptor
# left cannot make, so it reports a sound object as having an invalid vptr.
asan_left_out='^HttpServer\.OutOfFileDescriptorsTheAcceptLoopWaitsInsteadOfSpinning$'
ASAN_OPTIONS=detect_leaks=1 scripts/ctest.sh build-asan asan -L cpp -E "$asan_left_out" \
  --output-on-failure -j"$jobs" --timeout 600

echo "== C++ tests under ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCIMPLUGIN_TSAN=ON $strict >/dev/null
cmake --build build-tsan -j"$jobs"
# Every report fails its test; tests/tsan.supp names the few inside OpenSSL and why. Left to the
# plain and AddressSanitizer runs: the CIM-XML reader's memory bound, a resident-size figure that
# ThreadSanitizer's shadow memory multiplies, and the HTTPS client's lookups of host names, whose
# asynchronous resolver runs on threads the C library starts itself, unknown to ThreadSanitizer
# (the first allocation on one crashes its runtime).
tsan_left_out='^(XmlReader\.HostileAnswerStaysWithinTheMemoryBound'
tsan_left_out+='|HttpsClientTest\.TrustedCertificateForAnotherNameFallsBackToThePin|cim_https_names_tests)$'
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp" scripts/ctest.sh build-tsan tsan -L cpp -E "$tsan_left_out" \
  --output-on-failure -j"$jobs" --timeout 600

if ls fuzz/*/CMakeLists.txt >/dev/null 2>&1; then
  echo "== fuzz targets, ${FUZZ_SECONDS}s each"
  cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCIMPLUGIN_FUZZ=ON -DCIMPLUGIN_TESTS=OFF $strict >/dev/null
  # Only the fuzz targets: the plug-in itself is not linked with the fuzzer's runtime.
  targets=$(cmake --build build-fuzz --target help | sed -n 's/^\.\.\. \(fuzz_[A-Za-z0-9_]*\).*/\1/p')
  cmake --build build-fuzz -j"$jobs" --target $targets
  scripts/fuzz.sh build-fuzz "$FUZZ_SECONDS"
fi
skipped=$(cat build/ctest-main.skipped build-asan/ctest-asan.skipped build-tsan/ctest-tsan.skipped 2>/dev/null | awk '{n += $1} END {print n + 0}')
if [ "$skipped" -gt 0 ]; then
  echo "== all tests that ran passed; $skipped skipped (listed above)"
else
  echo "== all tests passed"
fi
