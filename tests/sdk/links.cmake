# The probe programs link the shared board library, as a user's program does.
if(NOT TARGET sdk_own_names_probe)
  add_executable(sdk_own_names_probe ${CMAKE_CURRENT_LIST_DIR}/probes/own_names.c)
  target_link_libraries(sdk_own_names_probe PRIVATE qz)
  add_executable(sdk_interface_probe ${CMAKE_CURRENT_LIST_DIR}/probes/interface.cpp)
  target_link_libraries(sdk_interface_probe PRIVATE qz)
endif()
add_dependencies(${target} sdk_own_names_probe sdk_interface_probe)
target_compile_definitions(${target} PRIVATE OWN_NAMES_PROBE="$<TARGET_FILE:sdk_own_names_probe>"
                                             INTERFACE_PROBE="$<TARGET_FILE:sdk_interface_probe>")
