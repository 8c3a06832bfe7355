#!/usr/bin/env bash
# Cross-builds everything for the board (32-bit ARM, hard float):
#   scripts/build-board.sh [cmake options...]
# Installs the Debian packages it needs (apt-get when root), builds
# GoogleTest for ARM from /usr/src/googletest, then the whole tree, the
# emulator included, into build-arm/ (QZ_ARM_BUILD_DIR) and lists the board's
# binaries.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QZ_ARM_BUILD_DIR:-$root/build-arm}
triplet=arm-linux-gnueabihf

# --- packages ---------------------------------------------------------------
packages=(cmake make file googletest g++-$triplet qemu-user-static
          libc6:armhf libstdc++6:armhf libexpat1-dev:armhf libbenchmark-dev:armhf)
# No recommends: they would pull in binfmt-support and register handlers.
bash "$root/scripts/deps.sh" "${packages[@]}"

toolchain=$root/cmake/toolchain-armhf.cmake
type=${QZ_BUILD_TYPE:-RelWithDebInfo}
jobs=$(nproc)

# --- GoogleTest for ARM, once per installed source version --------------------
deps=$build/deps
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
if [ "$(cat "$deps/googletest.version" 2>/dev/null)" != "$gtest_version" ]; then
  rm -rf "$build/googletest" "$deps"
  cmake -S /usr/src/googletest -B "$build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE="$type" -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
  cmake --build "$build/googletest" -j"$jobs" >/dev/null
  cmake --install "$build/googletest" >/dev/null
  echo "$gtest_version" > "$deps/googletest.version"
fi

# --- the tree ---------------------------------------------------------------
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE="$type" \
      -DCMAKE_PREFIX_PATH="$deps" "$@" >/dev/null
cmake --build "$build" -j"$jobs"

echo
echo "Board binaries (32-bit ARM) in $build:"
for f in bin/generate api/libqz.so api/libqz.a loader/libqzloader.so loader/libqzloader.a bin/qz-regset \
         bin/libgpiopower.so bin/updater bin/qz-sim bin/libqzsim.so bin/qz-info bin/qz-server; do
  [ -e "$build/$f" ] || continue
  what=$(file -bL "$build/$f")  # a library's link: what it leads to
  if [[ $f == *.a ]]; then  # an archive: say what its objects are
    member=$(ar t "$build/$f" | head -n1)
    what="archive of $(ar p "$build/$f" "$member" | file -b -)"
  fi
  printf '  %-22s %s\n' "$f" "$(cut -d, -f1-2 <<<"$what")"
done
