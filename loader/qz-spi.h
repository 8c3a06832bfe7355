// SPI register-set loader: the namespace's own pieces beside the exported
// entry points of qz_loader.h.
#ifndef QZ_LOADER_QZ_SPI_H
#define QZ_LOADER_QZ_SPI_H

#include <cstdint>
#include <string>

#include "XMLReader.h"
#include "qz_loader.h"

namespace qz_spi_fpga {

extern bool g_enable_verbous;

// Fills header (two bytes) for a register: length 1 takes addresses 0-31,
// length 2 takes 0-8191 little-endian. The direction flag and the count
// code go into bits 7 and 6-5 of the last header byte, above the address
// bits. -1, header untouched, when no header can be made.
int prepareHeader(bool flag, char count, uint16_t address, char* header, char length);

int qz_write_to_spi(const char* bus, char* header, int length, uint8_t value);
int qz_read_from_spi(const char* bus, char* header, int length, char& value);

XML::XMLDocument* readFile(const char* path);
// Header length and bus path from header and bus_name; 0 / -1.
int read_header_length(XML::XMLDocument* document, int& length, std::string& bus);
int readAttributeValue(XML::XMLNode* node, const XML::XMLString& name, int& out);

}  // namespace qz_spi_fpga

#endif
