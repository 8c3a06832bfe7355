// Cuts a byte stream into SCPI program messages. A message ends with a
// line feed outside strings and blocks: a definite-length block
// (#<n><length><bytes>) may hold any byte, an indefinite one (#0) runs to
// the line feed that ends the message. No I/O: bytes are handed in.
#ifndef QZ_SCPI_FRAMER_H
#define QZ_SCPI_FRAMER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace scpi {

struct FramerLimits {
    size_t max_message;  // bytes of one message, blocks included
    size_t max_block;    // bytes of one block's data
};

class MessageFramer {
public:
    enum class Event {
        kNone,     // more bytes are needed
        kMessage,  // message() holds a whole message, line feed removed
        kOverrun,  // a message went over a limit; its bytes were dropped
    };

    explicit MessageFramer(FramerLimits limits) : limits_(limits) {}

    // Consumes bytes of data[0..size) up to the first complete message or
    // overrun; *used receives how many. Call again with the rest.
    Event feed(const char* data, size_t size, size_t* used);

    const std::string& message() const { return message_; }
    // The message, moved out: the framer keeps no room of it.
    std::string take_message() { return std::move(message_); }
    // Bytes held of a message not yet complete.
    size_t pending() const { return complete_ ? 0 : message_.size(); }

private:
    enum class State { kText, kQuoted, kHash, kLengthDigits, kBlock, kIndefinite };

    void start_message();
    void keep(char c);
    // Over a limit: what is held goes, the rest of the message is only counted.
    void drop();
    // The declared block length is known: data follows, or the block is too big.
    void begin_block_data();
    Event end_message(size_t consumed, size_t* used);

    FramerLimits limits_;
    std::string message_;
    State state_ = State::kText;
    char quote_ = 0;
    int length_digits_ = 0;
    uint64_t block_left_ = 0;
    bool dropping_ = false;  // over a limit: bytes are counted, not kept
    bool complete_ = false;  // message_ was handed out: the next byte starts afresh
};

}  // namespace scpi

#endif
