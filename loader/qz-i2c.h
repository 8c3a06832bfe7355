// I2C register-set loader: the namespace's own pieces beside the exported
// entry points of qz_loader.h.
#ifndef QZ_LOADER_QZ_I2C_H
#define QZ_LOADER_QZ_I2C_H

#include <string>

#include "XMLReader.h"
#include "qz_loader.h"

namespace qz_i2c {

extern bool g_enable_verbous;

// The file's document, owned by the caller, or null.
XML::XMLDocument* readFile(const char* path);
// Device address and bus path from device_on_bus and bus_name; 0 / -1.
int read_address(XML::XMLDocument* document, int& address, std::string& bus);
// One hexadecimal attribute of a register element; 0 / -1.
int readAttributeValue(XML::XMLNode* node, const XML::XMLString& name, int& out);

}  // namespace qz_i2c

#endif
