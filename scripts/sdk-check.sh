#!/usr/bin/env bash
# CI checks of the SDK as users get it:
#   scripts/sdk-check.sh install    install build/ into a fresh prefix (and a
#                                   DESTDIR staging), build a program that is
#                                   not part of the project and the examples
#                                   with pkg-config and with find_package, run
#                                   them under the installed qz-sim
#   scripts/sdk-check.sh docs       the API reference (warnings are errors)
#                                   and the manual pages (formatting warnings)
#   scripts/sdk-check.sh packages   the Debian packages for both architectures,
#                                   lintian on each; the amd64 ones and the
#                                   armhf SDK side by side in a fresh root, an
#                                   example run there under its qz-sim, the
#                                   examples cross-built against the armhf SDK
#                                   and run on emulated boards under qemu-user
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

need_packages() { bash "$root/scripts/deps.sh" "$@" || die "packages missing"; }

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

  check_lintian "$pc"/*.deb "$board"/*.deb
  check_side_by_side "$pc" "$board"
}

# lintian on every package: no error, and each warning one that
# docs/debian-packages.md lists with its reason.
check_lintian() {
  need_packages lintian
  step "lintian: no errors, every warning listed in docs/debian-packages.md"
  local deb out tag errors=0 unlisted=0 e w
  for deb in "$@"; do
    out=$(lintian --tag-display-limit 0 "$deb" 2>/dev/null || true)
    e=$(grep -c '^E: ' <<<"$out" || true)
    w=$(grep -c '^W: ' <<<"$out" || true)
    printf '    %-34s %s errors, %s warnings\n' "$(basename "$deb")" "$e" "$w"
    grep '^[EW]: ' <<<"$out" | sed 's/^/      /' || true
    errors=$((errors + e))
    for tag in $(sed -n 's/^W: [^ ]* \([^ ]*\).*/\1/p' <<<"$out" | sort -u); do
      grep -q "\`$tag\`" "$root/docs/debian-packages.md" && continue
      echo "      warning $tag is not listed in docs/debian-packages.md"
      unlisted=$((unlisted + 1))
    done
  done
  [ "$errors" -eq 0 ] || die "lintian: $errors errors"
  [ "$unlisted" -eq 0 ] || die "lintian: $unlisted warnings without a reason in docs/debian-packages.md"
}

# The base a fresh root gets: what the packages depend on (and what that
# depends on), unpacked, not installed. $1: the packages, $2: the
# architecture qualifier for their dependencies ("" or ":armhf").
dependency_closure() {
  local qualifier=$1 depends
  shift
  depends=$(for deb in "$@"; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
            sed 's/^ *//; s/[ (].*//' | grep -v '^libquazel' | sort -u | sed "s/\$/$qualifier/")
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances $depends | grep -v '^ ' | grep -v '^<' | sort -u
}

# The PC's packages and the board's SDK in one fresh root: installed side
# by side (Multi-Arch), each found by its own compiler; a program of the
# PC run there under its qz-sim, the examples cross-built against the
# board's SDK run there on emulated boards under qemu-user.
check_side_by_side() {
  local pc=$1 board=$2
  step "amd64 packages and the armhf SDK into a fresh root"
  # The C SDK's packages with python3-quazel (its Python and numpy are not
  # unpacked: only its place beside the armhf library is looked at).
  local fresh=$work/root base=$work/base
  local debs=("$pc"/*_amd64.deb "$pc"/python3-quazel_*_all.deb)
  local sdk=("$board"/libquazel1_*_armhf.deb "$board"/libquazel-dev_*_armhf.deb)
  # The base: the packages' dependencies for each architecture, the shell
  # and tools the examples' check runs with, and libc-bin for ldconfig.
  local closure
  closure=$( (dependency_closure "" "$pc"/*_amd64.deb
              dependency_closure :armhf "${sdk[@]}"
              apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
                --no-replaces --no-enhances dash bash coreutils grep sed mawk libc-bin |
                grep -v '^ ' | grep -v '^<') |
            awk '!/:armhf$/ || /^lib|^linux-libc-dev/' | sort -u)   # of the board's, its libraries only
  echo "    base: $(echo $closure)"
  mkdir -p "$base" "$fresh/var/lib/dpkg/info" "$fresh/var/lib/dpkg/updates" "$fresh/tmp" "$fresh/proc" "$fresh/dev"
  chmod 1777 "$fresh/tmp"
  mknod -m 666 "$fresh/dev/null" c 1 3   # as any system has it
  touch "$fresh/var/lib/dpkg/status"
  chown _apt "$base" 2>/dev/null || true
  (cd "$base" && apt-get download -qq $closure)
  for deb in "$base"/*.deb; do dpkg-deb -x "$deb" "$fresh"; done
  ln -sf mawk "$fresh/usr/bin/awk"   # the alternative mawk's installation would make
  # Only our packages and libc-bin (whose ldconfig the library packages
  # trigger) are registered: the rest of the base is unpacked, not installed.
  dpkg --root="$fresh" --add-architecture armhf
  dpkg --root="$fresh" --force-depends -i "$base"/libc-bin_*.deb >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; die "dpkg --root failed (libc-bin)"; }
  dpkg --root="$fresh" --force-depends -i "${debs[@]}" >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; die "dpkg --root failed (amd64)"; }
  dpkg --root="$fresh" --force-depends -i "${sdk[@]}" >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; die "dpkg --root failed (armhf SDK)"; }
  dpkg --root="$fresh" -l | awk '/^ii/ && $2 !~ /^libc-bin/ { print "    installed: " $2, $3, $4 }'
  local p
  for p in libquazel1:amd64 libquazel-dev:amd64 python3-quazel libquazel1:armhf libquazel-dev:armhf; do
    dpkg-query --root="$fresh" -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      die "$p is not installed beside the others"
  done
  [ -s "$fresh/etc/ld.so.cache" ] || die "the library package's ldconfig trigger did not run in the root"

  step "the root's pkg-config finds every module with its requirements, for each architecture"
  local arch pcdir module
  for arch in x86_64-linux-gnu arm-linux-gnueabihf; do
    pcdir=$fresh/usr/lib/$arch/pkgconfig:$fresh/usr/share/pkgconfig
    for module in qz qzloader gpiopower; do
      PKG_CONFIG_LIBDIR=$pcdir pkg-config --libs "$module" >/dev/null ||
        die "pkg-config --libs $module fails for $arch"
      PKG_CONFIG_LIBDIR=$pcdir pkg-config --static --libs "$module" >/dev/null ||
        die "pkg-config --static --libs $module fails for $arch"
    done
    echo "    $arch: qz, qzloader, gpiopower (shared and --static)"
  done

  step "an example built against the fresh root's SDK, run there under its qz-sim"
  pcdir=$fresh/usr/lib/x86_64-linux-gnu/pkgconfig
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
  local packaged
  packaged=$(dpkg-query --root="$fresh" -W -f='${Version}' libquazel1:amd64)
  grep -qx "version: ${packaged%-*}.*" "$work/qz-info.out" || die "qz-info does not report the packaged library"
  readelf -d "$fresh/usr/bin/qz-info" | grep -q "NEEDED.*\[libqz\.so\.1\]" || die "qz-info does not link libqz.so.1"

  check_cross_build "$fresh"
}

# Building for the board against the installed armhf SDK, as the README
# shows (its toolchain file, find_package and pkg-config), then running the
# examples on emulated boards inside the root: the board's own qz-sim and
# programs run under qemu-user.
check_cross_build() {
  local fresh=$1 examples=$1/usr/share/doc/quazel/examples toolchain=$1/usr/share/quazel/toolchain-armhf.cmake
  step "the examples cross-built against the root's armhf SDK with its toolchain file"
  [ -f "$toolchain" ] || die "the armhf SDK has no toolchain file"
  cmake -S "$examples" -B "$work/ex-arm" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_PREFIX_PATH="$fresh/usr" >/dev/null
  cmake --build "$work/ex-arm" >/dev/null
  grep -q "Quazel_DIR:PATH=$fresh/usr/lib/arm-linux-gnueabihf/cmake/Quazel" "$work/ex-arm/CMakeCache.txt" ||
    die "find_package(Quazel) did not find the root's armhf SDK"
  mkdir -p "$fresh/opt/examples-armhf" "$work/ex-arm-make"
  (cd "$work/ex-arm-make" &&
   PKG_CONFIG_LIBDIR=$fresh/usr/lib/arm-linux-gnueabihf/pkgconfig:$fresh/usr/share/pkgconfig \
   CC=arm-linux-gnueabihf-gcc CXX=arm-linux-gnueabihf-g++ \
   make -s -f "$examples/Makefile" RPATH=)
  local program
  for program in capture arbitrary_csv calibrate regset; do
    readelf -h "$work/ex-arm/$program" | grep -q 'Machine: *ARM' || die "$program is not an ARM program"
    cmp -s <(readelf -d "$work/ex-arm/$program" | grep NEEDED) \
           <(readelf -d "$work/ex-arm-make/$program" | grep NEEDED) || die "$program: pkg-config build differs"
    cp "$work/ex-arm/$program" "$fresh/opt/examples-armhf/"
  done
  echo "    capture, arbitrary_csv, calibrate, regset: 32-bit ARM, with find_package and with pkg-config"

  step "the ARM examples on emulated boards in the root, under qemu-user"
  arm_binfmt
  # The board's emulator, from the armhf packaging build (quazel-sim is a PC
  # package): qz-sim finds its preload library beside itself.
  mkdir -p "$fresh/opt/qz-sim-armhf"
  cp "$root/build-deb-armhf/bin/qz-sim" "$root/build-deb-armhf/bin/libqzsim.so" "$fresh/opt/qz-sim-armhf/"
  in_root /bin/bash /usr/share/doc/quazel/examples/check.sh /opt/examples-armhf /opt/qz-sim-armhf/qz-sim |
    sed 's/^/    /'
  [ "${PIPESTATUS[0]}" -eq 0 ] || die "the ARM examples failed on the emulated board"
}

# ARM programs started by the kernel go to qemu-user (Debian's handler;
# flag F, so it works inside the root too).
arm_binfmt() {
  need_packages qemu-user-static
  local binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
  [ -e "$binfmt/qemu-arm" ] || cat /usr/lib/binfmt.d/qemu-arm.conf >"$binfmt/register"
  grep -qx enabled "$binfmt/qemu-arm" || die "the qemu-arm binfmt_misc handler is disabled"
}

case ${1:-} in
  install) check_install ;;
  docs) check_docs ;;
  packages) check_packages ;;
  *) echo "usage: scripts/sdk-check.sh install|docs|packages" >&2; exit 2 ;;
esac
