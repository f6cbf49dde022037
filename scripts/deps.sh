#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build, the tests and the demo need, when any is missing.
# As root it runs apt-get; otherwise it prints the exact line to run and fails.
set -euo pipefail
packages=(build-essential cmake clang libclang-rt-14-dev libboost-dev libssl-dev
          openjdk-17-jdk-headless junit4 libgtest-dev libgmock-dev googletest libbenchmark-dev libb64-dev
          libxml2-utils libxml2-dev sblim-wbemcli python3 iproute2 util-linux openssl curl binutils dpkg-dev lintian man-db
          nftables vde2 gdb
          debhelper default-jdk-headless mount)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "Missing packages. Run: sudo apt-get install -y ${missing[*]}"
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
