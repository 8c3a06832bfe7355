// UTF-8 input of the reader: byte-order mark and 7-bit reads.
#ifndef QZ_XML_XMLUTF8BUFFER_H
#define QZ_XML_XMLUTF8BUFFER_H

#include "XMLBuffer.h"

namespace XML {

class UTF8Buffer : public Buffer {
public:
    UTF8Buffer(char* bytes, int count);
    ~UTF8Buffer() override;

    // Skips a leading EF BB BF; only at position 0.
    bool ReadBOM() override;
    // Whether the buffer begins with the mark; throws a new std::runtime_error*
    // (the catcher deletes it) when the buffer holds fewer than three bytes.
    bool CheckBuffer() override;
    // One 7-bit character, 0 at the end or on a byte of 0x80 and above.
    char ReadANSI() override;
    char ReadNextANSI() override;
    // Up to n 7-bit characters in a zeroed new[] array of n bytes (no
    // terminator when all are filled); n below 0 counts as 0.
    char* ReadANSI(int n) override;
    char* ReadNextANSI(int n) override;

private:
    char* Copy7Bit(int n, bool advance);
};

}  // namespace XML

#endif
