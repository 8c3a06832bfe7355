# The version texts of a source tree, fixed when it is configured:
#   QZ_VERSION_TEXT   the project's version; in a git checkout of the tree
#                     "<version>-<build count>-<revision>"
#   QZ_REVISION       the short revision, empty outside a checkout
#   QZ_VERSION_REPORT what qz_GetVersion and --version print: the version
#                     text, then the revision in brackets when there is one
# A tree unpacked from an archive (or into another project's checkout)
# reports the project's version alone.
function(qz_version_texts source_dir version build_count)
  set(revision "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel --short=7 HEAD
                    WORKING_DIRECTORY ${source_dir}
                    OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0)
      string(REPLACE "\n" ";" out "${out}")
      list(GET out 0 top)
      list(GET out 1 rev)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${source_dir}" source)
      if(top STREQUAL source)
        set(revision ${rev})
      endif()
    endif()
  endif()
  if(revision)
    set(text "${version}-${build_count}-${revision}")
    set(report "${text} (${revision})")
  else()
    set(text "${version}")
    set(report "${version}")
  endif()
  set(QZ_VERSION_TEXT "${text}" PARENT_SCOPE)
  set(QZ_REVISION "${revision}" PARENT_SCOPE)
  set(QZ_VERSION_REPORT "${report}" PARENT_SCOPE)
endfunction()
