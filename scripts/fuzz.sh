#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every libFuzzer target of a fuzz build for the given number of seconds, each from its seed
# corpus (fuzz/seeds/<target>/ plus what its seeds.txt names). Usage: scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1; seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  [ -d "$root/fuzz/seeds/$name" ] && cp -r "$root/fuzz/seeds/$name/." "$corpus/"
  if [ -f "$root/fuzz/seeds/$name.txt" ]; then
    while read -r f; do
      [ -n "$f" ] && [ -f "$root/$f" ] && cp "$root/$f" "$corpus/" || true
    done < "$root/fuzz/seeds/$name.txt"
  fi
  # Inputs as large as the decoders meet: libFuzzer's default of 4096 bytes would never reach
  # their caps (an export body of 1 MiB, a 64 KiB datagram, a header of 64 KiB).
  case "$name" in
    fuzz_cimxml_*|fuzz_xml_*|fuzz_http_*|fuzz_listener_export) max_len=1048576 ;;
    fuzz_slp_*) max_len=65536 ;;
    *) max_len=4096 ;;
  esac
  # Element, attribute and header names from fuzz/dict/ help mutations reach past the first check.
  case "$name" in
    fuzz_cimxml_*|fuzz_xml_*) dicts="cimxml" ;;
    fuzz_http_*) dicts="http" ;;
    fuzz_listener_export) dicts="http cimxml" ;;
    *) dicts="" ;;
  esac
  dict_args=()
  if [ -n "$dicts" ]; then
    dict=$(mktemp)
    for d in $dicts; do cat "$root/fuzz/dict/$d.dict"; done > "$dict"
    dict_args=(-dict="$dict")
  fi
  echo "-- $name (inputs up to $max_len bytes)"
  "$target" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -print_final_stats=0 \
    "${dict_args[@]}" "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
  if [ -n "$dicts" ]; then rm -f "$dict"; fi
done
