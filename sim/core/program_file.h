// What a program file is to the emulator: whether the dynamic loader would
// preload the emulator into it.
#ifndef QZSIM_PROGRAM_FILE_H
#define QZSIM_PROGRAM_FILE_H

#include <string>

namespace qzsim {

// Whether the dynamic loader would preload the emulator into the program
// in file; the reason in *why when not. One it would not preload into
// (statically linked, set-user/group-ID, of another word size or machine)
// would run against the real system. A script is its interpreter's case.
enum class Preload { Yes, Static, SetId, OtherWordSize, OtherMachine, NoProgram /* or no file */ };
Preload preload_into(const std::string& file, std::string* why);
// A few words for a program the emulator cannot be preloaded into, as the
// journal has them ("statically linked").
const char* preload_refusal(Preload answer);

}  // namespace qzsim

#endif
