// An emulated board: a directory, and the state every process of the board
// shares through it. The state region (DIR/state, mapped by every process)
// holds the board clock, the parsed settings and each device's state; the
// register windows, the sysfs files, the settings text and the journal are
// files beside it.
#ifndef QZSIM_BOARD_H
#define QZSIM_BOARD_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace qzsim {

struct Device;
class BoardHandle;

class Board {
public:
    Board() = default;
    explicit Board(std::string dir);

    const std::string& dir() const { return dir_; }
    // DIR/rel
    std::string path(const std::string& rel) const;
    // Where a board path (absolute, as a program names it) lives under DIR.
    std::string host_path(const std::string& board_path) const { return dir_ + board_path; }
    std::string window_file(int number) const;

    // The directory is a board (it holds the marker).
    bool exists() const;
    // Something stands where the marker goes (a board, maybe damaged).
    bool marked() const;
    // The board can be used: a board whose state region this emulator
    // reads. False with the reason (and what to do about it).
    bool open(std::string* error = nullptr) const;
    // Every file the board keeps at a fixed size (the register windows) is
    // whole; false with the damaged file and what to do about it.
    bool intact(std::string* error = nullptr) const;
    // The state region is mapped (the board was opened, or can be).
    bool has_state() const;

    // The board clock in nanoseconds; it only moves forward.
    uint64_t now_ns() const;
    void advance_ns(uint64_t ns) const;
    void advance_to_ns(uint64_t t) const;

    // One journal line, stamped with board time and pid; given whole or in
    // pieces (joined as they are), so a line costs no string of its own.
    void journal(const std::string& line) const;
    void journal(std::initializer_list<std::string_view> pieces) const;
    std::string journal_file() const;
    // Lines that the journal file did not take (a full file system), since
    // the journal was last emptied.
    uint64_t journal_lines_lost() const;
    // Lines dropped with the journal's older file (it keeps the last of
    // them within its limit, in bytes: kNoJournalLimit for none), since the
    // journal was last emptied; the older file.
    uint64_t journal_lines_dropped() const;
    uint64_t journal_limit() const;
    std::string older_journal_file() const;
    // Writes the lines gathered in the region to the journal file; false
    // when the file did not take them (they are counted lost).
    bool flush_journal() const;
    // This process leaves the board to the others for now (see end_turn).
    void end_turn() const;
    // Empties the journal (both files) and its counts of lost and dropped lines.
    bool clear_journal(std::string* error) const;

    // A stored setting as the settings file holds it.
    std::string setting(const std::string& key, const std::string& fallback = "") const;
    // Stores a setting (the value as it is to be kept) and makes it take
    // effect; false with the reason when the file cannot be written.
    bool set_setting(const std::string& key, const std::string& value, std::string* error = nullptr) const;

    // A device's part of the state region, typed as the device declares it.
    template <typename T>
    T& state(const Device& device) const {
        return *static_cast<T*>(state_slot(device));
    }
    void* state_slot(const Device& device) const;
    // Change counters: a device bumps its own when its state changes, so
    // that what depends on it can tell without comparing.
    void note_change(const Device& device) const;
    uint64_t changes(const Device& device) const;
    // Bumped whenever the settings are stored (qz-sim init stores them too).
    uint64_t settings_changes() const;

    // Register window N mapped into this process (null if there is none).
    volatile uint32_t* window(int number) const;
    // A file of the board directory mapped into this process, at least size
    // bytes (null when it is missing or shorter).
    uint8_t* map_file(const std::string& rel, size_t size) const;

    BoardHandle& handle() const { return handle_ ? *handle_ : first_handle(); }

private:
    BoardHandle& first_handle() const;

    std::string dir_;
    mutable std::shared_ptr<BoardHandle> handle_;
};

// A map of its own of register window N of the board, shared with every
// process (null on failure); for programs that look at a board from outside.
void* map_window(const Board& board, int number, size_t* length);
void unmap_window(void* base, size_t length);

struct InitOptions {
    uint32_t id = 0x51A20100u;               // housekeeping ID register
    uint64_t dna = 0x00A5C3F012345678ull;    // device DNA
};
// Makes a fresh board directory, or powers an existing board up afresh;
// false with a message on failure.
bool init_board(const std::string& dir, const InitOptions& options, std::string* error);

}  // namespace qzsim

#endif
