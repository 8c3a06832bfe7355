# Each shared library exports exactly the names of its list, and carries
# the ABI version in its soname.
find_program(QZ_READELF NAMES ${CMAKE_READELF} readelf REQUIRED)
foreach(entry "qz|api/include/qz.h|libqz" "qzloader_shared|loader/include/qz_loader.h|libqzloader"
              "gpiopower|gpiopower/gpiopower.h|libgpiopower")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 lib)
  list(GET entry 1 header)
  list(GET entry 2 name)
  add_test(NAME Exports.${name}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DREADELF=${QZ_READELF}
            -DLIBRARY=$<TARGET_FILE:${lib}> -DLIST=${CMAKE_CURRENT_LIST_DIR}/${name}.exports
            -DHEADERS=${CMAKE_SOURCE_DIR}/${header} -DSONAME=${name}.so.${QZ_SOVERSION}
            -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
endforeach()
