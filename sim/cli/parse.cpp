/*
 * Turns command-line text into numbers and an opened board; results go out through pointers
 * written only on success, and only the board functions print why they refuse.
 */
#include "parse.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "board_files.h"

namespace qzsim {

bool parse_u64(const std::string& text, uint64_t* value) {
    // strtoull itself accepts a sign and would wrap "-1" to the largest value.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    // Decimal, or hex with 0x; a leading zero is not octal.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex && (text[2] == '-' || text[2] == '+' || text[2] == ' ')) return false;
    // strtoull sets errno on overflow but never clears it, so a stale error would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    if (errno != 0 || !end || *end != '\0') return false;
    *value = v;
    return true;
}

bool parse_u32(const std::string& text, uint32_t* value) {
    uint64_t v;
    if (!parse_u64(text, &v) || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool board_dir_given(const std::string& dir) {
    // A lone "-" passes as a directory name.
    if (dir.size() < 2 || dir[0] != '-') return true;
    std::fprintf(stderr, "qz-sim: unknown option '%s' where a board directory belongs\n", dir.c_str());
    return false;
}

bool open_board(const std::string& dir, Board* board, bool whole) {
    if (!board_dir_given(dir)) return false;
    Board b(dir);
    std::string error = b.marked() ? board_damage(b.dir()) : "";
    // Stops at the first check that fails, leaving its reason to print.
    if (!error.empty() || !b.open(&error) || (whole && !b.intact(&error))) {
        std::fprintf(stderr, "qz-sim: %s\n", error.c_str());
        return false;
    }
    *board = b;
    return true;
}

}  // namespace qzsim
