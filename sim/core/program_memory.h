// Checked copies between the emulator and the program's memory, as the
// kernel does for a system call: a bad pointer fails instead of crashing.
#ifndef QZSIM_PROGRAM_MEMORY_H
#define QZSIM_PROGRAM_MEMORY_H

#include <cstddef>

namespace qzsim {

// Copies n bytes from the program's `from` into `to`; false if any of them
// cannot be read.
bool read_program_memory(void* to, const void* from, size_t n);
// Copies n bytes from `from` into the program's `to`; false if any of them
// cannot be written.
bool write_program_memory(void* to, const void* from, size_t n);

}  // namespace qzsim

#endif
