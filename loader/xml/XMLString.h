// 8-bit (UTF-8) text of names and values, with conversions to and from wide text.
#ifndef QZ_XML_XMLSTRING_H
#define QZ_XML_XMLSTRING_H

#include <climits>
#include <string>

namespace XML {

class XMLString {
public:
    XMLString() = default;
    XMLString(const char* text);              // null gives the empty string
    XMLString(const char* text, int count)    // count bytes; null or count <= 0 gives ""
        : text_(text != nullptr && count > 0 ? text : "", text != nullptr && count > 0 ? static_cast<size_t>(count) : 0) {}
    XMLString(const XMLString&) = default;
    XMLString(XMLString&&) noexcept = default;
    XMLString& operator=(const XMLString&) = default;
    XMLString& operator=(XMLString&&) noexcept = default;
    ~XMLString() = default;

    const char* getText() const { return text_.c_str(); }
    int Lenght() const { return text_.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text_.size()); }
    // The text decoded from UTF-8; a byte that starts no valid sequence becomes U+FFFD.
    std::wstring toWString() const;
    // UTF-8 form of wide text, independent of the process locale; a value that is
    // no Unicode scalar value (surrogate, above U+10FFFF) becomes U+FFFD.
    static std::string toString(std::wstring text);

    bool operator==(const XMLString& other) const { return text_ == other.text_; }
    bool operator!=(const XMLString& other) const { return text_ != other.text_; }

private:
    std::string text_;
};

}  // namespace XML

#endif
