# The version text is "<version>-<build count>-<revision>", the revision text the short revision alone.
set(QZ_BUILD_COUNT "0" CACHE STRING "Build count baked into the version text")
find_package(Git QUIET)
set(QZ_REVISION "unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _rev)
    set(QZ_REVISION "${_rev}")
  endif()
endif()
set(QZ_VERSION_TEXT "${PROJECT_VERSION}-${QZ_BUILD_COUNT}-${QZ_REVISION}")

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
