# Cross build for the board: 32-bit ARM, hard float (Debian's
# arm-linux-gnueabihf toolchain, g++-arm-linux-gnueabihf). Libraries come
# from Debian's armhf packages (multiarch, /usr/lib/arm-linux-gnueabihf),
# the board's SDK among them (libquazel-dev:armhf installs this file as
# /usr/share/quazel/toolchain-armhf.cmake).
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=/usr/share/quazel/toolchain-armhf.cmake
#
# Programs built here run on a PC under qemu-user: CMake runs them through
# CMAKE_CROSSCOMPILING_EMULATOR (tests, test discovery), and whatever they
# exec themselves needs the qemu-arm binfmt_misc handler (scripts/ci-arm.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(QZ_ARM_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${QZ_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QZ_ARM_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QZ_ARM_TRIPLET})

# The compiler's own defaults are Debian's armhf baseline (armv7-a, VFPv3-D16,
# Thumb-2).
# GCC's note that argument passing changed in GCC 7.1 concerns code built
# before then; everything here is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Library and package searches look in the armhf directories first; the
# host's pkg-config would hint them at the PC's libraries (FindEXPAT follows
# its hints), so it is pointed at the armhf ones.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QZ_ARM_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(QZ_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(QZ_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QZ_QEMU_ARM})
endif()
