#!/usr/bin/env bash
# Runs clang-tidy-19 over every translation unit in src/ and fails on any finding (see
# scripts/tidy.py for the result cache).
#
# Usage: scripts/tidy.sh [build-dir]   (default build; configured and built first)
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 scripts/tidy.py "$@"
