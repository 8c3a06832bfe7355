// An emulated board: a directory holding the state every process of the board shares.
#ifndef QZSIM_BOARD_H
#define QZSIM_BOARD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qzsim {

// FPGA register windows of the UIO device, by map number.
struct WindowInfo {
    int number;
    const char* name;   // as used by the peek/poke verbs
    uint32_t size;      // bytes the API maps
};
const WindowInfo* find_window(int number);
const WindowInfo* find_window(const std::string& name);
const WindowInfo* windows(size_t* count);

class Board {
public:
    explicit Board(std::string dir);

    const std::string& dir() const { return dir_; }
    // DIR/rel
    std::string path(const std::string& rel) const;
    // Where a board path (absolute, as a program names it) lives under DIR.
    std::string host_path(const std::string& board_path) const { return dir_ + board_path; }
    std::string window_file(int number) const;

    bool exists() const;

    // Virtual clock in nanoseconds, shared by every process of the board.
    uint64_t now_ns() const;
    void advance_ns(uint64_t ns) const;
    // Moves the clock forward to t (never back).
    void advance_to_ns(uint64_t t) const;

    // One line per device operation, stamped with board time and pid.
    void journal(const std::string& line) const;

    // Persistent key/value settings of the board (DIR/settings, "key value" lines).
    std::string setting(const std::string& key, const std::string& fallback = "") const;
    void set_setting(const std::string& key, const std::string& value) const;

private:
    std::string dir_;
};

// Maps a window file of the board into this process (shared); null on failure.
void* map_window(const Board& board, int number, size_t* length);
void unmap_window(void* base, size_t length);

struct InitOptions {
    uint32_t id = 0x51A20100u;               // housekeeping ID register
    uint64_t dna = 0x00A5C3F012345678ull;    // device DNA
};
// Makes a fresh board directory (or resets an existing board); false with a
// message on failure. Models that keep state add theirs through init hooks.
bool init_board(const std::string& dir, const InitOptions& options, std::string* error);

// Called by init_board after the core state exists, in order of `order`.
using InitHook = bool (*)(const Board& board, std::string* error);
void register_init_hook(const char* name, int order, InitHook hook);

}  // namespace qzsim

#define QZSIM_REGISTER_INIT(ident, name, order, fn)                               \
    namespace {                                                                   \
    struct ident##InitRegistrar {                                                 \
        ident##InitRegistrar() { ::qzsim::register_init_hook(name, order, fn); }  \
    } ident##_init_registrar_instance;                                            \
    }

#endif
