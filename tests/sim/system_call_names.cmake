# Writes the names of this machine's system calls (the SYS_ names of the
# target's <sys/syscall.h>, as COMPILER sees them) to OUT, one C string a
# line, for the test that compares libc's exports with the emulator's set.
file(WRITE ${OUT}.c "#include <sys/syscall.h>\n")
execute_process(COMMAND ${COMPILER} -dM -E ${OUT}.c OUTPUT_VARIABLE defines RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${COMPILER} could not read <sys/syscall.h>")
endif()
string(REGEX MATCHALL "#define SYS_[A-Za-z0-9_]+ " names "${defines}")
set(text "")
foreach(name ${names})
  string(REGEX REPLACE "#define SYS_([A-Za-z0-9_]+) " "\\1" name "${name}")
  string(APPEND text "\"${name}\",\n")
endforeach()
file(WRITE ${OUT} "${text}")
