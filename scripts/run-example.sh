#!/usr/bin/env bash
# Installs what is needed, builds vorn and starts it on the example configuration.
# Pass another configuration file as the first argument to use that one instead.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vorn-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target vorn

config="${1:-examples/gateway.json}"
# The example's authenticated routes read credentials made on this machine (docs/authentication.md).
bash scripts/demo-credentials.sh
export DEMO_API_KEY="${DEMO_API_KEY:-$(cat examples/keys/demo-api-key)}"
./build/vorn check "$config"
export CONFIG_PATH="$config"
export ADMIN_ADDR="${ADMIN_ADDR:-127.0.0.1:9901}"
exec ./build/vorn
