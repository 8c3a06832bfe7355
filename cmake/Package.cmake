# What an installed SDK offers besides the files each directory installs:
# pkg-config files and the CMake package (find_package(Quazel)), both
# relocatable, so any prefix and DESTDIR staging work.
include(CMakePackageConfigHelpers)

set(QZ_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QZ_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_PREFIX}/${QZ_PKGCONFIG_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QZ_PC_PREFIX_FROM_PCDIR "${QZ_PC_PREFIX_FROM_PCDIR}")
foreach(pc qz qzloader gpiopower)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/pkgconfig/${pc}.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${QZ_PKGCONFIG_DIR}
          COMPONENT development)
endforeach()

set(QZ_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quazel)
install(EXPORT QuazelTargets NAMESPACE Quazel:: DESTINATION ${QZ_CMAKE_PACKAGE_DIR}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuazelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/QuazelConfig.cmake INSTALL_DESTINATION ${QZ_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/QuazelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
# The installed package's target names, for users inside this build (examples/).
add_library(Quazel::qz ALIAS qz)
add_library(Quazel::qz_static ALIAS qz_static)
add_library(Quazel::qzloader ALIAS qzloader_shared)
add_library(Quazel::gpiopower ALIAS gpiopower)

install(FILES ${CMAKE_BINARY_DIR}/cmake/QuazelConfig.cmake ${CMAKE_BINARY_DIR}/cmake/QuazelConfigVersion.cmake
        DESTINATION ${QZ_CMAKE_PACKAGE_DIR} COMPONENT development)

# The board's SDK carries the toolchain file that cross-builds against it.
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/toolchain-armhf.cmake DESTINATION ${CMAKE_INSTALL_DATADIR}/quazel
          COMPONENT development)
endif()

# The examples, to copy from, with the development files.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT development USE_SOURCE_PERMISSIONS)
