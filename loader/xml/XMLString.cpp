/*
 * Converts between UTF-8 bytes and wide text, and gives XMLString its conversions on top of that.
 * Decoding and encoding both put U+FFFD in place of what they cannot represent, so malformed input
 * never fails a conversion.
 */
#include "XMLString.h"

#include <cstdint>
#include <cstring>

#include "XMLUtf8.h"

namespace XML {

namespace utf8 {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Continuation bytes have the form 10xxxxxx, 80 to BF.
bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::wstring Decode(const char* bytes, size_t count) {
    std::wstring out;
    if (bytes == nullptr) return out;
    // Every character uses up at least one byte, so count places always suffice.
    out.reserve(count);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < count) {
        const unsigned char lead = in[i];
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        uint32_t min;
        // The lead byte tells how many bytes follow and gives the top bits of the value. min is
        // the smallest value that needs this length; anything below it is an overlong form.
        if ((lead & 0xE0) == 0xC0) {
            extra = 1; cp = lead & 0x1F; min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2; cp = lead & 0x0F; min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3; cp = lead & 0x07; min = 0x10000;
        } else {
            // A stray continuation byte, or a lead of F8 and above, costs one replacement and one
            // byte.
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        size_t k = 1;
        while (k <= extra && i + k < count && IsContinuation(in[i + k])) {
            // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (in[i + k] & 0x3F);
            ++k;
        }
        // Truncated, overlong, surrogate or out-of-range sequences: one
        // replacement for the lead byte, resume after what was consumed.
        if (k <= extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(static_cast<wchar_t>(kReplacement));
            // k counts the bytes taken so far, lead included. E2 82 41 stops with k at 2, so the
            // 41 is read again as "A"; the overlong C0 80 is complete and is skipped whole.
            i += (k <= extra) ? k : extra + 1;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return out;
}

std::string Encode(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        uint32_t cp = static_cast<uint32_t>(wc);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // Splits 0x20AC into 4, 6 and 6 bits, giving E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace utf8

// Null is replaced before strlen, which must not be given one.
XMLString::XMLString(const char* text) { Assign(text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0); }

std::wstring XMLString::toWString() const { return utf8::Decode(getText(), Size()); }

std::string XMLString::toString(std::wstring text) { return utf8::Encode(text); }

}  // namespace XML
