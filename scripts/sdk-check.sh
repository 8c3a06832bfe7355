#!/usr/bin/env bash
# CI checks of the SDK as users get it:
#   scripts/sdk-check.sh install    install build/ into a fresh prefix (and a
#                                   DESTDIR staging), build a program that is
#                                   not part of the project and the examples
#                                   with pkg-config and with find_package, run
#                                   them under the installed qz-sim
#   scripts/sdk-check.sh docs       the API reference (warnings are errors)
#                                   and the manual pages (formatting warnings)
#   scripts/sdk-check.sh packages   the Debian packages for both architectures;
#                                   the amd64 ones installed into a fresh root
#                                   and an example run there under its qz-sim
# install and docs use build/ (scripts/test.sh makes it); packages needs the
# armhf cross compiler (scripts/build-board.sh). Run as root for packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QZ_BUILD_DIR:-$root/build}
work=$(mktemp -d "${TMPDIR:-/tmp}/qz-sdk-check.XXXXXX")
chmod 755 "$work"
trap '[ -n "${QZ_KEEP:-}" ] || rm -rf "$work"' EXIT
step() { echo "--- $*"; }
die() { echo "sdk-check: $*" >&2; exit 1; }

need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  [ "$(id -u)" -eq 0 ] || die "missing packages: ${missing[*]} (apt-get install --no-install-recommends ${missing[*]})"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# A program of a user's, outside the project: it reads the board's identity
# and generator setting through the installed library.
write_user_program() {
  mkdir -p "$1"
  cat >"$1/my_program.c" <<'PROGRAM'
#include <stdio.h>
#include <qz.h>

int main(void) {
    int status = qz_InitReset(0);
    if (status != QZ_OK) {
        fprintf(stderr, "init: %s\n", qz_GetError(status));
        return 1;
    }
    uint32_t id = 0;
    float hz = 0;
    qz_IdGetID(&id);
    qz_GenFreq(QZ_CH_1, 2500.0f);
    qz_GenGetFreq(QZ_CH_1, &hz);
    printf("board 0x%08X, output 1 at %.0f Hz, library %s\n", (unsigned)id, hz, qz_GetVersion());
    qz_Release();
    return 0;
}
PROGRAM
  cat >"$1/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.25)
project(my_program C)
find_package(Quazel 1 REQUIRED)
add_executable(my_program my_program.c)
target_link_libraries(my_program PRIVATE Quazel::qz)
PROJECT
}

# Runs PROGRAM on a fresh board with the given qz-sim and checks its line.
run_user_program() {
  local sim=$1 program=$2 board=$work/board-$RANDOM out
  "$sim" init "$board" >/dev/null
  out=$("$sim" run "$board" -- "$program")
  echo "    $out"
  [[ $out == "board 0x51A20100, output 1 at 2500 Hz, library "* ]] || die "$program: unexpected output"
}

check_install() {
  [ -f "$build/CMakeCache.txt" ] || bash "$root/scripts/build.sh" "$build"
  export HOME=$work/home
  step "cmake --install into \$HOME/quazel (HOME=$HOME), as the README shows"
  cmake --install "$build" --prefix "$HOME/quazel" >/dev/null
  local prefix=$HOME/quazel sim=$HOME/quazel/bin/qz-sim

  write_user_program "$work/user"
  step "a program outside the project, with pkg-config"
  (
    cd "$work/user"
    export PKG_CONFIG_PATH=$HOME/quazel/lib/pkgconfig
    cc my_program.c $(pkg-config --cflags --libs qz) -Wl,-rpath,$(pkg-config --variable=libdir qz) -o my_program
  )
  run_user_program "$sim" "$work/user/my_program"
  step "the same program with find_package(Quazel)"
  (cd "$work/user" && cmake -S . -B build -DCMAKE_PREFIX_PATH=$HOME/quazel >/dev/null && cmake --build build >/dev/null)
  run_user_program "$sim" "$work/user/build/my_program"
  step "the same program from the build tree"
  (cd "$root" && cc "$work/user/my_program.c" -Iapi/include -Lbuild/api -lqz -Wl,-rpath,$PWD/build/api -o "$work/user/my_program_tree")
  run_user_program "$root/build/bin/qz-sim" "$work/user/my_program_tree"

  step "DESTDIR staging: the staged qz-sim finds its preload library"
  DESTDIR=$work/stage cmake --install "$build" --prefix /opt/quazel-sdk >/dev/null
  [ ! -e /opt/quazel-sdk ] || die "/opt/quazel-sdk exists outside the staging directory"
  run_user_program "$work/stage/opt/quazel-sdk/bin/qz-sim" "$work/user/my_program"

  local examples=$prefix/share/doc/quazel/examples
  step "the installed examples with find_package, run on emulated boards"
  cmake -S "$examples" -B "$work/ex-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/ex-cmake" >/dev/null
  bash "$examples/check.sh" "$work/ex-cmake" "$sim"
  step "the installed examples with pkg-config and make, run on emulated boards"
  mkdir -p "$work/ex-make"
  (cd "$work/ex-make" && PKG_CONFIG_PATH=$prefix/lib/pkgconfig make -s -f "$examples/Makefile")
  bash "$examples/check.sh" "$work/ex-make" "$sim"
}

check_docs() {
  need_packages doxygen groff-base groff man-db
  [ -f "$build/CMakeCache.txt" ] || bash "$root/scripts/build.sh" "$build"
  step "API reference (Doxygen, every warning an error)"
  cmake -S "$root" -B "$build" >/dev/null   # finds a Doxygen installed since the last configure
  cmake --build "$build" --target api-reference
  [ -f "$build/docs/api/html/index.html" ] || die "no API reference written"
  step "manual pages (written by the configure step)"
  local page warnings
  for page in "$build"/docs/man/*.[158]; do
    warnings=$(groff -man -ww -z "$page" 2>&1; MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || die "$(basename "$page"): $warnings"
    echo "    $(basename "$page"): no warnings"
  done
}

check_packages() {
  step "Debian packages"
  bash "$root/scripts/packages.sh" amd64 armhf
  local pc=$root/build-deb/packages board=$root/build-deb-armhf/packages deb
  step "armhf packages hold ARM binaries"
  for deb in "$board"/libquazel1_*_armhf.deb "$board"/quazel-tools_*_armhf.deb "$board"/quazel-updater_*_armhf.deb; do
    dpkg-deb -x "$deb" "$work/armhf"
  done
  for f in usr/lib/arm-linux-gnueabihf/libqz.so.1 usr/bin/generate usr/sbin/updater; do
    readelf -h "$work/armhf/$f" | grep -q 'Machine: *ARM' || die "$f is not an ARM binary"
  done
  echo "    libqz.so.1, generate and updater are 32-bit ARM"

  step "amd64 packages into a fresh root"
  # The C SDK's packages; python3-quazel (all) would pull in Python and numpy.
  local fresh=$work/root base=$work/base debs=("$pc"/*_amd64.deb)
  # The root gets exactly what the packages depend on (and what that
  # depends on), plus dash and libc-bin for the library package's ldconfig.
  local depends
  depends=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
            sed 's/^ *//; s/[ (].*//' | grep -v '^libquazel' | sort -u)
  local closure
  closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
              --no-replaces --no-enhances $depends | grep -v '^ ' | grep -v '^<' | sort -u)
  echo "    base: $(echo $closure) dash libc-bin"
  mkdir -p "$base" "$fresh/var/lib/dpkg/info" "$fresh/var/lib/dpkg/updates" "$fresh/tmp" "$fresh/proc" "$fresh/dev"
  chmod 1777 "$fresh/tmp"
  mknod -m 666 "$fresh/dev/null" c 1 3   # as any system has it
  touch "$fresh/var/lib/dpkg/status"
  chown _apt "$base" 2>/dev/null || true
  (cd "$base" && apt-get download -qq $closure dash libc-bin)
  for deb in "$base"/*.deb; do dpkg-deb -x "$deb" "$fresh"; done
  # Only our packages are registered: the base is unpacked, not installed.
  dpkg --root="$fresh" --force-depends -i "${debs[@]}" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; die "dpkg --root failed"; }
  dpkg --root="$fresh" -l | awk '/^ii/ { print "    installed: " $2, $3 }'
  [ -s "$fresh/etc/ld.so.cache" ] || die "the library package's ldconfig did not run in the root"

  step "an example built against the fresh root's SDK, run there under its qz-sim"
  local pcdir=$fresh/usr/lib/x86_64-linux-gnu/pkgconfig
  mkdir -p "$fresh/opt/examples"
  cc -std=c11 "$fresh/usr/share/doc/quazel/examples/capture.c" \
     $(PKG_CONFIG_LIBDIR=$pcdir pkg-config --cflags --libs qz) -o "$fresh/opt/examples/capture"
  in_root() { unshare --mount --pid --fork --mount-proc="$fresh/proc" chroot "$fresh" "$@"; }
  in_root /usr/bin/qz-sim init /tmp/board >/dev/null
  in_root /usr/bin/qz-sim run /tmp/board -- /opt/examples/capture >"$work/capture.out"
  grep -q '^# trigger at buffer position' "$work/capture.out" && [ "$(grep -cv '^#' "$work/capture.out")" = 48 ] ||
    die "capture did not trigger in the fresh root"
  echo "    capture: triggered, 48 samples in volts"
  in_root /usr/bin/qz-sim run /tmp/board -- /usr/bin/generate 1 0.5 1000 sine x5
  in_root /usr/bin/qz-sim show /tmp/board | grep -A3 '^  output 1:' | sed -n 2,4p | sed 's/^/   /'
  in_root /usr/bin/qz-sim run /tmp/board -- /usr/bin/qz-info >"$work/qz-info.out"
  sed -n 1p "$work/qz-info.out" | sed 's/^/    qz-info: /'
}

case ${1:-} in
  install) check_install ;;
  docs) check_docs ;;
  packages) check_packages ;;
  *) echo "usage: scripts/sdk-check.sh install|docs|packages" >&2; exit 2 ;;
esac
