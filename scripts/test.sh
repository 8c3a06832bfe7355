#!/usr/bin/env bash
# Builds and runs every test: scripts/test.sh [--sanitize]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QZ_BUILD_DIR:-$root/build}
opts=(-DQZ_BUILD_TESTS=ON -DQZ_BUILD_BENCH=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build=${QZ_BUILD_DIR:-$root/build-sanitize}
  opts+=(-DQZ_SANITIZE=ON -DQZ_BUILD_BENCH=OFF)
fi
bash "$root/scripts/build.sh" "$build" "${opts[@]}"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
