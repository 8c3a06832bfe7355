# AddressSanitizer + UndefinedBehaviorSanitizer for the whole tree; any report aborts.
add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# GCC's flow analysis sees the sanitizer instrumentation and reports
# maybe-uninitialized falsely inside libstdc++ (std::regex, std::function);
# the plain build keeps the warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
