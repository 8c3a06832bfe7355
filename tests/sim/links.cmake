# Probe programs that the emulator tests run through qz-sim.
if(NOT TARGET sim_fortified_probe)
  add_executable(sim_fortified_probe ${CMAKE_CURRENT_LIST_DIR}/probes/fortified_probe.c)
  target_compile_options(sim_fortified_probe PRIVATE -O2 -D_FORTIFY_SOURCE=2 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
  add_executable(sim_static_probe ${CMAKE_CURRENT_LIST_DIR}/probes/static_probe.c)
  target_link_options(sim_static_probe PRIVATE -static)
  if(QZ_SANITIZE)
    # The sanitizers' runtimes do not link statically: the probe goes without.
    target_compile_options(sim_static_probe PRIVATE -fno-sanitize=all)
    target_link_options(sim_static_probe PRIVATE -fno-sanitize=all)
  endif()
  add_executable(sim_busy_poll_probe ${CMAKE_CURRENT_LIST_DIR}/probes/busy_poll_probe.c)
  target_link_libraries(sim_busy_poll_probe PRIVATE qz)
  add_executable(sim_shell_probe ${CMAKE_CURRENT_LIST_DIR}/probes/shell_probe.c)
  add_executable(sim_walk_probe ${CMAKE_CURRENT_LIST_DIR}/probes/walk_probe.c)
  add_executable(sim_walk_probe64 ${CMAKE_CURRENT_LIST_DIR}/probes/walk_probe.c)
  target_compile_definitions(sim_walk_probe64 PRIVATE _FILE_OFFSET_BITS=64 _TIME_BITS=64)
  add_executable(sim_start_probe ${CMAKE_CURRENT_LIST_DIR}/probes/start_probe.c)
  add_executable(sim_tree_probe ${CMAKE_CURRENT_LIST_DIR}/probes/tree_probe.c)
  add_executable(sim_streams_probe ${CMAKE_CURRENT_LIST_DIR}/probes/streams_probe.cpp)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    add_executable(sim_inline_probe ${CMAKE_CURRENT_LIST_DIR}/probes/inline_probe.c)
    target_link_libraries(sim_inline_probe PRIVATE Threads::Threads)
    if(QZ_SANITIZE)
      target_compile_definitions(sim_inline_probe PRIVATE SANITIZERS_ALLOCATE)
    endif()
  endif()
  # Programs of others that start programs on an emulated board: a busybox
  # (the board's, in a cross build) and the Python tests' interpreter.
  find_program(QZ_TEST_BUSYBOX NAMES busybox DOC "A busybox for the emulator's tests")
  if(NOT QZ_TEST_BUSYBOX)
    set(QZ_TEST_BUSYBOX "")
  endif()
  # bash, whose built-ins write through stdio (the board's, in a cross build).
  find_program(QZ_TEST_BASH NAMES bash DOC "A bash for the emulator's tests")
  if(NOT QZ_TEST_BASH)
    set(QZ_TEST_BASH "")
  endif()
  string(REPLACE ";" " " QZ_TEST_PYTHON_ENV "${QZ_PYTHON_ENV}")
  # The names of this machine's system calls, for the exports test.
  set(QZ_SYSTEM_CALL_NAMES ${CMAKE_CURRENT_BINARY_DIR}/system_call_names.inc)
  add_custom_command(OUTPUT ${QZ_SYSTEM_CALL_NAMES}
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_C_COMPILER} -DOUT=${QZ_SYSTEM_CALL_NAMES}
            -P ${CMAKE_CURRENT_LIST_DIR}/system_call_names.cmake
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/system_call_names.cmake VERBATIM)
  add_custom_target(sim_system_call_names DEPENDS ${QZ_SYSTEM_CALL_NAMES})
endif()
add_dependencies(${target} sim_system_call_names)
target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
add_dependencies(${target} sim_fortified_probe)
add_dependencies(${target} sim_busy_poll_probe sim_shell_probe sim_walk_probe sim_walk_probe64 sim_start_probe sim_tree_probe
                           sim_streams_probe updater)
target_compile_definitions(${target} PRIVATE FORTIFIED_PROBE="$<TARGET_FILE:sim_fortified_probe>"
                                             BUSY_POLL_PROBE="$<TARGET_FILE:sim_busy_poll_probe>"
                                             SHELL_PROBE="$<TARGET_FILE:sim_shell_probe>"
                                             WALK_PROBE="$<TARGET_FILE:sim_walk_probe>"
                                             WALK_PROBE64="$<TARGET_FILE:sim_walk_probe64>"
                                             START_PROBE="$<TARGET_FILE:sim_start_probe>"
                                             TREE_PROBE="$<TARGET_FILE:sim_tree_probe>"
                                             STREAMS_PROBE="$<TARGET_FILE:sim_streams_probe>"
                                             QZ_TEST_BUSYBOX="${QZ_TEST_BUSYBOX}"
                                             QZ_TEST_BASH="${QZ_TEST_BASH}"
                                             QZ_TEST_PYTHON="${QZ_PYTHON}"
                                             QZ_TEST_PYTHON_ENV="${QZ_TEST_PYTHON_ENV}")
if(TARGET sim_inline_probe)
  add_dependencies(${target} sim_inline_probe)
  target_compile_definitions(${target} PRIVATE INLINE_PROBE="$<TARGET_FILE:sim_inline_probe>")
endif()
if(TARGET sim_static_probe)
  add_dependencies(${target} sim_static_probe)
  target_compile_definitions(${target} PRIVATE STATIC_PROBE="$<TARGET_FILE:sim_static_probe>")
endif()
