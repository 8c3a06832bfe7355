// 8-bit (UTF-8) text of names and values, with conversions to and from wide text.
#ifndef QZ_XML_XMLSTRING_H
#define QZ_XML_XMLSTRING_H

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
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

    const char* getText() const { return OnHeap() ? Heap().text : room_; }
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
    struct HeapText {
        char* text;
        uint32_t size;
    } __attribute__((packed));
    static_assert(sizeof(HeapText) <= kRoom - 1, "the array's pointer and size fit before the tag");

    bool OnHeap() const { return static_cast<unsigned char>(room_[kRoom - 1]) == kOnHeap; }
    HeapText Heap() const {
        HeapText h;
        std::memcpy(&h, room_, sizeof h);
        return h;
    }
    size_t Size() const { return OnHeap() ? Heap().size : static_cast<unsigned char>(room_[kRoom - 1]); }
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
        if (size > UINT32_MAX) throw std::bad_alloc();
        HeapText h{new char[size + 1], static_cast<uint32_t>(size)};
        std::memcpy(h.text, text, size);
        h.text[size] = '\0';
        std::memcpy(room_, &h, sizeof h);
        room_[kRoom - 1] = static_cast<char>(kOnHeap);
    }
    void Free() {
        if (OnHeap()) delete[] Heap().text;
    }

    char room_[kRoom];
};

}  // namespace XML

#endif
