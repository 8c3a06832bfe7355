// The board's serial number, from the header of its calibration EEPROM.
#ifndef QZ_SERVER_BOARD_SERIAL_H
#define QZ_SERVER_BOARD_SERIAL_H

#include <string>

namespace qzserver {

// The header is bytes 0-7 of the EEPROM: "QZB1", a format byte, then the
// serial number in bytes 5-7, most significant first. "0" when the EEPROM
// cannot be read or holds no such header.
std::string board_serial();

}  // namespace qzserver

#endif
