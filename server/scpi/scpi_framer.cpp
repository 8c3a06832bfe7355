#include "scpi_framer.h"

#include <algorithm>

namespace scpi {

namespace {
constexpr char kTerminator = '\n';
constexpr size_t kKeptCapacity = 4096;
}  // namespace

void MessageFramer::start_message() {
    message_.clear();
    // An idle connection keeps no more than a short message's room.
    if (message_.capacity() > kKeptCapacity) message_.shrink_to_fit();
    state_ = State::kText;
    dropping_ = false;
    complete_ = false;
}

void MessageFramer::drop() {
    dropping_ = true;
    message_.clear();
    message_.shrink_to_fit();
}

void MessageFramer::keep(char c) {
    if (dropping_) return;
    if (message_.size() >= limits_.max_message) {
        drop();
        return;
    }
    message_.push_back(c);
}

void MessageFramer::begin_block_data() {
    if (block_left_ > limits_.max_block || block_left_ > limits_.max_message) {
        drop();
    } else if (!dropping_) {
        message_.reserve(std::min(message_.size() + static_cast<size_t>(block_left_), limits_.max_message));
    }
    state_ = block_left_ ? State::kBlock : State::kText;
}

MessageFramer::Event MessageFramer::end_message(size_t consumed, size_t* used) {
    *used = consumed;
    complete_ = true;
    return dropping_ ? Event::kOverrun : Event::kMessage;
}

MessageFramer::Event MessageFramer::feed(const char* data, size_t size, size_t* used) {
    if (complete_) start_message();
    size_t i = 0;
    while (i < size) {
        const char c = data[i];
        switch (state_) {
        case State::kBlock: {
            // Block data in one piece: no byte of it is looked at.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(block_left_, size - i));
            if (!dropping_) {
                if (message_.size() + n > limits_.max_message) {
                    drop();
                } else {
                    message_.append(data + i, n);
                }
            }
            block_left_ -= n;
            i += n;
            if (block_left_ == 0) state_ = State::kText;
            continue;
        }
        case State::kQuoted:
            // A line feed ends the message even here, so an unclosed string
            // costs one message, not the connection. A doubled quote is the
            // quote itself: leaving and re-entering is the same.
            if (c == kTerminator) return end_message(i + 1, used);
            if (c == quote_) state_ = State::kText;
            break;
        case State::kHash:
            if (c == '0') {
                state_ = State::kIndefinite;
            } else if (c >= '1' && c <= '9') {
                length_digits_ = c - '0';
                block_left_ = 0;
                state_ = State::kLengthDigits;
            } else {
                state_ = State::kText;  // #H, #B, #Q numbers; the parser judges the rest
                if (c == kTerminator) return end_message(i + 1, used);
            }
            break;
        case State::kLengthDigits:
            if (c >= '0' && c <= '9') {
                block_left_ = block_left_ * 10 + static_cast<uint64_t>(c - '0');
                if (--length_digits_ == 0) {
                    keep(c);
                    ++i;
                    begin_block_data();
                    continue;
                }
            } else {
                // Not a block after all: the parser reports it; a line feed still ends the message.
                state_ = State::kText;
                if (c == kTerminator) return end_message(i + 1, used);
            }
            break;
        case State::kIndefinite:
        case State::kText:
            if (c == kTerminator) return end_message(i + 1, used);
            if (state_ == State::kText) {
                if (c == '"' || c == '\'') {
                    quote_ = c;
                    state_ = State::kQuoted;
                } else if (c == '#') {
                    state_ = State::kHash;
                }
            }
            break;
        }
        keep(c);
        ++i;
    }
    *used = i;
    return Event::kNone;
}

}  // namespace scpi
