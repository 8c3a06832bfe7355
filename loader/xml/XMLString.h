// 8-bit (UTF-8) text of names and values, with conversions to and from wide text.
#ifndef QZ_XML_XMLSTRING_H
#define QZ_XML_XMLSTRING_H

#include <climits>
#include <cstring>
#include <string>
#include <utility>

namespace XML {

class XMLString {
public:
    XMLString() { SetInline(nullptr, 0); }
    XMLString(const char* text);              // null gives the empty string
    XMLString(const char* text, int count) {  // count bytes; null or count <= 0 gives ""
        Assign(text, text != nullptr && count > 0 ? static_cast<size_t>(count) : 0);
    }
    XMLString(const XMLString& other) { Assign(other.getText(), other.Size()); }
    XMLString(XMLString&& other) noexcept {
        std::memcpy(room_, other.room_, sizeof room_);
        other.SetInline(nullptr, 0);
    }
    XMLString& operator=(const XMLString& other) {
        if (this != &other) {
            XMLString copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    XMLString& operator=(XMLString&& other) noexcept {
        if (this != &other) {
            Free();
            std::memcpy(room_, other.room_, sizeof room_);
            other.SetInline(nullptr, 0);
        }
        return *this;
    }
    ~XMLString() { Free(); }

    const char* getText() const { return OnHeap() ? HeapText() : room_; }
    int Lenght() const { return Size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(Size()); }
    // The text decoded from UTF-8; a byte that starts no valid sequence becomes U+FFFD.
    std::wstring toWString() const;
    // UTF-8 form of wide text, independent of the process locale; a value that is
    // no Unicode scalar value (surrogate, above U+10FFFF) becomes U+FFFD.
    static std::string toString(std::wstring text);

    bool operator==(const XMLString& other) const {
        return Size() == other.Size() && std::memcmp(getText(), other.getText(), Size()) == 0;
    }
    bool operator!=(const XMLString& other) const { return !(*this == other); }

private:
    // A document holds thousands of short names and values: a text of up
    // to kInline bytes lives in the object itself (16 bytes, half a
    // std::string), a longer one in an array of its own.
    static constexpr size_t kRoom = 16;
    static constexpr size_t kInline = kRoom - 2;        // and its terminating zero, then the tag
    static constexpr unsigned char kOnHeap = 0xFF;      // tag of a text in its own array
    // A text apart: its size, then its bytes and a zero, in one array whose
    // address the room holds.
    static_assert(sizeof(char*) <= kRoom - 1, "the array's address fits before the tag");

    bool OnHeap() const { return static_cast<unsigned char>(room_[kRoom - 1]) == kOnHeap; }
    char* Block() const {
        char* block;
        std::memcpy(&block, room_, sizeof block);
        return block;
    }
    const char* HeapText() const { return Block() + sizeof(size_t); }
    size_t Size() const {
        if (!OnHeap()) return static_cast<unsigned char>(room_[kRoom - 1]);
        size_t size;
        std::memcpy(&size, Block(), sizeof size);
        return size;
    }
    void SetInline(const char* text, size_t size) {
        if (size > 0) std::memcpy(room_, text, size);
        room_[size] = '\0';
        room_[kRoom - 1] = static_cast<char>(size);
    }
    void Assign(const char* text, size_t size) {
        if (size <= kInline) {
            SetInline(text, size);
            return;
        }
        char* block = new char[sizeof(size_t) + size + 1];
        std::memcpy(block, &size, sizeof size);
        std::memcpy(block + sizeof(size_t), text, size);
        block[sizeof(size_t) + size] = '\0';
        std::memcpy(room_, &block, sizeof block);
        room_[kRoom - 1] = static_cast<char>(kOnHeap);
    }
    void Free() {
        if (OnHeap()) delete[] Block();
    }

    char room_[kRoom];
};

}  // namespace XML

#endif
