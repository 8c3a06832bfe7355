#!/usr/bin/env bash
# The main job on an emulated board: build, make a fresh board, run the
# board program on it and show what it did. QZ_BOARD names the board directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QZ_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" "$build"
board=${QZ_BOARD:-$build/board}
"$build/bin/qz-sim" init "$board"
echo "== qz-sim run $board -- qz-info"
"$build/bin/qz-sim" run "$board" -- "$build/bin/qz-info"
