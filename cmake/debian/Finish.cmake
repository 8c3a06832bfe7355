# Run by cpack after it has written the Debian packages: what CPack's DEB
# generator cannot say itself. Each package gets its Multi-Arch field, and
# the library package the ldconfig trigger in place of the maintainer
# scripts that CPack writes to call ldconfig.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  string(REGEX REPLACE "_.*" "" package ${name})
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/finish/${package})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/finish)
  execute_process(COMMAND ${DPKG_DEB} --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)

  file(READ ${tree}/DEBIAN/control control)
  if(package IN_LIST CPACK_QZ_MULTIARCH_SAME)
    string(REGEX REPLACE "(\nArchitecture: [^\n]*)" "\\1\nMulti-Arch: same" control "\n${control}")
    string(SUBSTRING "${control}" 1 -1 control)
  endif()
  file(WRITE ${tree}/DEBIAN/control "${control}")

  if(EXISTS ${tree}/DEBIAN/shlibs)
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    file(COPY ${CPACK_QZ_DEBIAN_DIR}/triggers DESTINATION ${tree}/DEBIAN)
  endif()
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz --build ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
