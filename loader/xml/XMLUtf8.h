// UTF-8 <-> wide text for the reader core; no locale involved.
#ifndef QZ_XML_XMLUTF8_H
#define QZ_XML_XMLUTF8_H

#include <cstddef>
#include <string>

namespace XML {
namespace utf8 {

std::wstring Decode(const char* bytes, size_t count);
std::string Encode(const std::wstring& text);

}  // namespace utf8
}  // namespace XML

#endif
