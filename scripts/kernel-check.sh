#!/usr/bin/env bash
# Checks the emulator's devices against the kernel's own drivers:
#   scripts/kernel-check.sh [--arm]
# Boots Debian's kernel in a small virtual machine (TCG, no network) with
# i2c-stub, at24, gpio-mockup and uio_pci_generic where the board has its
# devices, runs the probe table of tests/kernel/probe.c there and on an
# emulated board under qz-sim run, and compares the two runs: every
# difference must be listed in tests/kernel/differences, for every kernel or
# for the one compared with. --arm boots the 32-bit ARM kernel instead of
# the x86-64 one. The kernel is the archive's current one (what
# linux-image-amd64 or -armmp depends on), or QZ_KERNEL_VERSION (6.1.0-50)
# where the archive still has that one with its kbuild and source; the run
# names it. Everything is kept in build-kernel/ (QZ_KERNEL_DIR), so a second
# run with the same kernel downloads and builds nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=x86
[ "${1:-}" = "--arm" ] && arch=arm
work=${QZ_KERNEL_DIR:-$root/build-kernel}/$arch
probe_src=$root/tests/kernel
mkdir -p "$work"

started=$(date +%s)
step() { echo "--- $1 ($(( $(date +%s) - started )) s)"; }

if [ "$arch" = arm ]; then
  flavour=armmp; debarch=armhf; cross=arm-linux-gnueabihf-
  qemu=(qemu-system-arm -M virt,highmem=off -cpu cortex-a15)
  console=ttyAMA0
  host_packages=(qemu-system-arm gcc-arm-linux-gnueabihf libc6-dev-armhf-cross)
else
  flavour=amd64; debarch=amd64; cross=
  qemu=(qemu-system-x86_64)
  console=ttyS0
  host_packages=(qemu-system-x86 busybox-static gcc libc6-dev)
fi
host_packages+=(make binutils cpio xz-utils)

# --- host packages -------------------------------------------------------------
bash "$root/scripts/deps.sh" "${host_packages[@]}"
if [ "$debarch" != amd64 ] && ! dpkg --print-foreign-architectures | grep -qx "$debarch"; then
  dpkg --add-architecture "$debarch"
  apt-get update -qq
fi

# --- Debian's kernel, unpacked (never installed) ---------------------------------
if [ -n "${QZ_KERNEL_VERSION:-}" ]; then
  image=linux-image-$QZ_KERNEL_VERSION-$flavour
else
  image=$(apt-cache depends "linux-image-$flavour:$debarch" | sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -1)
fi
abi=${image#linux-image-}               # 6.1.0-61-amd64
version=${abi%-"$flavour"}              # 6.1.0-61
major=$(echo "$version" | cut -d. -f1-2) # 6.1
# The kbuild and the source of the image's own upload (6.1.197-1).
upload=$(apt-cache show "$image:$debarch" 2>/dev/null | sed -n 's/^Version: //p' | head -1)
if [ -z "$upload" ]; then
  echo "kernel-check: the archive has no $image:$debarch" >&2
  exit 1
fi
echo "--- comparing with linux $abi ($upload)"
debs=$work/debs
unpacked=$work/root
if [ ! -e "$unpacked/.$abi" ]; then
  step "downloading and unpacking linux $abi"
  rm -rf "$debs" "$unpacked"
  mkdir -p "$debs" "$unpacked"
  chown _apt "$debs" 2>/dev/null || true
  (cd "$debs" && apt-get download -qq "linux-image-$abi:$debarch" "linux-headers-$abi:$debarch" \
     "linux-headers-$version-common" "linux-kbuild-$major=$upload" "linux-source-$major=$upload")
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$unpacked"; done
  rm -rf "$debs"
  touch "$unpacked/.$abi"
fi
headers=$unpacked/usr/src/linux-headers-$abi
modules=$unpacked/lib/modules/$abi/kernel
# The headers' Makefile names the common headers by their installed path.
echo "include $unpacked/usr/src/linux-headers-$version-common/Makefile" > "$headers/Makefile"

# --- modules Debian does not build, from its own source ---------------------------
built=$work/modules-$abi
if [ ! -e "$built/.done" ]; then
  step "building irq_sim, gpio-mockup${cross:+ and i2c-stub} for $abi"
  rm -rf "$built"
  mkdir -p "$built/src"
  tar -xJf "$unpacked/usr/src/linux-source-$major.tar.xz" -C "$built/src" --strip-components=1 \
    "linux-source-$major/kernel/irq/irq_sim.c" "linux-source-$major/drivers/gpio/gpio-mockup.c" \
    "linux-source-$major/drivers/gpio/gpiolib.h" "linux-source-$major/drivers/i2c/i2c-stub.c"
  mkdir -p "$built/irq_sim" "$built/gpio-mockup" "$built/i2c-stub"
  # irq_sim is built in where it exists at all: as a module it needs a
  # licence, and irq_to_desc is not exported to modules.
  sed -e 's/handle_simple_irq(irq_to_desc(irqnum))/generic_handle_irq(irqnum)/' \
      -e '1i #include <linux/module.h>' "$built/src/kernel/irq/irq_sim.c" > "$built/irq_sim/irq_sim.c"
  echo 'MODULE_LICENSE("GPL");' >> "$built/irq_sim/irq_sim.c"
  cp "$built/src/drivers/gpio/gpiolib.h" "$built/gpio-mockup/"
  # The host's modpost cannot size another architecture's OF device table.
  if [ -n "$cross" ]; then
    sed '/MODULE_DEVICE_TABLE(of,/d' "$built/src/drivers/gpio/gpio-mockup.c" > "$built/gpio-mockup/gpio-mockup.c"
  else
    cp "$built/src/drivers/gpio/gpio-mockup.c" "$built/gpio-mockup/"
  fi
  cp "$built/src/drivers/i2c/i2c-stub.c" "$built/i2c-stub/"
  kmake=(make -s -C "$headers" ${cross:+ARCH=arm CROSS_COMPILE=$cross})
  for m in irq_sim gpio-mockup i2c-stub; do
    echo "obj-m += $m.o" > "$built/$m/Kbuild"
  done
  "${kmake[@]}" M="$built/irq_sim" modules
  "${kmake[@]}" M="$built/gpio-mockup" KBUILD_EXTRA_SYMBOLS="$built/irq_sim/Module.symvers" modules
  [ -z "$cross" ] || "${kmake[@]}" M="$built/i2c-stub" modules
  touch "$built/.done"
fi

# --- the guest's initramfs ---------------------------------------------------------
step "initramfs"
initramfs=$work/initramfs
rm -rf "$initramfs"
mkdir -p "$initramfs"/{bin,proc,sys,dev,modules,probe}
if [ -n "$cross" ]; then
  busybox=$work/busybox/bin/busybox
  if [ ! -x "$busybox" ]; then
    mkdir -p "$work/busybox/debs"
    chown _apt "$work/busybox/debs" 2>/dev/null || true
    (cd "$work/busybox/debs" && apt-get download -qq "busybox-static:$debarch")
    dpkg-deb -x "$work"/busybox/debs/*.deb "$work/busybox"
  fi
else
  busybox=/bin/busybox
fi
cp "$busybox" "$initramfs/bin/busybox"
for tool in sh mount insmod cat echo sed sleep poweroff; do ln -s busybox "$initramfs/bin/$tool"; done
"${cross}gcc" -static -O2 -Wall -Wextra -Werror -o "$initramfs/probe/probe" "$probe_src/probe.c"
cp "$probe_src/guest.desc" "$initramfs/probe/"
install -m 755 "$probe_src/guest-init" "$initramfs/init"

# Modules in load order, each after what it depends on (their .modinfo says).
find_module() {
  local name=$1 f
  for f in "$built/$name/$name.ko" "$built/${name//_/-}/${name//_/-}.ko"; do
    [ -e "$f" ] && { echo "$f"; return; }
  done
  f=$(find "$modules" \( -name "$name.ko*" -o -name "${name//_/-}.ko*" -o -name "${name//-/_}.ko*" \) | head -1)
  [ -n "$f" ] || { echo "no module $name in $abi" >&2; exit 1; }
  echo "$f"
}
declare -A loaded=()
load() {
  local name=$1 params=${2:-} file base dep
  [ -n "${loaded[$name]:-}" ] && return
  file=$(find_module "$name")
  base=$(basename "$file"); base=${base%%.ko*}
  case $file in
    *.xz) xz -dc "$file" > "$initramfs/modules/$base.ko" ;;
    *) cp "$file" "$initramfs/modules/$base.ko" ;;
  esac
  "${cross}objcopy" -O binary --only-section=.modinfo "$initramfs/modules/$base.ko" "$work/modinfo"
  for dep in $(tr '\0' '\n' < "$work/modinfo" | sed -n 's/^depends=//p' | tr ',' ' '); do load "$dep"; done
  loaded[$name]=1
  echo "$base $params" >> "$initramfs/modules/modules.list"
}
: > "$initramfs/modules/modules.list"
load i2c-dev
load i2c-stub chip_addr=0x3c,0x50
load at24
load gpio-mockup gpio_mockup_ranges=906,1024
load uio_pci_generic
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initramfs.gz"

# --- the kernel's answers ------------------------------------------------------------
step "booting linux $abi"
timeout 300 "${qemu[@]}" -accel tcg -m 256 -nographic -nic none -no-reboot -device edu \
  -kernel "$unpacked/boot/vmlinuz-$abi" -initrd "$work/initramfs.gz" \
  -append "console=$console quiet loglevel=1 panic=-1" < /dev/null > "$work/console.log" 2>&1 || true
# The firmware's screen codes may precede the first marker on its line.
tr -d '\r' < "$work/console.log" | sed -n '/=== probe begin/,/^=== probe end/p' | sed '1d;$d' > "$work/kernel.results"
if ! tr -d '\r' < "$work/console.log" | grep -q '^=== probe end 0'; then
  echo "the virtual machine did not run the probe to its end; its console:" >&2
  tail -n 30 "$work/console.log" >&2
  exit 1
fi

# --- the emulator's answers ------------------------------------------------------------
step "emulated board"
build=${QZ_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" "$build" >/dev/null
gcc -O2 -Wall -Wextra -Werror -o "$work/probe-host" "$probe_src/probe.c"
board=$work/board
rm -rf "$board"
"$build/bin/qz-sim" init "$board" >/dev/null
"$build/bin/qz-sim" attach "$board" i2c 0 0x3c >/dev/null
"$build/bin/qz-sim" run "$board" -- "$work/probe-host" "$probe_src/board.desc" > "$work/emulator.results"

step "comparing"
bash "$probe_src/compare.sh" "$work/kernel.results" "$work/emulator.results" "$probe_src/differences" "$abi"
