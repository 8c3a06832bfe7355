# Debian packages (cpack -G DEB in a build configured with
# CMAKE_INSTALL_PREFIX=/usr; scripts/packages.sh does both):
#   libquazel1      the shared libraries (runtime)
#   libquazel-dev   headers, library links, libqz.a and libqzloader.a,
#                   pkg-config files, the CMake package, the examples
#   quazel-tools    generate, qz-info, qz-regset
#   quazel-updater  the update daemon (board only)
#   quazel-sim      the board emulator (PC only)
#   python3-quazel  the Python package (over libqz through ctypes)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quazel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quazel measurement board software")
set(CPACK_PACKAGE_CONTACT "Quazel board software team <software@quazel.invalid>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for the library package, so that programs built against it
# depend on it in turn.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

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

# The board gets the updater, a PC the emulator.
if(QZ_DEB_ARCH STREQUAL "armhf")
  set(CPACK_COMPONENTS_ALL runtime development tools updater)
else()
  set(CPACK_COMPONENTS_ALL runtime development tools emulator)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/python/CMakeLists.txt)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquazel${QZ_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Quazel board API, register-set loader and power-mode libraries\n"
    "libqz (the board API: generator, acquisition, calibration, housekeeping,\n"
    "analog pins, front end), libqzloader (register sets over I2C and SPI) and\n"
    "libgpiopower (power mode through a sysfs GPIO line).")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquazel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Quazel board SDK: development files\n"
    "Headers, libraries to link, pkg-config files (qz, qzloader, gpiopower),\n"
    "the CMake package (find_package(Quazel)) and examples.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quazel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Quazel board programs\n"
    "generate (sets an output to a periodic signal), qz-info (library version\n"
    "and calibration record) and qz-regset (register sets from XML files).")

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME quazel-updater)
set(CPACK_DEBIAN_UPDATER_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_UPDATER_DESCRIPTION
    "Quazel board software updater\n"
    "Installs a software tree staged in /tmp/build into /opt/quazel and reboots\n"
    "the board. For the board only: run without arguments it reboots the machine.")

set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME quazel-sim)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_EMULATOR_DESCRIPTION
    "Quazel board emulator\n"
    "qz-sim runs unmodified board programs on a PC against an emulated board:\n"
    "FPGA register windows, I2C and SPI devices, EEPROM, XADC and GPIO.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quazel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-numpy")
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Quazel board API for Python\n"
    "The package quazel: the board API over libqz, with acquisition buffers\n"
    "and waveforms as numpy arrays.")

include(CPack)
