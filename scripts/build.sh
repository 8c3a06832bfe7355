#!/usr/bin/env bash
# Configures and builds the tree: scripts/build.sh [BUILD_DIR] [cmake options...]
# A build with neither tests nor benchmarks (-DQZ_BUILD_TESTS=OFF
# -DQZ_BUILD_BENCH=OFF) installs only what the build itself needs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
case " $* " in
  *" -DQZ_BUILD_TESTS=OFF "*" -DQZ_BUILD_BENCH=OFF "*) bash "$root/scripts/deps.sh" --build ;;
  *) bash "$root/scripts/deps.sh" ;;
esac
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${QZ_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
