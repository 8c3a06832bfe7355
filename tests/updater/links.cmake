# The tests run the built daemon.
add_dependencies(${target} updater)
