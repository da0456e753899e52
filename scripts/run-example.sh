#!/usr/bin/env bash
# Installs what is needed, builds vorn and starts it on the example configuration, in front of
# the demo upstream, printing requests to try.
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
if [ "$config" != examples/gateway.json ]; then
  exec ./build/vorn
fi

# The example configuration runs in front of the demo upstream (examples/demo_upstream.py on
# its upstream ports 9001-9006), which stops with vorn. Ctrl-C stops both; SIGHUP reloads.
/usr/bin/python3 examples/demo_upstream.py &
demo=$!
vorn=
stop() {
  if [ -n "$vorn" ]; then kill -TERM "$vorn" 2>/dev/null || true; wait "$vorn" 2>/dev/null || true; fi
  kill -TERM "$demo" 2>/dev/null || true
  wait "$demo" 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM
trap 'kill -HUP "$vorn" 2>/dev/null || true' HUP
./build/vorn &
vorn=$!
for _ in $(seq 50); do
  if curl -fsS -o /dev/null "http://$ADMIN_ADDR/readyz" 2>/dev/null; then break; fi
  if ! kill -0 "$vorn" 2>/dev/null; then wait "$vorn"; exit $?; fi
  sleep 0.1
done
{
  echo
  echo "vorn is listening on http://127.0.0.1:8080 (admin: http://$ADMIN_ADDR). Try, in another terminal:"
  echo "  export DEMO_API_KEY=$DEMO_API_KEY"
  # examples/first-run.txt: comments, commands, then "#>" an expected status or "#=" an output
  sed -n '/^$/,$p' examples/first-run.txt | sed -e '/^$/d' \
    -e 's/^#> \(.*\)/    -> HTTP \1/' -e '/^#= /s| / |, then |g' -e 's/^#= \(.*\)/    -> prints: \1/' -e 's/^# /  # /' -e 's/^curl\|^for/  &/'
  echo
} >&2
# A trapped signal (SIGHUP) ends `wait` early: wait again until vorn itself has exited.
status=0
while kill -0 "$vorn" 2>/dev/null; do
  if wait "$vorn"; then status=0; else status=$?; fi
done
vorn=
exit "$status"
