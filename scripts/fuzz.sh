#!/usr/bin/env bash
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
  echo "-- $name"
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done
