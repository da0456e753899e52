#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19, VORN_FUZZ=ON, in build-fuzz) and runs each one on a
# copy of its seed corpus for a bounded time. Fails when a target crashes, leaks, times out
# or breaks an invariant; prints each target's executions and coverage.
#
# Usage: scripts/fuzz.sh [seconds-per-target]   (default 20)
# Environment: FUZZ_TARGETS="fuzz_jwt fuzz_config" runs only those; FUZZ_JOBS sets the build
# parallelism (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

secs="${1:-20}"
targets=(${FUZZ_TARGETS:-fuzz_h1_request fuzz_h1_chunked fuzz_h1_response fuzz_config fuzz_claims fuzz_jwt})

bash scripts/install-deps.sh

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vorn-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
dir=build-fuzz

echo "==> configure and build $dir (clang-19, VORN_FUZZ=ON)"
# clang's warnings are shown, not fatal: with libstdc++ 12 it reports the library's own
# deprecated helper inside std::stable_sort (reverse_proxy.cpp) as a warning of ours.
werror=OFF
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
  -DVORN_FUZZ=ON -DVORN_TESTS=OFF -DVORN_BENCH=OFF -DVORN_WERROR="$werror" >/dev/null
cmake --build "$dir" -j "${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
work="$dir/fuzz-run"
rm -rf "$work"
mkdir -p "$work"
failed=()
for t in "${targets[@]}"; do
  echo "==> $t for ${secs}s"
  corpus="$work/$t/corpus"
  mkdir -p "$corpus" "$work/$t/artifacts"
  cp fuzz/corpus/"$t"/* "$corpus"/
  args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$work/$t/artifacts/")
  if [ -f "fuzz/$t.dict" ]; then args+=(-dict="fuzz/$t.dict"); fi
  # Known crashes stay fixed: the regression inputs run first, once each.
  if compgen -G "fuzz/regressions/$t/*" >/dev/null; then
    if ! "$dir/fuzz/$t" fuzz/regressions/"$t"/* >"$work/$t/regressions.log" 2>&1; then
      echo "$t: a saved regression input fails again:" >&2
      tail -40 "$work/$t/regressions.log" >&2
      failed+=("$t")
      continue
    fi
  fi
  rc=0
  "$dir/fuzz/$t" "${args[@]}" "$corpus" >"$work/$t/log" 2>&1 || rc=$?
  grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$t/log" | sed "s/^/$t: /" || true
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/$t/log" | sed "s/^/$t: /" || true
  if [ "$rc" -ne 0 ]; then
    echo "$t: FAILED (exit $rc); log: $work/$t/log, inputs: $work/$t/artifacts/" >&2
    grep -E -A30 'ERROR: |runtime error|invariant broken' "$work/$t/log" | head -60 >&2 || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "==> fuzz: ${#targets[@]} targets ran ${secs}s each without a failure"
