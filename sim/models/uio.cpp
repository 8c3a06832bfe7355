// The FPGA's UIO device, /dev/uio0 (named "api" in the device tree, so
// udev links it as /dev/uio/api): map N is register window N, backed by a
// file of the board so that every process shares the registers. As the
// kernel's UIO driver does, an unknown map number, a length beyond the
// map's pages or an offset inside a page fail with EINVAL. The FPGA design
// has no interrupt line, so the interrupt count and switch answer EIO. Its
// class directory, /sys/class/uio/uio0, describes it.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "node.h"
#include "persist.h"
#include "real.h"
#include "registry.h"
#include "sysfs.h"
#include "state_fields.h"

namespace qzsim {

extern const Device kUioDevice;

namespace {

constexpr char kPath[] = "/dev/uio/api";
constexpr char kNode[] = "/dev/uio0";
constexpr char kClassDir[] = "/sys/class/uio";
constexpr char kDeviceDir[] = "/sys/class/uio/uio0";
constexpr unsigned kUioMajor = 246;  // the UIO core's character device major on the board
// The FPGA's AXI windows: window N at kFpgaBase + N * kWindowStride, the
// place the library's window value (N << 20) names.
constexpr uint32_t kFpgaBase = 0x40000000;
constexpr uint32_t kWindowStride = 0x100000;
constexpr char kLoadedSetting[] = "fpga.loaded";
constexpr size_t kIrqWord = 4;  // the interrupt count read and the enable written

struct UioState {
    uint32_t loaded;  // the FPGA holds its design; else there is no UIO device
};
}  // namespace
QZSIM_STATE_FIELDS(UioState, loaded)
namespace {

class UioNode : public Node {
public:
    explicit UioNode(Board board) : board_(std::move(board)) {}
    dev_t device_number() const override { return makedev(kUioMajor, 0); }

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
    // The 4-byte interrupt count (read) and interrupt switch (write): the
    // driver checks the count first, then finds no interrupt line.
    ssize_t read(void*, size_t count) override { return count == kIrqWord ? -EIO : -EINVAL; }
    ssize_t write(const void*, size_t count) override { return count == kIrqWord ? -EIO : -EINVAL; }
    // The driver's seek does nothing, and its position stays 0.
    off64_t lseek(off64_t, int) override { return 0; }
    bool journal_io() const override { return false; }

private:
    Board board_;
};

// The maps the UIO core lists: from map 0 up to the first the device has
// not (window 3), as the kernel's uio_dev_add_attributes stops there.
int listed_maps() {
    int n = 0;
    while (find_window(n)) ++n;
    return n;
}

// "%pa" of a 32-bit physical address, as the board's kernel prints it.
std::string physical(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08" PRIx32 "\n", v);
    return b;
}

// The text of an attribute of the class directory; false for none.
bool attribute(const std::string& path, std::string* text) {
    const size_t n = sizeof kDeviceDir - 1;
    if (path.compare(0, n, kDeviceDir) != 0 || path.size() <= n || path[n] != '/') return false;
    const std::string rest = path.substr(n + 1);
    if (rest == "name") *text = "api\n";
    else if (rest == "version") *text = "devicetree\n";
    else if (rest == "event") *text = "0\n";  // interrupts counted: none
    else if (rest == "dev") *text = std::to_string(kUioMajor) + ":0\n";
    else if (rest == "uevent") *text = "MAJOR=" + std::to_string(kUioMajor) + "\nMINOR=0\nDEVNAME=uio0\n";
    else {
        int map = -1;
        char file[16] = "";
        int used = 0;
        if (std::sscanf(rest.c_str(), "maps/map%d/%15[a-z]%n", &map, file, &used) != 2 ||
            used != static_cast<int>(rest.size()) || map < 0 || map >= listed_maps() ||
            rest != "maps/map" + std::to_string(map) + "/" + file)
            return false;
        const WindowSpec* w = find_window(map);
        const uint32_t size = static_cast<uint32_t>(round_to_pages(w->size));
        if (!std::strcmp(file, "name")) *text = std::string(w->name) + "\n";
        else if (!std::strcmp(file, "addr")) *text = physical(kFpgaBase + static_cast<uint32_t>(map) * kWindowStride);
        else if (!std::strcmp(file, "size")) *text = physical(size);
        else if (!std::strcmp(file, "offset")) *text = "0x0\n";
        else return false;
    }
    return true;
}

bool serves(const std::string& path) {
    return path == kPath || path == kNode || path.compare(0, sizeof kDeviceDir, std::string(kDeviceDir) + "/") == 0;
}

OpenResult open_uio(const Board& board, const std::string& path, int flags) {
    if (!board.state<UioState>(kUioDevice).loaded) return open_failure(ENOENT);
    if (path != kPath && path != kNode) {
        std::string text;
        if (!attribute(path, &text)) return open_failure(ENOENT);
        return open_fixed_attribute(std::move(text), flags);
    }
    if (flags & O_DIRECTORY) return open_failure(ENOTDIR);
    OpenResult r;
    r.fd = open_placeholder(flags);
    if (r.fd >= 0) r.node = std::make_unique<UioNode>(board);
    return r;
}

// The nodes and the class directory, while the FPGA holds its design.
void list(const Board& board, const std::string& dir, std::vector<std::string>* names) {
    if (!board.state<UioState>(kUioDevice).loaded) return;
    const std::string device = kDeviceDir;
    if (dir == "/dev") names->insert(names->end(), {"uio", "uio0"});
    else if (dir == "/dev/uio") names->push_back("api");
    else if (dir == "/sys") names->push_back("class");
    else if (dir == "/sys/class") names->push_back("uio");
    else if (dir == kClassDir) names->push_back("uio0");
    else if (dir == device) names->insert(names->end(), {"dev", "event", "maps", "name", "uevent", "version"});
    else if (dir == device + "/maps")
        for (int n = 0; n < listed_maps(); ++n) names->push_back("map" + std::to_string(n));
    else if (dir.compare(0, device.size() + 9, device + "/maps/map") == 0) {
        std::string text;
        if (attribute(dir + "/addr", &text)) names->insert(names->end(), {"addr", "name", "offset", "size"});
    }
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
