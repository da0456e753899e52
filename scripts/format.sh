#!/usr/bin/env bash
# Lays out every C++ file of the project with clang-format 19 and .clang-format; with --check
# changes nothing and fails, naming the files, when one is not laid out so.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=clang-format-19
# Files not yet added count too (--others), so that a new file is laid out before its commit.
mapfile -t files < <(git ls-files --cached --others --exclude-standard 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
  'fuzz/*.cpp' 'fuzz/*.h')
if [ "${1:-}" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    if ! "$fmt" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
  done
  if [ "${#bad[@]}" -gt 0 ]; then
    printf 'not laid out by .clang-format (run scripts/format.sh): %s\n' "${bad[@]}" >&2
    exit 1
  fi
  exit 0
fi
"$fmt" --style=file -i "${files[@]}"
