#!/usr/bin/env bash
# Installs what is needed, builds vorn and runs every test: the unit tests (ctest) and the
# end-to-end suite (pytest against the built binary). With CI=true the Release build
# treats warnings as errors, the layout is checked, clang-tidy checks every unit in src/, every
# fuzzing target runs briefly, the whole suite runs a second time on an AddressSanitizer +
# UndefinedBehaviorSanitizer build and the unit tests a third time on a ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Includes follow the module order (instant; before any build).
echo "==> include order"
/usr/bin/python3 scripts/check-includes.py
if [ "${CI:-}" = "true" ]; then
  echo "==> layout (clang-format)"
  bash scripts/format.sh --check
fi

# The compiler cache lives outside the checkout so that fresh clones reuse it.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vorn-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# Paths below the checkout are hashed relative to it, so clones elsewhere hit the same entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# The sanitizer builds carry debug information (-g), for which ccache would also hash the build
# directory's absolute path: no clone would then reuse another's objects. Their debug
# information then names the directory of the build that made the entry (lines stay right).
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
jobs="$(nproc)"
# Warnings fail CI's Release build; a user's build only shows them (a
# newer compiler may add some). The sanitizer builds only show theirs: instrumentation makes
# g++ 12 warn falsely (-Wmaybe-uninitialized, -Wtsan on Asio's fences). Given on every
# configure, so that a build directory CI configured once does not keep it.
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

suite() {
  local dir="$1" strict="$2"; shift 2
  echo "==> configure and build $dir"
  cmake -S . -B "$dir" -G Ninja -DVORN_WERROR="$strict" "$@"
  cmake --build "$dir" -j "$jobs"
  echo "==> unit tests ($dir)"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
  echo "==> end-to-end tests ($dir)"
  local rc=0
  VORN_BIN="$PWD/$dir/vorn" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "end-to-end tests failed ($dir), pytest exit $rc" >&2
    return "$rc"
  fi
}

suite build "$werror" -DCMAKE_BUILD_TYPE=Release
if [ "${CI:-}" = "true" ]; then
  # Every unit in src/ through clang-tidy (.clang-tidy); unchanged clean units come from its cache.
  echo "==> clang-tidy"
  bash scripts/tidy.sh build
fi
if [ "${CI:-}" = "true" ]; then
  # Every parser's fuzzing target for a short, bounded run on its seeds (and saved crashes).
  echo "==> fuzzing (bounded)"
  bash scripts/fuzz.sh 15
fi
if [ "${CI:-}" = "true" ]; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  suite build-asan OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=ON -DVORN_BENCH=OFF
fi
if [ "${CI:-}" = "true" ]; then
  # The unit tests once more under ThreadSanitizer, for the lock-free parts and the handoffs
  # between workers and the control thread (not the end-to-end suite: the sanitizer's cost
  # there buys little over the unit tests' threads). A report fails the test that caused it.
  dir=build-tsan
  echo "==> configure and build $dir (ThreadSanitizer)"
  cmake -S . -B "$dir" -G Ninja -DVORN_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TSAN=ON \
    -DVORN_BENCH=OFF
  cmake --build "$dir" -j "$jobs"
  echo "==> unit tests ($dir)"
  TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$PWD/tests/tsan.supp:second_deadlock_stack=1}" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
fi
echo "==> all tests passed"
