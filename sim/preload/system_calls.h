// The set of system calls the emulator sees: every call of the kernel's
// table that takes a path or a descriptor, on this machine's table
// (system_calls.cpp). A program reaches them through libc's wrappers (the
// interposers of this library) or by number through syscall(); both come
// to the same place.
#ifndef QZSIM_SYSTEM_CALLS_H
#define QZSIM_SYSTEM_CALLS_H

#include <cstddef>

namespace qzsim::dispatch {

// What a call of the set does on a board path or a board descriptor.
enum class Rule {
    Emulated,  // served from the models, as the board's kernel answers
    Refused,   // answered as the board's kernel refuses it (sysfs's EPERM, EACCES...), changing nothing
};

// What it takes that may be the board's.
enum class Takes { Path, Descriptor, PathOrDescriptor };

struct SystemCall {
    long number;
    const char* name;
    Takes takes;
    Rule rule;
    long (*route)(const long* args);  // the call with syscall()'s convention: -1 and errno on failure
};

// The set, in the order of the table.
const SystemCall* system_calls(size_t* count);

// The set's entry for a call by number, or null for a call not in it. No
// lock, no allocation (the table is made at the library's start).
const SystemCall* system_call(long number);

// The third way to the set, beside libc's wrappers and syscall(): a system
// call made by an instruction outside libc (inline assembly, a Go program,
// a library that makes its own, the loader's dlopen), trapped where the
// kernel offers Syscall User Dispatch (x86-64, system_call_trap.cpp) and
// served by the set's route. From now on in this thread, the threads it
// makes and its children; nothing where the kernel has no such trap.
void trap_system_calls();
// This thread's calls made outside libc go to the kernel again.
void stop_trapping_system_calls();

// libc's exports named after system calls that the library leaves to the
// host on purpose, in groups of one reason (names separated by blanks).
struct HostCalls {
    const char* why;
    const char* names;
};
const HostCalls* calls_left_to_the_host(size_t* count);

}  // namespace qzsim::dispatch

#endif
