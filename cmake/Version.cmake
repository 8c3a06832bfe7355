include(${CMAKE_CURRENT_LIST_DIR}/VersionText.cmake)
set(QZ_BUILD_COUNT "0" CACHE STRING "Build count in the version text of a git checkout")
qz_version_texts(${CMAKE_SOURCE_DIR} ${PROJECT_VERSION} ${QZ_BUILD_COUNT})

# ABI version of the shared libraries (libqz.so.1, ...): the major version.
set(QZ_SOVERSION ${PROJECT_VERSION_MAJOR})

# Shared library with the project's version and soname, exporting only the
# names its version script lists.
function(qz_shared_library_version target map)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${QZ_SOVERSION}
    LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE LINKER:--version-script=${map} LINKER:--no-undefined)
endfunction()
