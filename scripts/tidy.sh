#!/usr/bin/env bash
# Runs clang-tidy-19 with the checkout's .clang-tidy over every translation unit in src/ and
# fails on any finding. Uses the compile commands of a configured build directory.
#
# Usage: scripts/tidy.sh [build-dir]   (default build; configured with cmake first)
# Environment: TIDY_JOBS sets the parallelism (default nproc); VORN_TIDY_CACHE the result
# cache (default $HOME/.cache/vorn-tidy, "off" to check every unit).
#
# A clean unit is remembered by a hash of its preprocessed text (comments kept, so NOLINT
# edits count), the .clang-tidy file and the tidy version: only changed units are re-checked.
# Units with findings are never cached.
set -euo pipefail
cd "$(dirname "$0")/.."

dir="${1:-build}"
tidy="${CLANG_TIDY:-clang-tidy-19}"
jobs="${TIDY_JOBS:-$(nproc)}"
cache="${VORN_TIDY_CACHE:-$HOME/.cache/vorn-tidy}"
db="$dir/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "tidy: $db missing: configure the build first (cmake -S . -B $dir -G Ninja)" >&2
  exit 2
fi
root="$PWD"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One line per unit in src/: "<file>\t<command>" with the output path dropped.
/usr/bin/python3 - "$db" "$root/src/" >"$work/units" <<'PY'
import json, shlex, sys
db, src = sys.argv[1], sys.argv[2]
for e in json.load(open(db)):
    f = e["file"]
    if not f.startswith(src) or not f.endswith(".cpp"):
        continue
    args = e.get("arguments") or shlex.split(e["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        out.append(a)
    print(f + "\t" + e["directory"] + "\t" + shlex.join(out))
PY

salt="$( ("$tidy" --version; cat .clang-tidy) | sha256sum | cut -c1-64)"
if [ "$cache" != "off" ]; then mkdir -p "$cache"; fi

check_unit() {
  local file="$1" dir="$2" cmd="$3" key=""
  if [ "$cache" != "off" ]; then
    # The compile command with -c swapped for -E -C: the unit's text as the compiler sees it.
    key="$( (echo "$salt"; cd "$dir" && eval "${cmd/ -c / -E -C -c }" 2>/dev/null) | sha256sum | cut -c1-64)"
    if [ -f "$cache/$key" ]; then return 0; fi
  fi
  local log="$work/$(echo "$file" | tr / _).log"
  if "$tidy" -p "$dir" --quiet "$file" >"$log" 2>&1 && ! grep -q "warning:\|error:" "$log"; then
    if [ -n "$key" ]; then touch "$cache/$key"; fi
    return 0
  fi
  cat "$log"
  return 1
}
export -f check_unit
export tidy cache salt work

start=$SECONDS
n=$(wc -l <"$work/units")
rc=0
tr '\n' '\0' <"$work/units" |
  xargs -0 -P "$jobs" -I{} bash -c 'IFS=$'"'"'\t'"'"' read -r f d c <<<"$1"; check_unit "$f" "$d" "$c"' _ {} || rc=$?
echo "tidy: $n units in $((SECONDS - start)) s" >&2
if [ "$rc" -ne 0 ]; then
  echo "tidy: findings above (fix them, or NOLINT(check): reason for a false positive)" >&2
  exit 1
fi
