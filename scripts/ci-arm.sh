#!/usr/bin/env bash
# CI stage for the board: cross-builds the tree for 32-bit ARM (build-arm/,
# QZ_ARM_BUILD_DIR), runs the whole test suite on the ARM binaries under
# qemu-user, then the read-out, conversion and waveform benchmarks. Exits
# non-zero on any failure. Needs root: it registers qemu-arm with
# binfmt_misc and runs the suite in a private mount namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QZ_ARM_BUILD_DIR:-$root/build-arm}
jobs=$(nproc)

started=$(date +%s)
last=$started
stage_done() {
  local now
  now=$(date +%s)
  echo "--- $1: $((now - last)) s"
  last=$now
}

if [ "$(id -u)" -ne 0 ]; then
  echo "ci-arm.sh needs root (binfmt_misc registration, a private mount namespace)" >&2
  exit 1
fi

# The Python package runs on the board too: its tests use Debian's armhf
# python3 and numpy, unpacked into the ARM userland below; the emulator's
# tests use its busybox too.
userland=$build/userland
python_version=3.11  # Debian bookworm's
python=$userland/usr/bin/python$python_version
multiarch=arm-linux-gnueabihf
python_libs=$userland/lib/$multiarch:$userland/usr/lib/$multiarch
python_libs+=:$userland/usr/lib/$multiarch/blas:$userland/usr/lib/$multiarch/lapack
bash "$root/scripts/build-board.sh" -DQZ_PYTHON="$python" -DQZ_PYTHON_VERSION=$python_version \
  -DQZ_PYTHON_ENV="LD_LIBRARY_PATH=$python_libs" -DQZ_TEST_BUSYBOX="$userland/bin/busybox" \
  -DQZ_TEST_BASH="$userland/bin/bash"
stage_done "cross build"

# The suite starts programs itself (qz-sim run, the updater, shells), and
# qz-sim starts the ARM program it is given: the kernel must hand every ARM
# program to qemu. The handler is Debian's own (flag F: it works inside the
# tests' namespaces too).
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
[ -e "$binfmt/qemu-arm" ] || cat /usr/lib/binfmt.d/qemu-arm.conf > "$binfmt/register"
if ! grep -qx enabled "$binfmt/qemu-arm"; then
  echo "the qemu-arm binfmt_misc handler is registered but disabled" >&2
  exit 1
fi

# On the board the programs the tests run (sh, cat, head, true...) are ARM
# programs too; the emulator rightly refuses the PC's own. Debian's armhf
# dash and busybox stand in for them.
if [ ! -x "$userland/bin/dash" ] || [ ! -x "$userland/bin/busybox" ]; then
  rm -rf "$userland"
  mkdir -p "$userland/debs"
  # apt's download user must be able to write there, or apt warns and goes on as root.
  chown _apt "$userland/debs" 2>/dev/null || true
  (cd "$userland/debs" && apt-get download -qq busybox:armhf dash:armhf)
  for deb in "$userland"/debs/*.deb; do dpkg-deb -x "$deb" "$userland"; done
fi
# Debian's i2c-tools, which the suite runs on emulated boards: the armhf
# programs unpacked beside busybox, their library installed (Multi-Arch:
# same, beside the host's).
if [ ! -x "$userland/usr/sbin/i2cdetect" ]; then
  rm -rf "$userland/i2c-debs"
  mkdir -p "$userland/i2c-debs"
  chown _apt "$userland/i2c-debs" 2>/dev/null || true
  (cd "$userland/i2c-debs" && apt-get download -qq i2c-tools:armhf)
  dpkg-deb -x "$userland"/i2c-debs/i2c-tools_*.deb "$userland"
fi
# Debian's gpiod tools likewise.
if [ ! -x "$userland/usr/bin/gpiodetect" ]; then
  rm -rf "$userland/gpiod-debs"
  mkdir -p "$userland/gpiod-debs"
  chown _apt "$userland/gpiod-debs" 2>/dev/null || true
  (cd "$userland/gpiod-debs" && apt-get download -qq gpiod:armhf)
  dpkg-deb -x "$userland"/gpiod-debs/gpiod_*.deb "$userland"
fi
# Debian's bash likewise, whose redirections the suite runs on emulated boards.
if [ ! -x "$userland/bin/bash" ]; then
  rm -rf "$userland/bash-debs"
  mkdir -p "$userland/bash-debs"
  chown _apt "$userland/bash-debs" 2>/dev/null || true
  (cd "$userland/bash-debs" && apt-get download -qq bash:armhf)
  dpkg-deb -x "$userland"/bash-debs/bash_*.deb "$userland"
fi
bash "$root/scripts/deps.sh" libi2c0:armhf libgpiod2:armhf libtinfo6:armhf
if ! "$userland/bin/busybox" true; then
  echo "ARM programs do not run: qemu-arm binfmt_misc handler not working" >&2
  exit 1
fi
# Python with numpy and pytest, and venv and setuptools for the packaging
# tests (what they need at run time; the armhf libraries the cross build
# installed are not fetched again). Not matplotlib: its plotting example is
# skipped on the board.
python_debs=(python$python_version-minimal:armhf libpython$python_version-minimal:armhf
             libpython$python_version-stdlib:armhf
             python3-numpy:armhf libblas3:armhf liblapack3:armhf libgfortran5:armhf
             libffi8:armhf zlib1g:armhf python3-pytest python3-pluggy python3-iniconfig
             python3-packaging python3-attr python3-py python3-more-itertools
             python$python_version-venv:armhf python3-setuptools python3-wheel python3-pkg-resources
             python3-periphery)
if [ ! -x "$python" ] || [ ! -d "$userland/usr/lib/python3/dist-packages/periphery" ]; then
  rm -rf "$userland/python-debs"
  mkdir -p "$userland/python-debs"
  chown _apt "$userland/python-debs" 2>/dev/null || true
  (cd "$userland/python-debs" && apt-get download -qq "${python_debs[@]}")
  for deb in "$userland"/python-debs/*.deb; do dpkg-deb -x "$deb" "$userland"; done
fi
if ! LD_LIBRARY_PATH=$python_libs "$python" -c "import numpy, pytest"; then
  echo "the ARM python3 in $userland cannot import numpy and pytest" >&2
  exit 1
fi
stage_done "qemu-user and the ARM userland"

# Each host program of /usr/bin that busybox also provides is covered by it,
# in the suite's mount namespace only; mount itself stays the host's.
binds=("$userland/bin/dash $(readlink -f /bin/sh)")
declare -A covered=(["$(readlink -f /bin/sh)"]=1)
for applet in $("$userland/bin/busybox" --list); do
  case $applet in mount | umount) continue ;; esac
  [ -e "/usr/bin/$applet" ] || continue
  target=$(readlink -f "/usr/bin/$applet")
  [ -z "${covered[$target]:-}" ] || continue
  covered[$target]=1
  binds+=("$userland/bin/busybox $target")
done
# The ARM i2c-tools and gpiod tools in place of the host's (where the host has them).
for tool in i2cdetect i2cget i2cset i2cdump i2ctransfer; do
  if [ -e "/usr/sbin/$tool" ]; then binds+=("$userland/usr/sbin/$tool /usr/sbin/$tool"); fi
done
for tool in gpiodetect gpioinfo gpioget gpioset gpiomon gpiofind; do
  if [ -e "/usr/bin/$tool" ]; then binds+=("$userland/usr/bin/$tool /usr/bin/$tool"); fi
done

# qemu-user itself cannot take these: it crashes (SIGSEGV) when two or more
# of SIGILL, SIGFPE and SIGABRT reach a guest blocked in a system call, which
# is exactly what these tests do to the updater.
exclude='^UpdaterFenceTest\.'
# Nor does the tick check's death test end there: its child, forked while
# the board's engine thread runs, hangs under qemu-user and prints nothing.
# The check itself runs in every other test.
exclude+='|^TickCheck\.StopsAtAReach'
echo "not run under qemu-user (emulator defects, see above): $exclude"

status=0
printf '%s\n' "${binds[@]}" | unshare --mount --propagation private bash -euo pipefail -c '
  while read -r from to; do mount --bind "$from" "$to"; done
  exec ctest --test-dir "$1" --output-on-failure -j"$2" -E "$3"
' ci-arm "$build" "$jobs" "$exclude" || status=$?
stage_done "test suite under qemu-user"

# The hot-path benchmarks on the ARM binaries, briefly: figures and their
# ratios to the references of the same run only, qemu-user's times are not
# the board's.
for bench in acquisition_bench conversions_bench generator_bench; do
  echo "--- $bench (32-bit ARM under qemu-user)"
  "$build/bench/$bench" --benchmark_min_time=0.05 || status=1
done
stage_done "benchmarks under qemu-user"
echo "--- total: $(($(date +%s) - started)) s"
exit "$status"
