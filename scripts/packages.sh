#!/usr/bin/env bash
# Builds the Debian packages: scripts/packages.sh [amd64] [armhf]  (default both)
#   amd64 (a PC, with the emulator):  build-deb/packages/
#   armhf (the board, with updater):  build-deb-armhf/packages/
# Each is a lean build of its own (no tests, benchmarks or examples)
# configured for /usr. amd64 alone needs no cross compiler; armhf needs the
# cross compiler and armhf libraries that scripts/build-board.sh installs.
# QZ_JOBS: parallel build jobs (default: every processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 armhf)

# What CPack's DEB generator runs: dpkg-shlibdeps for the library
# dependencies, file to tell programs from data, strip and readelf.
bash "$root/scripts/deps.sh" dpkg-dev file binutils

lean=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
      -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=OFF -DQZ_BUILD_EXAMPLES=OFF)
for arch in "${arches[@]}"; do
  case $arch in
    amd64)
      build=${QZ_DEB_BUILD_DIR:-$root/build-deb}
      bash "$root/scripts/deps.sh"
      cmake -S "$root" -B "$build" "${lean[@]}" >/dev/null ;;
    armhf)
      build=${QZ_DEB_ARMHF_BUILD_DIR:-$root/build-deb-armhf}
      command -v arm-linux-gnueabihf-g++ >/dev/null || {
        echo "no armhf cross compiler: run scripts/build-board.sh first" >&2
        exit 1
      }
      # GNUInstallDirs picks the multiarch directory only for native builds.
      cmake -S "$root" -B "$build" "${lean[@]}" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
            -DCMAKE_INSTALL_LIBDIR=lib/arm-linux-gnueabihf >/dev/null ;;
    *)
      echo "unknown architecture '$arch' (amd64 or armhf)" >&2
      exit 2 ;;
  esac
  cmake --build "$build" -j"${QZ_JOBS:-$(nproc)}" >/dev/null
  rm -rf "$build/packages"
  # cpack warns that the emulator's preload library has no soname: it is a plugin.
  (cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
  echo "$arch packages in $build/packages:"
  for deb in "$build"/packages/*.deb; do
    printf '  %-34s %s\n' "$(basename "$deb")" "$(dpkg-deb -f "$deb" Depends)"
  done
done
