# The version texts of a tree as its configure step makes them: a git
# checkout of the tree names its revision; a tree unpacked from an archive,
# on its own or inside another project's checkout, reports the project's
# version alone.
#   cmake -DGIT=... -DWORK=DIR -P version_texts.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/VersionText.cmake)

function(expect tree text revision report)
  qz_version_texts(${tree} 1.0.0 0)
  foreach(name text revision report)
    string(TOUPPER "${name}" var)
    if(var STREQUAL "REVISION")
      set(got "${QZ_REVISION}")
    else()
      set(got "${QZ_VERSION_${var}}")
    endif()
    if(NOT got STREQUAL "${${name}}")
      message(FATAL_ERROR "${tree}: ${name} is '${got}', expected '${${name}}'")
    endif()
  endforeach()
  message(STATUS "${tree}: ${QZ_VERSION_REPORT}")
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/unpacked ${WORK}/checkout/unpacked)
expect(${WORK}/unpacked 1.0.0 "" 1.0.0)

set(git ${GIT} -c user.name=t -c user.email=t@t -c init.defaultBranch=main)
execute_process(COMMAND ${git} init -q . WORKING_DIRECTORY ${WORK}/checkout COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${git} commit -q --allow-empty -m one WORKING_DIRECTORY ${WORK}/checkout
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${GIT} rev-parse --short=7 HEAD WORKING_DIRECTORY ${WORK}/checkout
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
expect(${WORK}/checkout 1.0.0-0-${rev} ${rev} "1.0.0-0-${rev} (${rev})")
expect(${WORK}/checkout/unpacked 1.0.0 "" 1.0.0)
file(REMOVE_RECURSE ${WORK})
