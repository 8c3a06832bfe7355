#!/usr/bin/env bash
# Installs Debian packages at the archive's version:
#   scripts/deps.sh [--build | PACKAGE...]   (default: what the build and tests
#   need; --build: what the build alone needs)
# As root every package named is installed or, when older than the
# archive's, upgraded, so the first run on a new machine runs with what a
# later one would; the package lists are refreshed when this has not done so
# for an hour (QZ_APT_MAX_AGE seconds). Not as root, missing packages are
# reported and installed ones left as they are. "a|b": either will do (the
# first is installed when neither is). "name:arch" adds that architecture.
set -euo pipefail
# What building the libraries, the programs and the emulator needs (the
# demo), and what the tests and benchmarks need besides.
build_packages=(cmake make g++ pkg-config libexpat1-dev libexpat1 libboost-dev nlohmann-json3-dev)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev util-linux python3 python3-numpy python3-pytest
               python3-matplotlib python3-setuptools python3-wheel python3-venv i2c-tools "busybox|busybox-static"
               gpiod python3-periphery python3-pyvisa python3-pyvisa-py lxi-tools
               chromium chromium-driver python3-selenium)
case "${1:-}" in
  "") packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  --build) packages=("${build_packages[@]}") ;;
  *) packages=("$@") ;;
esac
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

chosen=() missing=() arches=()
for p in "${packages[@]}"; do
  pick=${p%%|*}
  for alt in ${p//|/ }; do
    if installed "$alt"; then pick=$alt; break; fi
  done
  chosen+=("$pick")
  installed "$pick" || missing+=("$pick")
  case $pick in
    *:*) arch=${pick##*:}
         if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
           arches+=("$arch")
         fi ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  [ ${#missing[@]} -eq 0 ] && exit 0
  echo "Missing packages: ${missing[*]}" >&2
  sudo=$(command -v sudo >/dev/null && echo "sudo " || true)
  add=""
  for arch in $(printf '%s\n' "${arches[@]}" | sort -u); do add+="${sudo}dpkg --add-architecture $arch && "; done
  echo "Install them with: ${add}${sudo}apt-get update && ${sudo}apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt_opts=(-y -qq --no-install-recommends -o DPkg::Lock::Timeout=600)
for arch in $(printf '%s\n' "${arches[@]}" | sort -u); do dpkg --add-architecture "$arch"; done

# One refresh at a time; whoever waited finds the lists fresh.
stamp=/var/lib/apt/periodic/quazel-update-stamp
mkdir -p "$(dirname "$stamp")"
refresh() {
  local age=${QZ_APT_MAX_AGE:-3600} try
  [ ${#arches[@]} -eq 0 ] && [ -e "$stamp" ] && [ $(( $(date +%s) - $(stat -c %Y "$stamp") )) -lt "$age" ] && return
  for try in 1 2 3; do
    # The lists' own lock is taken without waiting; retry when another apt holds it.
    if apt-get update -qq -o DPkg::Lock::Timeout=600; then
      touch "$stamp"
      return
    fi
    sleep 5
  done
  # Offline, what is installed may still do; an install that needs the
  # archive fails below on its own.
  echo "deps.sh: the package lists could not be refreshed; going on with the ones there are" >&2
}
exec 9>"$stamp.lock"
flock -w 1200 9
refresh
exec 9>&-

# Nothing to install or upgrade: no lock taken at all.
plan=$(apt-get -s -y --no-install-recommends install "${chosen[@]}")
grep -q '^Inst ' <<<"$plan" || exit 0
echo "deps.sh: installing or upgrading $(sed -n 's/^Inst \([^ ]*\).*/\1/p' <<<"$plan" | tr '\n' ' ')"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
apt-get "${apt_opts[@]}" install "${chosen[@]}" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
