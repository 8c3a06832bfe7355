// The board's devices. Each device model declares itself in one descriptor
// in its own file: its name, the state it keeps in the board's state region
// and its power-up, its settings keys, what it does at a tick, its section
// of "qz-sim show", and the kernel interfaces it serves (a register window,
// device paths, I2C bus addresses). registry.cpp lists them all in one
// order, which is the order of ticks, of power-up and of "qz-sim show", and
// the order in which paths are matched.
#ifndef QZSIM_REGISTRY_H
#define QZSIM_REGISTRY_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "board.h"
#include "settings.h"
#include "state_fields.h"

namespace qzsim {

class I2cChip;
class Report;
struct OpenResult;

// What a tick has to look at. Every reach of the emulator runs a Reach
// tick: a model compares the few registers a program stores into and the
// change counters of what it depends on, and does nothing when nothing
// changed. A Full tick also looks at what is costly to compare (the
// generator's tables); it runs before board time moves (a sleep), when the
// clock follows the wall, when the FPGA runs on its own (fpga_runner.h),
// and when qz-sim reads or changes the board.
enum class TickScope { Reach, Full };

struct WindowSpec {
    int number = -1;        // map number of the UIO device
    const char* name = "";  // as the peek/poke verbs take it
    uint32_t size = 0;      // bytes the board API maps
};

struct Device {
    const char* name = "";

    // The device's part of the state region, and its fields as the
    // region's layout is derived from them (state_fields.h).
    size_t state_size = 0;
    size_t state_align = 1;
    uint32_t state_hash = 0;  // kTypeHash of the state's type
    // qz-sim init: the device as after power-up. `fresh`: the region is new,
    // there is no earlier state to keep (latching relays, EEPROM cells).
    bool (*power_up)(const Board& board, bool fresh, std::string* error) = nullptr;
    // A reboot of the board powers the device up again (fresh = false),
    // unless what it keeps outlives one: cells that hold their contents
    // without power, or what the world outside the board does.
    bool survives_reboot = false;

    // "qz-sim set" keys, and the parse of the stored settings into the
    // device's state (run whenever the settings are stored).
    const SettingKey* keys = nullptr;
    size_t key_count = 0;
    void (*load_settings)(const Board& board, const SettingsMap& settings) = nullptr;

    // What the FPGA does at a tick: true when the device must tick again as
    // board time moves although nothing it answers to changed (an engine
    // that is capturing). A Reach tick reads nothing but the first
    // watched_bytes of the device's window, the change counters, the
    // settings and the time.
    bool (*tick)(const Board& board, TickScope scope) = nullptr;
    uint32_t watched_bytes = 0;
    void (*show)(const Board& board, Report& report) = nullptr;

    WindowSpec window;
    bool (*serves)(const std::string& path) = nullptr;
    OpenResult (*open)(const Board& board, const std::string& path, int flags) = nullptr;
    // The chip at a bus address (null: none there), and the buses it puts chips on.
    std::unique_ptr<I2cChip> (*i2c_chip)(const Board& board, int bus, uint16_t address) = nullptr;
    void (*i2c_buses)(const Board& board, std::vector<int>* out) = nullptr;
    // Names the device puts in a directory of the board (a board path, or
    // "/dev"), beside the files that back it.
    void (*list)(const Board& board, const std::string& dir, std::vector<std::string>* names) = nullptr;

    // Builders, so a descriptor names what it sets.
    constexpr explicit Device(const char* device_name) : name(device_name) {}
    template <typename T>
    constexpr Device with_state(bool (*up)(const Board&, bool, std::string*)) const {
        static_assert(std::is_trivially_copyable_v<T>, "device state lives in shared memory");
        Device d = *this;
        d.state_size = sizeof(T);
        d.state_align = alignof(T);
        d.state_hash = kTypeHash<T>;
        d.power_up = up;
        return d;
    }
    constexpr Device with_power_up(bool (*up)(const Board&, bool, std::string*)) const {
        Device d = *this;
        d.power_up = up;
        return d;
    }
    constexpr Device surviving_reboot() const {
        Device d = *this;
        d.survives_reboot = true;
        return d;
    }
    template <size_t N>
    constexpr Device with_settings(const SettingKey (&k)[N], void (*load)(const Board&, const SettingsMap&)) const {
        Device d = *this;
        d.keys = k;
        d.key_count = N;
        d.load_settings = load;
        return d;
    }
    constexpr Device with_parsed_settings(void (*load)(const Board&, const SettingsMap&)) const {
        Device d = *this;
        d.load_settings = load;
        return d;
    }
    constexpr Device with_tick(bool (*t)(const Board&, TickScope), uint32_t watched) const {
        Device d = *this;
        d.tick = t;
        d.watched_bytes = watched;
        return d;
    }
    constexpr Device with_show(void (*s)(const Board&, Report&)) const {
        Device d = *this;
        d.show = s;
        return d;
    }
    constexpr Device with_window(int number, const char* window_name, uint32_t size) const {
        Device d = *this;
        d.window.number = number;
        d.window.name = window_name;
        d.window.size = size;
        return d;
    }
    constexpr Device with_paths(bool (*s)(const std::string&),
                                OpenResult (*o)(const Board&, const std::string&, int)) const {
        Device d = *this;
        d.serves = s;
        d.open = o;
        return d;
    }
    constexpr Device with_listing(void (*l)(const Board&, const std::string&, std::vector<std::string>*)) const {
        Device d = *this;
        d.list = l;
        return d;
    }
    constexpr Device with_i2c(std::unique_ptr<I2cChip> (*chip)(const Board&, int, uint16_t),
                              void (*buses)(const Board&, std::vector<int>*)) const {
        Device d = *this;
        d.i2c_chip = chip;
        d.i2c_buses = buses;
        return d;
    }
};

// Every device of the board, in the registry's order.
const std::vector<const Device*>& devices();

// Register windows of the UIO device.
const WindowSpec* find_window(int number);
const WindowSpec* find_window(const std::string& name_or_number);

// A window's file as the FPGA design's reset leaves it: zeros but for the
// given words (byte offset, value). Written in place, so programs that have
// the window mapped see the reset.
struct ResetWord {
    uint32_t offset;
    uint32_t value;
};
bool reset_window(const Board& board, int number, uint32_t size, const std::vector<ResetWord>& words,
                  std::string* error);

// The device that serves a board path (normalised), or null.
const Device* device_for_path(const std::string& path);
// The names the devices put in a directory (a board path, or "/dev"), each
// once; empty when no device keeps anything there.
std::vector<std::string> listed_names(const Board& board, const std::string& dir);

// The FPGA's answer to what programs wrote, and engines advanced to now:
// every device's tick, in order, with the board held. A Reach tick is
// skipped whole when the ticks before it changed nothing themselves, no
// device follows time, and the watched words, the change counters and the
// settings are as those ticks left them: each tick would find nothing to do.
void run_ticks(const Board& board, TickScope scope = TickScope::Full);
// With QZ_SIM_CHECK_TICKS=1 in its environment, a process runs the ticks
// at every reach that would be skipped too, and stops (abort, with the
// device named on standard error) when they change anything: some tick
// reads more than it watches. The project's tests run with it.
bool tick_check_enabled();
// A tick of a program that links the library (a test's model), run after
// the devices' own at every reach; it watches no window words.
void register_tick(bool (*tick)(const Board& board, TickScope scope));

// Every device's show section, in order.
void show_board(const Board& board, Report& report);
// Every device at power-up, in order.
bool power_up_devices(const Board& board, bool fresh, std::string* error);
// Every device a reboot powers up again (not those that survive one), in order.
bool reboot_devices(const Board& board, std::string* error);

}  // namespace qzsim

#endif
