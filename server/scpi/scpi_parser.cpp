/*
 * Reads a program message one unit at a time: a header of nodes, then parameters separated by
 * commas. Each call of next() goes on from pos_, the cursor the parse functions share, and on
 * success stops after the unit's ';' or at the end of the text. parse_param() picks the kind of a
 * parameter by its first characters. Errors leave through fail() as a CommandFailure, so the parse
 * functions return no failure result to check.
 */
#include "scpi_parser.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace scpi {

namespace {

// Digits of a decimal mantissa SCPI asks a device to take at least; more
// are refused rather than cut.
constexpr size_t kMaxDigits = 255;
// A suffix number that fits an int with room.
constexpr size_t kMaxSuffixDigits = 9;

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_mnemonic_char(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

}  // namespace

// Throws and so never returns; callers rely on this and have no return after it.
void Parser::fail(int code, const char* detail) const { throw CommandFailure{Error{code, detail}}; }

void Parser::skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
}

// Consumes the ';' but leaves any other character for the caller to judge.
bool Parser::end_of_unit() {
    skip_space();
    if (at_end()) return true;
    if (peek() == ';') {
        ++pos_;
        return true;
    }
    return false;
}

bool Parser::next(Unit* unit) {
    for (;;) {
        skip_space();
        if (at_end()) return false;
        if (peek() != ';') break;
        ++pos_;  // an empty unit is nothing to do
    }
    // The caller may pass the same Unit again, so what the last one left is cleared first.
    unit->header = Header{};
    unit->params.clear();
    parse_header(&unit->header);
    if (end_of_unit()) return true;
    parse_params(&unit->params);
    return true;
}

HeaderNode Parser::parse_node() {
    if (at_end() || !is_alpha(peek())) fail(kSyntaxError, "a header node begins with a letter");
    const size_t begin = pos_;
    while (!at_end() && is_mnemonic_char(peek())) ++pos_;
    // Digits at the end form the suffix, those further in belong to the name: FREQ12 gives FREQ
    // and 12, A1B2 gives A1B and 2.
    size_t end = pos_;
    while (end > begin && is_digit(text_[end - 1])) --end;
    HeaderNode node;
    node.mnemonic = text_.substr(begin, end - begin);
    if (node.mnemonic.size() > kMaxMnemonic) fail(kMnemonicTooLong);
    if (end < pos_) {
        if (pos_ - end > kMaxSuffixDigits) fail(kHeaderSuffixOutOfRange);
        int suffix = 0;
        for (size_t i = end; i < pos_; ++i) suffix = suffix * 10 + (text_[i] - '0');
        // A suffix of 0 stands for none given, as the check on common commands shows, so a written
        // 0 is refused.
        if (suffix == 0) fail(kHeaderSuffixOutOfRange);
        node.suffix = suffix;
    }
    return node;
}

// Needs at least one character left, which next() makes sure of, since the first peek() comes
// without an at_end() test.
void Parser::parse_header(Header* header) {
    if (peek() == '*') {
        ++pos_;
        header->common = true;
        header->nodes.push_back(parse_node());
        if (header->nodes[0].suffix != 0) fail(kUndefinedHeader);
    } else {
        if (peek() == ':') {
            header->absolute = true;
            ++pos_;
        }
        header->nodes.push_back(parse_node());
        while (!at_end() && peek() == ':') {
            ++pos_;
            header->nodes.push_back(parse_node());
        }
    }
    if (!at_end() && peek() == '?') {
        header->query = true;
        ++pos_;
    }
    if (at_end() || peek() == ';' || is_space(peek())) return;
    // Unsigned, because a byte above 0x7F is negative where char is signed and would then pass for
    // a low value.
    const unsigned char c = static_cast<unsigned char>(peek());
    fail(c > 0x7E ? kInvalidCharacter : kHeaderSeparatorError);
}

void Parser::parse_params(std::vector<Param>* params) {
    for (;;) {
        skip_space();
        // Only a comma can lead to this failure: next() comes here when something other than ';'
        // follows the header.
        if (at_end() || peek() == ';') fail(kSyntaxError, "a parameter is missing after ','");
        params->push_back(parse_param());
        skip_space();
        if (end_of_unit()) return;
        if (peek() != ',') fail(kInvalidSeparator);
        ++pos_;
    }
}

Param Parser::parse_param() {
    Param p;
    const char c = peek();
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
        parse_decimal(&p);
    } else if (c == '#') {
        if (pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) {
            parse_block(&p);
        } else {
            parse_based(&p);
        }
    } else if (c == '"' || c == '\'') {
        parse_string(&p);
    } else if (is_alpha(c)) {
        parse_character(&p);
    } else {
        fail(static_cast<unsigned char>(c) > 0x7E ? kInvalidCharacter : kSyntaxError);
    }
    return p;
}

void Parser::parse_decimal(Param* p) {
    p->kind = ParamKind::kNumeric;
    const size_t begin = pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    // Counts the digits on both sides of the point, so .5 and 5. pass while a lone point or sign
    // is refused below.
    size_t digits = 0;
    while (!at_end() && is_digit(peek())) ++pos_, ++digits;
    if (!at_end() && peek() == '.') {
        ++pos_;
        while (!at_end() && is_digit(peek())) ++pos_, ++digits;
    }
    if (digits == 0) fail(kInvalidCharacterInNumber);
    if (digits > kMaxDigits) fail(kTooManyDigits);
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        ++pos_;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
        size_t exp_digits = 0;
        while (!at_end() && is_digit(peek())) ++pos_, ++exp_digits;
        if (exp_digits == 0) fail(kInvalidCharacterInNumber, "an exponent needs digits");
        if (exp_digits > kMaxSuffixDigits) fail(kExponentTooLarge);
    }
    // from_chars takes no leading '+'.
    const size_t from = text_[begin] == '+' ? begin + 1 : begin;
    const char* first = text_.data() + from;
    const char* last = text_.data() + pos_;
    auto [ptr, ec] = std::from_chars(first, last, p->number);
    // 1e999 ends here: its exponent has few enough digits, but the value does not fit a double.
    if (ec == std::errc::result_out_of_range) fail(kExponentTooLarge);
    if (ec != std::errc() || ptr != last) fail(kInvalidCharacterInNumber);
    parse_unit(p);
}

void Parser::parse_based(Param* p) {
    p->kind = ParamKind::kNumeric;
    p->based = true;
    ++pos_;  // '#'
    if (at_end()) fail(kInvalidCharacterInNumber);
    int base = 0;
    switch (peek()) {
    case 'H': case 'h': base = 16; break;
    case 'Q': case 'q': base = 8; break;
    case 'B': case 'b': base = 2; break;
    default: fail(kInvalidCharacterInNumber, "'#' begins a block (#<digit>) or a number (#H, #Q, #B)");
    }
    ++pos_;
    // Takes letters and digits alike and leaves the judging to from_chars: #HFF gives 255, while
    // #B102 stops at the 2, short of last, and is refused.
    const size_t begin = pos_;
    while (!at_end() && is_mnemonic_char(peek())) ++pos_;
    uint64_t value = 0;
    const char* first = text_.data() + begin;
    const char* last = text_.data() + pos_;
    auto [ptr, ec] = std::from_chars(first, last, value, base);
    if (ec == std::errc::result_out_of_range) fail(kDataOutOfRange);
    if (ec != std::errc() || ptr != last) fail(kInvalidCharacterInNumber);
    // parse_unit() is not called here, so a based number takes no suffix.
    p->number = static_cast<double>(value);
}

void Parser::parse_unit(Param* p) {
    // Without a letter after the spaces there is no suffix, and the cursor goes back to the end of
    // the number.
    const size_t save = pos_;
    skip_space();
    if (at_end() || !is_alpha(peek())) {
        pos_ = save;
        return;
    }
    const size_t begin = pos_;
    while (!at_end() && (is_alpha(peek()) || peek() == '/' || peek() == '%')) ++pos_;
    p->text = text_.substr(begin, pos_ - begin);
    if (p->text.size() > kMaxMnemonic) fail(kSuffixTooLong);
}

void Parser::parse_character(Param* p) {
    p->kind = ParamKind::kCharacter;
    const size_t begin = pos_;
    while (!at_end() && is_mnemonic_char(peek())) ++pos_;
    p->text = text_.substr(begin, pos_ - begin);
    if (p->text.size() > kMaxMnemonic) fail(kCharacterDataTooLong);
}

void Parser::parse_string(Param* p) {
    p->kind = ParamKind::kString;
    const char quote = peek();
    ++pos_;
    for (;;) {
        if (at_end()) fail(kInvalidStringData, "the string is not closed");
        const char c = peek();
        ++pos_;
        if (c == quote) {
            // A quote followed by its like is data, a lone one closes the string: 'it''s' gives
            // it's.
            if (at_end() || peek() != quote) return;
            ++pos_;  // a doubled quote stands for one
        }
        p->string.push_back(c);
    }
}

void Parser::parse_block(Param* p) {
    p->kind = ParamKind::kBlock;
    ++pos_;  // '#'
    // parse_param() has already seen that a digit follows '#'. It says how many digits the length
    // has: in #15hello the 1 announces one digit, the 5, and five bytes of data follow.
    const int length_digits = peek() - '0';
    ++pos_;
    if (length_digits == 0) {
        // Indefinite: the data runs to the end of the message.
        p->text = text_.substr(pos_);
        pos_ = text_.size();
        return;
    }
    // Checked up front, so the loop below can peek() without testing for the end.
    if (text_.size() - pos_ < static_cast<size_t>(length_digits)) fail(kInvalidBlockData, "the length is cut short");
    size_t length = 0;
    for (int i = 0; i < length_digits; ++i) {
        const char c = peek();
        if (!is_digit(c)) fail(kInvalidBlockData, "the length has a character that is no digit");
        length = length * 10 + static_cast<size_t>(c - '0');
        ++pos_;
    }
    // At most nine digits keep length below 1,000,000,000. Comparing it with what is left, instead
    // of adding it to pos_, cannot overflow.
    if (text_.size() - pos_ < length) fail(kInvalidBlockData, "fewer bytes than the length says");
    p->text = text_.substr(pos_, length);
    pos_ += length;
}

}  // namespace scpi
