// Argument parsing shared by the verbs.
#ifndef QZSIM_PARSE_H
#define QZSIM_PARSE_H

#include <cstdint>
#include <string>

#include "board.h"

namespace qzsim {

// Whole-string unsigned number, decimal or 0x-hex; false on anything else.
bool parse_u64(const std::string& text, uint64_t* value);
bool parse_u32(const std::string& text, uint32_t* value);
// False, with a usage message, when a board directory given is an option
// (a directory of such a name is ./NAME).
bool board_dir_given(const std::string& dir);
// Opens an existing board or prints why not (returns false). `whole`: its
// register windows must be whole too (a program run on a damaged board is
// told so by the device call that meets the damage).
bool open_board(const std::string& dir, Board* board, bool whole = true);

}  // namespace qzsim

#endif
