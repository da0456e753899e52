#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking vorn needs.
# Idempotent and non-interactive; returns quickly when everything is already present.
set -euo pipefail

PACKAGES=(
  # build
  build-essential g++ cmake ninja-build ccache mold pkg-config git
  libboost1.81-dev libsimdjson-dev libfmt-dev libssl-dev libnghttp2-dev
  libgoogle-perftools-dev libhiredis-dev
  # unit tests and micro-benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # end-to-end tests
  curl nghttp2-client openssl google-perftools redis-server
  python3 python3-pytest python3-requests python3-h2 python3-websockets
  python3-aiohttp python3-cryptography python3-jwt python3-trustme
  # the real-browser login test (driven by playwright-core from tests/e2e/idp, which never
  # downloads a browser of its own)
  chromium
  # the package test (tests/e2e/test_package.py): cpack's dependency list and the unit check
  dpkg-dev systemd
  # the monitoring test (tests/e2e/test_monitoring.py): promtool checks the alert rules and the
  # dashboard's queries
  prometheus
  # load comparison
  wrk nginx-light haproxy caddy
  # fuzzing (scripts/fuzz.sh): clang with libFuzzer and its sanitizer runtimes; clang 14
  # cannot compile the code base (libstdc++ 12's <expected> needs C++20 concepts support)
  clang-19=1:19.1.7-3~deb12u1 libclang-rt-19-dev=1:19.1.7-3~deb12u1
  # static checks (scripts/tidy.sh); Debian's clang-tidy 14 cannot parse the code base either
  clang-tidy-19=1:19.1.7-3~deb12u1
  # the layout check (scripts/format.sh)
  clang-format-19=1:19.1.7-3~deb12u1
)

# The real OpenID provider of the end-to-end tests runs on Node.js (20 or later); a machine
# that already has node (from another source) keeps it.
if ! command -v node >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

# npm dependencies, each folder pinned by its package-lock.json and installed into its own
# node_modules: the Swagger UI files that the build embeds for the admin "/docs" page
# (third_party/swagger-ui), and the end-to-end tests' OpenID provider and browser driver
# (tests/e2e/idp). A folder whose lock file is already satisfied is left alone.
npm_deps() {
  local root dir
  root="$(cd "$(dirname "$0")/.." && pwd)"
  for dir in "$root/third_party/swagger-ui" "$root/tests/e2e/idp"; do
    if [ -f "$dir/node_modules/.package-lock.json" ] && cmp -s "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.src" 2>/dev/null; then
      continue
    fi
    echo "install-deps: npm ci in ${dir#"$root"/}" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) && cp "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.src"
  done
}

# An entry may pin a version (name=version); any installed version of it counts as present.
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "${p%%=*}" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  npm_deps
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Keep package installs from starting system services (nginx, haproxy) on this machine:
# the benchmarks start their own instances on loopback ports.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  created_policy=1
fi
cleanup() { if [ "$created_policy" = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT

$SUDO apt-get update -q
if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  # A pinned version that the archive has replaced (a point release): take the current one.
  echo "install-deps: retrying without version pins" >&2
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]%%=*}"
fi
npm_deps
