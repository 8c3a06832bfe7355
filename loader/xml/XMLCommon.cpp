/*
 * Widens text byte by byte with no decoding, with a second, differently allocating attempt if the
 * first one throws.
 */
#include "XMLCommon.h"

#include <stdexcept>

namespace XML {

namespace {

// Goes through unsigned char so that byte E9 gives 0x00E9, not a sign-extended value.
wchar_t Widen(char c) { return static_cast<wchar_t>(static_cast<unsigned char>(c)); }

}  // namespace

std::wstring GetWString(const char* text, int count) {
    // Both checks come first because the string below reads count bytes from whatever pointer it
    // gets.
    if (count < 0) throw std::logic_error("GetWString: negative count");
    if (text == nullptr && count != 0) throw std::logic_error("GetWString: null text");
    const std::string narrow(text == nullptr ? "" : text, static_cast<size_t>(count));
    try {
        std::wstring wide(narrow.size(), L'\0');
        for (size_t i = 0; i < narrow.size(); ++i) wide[i] = Widen(narrow[i]);
        return wide;
    } catch (...) {
        // Second attempt, growing only what is reserved up front.
        std::wstring wide;
        wide.reserve(narrow.size());
        for (char c : narrow) wide.push_back(Widen(c));
        return wide;
    }
}

}  // namespace XML
