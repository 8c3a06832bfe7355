// Narrow-to-wide text without decoding.
#ifndef QZ_XML_XMLCOMMON_H
#define QZ_XML_XMLCOMMON_H

#include <string>

namespace XML {

// One wide character per byte, with the byte's unsigned value: a two-byte
// UTF-8 sequence becomes two characters. A null text with a nonzero count
// (or a negative count) throws std::logic_error.
std::wstring GetWString(const char* text, int count);

}  // namespace XML

#endif
