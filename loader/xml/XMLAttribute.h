// One attribute of an element: name, value and the quote shown around the value.
#ifndef QZ_XML_XMLATTRIBUTE_H
#define QZ_XML_XMLATTRIBUTE_H

#include <string>

#include "XMLString.h"

namespace XML {

class XMLAttribute {
public:
    // Moves from both strings.
    XMLAttribute(XMLString& name, XMLString& value, char quote);

    // name = "value" (with the stored quote)
    std::wstring toWString();
    std::wstring Name();
    XMLString& NameXS();
    std::wstring Value();
    // The value as UTF-8 text.
    std::string ValueString();

private:
    XMLString name;
    XMLString value;
    char quote;
};

}  // namespace XML

#endif
