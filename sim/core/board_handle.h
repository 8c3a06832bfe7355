// This process's side of a board: the state region, register windows and
// files it has mapped, and its journal. One per board directory per
// process, shared by every Board naming the directory and kept for the life
// of the process (maps handed out stay valid). Guarded by BoardLock.
#ifndef QZSIM_BOARD_HANDLE_H
#define QZSIM_BOARD_HANDLE_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "journal.h"
#include "persist.h"
#include "state.h"

namespace qzsim {

class BoardHandle {
public:
    explicit BoardHandle(std::string dir);
    ~BoardHandle();
    BoardHandle(const BoardHandle&) = delete;
    BoardHandle& operator=(const BoardHandle&) = delete;

    const std::string& dir() const { return dir_; }
    // The region could be mapped and is one this emulator reads (its header
    // is checked again: the file may have been changed in place).
    bool ok() const;
    const std::string& error() const { return error_; }
    // Still the region file that DIR/state names (a new board replaces it).
    bool current() const;

    // Never null: a zeroed stand-in when the region is unusable, so that a
    // caller that did not check ok() reads an empty board, never a fault.
    CoreState* core() const { return reinterpret_cast<CoreState*>(base_); }
    uint8_t* region() const { return base_; }

    volatile uint32_t* window(int number) {
        if (number >= 0 && number < kMaxWindows)
            if (volatile uint32_t* w = windows_[number].load(std::memory_order_acquire)) return w;
        return map_window(number);
    }
    uint8_t* file(const std::string& rel, size_t size);

    Journal journal;
    int lock_depth = 0;  // BoardLock nesting in this process
    LockTurn lock_turn;

private:
    std::string dir_;
    FileMap region_;
    std::vector<uint8_t> stand_in_;
    uint8_t* base_ = nullptr;
    bool ok_ = false;
    std::string error_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    static constexpr int kMaxWindows = 8;
    volatile uint32_t* map_window(int number);
    std::atomic<volatile uint32_t*> windows_[kMaxWindows] = {};
    std::vector<FileMap> window_maps_;
    std::map<std::string, FileMap> files_;
};

// The handle of a directory (made on first use; replaced when the board's
// region file was replaced).
std::shared_ptr<BoardHandle> board_handle(const std::string& dir);

}  // namespace qzsim

#endif
