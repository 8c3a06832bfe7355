#include "XMLAttribute.h"

#include <utility>

namespace XML {

XMLAttribute::XMLAttribute(XMLString& name_, XMLString& value_, char quote_)
    : name(std::move(name_)), value(std::move(value_)), quote(quote_) {}

std::wstring XMLAttribute::toWString() {
    const wchar_t q = static_cast<wchar_t>(static_cast<unsigned char>(quote));
    std::wstring out = name.toWString();
    out += L" = ";
    out += q;
    out += value.toWString();
    out += q;
    return out;
}

std::wstring XMLAttribute::Name() { return name.toWString(); }

std::wstring XMLAttribute::Value() { return value.toWString(); }

std::string XMLAttribute::ValueString() {
    // 7-bit text reads back as it is; anything else goes through the wide
    // form, so that a malformed sequence comes out as U+FFFD, as in Value().
    const char* text = value.getText();
    const int n = value.Lenght();
    int i = 0;
    while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i == n) return std::string(text, static_cast<size_t>(n));
    return XMLString::toString(value.toWString());
}

}  // namespace XML
