# The library under test, as a program would load it.
target_link_libraries(${target} PRIVATE gpiopower)
