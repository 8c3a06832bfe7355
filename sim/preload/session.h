// What the parts of the emulator's side of the calls share: the attached
// board (its session), one emulated call (Call), the table of board
// descriptors (descriptor_table.cpp) and the lookups of board paths
// (board_paths.cpp). Private to the preloaded library.
#ifndef QZSIM_SESSION_H
#define QZSIM_SESSION_H

#include <errno.h>
#include <fcntl.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "board.h"
#include "clock.h"
#include "dispatch.h"
#include "journal.h"
#include "node.h"
#include "real.h"
#include "registry.h"
#include "state.h"

namespace qzsim::dispatch {

// The attached board, and what moves its clock besides sleeps.
struct Session {
    Board board;
    std::string journal_file;
    std::unique_ptr<ClockPace> pace;
    pid_t joined = 0;  // the process that is among the board's programs
    std::once_flag cwd_root_found;
    std::string real_dir;  // the board directory as the system names it (realpath)
    std::string cwd_root;  // where working directories stand in, as getcwd names it
};

// The attached board, or null (session.cpp).
Session* session();
// This process is among the board's programs from now.
void join(Session& s);
// The FPGA's step while a program runs (fpga_runner.h).
bool fpga_step();

// One emulated call: the board held, its clock brought up to its pace and
// the FPGA up to now (a full tick when the clock followed the wall). Errno
// ends as it was, whatever the emulator's own work did to it: the call's
// result says how it went (0 or more, or -errno).
class Call {
public:
    explicit Call(Session& s, TickScope scope = TickScope::Reach) : s_(s), lock_(s.board), saved_errno_(errno) {
        // A forked child is a program of the board of its own.
        if (s.joined != journal_pid()) join(s);
        if (s.pace->catch_up(s.board) && s.pace->waits()) scope = TickScope::Full;
        run_ticks(s.board, scope);
    }
    ~Call() { errno = saved_errno_; }
    const Board& board() const { return s_.board; }

private:
    Session& s_;
    BoardLock lock_;
    int saved_errno_;
};

// The open flags as the journal names them, e.g. "O_WRONLY|O_CREAT|O_TRUNC".
class FlagsText {
public:
    explicit FlagsText(int flags) {
        switch (flags & O_ACCMODE) {
        case O_RDONLY: add("O_RDONLY"); break;
        case O_WRONLY: add("O_WRONLY"); break;
        default: add("O_RDWR"); break;
        }
        if (flags & O_CREAT) add("|O_CREAT");
        if (flags & O_TRUNC) add("|O_TRUNC");
        if (flags & O_APPEND) add("|O_APPEND");
        if (flags & O_EXCL) add("|O_EXCL");
        if ((flags & O_SYNC) == O_SYNC) add("|O_SYNC");
        if (flags & O_NONBLOCK) add("|O_NONBLOCK");
    }
    std::string_view view() const { return std::string_view(text_, size_); }

private:
    template <size_t N>
    void add(const char (&name)[N]) {
        std::memcpy(text_ + size_, name, N - 1);
        size_ += N - 1;
    }
    char text_[80];  // room for every name at once
    size_t size_ = 0;
};

inline std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%" PRIX64, v);
    return b;
}

// The board descriptors of the program (descriptor_table.cpp). Guarded by
// the process lock; maybe_node lets calls on descriptors of anything else go
// by without taking it, and node_of takes it.
constexpr int kFlaggedFds = 4096;
bool maybe_node(int fd);
std::shared_ptr<Node> node_of(int fd);
// The table's node at fd, the process lock held.
std::shared_ptr<Node> held_node(int fd);
void put_node(int fd, std::shared_ptr<Node> node);
// Drops fd from the table; the node ends with its last descriptor.
std::shared_ptr<Node> drop(int fd);
// A child that vfork made, sharing this memory with its parent.
bool in_shared_child();

// Board paths (board_paths.cpp).
bool may_be_board_path(const char* path);
// Whether a call on path may reach the board, decided
// with no lock taken and nothing allocated: a relative name, one of /sys or
// /dev or of the board's own directories by name, or one with a link on
// the way may; any other is the host's. For the calls made outside libc,
// decided inside whatever made them (system_call_trap.cpp).
bool may_reach_board_path(const char* path);
// may_reach_board_path's devices, looked up before any call needs them.
void know_devices_links_reach();
// The path a descriptor is open on: a board descriptor's board path, else
// what the kernel says ("" when it says nothing).
std::string descriptor_path(int fd);
// A path relative to dirfd (or the working directory), absolute and normalised by name.
std::string resolve(int dirfd, const char* path);
// The board path a call names, or "" when it is not the board's (an empty
// path names nothing: the system answers it). By name, a relative name is
// taken from the working directory or dirfd without asking whether a link
// lies on the way: for the calls that have the system look first.
std::string board_path_of(int dirfd, const char* path, Last last = Last::Follow, bool by_name = false);
// What board path p is, as its device answers (a directory where the
// devices list names in it): 0, or -errno.
int probe_path(const Board& board, const std::string& p, PathInfo* info);
// 0 when the board has p and it is a directory, else -errno.
int probe_directory(const Board& board, const std::string& p);
// What opening board path p gives: its device's node, or a listed directory's.
OpenResult open_board_path(const Board& board, const std::string& p, int flags, bool* modelled);
// Where the stand-ins of working directories live, as the system's getcwd
// names it (board_directories.cpp).
const std::string& cwd_root(Session& s);

}  // namespace qzsim::dispatch

#endif
