#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every source file names its licence on its first line (on the second, after a #! line):
#   // SPDX-License-Identifier: Apache-2.0   in C, C++ and Java
#   # SPDX-License-Identifier: Apache-2.0    in Python, shell, CMake and every other #! script
# Data files (fixtures, seeds, JSON, XML) carry none. Lists each file without the line, with the
# line to add, and fails on any.
#   licenseLines.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 2
licence='SPDX-License-Identifier: Apache-2.0'

# The tree's files: a checkout's tracked and new files (nothing ignored), else every file outside
# the build folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list() { git ls-files -co --exclude-standard; }
else
  list() {
    find . \( -path './build*' -o -path './obj-*' -o -path ./.git -o -path ./debian/tmp -o -path ./debian/.debhelper \) \
      -prune -o -type f -print | sed 's|^\./||'
  }
fi

missing=()
while IFS= read -r file; do
  [ -f "$file" ] || continue
  case $file in
    *.c | *.cc | *.cpp | *.h | *.hpp | *.java) comment='//' ;;
    *.py | *.sh | *.bash | *.bash-completion | *.cmake | CMakeLists.txt | */CMakeLists.txt) comment='#' ;;
    *) if [ "$(head -c 2 "$file" | tr -d '\0')" = '#!' ]; then comment='#'; else continue; fi ;;
  esac
  first=$(head -n 1 "$file")
  if [ "${first:0:2}" = '#!' ]; then
    line=$(sed -n 2p "$file") where='line 2, after the #! line'
  else
    line=$first where='line 1'
  fi
  [ "$line" = "$comment $licence" ] || missing+=("$file|$where|$comment $licence")
done < <(list | sort)

if [ ${#missing[@]} -gt 0 ]; then
  echo "${#missing[@]} source files lack the licence line. Add it to each, as shown:"
  for entry in "${missing[@]}"; do
    IFS='|' read -r file where text <<<"$entry"
    echo "  $file ($where): $text"
  done
  exit 1
fi
echo "every source file names its licence"
