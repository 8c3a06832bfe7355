# Debian packages (cpack -G DEB in a build configured with
# CMAKE_INSTALL_PREFIX=/usr; scripts/packages.sh does both):
#   libquazel1      the shared libraries (runtime)
#   libquazel-dev   headers, library links, libqz.a and libqzloader.a,
#                   pkg-config files, the CMake package, the toolchain file
#                   for the board, the examples
#   quazel-tools    generate, qz-info, qz-regset, qz-server (with its unit)
#   quazel-updater  the update daemon (board only)
#   quazel-sim      the board emulator (PC only)
#   python3-quazel  the Python package (over libqz through ctypes; built
#                   with the PC's packages, architecture all)
# The library and its development package are Multi-Arch: same, so the
# board's SDK (armhf) installs beside the PC's.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quazel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quazel board software team <software@quazel.invalid>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# qz-info links the package's own libqz.so.1, found in the build tree (the
# dependency on it is the one on the library package).
get_target_property(_qz_dir qz BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_qz_dir})
# A shlibs file for the library package, so that programs built against it
# depend on it in turn.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# The architecture of the build's compiler, not of the machine packaging.
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(QZ_DEB_ARCH armhf)
elseif(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "x86_64-linux-gnu")
  set(QZ_DEB_ARCH amd64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QZ_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QZ_DEB_ARCH})

# The board gets the updater, a PC the emulator and the Python package
# (architecture all, so it comes from one build only).
if(QZ_DEB_ARCH STREQUAL "armhf")
  set(CPACK_COMPONENTS_ALL runtime development tools updater)
else()
  set(CPACK_COMPONENTS_ALL runtime development tools emulator)
  if(EXISTS ${PROJECT_SOURCE_DIR}/python/CMakeLists.txt)
    list(APPEND CPACK_COMPONENTS_ALL python)
  endif()
endif()

# What CPack cannot write itself (Multi-Arch, the ldconfig trigger) is added
# to the packages it made.
set(QZ_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_QZ_DEBIAN_DIR ${QZ_DEBIAN_DIR})
set(CPACK_QZ_MULTIARCH_SAME libquazel${QZ_SOVERSION} libquazel-dev)
set(CPACK_POST_BUILD_SCRIPTS ${QZ_DEBIAN_DIR}/Finish.cmake)

# Each package's documentation directory: its copyright (the licence) and
# the Debian changelog, whose newest entry is this version.
set(QZ_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
file(STRINGS ${QZ_DEBIAN_DIR}/changelog _newest LIMIT_COUNT 1)
if(NOT _newest MATCHES "^quazel \\(${QZ_DEB_VERSION}\\) ")
  message(FATAL_ERROR "${QZ_DEBIAN_DIR}/changelog: the newest entry is not ${QZ_DEB_VERSION}: ${_newest}")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _copyright REGEX "^Copyright ")
string(REGEX REPLACE "^Copyright (\\(c\\) )?" "" QZ_COPYRIGHT "${_copyright}")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _license)
string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" _license "${_license}")
string(REGEX REPLACE "\n+$" "" _license "${_license}")
# The licence text as a copyright file's field: each line indented, empty
# lines as " .".
string(REGEX REPLACE "\n\n" "\n.\n" _license "${_license}")
string(REGEX REPLACE "\n" "\n " QZ_LICENSE_TEXT " ${_license}")
configure_file(${QZ_DEBIAN_DIR}/copyright.in ${CMAKE_BINARY_DIR}/debian/copyright @ONLY)
# Compressed as Debian does (no name or time stamp, so that the armhf and
# amd64 packages' copies are the same file).
find_program(QZ_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${QZ_GZIP} -9nc ${QZ_DEBIAN_DIR}/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  DEPENDS ${QZ_DEBIAN_DIR}/changelog VERBATIM)
add_custom_target(debian-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)

# Component, package name, section, dependencies beyond the shared
# libraries', description (synopsis, then the long text).
function(qz_debian_package component package section depends description)
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  if(depends)
    set(CPACK_DEBIAN_${c}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
  endif()
  set(CPACK_DEBIAN_${c}_DESCRIPTION "${description}" PARENT_SCOPE)
  install(FILES ${CMAKE_BINARY_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
          EXCLUDE_FROM_ALL)
endfunction()

qz_debian_package(runtime libquazel${QZ_SOVERSION} libs ""
  "Quazel measurement board: shared libraries
The libraries of the Quazel FPGA measurement board: libqz, the board API
(signal generator, acquisition, calibration, housekeeping and analog pins,
analog front end), libqzloader, which writes, compares or prints a device's
registers from an XML register-set file over I2C or SPI, and libgpiopower,
which switches a power mode through one sysfs GPIO line.")

qz_debian_package(development libquazel-dev libdevel "libexpat1-dev"
  "Quazel measurement board: development files
Headers, library links and static libraries for programs of the Quazel
FPGA measurement board, with pkg-config files (qz, qzloader, gpiopower),
the CMake package (find_package(Quazel)), a CMake toolchain file for
cross-building the board's programs (in the armhf package), and example
programs.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)

qz_debian_package(tools quazel-tools electronics ""
  "Quazel measurement board: command-line programs
generate sets an output of the Quazel measurement board to a periodic
signal and leaves it playing, qz-info prints the board library's version
and the calibration record, qz-regset loads, compares or prints a
device's registers from an XML register-set file, and qz-server serves the
board over SCPI on a TCP socket (with a systemd unit, not enabled).")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

qz_debian_package(updater quazel-updater admin ""
  "Quazel measurement board: software updater
Installs a software tree staged in /tmp/build into /opt/quazel and reboots
the board. For the board only: run without arguments it reboots the
machine.")

qz_debian_package(emulator quazel-sim electronics ""
  "Quazel measurement board emulator
qz-sim runs unmodified programs of the Quazel measurement board on a PC
against an emulated board: FPGA register windows, I2C and SPI devices,
calibration EEPROM, XADC and GPIO lines.")

qz_debian_package(python python3-quazel python "python3, python3-numpy"
  "Quazel measurement board: Python 3 interface
The Python package quazel drives the Quazel measurement board over libqz
through ctypes, with acquisition buffers and waveforms as numpy arrays.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)

include(CPack)
