#include "XMLAttribute.h"

#include <utility>

namespace XML {

XMLAttribute::XMLAttribute(XMLString& name_, XMLString& value_, char quote_)
    : name(), value(), quote(quote_) {
    name = std::move(name_);
    value = std::move(value_);
}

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

XMLString& XMLAttribute::NameXS() { return name; }

std::wstring XMLAttribute::Value() { return value.toWString(); }

std::string XMLAttribute::ValueString() { return XMLString::toString(value.toWString()); }

}  // namespace XML
