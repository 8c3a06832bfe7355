# Each shared library exports exactly the names of its list, and carries
# the ABI version in its soname.
find_program(QZ_READELF NAMES ${CMAKE_READELF} readelf REQUIRED)
# Entries: target|its headers, comma-separated|library name.
foreach(entry "qz|api/include/qz.h,api/include/qz_i2c_bus.h,api/include/qz_max7311.h,api/include/qz_mcp47x6.h|libqz"
              "qzloader_shared|loader/include/qz_loader.h|libqzloader"
              "gpiopower|gpiopower/gpiopower.h|libgpiopower")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 lib)
  list(GET entry 1 headers)
  list(GET entry 2 name)
  string(REPLACE "," ",${CMAKE_SOURCE_DIR}/" headers "${CMAKE_SOURCE_DIR}/${headers}")
  add_test(NAME Exports.${name}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DREADELF=${QZ_READELF}
            -DLIBRARY=$<TARGET_FILE:${lib}> -DLIST=${CMAKE_CURRENT_LIST_DIR}/${name}.exports
            -DHEADERS=${headers} -DSONAME=${name}.so.${QZ_SOVERSION}
            -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
endforeach()
