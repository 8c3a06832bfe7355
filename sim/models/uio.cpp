// The FPGA's UIO device: map N of "/dev/uio/api" is register window N,
// backed by a file of the board so every process shares the registers.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "../cli/setting.h"
#include "board.h"
#include "model.h"
#include "real.h"

namespace qzsim {
namespace {

class UioNode : public Node {
public:
    explicit UioNode(Board board) : board_(std::move(board)) {}

    // The UIO driver: the offset selects map N (N pages), the length may not
    // exceed the map's size in pages.
    void* mmap(void* addr, size_t length, int prot, int flags, off64_t offset, int* err) override {
        const long page = sysconf(_SC_PAGESIZE);
        if (offset < 0 || offset % page != 0 || length == 0) {
            *err = EINVAL;
            return MAP_FAILED;
        }
        const WindowInfo* w = find_window(static_cast<int>(offset / page));
        size_t pages = w ? (w->size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) : 0;
        if (!w || length > pages * static_cast<size_t>(page)) {
            *err = EINVAL;
            return MAP_FAILED;
        }
        int wfd = real::open(board_.window_file(w->number).c_str(), O_RDWR | O_CLOEXEC);
        if (wfd < 0) {
            *err = ENODEV;
            return MAP_FAILED;
        }
        void* p = real::mmap(addr, length, prot, flags, wfd, 0);
        *err = errno;
        real::close(wfd);
        return p;
    }
    // The UIO device's read waits for an interrupt; the board's FPGA design raises none.
    ssize_t read(void*, size_t) override { return -EAGAIN; }
    bool journal_io() const override { return false; }

private:
    Board board_;
};

class UioModel : public Model {
public:
    const char* name() const override { return "uio"; }
    bool matches(const std::string& path) const override { return path == "/dev/uio/api"; }
    OpenResult open(const Board& board, const std::string&, int flags, mode_t) override {
        OpenResult r;
        // No bitstream, no UIO device: the node does not exist.
        if (board.setting("fpga.loaded", "1") != "1") {
            r.fd = -ENOENT;
            return r;
        }
        if (flags & O_DIRECTORY) {
            r.fd = -ENOTDIR;
            return r;
        }
        r.fd = open_placeholder(flags);
        if (r.fd >= 0) r.node.reset(new UioNode(board));
        return r;
    }
};

bool set_fpga(const Board& board, int, const std::string& value, std::string* error) {
    if (value != "loaded" && value != "unloaded") {
        *error = "fpga takes loaded or unloaded";
        return false;
    }
    board.set_setting("fpga.loaded", value == "loaded" ? "1" : "0");
    return true;
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_SETTING(Fpga, {"fpga", "loaded|unloaded",
                              "whether the FPGA holds its design (unloaded: no /dev/uio/api)", qzsim::set_fpga})

using qzsim::UioModel;
QZSIM_REGISTER_MODEL(UioModel)
