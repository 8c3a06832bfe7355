// The journal, DIR/journal: one line per device operation, "SECONDS.NANOS
// PID OPERATION". Lines gather in the board's state region, which every
// process of the board shares, in the order the board changed (they are
// added under the board's lock), and go to the file in one write when the
// buffer is full or when someone wants the file whole: a process that ends,
// qz-sim run once its program has ended, a program of the board that opens
// the file, qz-sim journal. A process that dies leaves its lines in the
// region for the next writer; none is lost to a kill, an exec or a fork.
#ifndef QZSIM_JOURNAL_H
#define QZSIM_JOURNAL_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "own_descriptors.h"
#include "state_fields.h"

namespace qzsim {

// The journal keeps its last lines within a bound: DIR/journal and the
// file before it, DIR/journal.1. When the current file would grow past half
// the bound it becomes the older one (the older one's lines are dropped,
// and counted) and a new current file begins.
constexpr uint64_t kDefaultJournalLimit = uint64_t{64} << 20;
constexpr uint64_t kNoJournalLimit = ~uint64_t{0};

// The region's account of the journal files.
struct JournalBook {
    uint64_t limit;       // bytes both files hold at most; 0 the default, kNoJournalLimit none
    uint64_t generation;  // counts the turnovers: a process's descriptor of an older file is opened anew
    uint64_t lines;       // in DIR/journal
    uint64_t older_lines; // in DIR/journal.1
    uint64_t dropped;     // lines dropped with an older file since the journal was last emptied
};
QZSIM_STATE_FIELDS(JournalBook, limit, generation, lines, older_lines, dropped)
uint64_t journal_limit(const JournalBook& book);

// The region's part of the journal: lines not yet in the file.
struct JournalBuffer {
    static constexpr uint32_t kBytes = 60 * 1024;
    uint32_t used;   // bytes of `bytes` in use
    uint32_t lines;  // lines they hold
    char bytes[kBytes];
};
QZSIM_STATE_FIELDS(JournalBuffer, used, lines, bytes)

// This process's way to one board's journal. Every call is made with the
// board held.
class Journal {
public:
    explicit Journal(std::string path) : path_(std::move(path)) {}
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The region's buffer, its account of the files, and its count of
    // lines the file did not take.
    void attach(JournalBuffer* buffer, JournalBook* book, uint64_t* lost) {
        buffer_ = buffer;
        book_ = book;
        lost_ = lost;
    }
    // One line; its operation given whole or in pieces (joined as they are,
    // with nothing between them).
    void add(uint64_t now_ns, std::initializer_list<std::string_view> operation);
    void add(uint64_t now_ns, const std::string& operation) { add(now_ns, {std::string_view(operation)}); }
    // Writes the gathered lines to the file; false (the lines counted lost)
    // when the file does not take them.
    bool flush();
    // Drops the gathered lines: the journal is being emptied.
    void discard();
    // Empties the journal: both files, the gathered lines and the counts.
    bool clear(std::string* error);
    // The file before the current one.
    std::string older_path() const { return path_ + ".1"; }

private:
    bool write_out(const char* bytes, size_t n, uint32_t lines);
    bool open_current();
    void close_current();
    void turn_over_if_full(size_t adding);

    std::string path_;
    OwnDescriptor fd_;
    uint64_t fd_generation_ = 0;
    JournalBuffer* buffer_ = nullptr;
    JournalBook* book_ = nullptr;
    uint64_t* lost_ = nullptr;
};

// This process's id, as the journal shows it (kept over fork).
int journal_pid();

// Pieces of journal lines: "0x" and `digits` lower-case hex digits (more
// when the value needs them), and bytes as "11:22:33".
void append_hex(std::string* out, uint64_t value, int digits);
std::string hex_text(uint64_t value, int digits);
std::string hex_bytes(const uint8_t* bytes, size_t n);

// A journal line's text as it is made: in room of its own while it fits (a
// bus transfer's line does), in a string once it grows past that.
class LineText {
public:
    LineText() = default;
    LineText(const LineText&) = delete;
    LineText& operator=(const LineText&) = delete;

    LineText& operator+=(std::string_view text) {
        if (spilled_ || text.size() > kRoom - size_) return spill(text);
        std::memcpy(room_ + size_, text.data(), text.size());
        size_ += text.size();
        return *this;
    }
    LineText& operator+=(char c) { return *this += std::string_view(&c, 1); }
    // As append_hex and hex_bytes put them.
    void hex(uint64_t value, int digits);
    void hex_bytes(const uint8_t* bytes, size_t n);
    void decimal(uint64_t value);
    std::string_view view() const { return spilled_ ? std::string_view(long_) : std::string_view(room_, size_); }

private:
    LineText& spill(std::string_view text);

    static constexpr size_t kRoom = 320;
    char room_[kRoom];
    size_t size_ = 0;
    bool spilled_ = false;
    std::string long_;  // the whole text, once it outgrew the room
};

}  // namespace qzsim

#endif
