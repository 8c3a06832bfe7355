// A namespace declaration (xmlns or xmlns:prefix) of an element.
#ifndef QZ_XML_XMLNAMESPACE_H
#define QZ_XML_XMLNAMESPACE_H

#include <string>

#include "XMLString.h"

namespace XML {

class XMLNameSpace {
public:
    // Moves from both strings.
    XMLNameSpace(XMLString& fullName, XMLString& path, char quote);

    // fullName = "path" (with the stored quote)
    std::wstring toWString();
    // The part after the first ':' (byte-wise widened), empty when there is none.
    std::wstring getName();
    XMLString& getFullName();
    XMLString& getPath();

private:
    char quote;
    XMLString fullName;
    XMLString path;
    [[maybe_unused]] void* reserved = nullptr;   // kept for layout; starts null
};

}  // namespace XML

#endif
