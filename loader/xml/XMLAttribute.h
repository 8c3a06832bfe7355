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
    // From count bytes of each text (the reader's way: no string to move from).
    XMLAttribute(const char* name, int name_count, const char* value, int value_count, char quote)
        : name(name, name_count), value(value, value_count), quote(quote) {}

    // name = "value" (with the stored quote)
    std::wstring toWString();
    std::wstring Name();
    XMLString& NameXS() { return name; }
    const XMLString& ValueXS() const { return value; }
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
