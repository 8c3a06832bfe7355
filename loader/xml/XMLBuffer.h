// Read cursor over a byte buffer. The buffer does not own the bytes: they
// belong to whoever handed them in and must outlive the buffer.
#ifndef QZ_XML_XMLBUFFER_H
#define QZ_XML_XMLBUFFER_H

namespace XML {

class Buffer {
public:
    // A null pointer or a negative count makes an empty buffer.
    Buffer(char* bytes, int count);
    virtual ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    virtual bool ReadBOM() = 0;
    virtual bool CheckBuffer() = 0;
    virtual char ReadANSI() = 0;
    virtual char ReadNextANSI() = 0;
    virtual char* ReadANSI(int n) = 0;
    virtual char* ReadNextANSI(int n) = 0;

    bool IsEnd() const { return position_ >= count_; }
    int Position() const { return position_; }

protected:
    char* bytes_;
    int count_;
    int position_;
};

}  // namespace XML

#endif
