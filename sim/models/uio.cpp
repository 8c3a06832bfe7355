// The FPGA's UIO device, "/dev/uio/api": map N is register window N, backed
// by a file of the board so that every process shares the registers. As the
// kernel's UIO driver does, an unknown map number, a length beyond the
// map's pages or an offset inside a page fail with EINVAL.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "board.h"
#include "node.h"
#include "persist.h"
#include "real.h"
#include "registry.h"

namespace qzsim {

extern const Device kUioDevice;

namespace {

constexpr char kPath[] = "/dev/uio/api";
constexpr char kLoadedSetting[] = "fpga.loaded";
constexpr size_t kIrqWord = 4;  // the interrupt count read and the enable written

struct UioState {
    uint32_t loaded;  // the FPGA holds its design; else there is no UIO device
};

class UioNode : public Node {
public:
    explicit UioNode(Board board) : board_(std::move(board)) {}

    void* mmap(void* addr, size_t length, int prot, int flags, off64_t offset, int* err) override {
        const size_t page = page_size();
        const WindowSpec* w =
            offset >= 0 && static_cast<size_t>(offset) % page == 0 ? find_window(static_cast<int>(offset / page)) : nullptr;
        if (!w || length == 0 || length > round_to_pages(w->size)) {
            *err = EINVAL;
            return MAP_FAILED;
        }
        // A window file gone or cut short fails the map (EIO) rather than
        // fault the program when it touches the missing part.
        void* p = map_program_file(board_.window_file(w->number), addr, length, prot, flags, err);
        if (p == MAP_FAILED && *err == ENOENT) *err = ENODEV;
        return p;
    }
    // A read of the 4-byte interrupt count waits for an interrupt; the
    // board's FPGA design raises none. A write of 4 bytes switches the
    // interrupt on or off. Other counts are refused first.
    ssize_t read(void*, size_t count) override { return count == kIrqWord ? -EAGAIN : -EINVAL; }
    ssize_t write(const void*, size_t count) override {
        return count == kIrqWord ? static_cast<ssize_t>(kIrqWord) : -EINVAL;
    }
    // The driver's seek does nothing, and its position stays 0.
    off64_t lseek(off64_t, int) override { return 0; }
    bool journal_io() const override { return false; }

private:
    Board board_;
};

bool serves(const std::string& path) { return path == kPath; }

OpenResult open_uio(const Board& board, const std::string&, int flags) {
    if (!board.state<UioState>(kUioDevice).loaded) return open_failure(ENOENT);
    if (flags & O_DIRECTORY) return open_failure(ENOTDIR);
    OpenResult r;
    r.fd = open_placeholder(flags);
    if (r.fd >= 0) r.node = std::make_unique<UioNode>(board);
    return r;
}

// "/dev/uio/api", while the FPGA holds its design.
void list(const Board& board, const std::string& dir, std::vector<std::string>* names) {
    if (!board.state<UioState>(kUioDevice).loaded) return;
    if (dir == "/dev") names->push_back("uio");
    if (dir == "/dev/uio") names->push_back("api");
}

bool set_fpga(SettingChange& change, std::string* error) {
    if (change.value != "loaded" && change.value != "unloaded") {
        *error = "fpga takes loaded or unloaded";
        return false;
    }
    change.stored[kLoadedSetting] = change.value == "loaded" ? "1" : "0";
    return true;
}

void load_settings(const Board& board, const SettingsMap& settings) {
    board.state<UioState>(kUioDevice).loaded = setting_text(settings, kLoadedSetting, "1") == "1";
}

bool power_up(const Board&, bool, std::string*) { return true; }

const SettingKey kKeys[] = {
    {"fpga", "loaded|unloaded", "whether the FPGA holds its design (unloaded: no /dev/uio/api)", set_fpga},
};

}  // namespace

extern const Device kUioDevice = Device("uio")
                                     .with_state<UioState>(power_up)
                                     .with_settings(kKeys, load_settings)
                                     .with_paths(serves, open_uio)
                                     .with_listing(list);

}  // namespace qzsim
