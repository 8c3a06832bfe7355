// The journal, DIR/journal: one line per device operation, "SECONDS.NANOS
// PID OPERATION". Each process opens it once, with O_APPEND, and writes the
// lines of one emulated call with one write when the call lets go of the
// board, so lines of concurrent processes never mix and follow the order in
// which the board changed.
#ifndef QZSIM_JOURNAL_H
#define QZSIM_JOURNAL_H

#include <cstdint>
#include <string>

namespace qzsim {

class Journal {
public:
    explicit Journal(std::string path) : path_(std::move(path)) {}
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    void add(uint64_t now_ns, const std::string& operation);
    // Writes what was added; false (the lines counted in *lost) when the
    // file does not take them.
    bool flush(uint64_t* lost);

private:
    std::string path_;
    int fd_ = -1;
    std::string pending_;
    size_t pending_lines_ = 0;
};

// This process's id, as the journal shows it (kept over fork).
int journal_pid();

// Pieces of journal lines: "0x" and `digits` lower-case hex digits (more
// when the value needs them), and bytes as "11:22:33".
void append_hex(std::string* out, uint64_t value, int digits);
std::string hex_text(uint64_t value, int digits);
std::string hex_bytes(const uint8_t* bytes, size_t n);

}  // namespace qzsim

#endif
