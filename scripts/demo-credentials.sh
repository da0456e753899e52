#!/usr/bin/env bash
# Creates the credentials of the example configuration, once, on this machine: an ES256 key
# pair for its JWT route (examples/keys/demo-jwt.key, private, and demo-jwt.pub.pem) and an API
# key for its demo consumer (examples/keys/demo-api-key). Nothing secret ships with the
# repository; these files are ignored by git. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=examples/keys
umask 077
if [ ! -s "$dir/demo-jwt.key" ] || [ ! -s "$dir/demo-jwt.pub.pem" ]; then
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/demo-jwt.key" 2>/dev/null
  openssl pkey -in "$dir/demo-jwt.key" -pubout -out "$dir/demo-jwt.pub.pem"
  chmod 644 "$dir/demo-jwt.pub.pem"
fi
if [ ! -s "$dir/demo-api-key" ]; then
  printf 'demo-%s' "$(openssl rand -hex 24)" > "$dir/demo-api-key"
fi
