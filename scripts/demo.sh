#!/usr/bin/env bash
# The main job on an emulated board: build, make a fresh board, set output 1
# playing with generate and show what the board does. QZ_BOARD names the
# board directory (default build/board).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QZ_BUILD_DIR:-$root/build}
# The demo needs no test package: the tests and benchmarks are left out
# (scripts/test.sh builds them into the same directory).
bash "$root/scripts/build.sh" "$build" -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=OFF
board=${QZ_BOARD:-$build/board}
sim="$build/bin/qz-sim"
"$sim" init "$board"
echo "== qz-sim run $board -- qz-info"
"$sim" run "$board" -- "$build/bin/qz-info"
echo
echo "== qz-sim run $board -- generate 1 0.5 1000 sine x5"
"$sim" run "$board" -- "$build/bin/generate" 1 0.5 1000 sine x5
echo
echo "== qz-sim show $board"
"$sim" show "$board"
