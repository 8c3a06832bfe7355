/*
 * Recognises a byte-order mark and reads 7-bit characters from the cursor. The Next forms advance
 * the position and the others only look.
 */
#include "XMLUTF8Buffer.h"

#include <cstring>
#include <stdexcept>

namespace XML {

namespace {

// Reads three bytes, so callers check the count first.
bool HasMark(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF;
}

bool Is7Bit(char c) { return static_cast<unsigned char>(c) < 0x80; }

}  // namespace

UTF8Buffer::UTF8Buffer(char* bytes, int count) : Buffer(bytes, count) { position_ = 0; }

UTF8Buffer::~UTF8Buffer() = default;

bool UTF8Buffer::ReadBOM() {
    if (position_ != 0) return false;
    if (count_ < 3 || !HasMark(bytes_)) return false;
    position_ = 3;
    return true;
}

bool UTF8Buffer::CheckBuffer() {
    if (count_ > 2) return HasMark(bytes_);
    throw new std::runtime_error("UTF8Buffer: CheckUTF8Buffer out of range");
}

char UTF8Buffer::ReadANSI() {
    if (IsEnd()) return 0;
    const char c = bytes_[position_];
    return Is7Bit(c) ? c : 0;
}

char UTF8Buffer::ReadNextANSI() {
    if (IsEnd()) return 0;
    const char c = bytes_[position_];
    // The position stays on such a byte, so repeated calls keep returning 0.
    if (!Is7Bit(c)) return 0;
    ++position_;
    return c;
}

char* UTF8Buffer::ReadANSI(int n) { return Copy7Bit(n, false); }

char* UTF8Buffer::ReadNextANSI(int n) { return Copy7Bit(n, true); }

// Stops at the end or at the first byte of 0x80 and above; the caller owns the array. With n 4 on
// "ab" followed by C3, it returns a, b, 0, 0 and advances by 2.
char* UTF8Buffer::Copy7Bit(int n, bool advance) {
    if (n < 0) n = 0;
    char* out = new char[static_cast<size_t>(n)];
    std::memset(out, 0, static_cast<size_t>(n));
    int stored = 0;
    for (int i = 0; i < n; ++i) {
        if (i >= count_ - position_) break;
        const char c = bytes_[position_ + i];
        if (!Is7Bit(c)) break;
        out[i] = c;
        ++stored;
    }
    if (advance) position_ += stored;
    return out;
}

}  // namespace XML
