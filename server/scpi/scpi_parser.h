// Parses one SCPI program message into its units: header (long or short
// forms, numeric suffixes, common '*' commands, queries) and parameters
// (numbers with units, character data, strings, blocks). No I/O, and no
// knowledge of the commands: the command tree resolves headers.
#ifndef QZ_SCPI_PARSER_H
#define QZ_SCPI_PARSER_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "scpi_error.h"

namespace scpi {

// Longest mnemonic (header node or character data), as SCPI allows.
constexpr size_t kMaxMnemonic = 12;

struct HeaderNode {
    std::string_view mnemonic;  // without its numeric suffix
    int suffix = 0;             // 0: none given
};

struct Header {
    bool common = false;    // '*' command; nodes[0] is the mnemonic without '*'
    bool absolute = false;  // began with ':'
    bool query = false;
    std::vector<HeaderNode> nodes;
};

enum class ParamKind { kNumeric, kCharacter, kString, kBlock };

struct Param {
    ParamKind kind = ParamKind::kNumeric;
    double number = 0.0;     // kNumeric
    bool based = false;      // kNumeric given as #H, #Q or #B
    std::string_view text;   // kCharacter: the mnemonic; kBlock: the data; kNumeric: the unit suffix
    std::string string;      // kString: the value, quotes undoubled
};

struct Unit {
    Header header;
    std::vector<Param> params;
};

class Parser {
public:
    // The message must outlive the parser and the units it gives.
    explicit Parser(std::string_view message, size_t offset = 0) : text_(message), pos_(offset) {}

    // The next unit into *unit; false when the message has no more. A
    // malformed unit throws CommandFailure; the rest of the message is then
    // not to be parsed.
    bool next(Unit* unit);
    // Where the next unit begins.
    size_t offset() const { return pos_; }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    void skip_space();
    [[noreturn]] void fail(int code, const char* detail = "") const;

    void parse_header(Header* header);
    HeaderNode parse_node();
    void parse_params(std::vector<Param>* params);
    Param parse_param();
    void parse_decimal(Param* p);
    void parse_based(Param* p);
    void parse_unit(Param* p);
    void parse_character(Param* p);
    void parse_string(Param* p);
    void parse_block(Param* p);
    // Ends the unit: at the end of the message or past its ';'.
    bool end_of_unit();

    std::string_view text_;
    size_t pos_;
};

// True for the bytes IEEE 488.2 counts as white space (NUL to blank, but
// the line feed).
inline bool is_space(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 && u != '\n';
}

}  // namespace scpi

#endif
