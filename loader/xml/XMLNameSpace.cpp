/*
 * Stores a declaration's name, path and quote, and renders them as wide text.
 */
#include "XMLNameSpace.h"

#include <utility>

#include "XMLCommon.h"

namespace XML {

XMLNameSpace::XMLNameSpace(XMLString& fullName_, XMLString& path_, char quote_)
    : quote(quote_), fullName(), path(), reserved(nullptr) {
    // The move leaves the caller's string empty.
    fullName = std::move(fullName_);
    path = std::move(path_);
}

std::wstring XMLNameSpace::toWString() {
    const wchar_t q = static_cast<wchar_t>(static_cast<unsigned char>(quote));
    std::wstring out = fullName.toWString();
    out += L" = ";
    out += q;
    out += path.toWString();
    out += q;
    return out;
}

std::wstring XMLNameSpace::getName() {
    const int len = fullName.Lenght();
    const char* text = fullName.getText();
    int i = 0;
    while (i < len && text[i] != ':') ++i;
    // For "xmlns:a" i is 5 and len 7, so the result is "a"; "xmlns" and "xmlns:" both stop here.
    // An empty name does too, since len - 1 is then -1.
    if (i >= len - 1) return std::wstring();   // no colon, or the colon is last
    const int start = i + 1;
    return GetWString(text + start, len - start);
}

XMLString& XMLNameSpace::getFullName() { return fullName; }

XMLString& XMLNameSpace::getPath() { return path; }

}  // namespace XML
