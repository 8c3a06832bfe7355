// The board's I2C adapters as sysfs shows them: each bus N is an adapter
// device "/sys/bus/i2c/devices/i2c-N" and an entry of the i2c-dev class
// "/sys/class/i2c-dev/i2c-N", each with the adapter's name, as tools that
// list the buses (i2cdetect -l) read them. The buses are the board's (bus 0,
// the SoC's controller) and those chips were attached to.
#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "i2c_bus.h"
#include "node.h"
#include "registry.h"
#include "sysfs.h"

namespace qzsim {
namespace {

constexpr char kClassDir[] = "/sys/class/i2c-dev";
constexpr char kBusDevices[] = "/sys/bus/i2c/devices";
constexpr int kI2cDevMajor = 89;  // i2c-dev's character device major

// The SoC's two I2C controllers; buses beyond them exist only on the emulated board.
std::string adapter_name(int bus) {
    if (bus == 0) return "Cadence I2C at e0004000";
    if (bus == 1) return "Cadence I2C at e0005000";
    return "qz-sim I2C bus " + std::to_string(bus);
}

// "PREFIX/i2c-N" with N a bus of the board: the bus, else -1.
int adapter_of(const Board& board, const std::string& path, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) != 0 || path.compare(n, 5, "/i2c-") != 0) return -1;
    const std::string digits = path.substr(n + 5);
    if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    const int bus = std::stoi(digits);
    return i2c_bus_exists(board, bus) ? bus : -1;
}

std::string parent(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The text of an attribute of an adapter's directory; false for none.
bool attribute(const Board& board, const std::string& path, std::string* text) {
    const std::string dir = parent(path), name = leaf(path);
    int bus = adapter_of(board, dir, kClassDir);
    if (bus >= 0 && name == "dev") {
        *text = std::to_string(kI2cDevMajor) + ":" + std::to_string(bus) + "\n";
        return true;
    }
    if (bus < 0) bus = adapter_of(board, dir, kBusDevices);
    if (bus < 0 || name != "name") return false;
    *text = adapter_name(bus) + "\n";
    return true;
}

// An adapter's attributes; whether the bus exists is the open's to say.
bool serves(const std::string& path) {
    const std::string dir = parent(path), name = leaf(path);
    const bool adapter_dir = leaf(dir).compare(0, 4, "i2c-") == 0;
    return adapter_dir && ((parent(dir) == kClassDir && (name == "dev" || name == "name")) ||
                           (parent(dir) == kBusDevices && name == "name"));
}

OpenResult open_adapter_file(const Board& board, const std::string& path, int flags) {
    std::string text;
    if (!attribute(board, path, &text)) return open_failure(ENOENT);
    return open_fixed_attribute(std::move(text), flags);
}

void list(const Board& board, const std::string& dir, std::vector<std::string>* names) {
    if (dir == "/sys") names->push_back("class");
    if (dir == "/sys/class") names->push_back("i2c-dev");
    if (dir == "/dev" || dir == kClassDir || dir == kBusDevices)
        for (int bus : i2c_buses(board)) names->push_back("i2c-" + std::to_string(bus));
    if (adapter_of(board, dir, kClassDir) >= 0) names->insert(names->end(), {"dev", "name"});
    if (adapter_of(board, dir, kBusDevices) >= 0) names->push_back("name");
}

}  // namespace

extern const Device kI2cAdaptersDevice =
    Device("i2c-adapters").with_paths(serves, open_adapter_file).with_listing(list);

}  // namespace qzsim
