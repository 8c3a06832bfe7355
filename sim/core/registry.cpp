#include "registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_handle.h"
#include "persist.h"
#include "report.h"
#include "state.h"

namespace qzsim {

extern const Device kClockDevice;
extern const Device kJournalDevice;
extern const Device kBoardSystemDevice;
extern const Device kUioDevice;
extern const Device kHousekeepingDevice;
extern const Device kGeneratorDevice;
extern const Device kAnalogDevice;
extern const Device kAcquisitionDevice;
extern const Device kMax7311Device;
extern const Device kMcp4716Device;
extern const Device kRegisterChipDevice;
extern const Device kI2cDevDevice;
extern const Device kSpidevDevice;
extern const Device kGpioDevice;
extern const Device kAmsDevice;
extern const Device kXadcDevice;
extern const Device kEepromDevice;
extern const Device kI2cAdaptersDevice;
extern const Device kSysfsDevice;

const std::vector<const Device*>& devices() {
    // The clock, the journal and the board's system first (no ticks), then the FPGA (the
    // generator before the acquisition engine, which samples what the
    // generator plays), then the parts on the buses, then the sysfs files;
    // the generic sysfs attributes come last, as every more particular /sys
    // path must match before them.
    static const std::vector<const Device*> list = {
        &kClockDevice,        &kJournalDevice,      &kBoardSystemDevice,  &kUioDevice,          &kHousekeepingDevice,
        &kGeneratorDevice,    &kAnalogDevice,       &kAcquisitionDevice,  &kMax7311Device,
        &kMcp4716Device,      &kRegisterChipDevice, &kI2cDevDevice,       &kSpidevDevice,
        &kGpioDevice,         &kAmsDevice,          &kXadcDevice,         &kEepromDevice,
        &kI2cAdaptersDevice,  &kSysfsDevice,
    };
    return list;
}

const WindowSpec* find_window(int number) {
    for (const Device* d : devices())
        if (d->window.number == number && number >= 0) return &d->window;
    return nullptr;
}

const WindowSpec* find_window(const std::string& name) {
    for (const Device* d : devices())
        if (d->window.number >= 0 && (name == d->window.name || name == std::to_string(d->window.number)))
            return &d->window;
    return nullptr;
}

void* map_window(const Board& board, int number, size_t* length) {
    const WindowSpec* w = find_window(number);
    FileMap m;
    if (!w || !map_file(board.window_file(number), w->size, &m, nullptr)) return nullptr;
    if (length) *length = m.length;
    return m.base;
}

void unmap_window(void* base, size_t length) {
    FileMap m;
    m.base = base;
    m.length = length;
    unmap_file(&m);
}

bool reset_window(const Board& board, int number, uint32_t size, const std::vector<ResetWord>& words,
                  std::string* error) {
    std::vector<uint32_t> image(round_to_pages(size) / sizeof(uint32_t), 0);
    for (const ResetWord& w : words) image[w.offset / 4] = w.value;
    return write_in_place(board.window_file(number), image.data(), image.size() * sizeof(uint32_t), error);
}

namespace {

// The path last looked up by this thread and the device that serves it.
struct LastServed {
    static constexpr size_t kRoom = 128;
    char path[kRoom];
    size_t size = 0;  // 0: none kept
    const Device* device = nullptr;
};
__attribute__((tls_model("initial-exec"))) thread_local LastServed t_last_served;

}  // namespace

const Device* device_for_path(const std::string& path) {
    // Which device serves a path depends on the path alone, and a program
    // names the same node again and again (a loader opens the bus for every
    // register): the last answer is kept.
    LastServed& last = t_last_served;
    if (last.size != 0 && last.size == path.size() && std::memcmp(last.path, path.data(), path.size()) == 0)
        return last.device;
    const Device* found = nullptr;
    for (const Device* d : devices())
        if (d->serves && d->serves(path)) {
            found = d;
            break;
        }
    last.size = 0;
    if (!path.empty() && path.size() <= LastServed::kRoom) {
        std::memcpy(last.path, path.data(), path.size());
        last.size = path.size();
        last.device = found;
    }
    return found;
}

std::vector<std::string> listed_names(const Board& board, const std::string& dir) {
    std::vector<std::string> names;
    for (const Device* d : devices())
        if (d->list) d->list(board, dir, &names);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

namespace {
__attribute__((tls_model("initial-exec"))) thread_local bool t_in_tick = false;

using Tick = bool (*)(const Board&, TickScope);

// The words a device's tick watches: the first `words` of its window, kept
// from record index `at` on.
struct Watched {
    int window;
    uint32_t words;
    uint32_t at;
};

// The devices' ticks in the registry's order (every reach runs them), and
// the window words they watch.
struct TickPlan {
    std::vector<Tick> ticks;
    std::vector<Watched> watched;
    bool recordable = true;  // the watched words fit the record
};

const TickPlan& plan() {
    static const TickPlan* p = [] {
        auto* out = new TickPlan();
        uint32_t at = 0;
        for (const Device* d : devices()) {
            if (!d->tick) continue;
            out->ticks.push_back(d->tick);
            const uint32_t words = d->watched_bytes / sizeof(uint32_t);
            if (words == 0) continue;
            out->watched.push_back({d->window.number, words, at});
            at += words;
        }
        out->recordable = at <= kMaxWatchedWords;
        return out;
    }();
    return *p;
}

// A plain read of a window's words: what the FPGA's own read would see
// (other processes store into them as they like).
const uint32_t* words_of(const volatile uint32_t* window) { return const_cast<const uint32_t*>(window); }

// The watched words of every window are as the last ticks left them.
bool words_as_recorded(const Board& board, const TickPlan& p) {
    BoardHandle& handle = board.handle();
    const TickRecord& r = handle.core()->ticks;
    for (const Watched& w : p.watched) {
        const volatile uint32_t* window = handle.window(w.window);
        if (!window || std::memcmp(r.words + w.at, words_of(window), w.words * sizeof(uint32_t)) != 0) return false;
    }
    return true;
}

// Everything the ticks answer to is as the last ticks left it, and those
// changed nothing themselves: each tick would find nothing to do.
bool nothing_to_answer(const Board& board, const TickPlan& p) {
    const CoreState* core = board.handle().core();
    const TickRecord& r = core->ticks;
    if (!p.recordable || !r.settled || r.follows_time || r.changes != core->changes ||
        r.settings != core->settings_changes)
        return false;
    return words_as_recorded(board, p);
}

// The watched words as the ticks are given them, taken before they run: a
// program may store into a window while they run (another thread, another
// process) after the tick that watches the word has looked, and the next
// reach must see that store as news.
struct GivenWords {
    uint32_t words[kMaxWatchedWords] = {};
    bool whole = true;  // every watched window was there
};

void take_given_words(const Board& board, const TickPlan& p, GivenWords* out) {
    if (!p.recordable) return;
    for (const Watched& w : p.watched) {
        const volatile uint32_t* window = board.window(w.window);
        if (window) std::memcpy(out->words + w.at, words_of(window), w.words * sizeof(uint32_t));
        else out->whole = false;
    }
}

void record_ticks(const Board& board, const TickPlan& p, const GivenWords& given, uint64_t changes_before,
                  bool follows_time) {
    CoreState* core = board.handle().core();
    TickRecord& r = core->ticks;
    r.settled = p.recordable && given.whole && core->changes == changes_before;
    r.follows_time = follows_time;
    r.changes = core->changes;
    r.settings = core->settings_changes;
    if (p.recordable) std::memcpy(r.words, given.words, sizeof r.words);
}

std::vector<Tick>& added_ticks() {
    static auto* v = new std::vector<Tick>();
    return *v;
}

bool run_each_tick(const Board& board, const TickPlan& p, TickScope scope) {
    bool follows_time = false;
    for (Tick tick : p.ticks)
        if (tick(board, scope)) follows_time = true;
    for (Tick tick : added_ticks())
        if (tick(board, scope)) follows_time = true;
    return follows_time;
}

// The ticks of a reach the board skips, run to see that they would have
// done nothing: no change counter moves, none follows time. A program
// stores into the windows without the board held (another thread, another
// process): a word that changed meanwhile explains what the ticks did.
void check_skipped_ticks(const Board& board, const TickPlan& p, const GivenWords& given) {
    const uint64_t changes_before = board.handle().core()->changes;
    std::vector<uint64_t> before;
    for (const Device* d : devices()) before.push_back(board.changes(*d));
    const bool follows_time = run_each_tick(board, p, TickScope::Reach);
    std::string changed;
    for (size_t i = 0; i < devices().size(); ++i)
        if (board.changes(*devices()[i]) != before[i])
            changed += std::string(changed.empty() ? "" : ", ") + devices()[i]->name;
    if (changed.empty() && !follows_time) return;
    if (!words_as_recorded(board, p)) {
        record_ticks(board, p, given, changes_before, follows_time);
        return;
    }
    std::fprintf(stderr,
                 "qz-sim: tick check: at a reach the board skipped, the ticks %s%s%s (a tick reads more than it "
                 "watches)\n",
                 changed.empty() ? "" : "changed ", changed.c_str(),
                 follows_time ? (changed.empty() ? "follow time" : " and follow time") : "");
    std::abort();
}
}  // namespace

bool tick_check_enabled() {
    static const bool on = [] {
        const char* v = std::getenv("QZ_SIM_CHECK_TICKS");
        return v && std::strcmp(v, "1") == 0;
    }();
    return on;
}

void register_tick(bool (*tick)(const Board&, TickScope)) {
    ProcessLock lock;
    added_ticks().push_back(tick);
}

void run_ticks(const Board& board, TickScope scope) {
    if (t_in_tick) return;  // a tick that reaches the emulator again does not recurse
    BoardLock lock(board);
    const TickPlan& p = plan();
    const bool skipped = scope == TickScope::Reach && nothing_to_answer(board, p);
    if (skipped && !tick_check_enabled()) return;
    t_in_tick = true;
    GivenWords given;
    take_given_words(board, p, &given);
    if (skipped) {
        check_skipped_ticks(board, p, given);
    } else {
        const uint64_t before = board.handle().core()->changes;
        record_ticks(board, p, given, before, run_each_tick(board, p, scope));
    }
    t_in_tick = false;
}

namespace {
void show_core(const Board& board, Report& report) {
    report.begin("board");
    report.field("directory", board.dir());
    report.field("time", static_cast<double>(board.now_ns()) / 1e9, "s");
    report.field("journal lines lost", static_cast<int64_t>(board.handle().core()->journal_lost));
    report.field("journal lines dropped", static_cast<int64_t>(board.handle().core()->journal_book.dropped));
    report.end();
}
}  // namespace

void show_board(const Board& board, Report& report) {
    BoardLock lock(board);
    show_core(board, report);
    for (const Device* d : devices())
        if (d->show) d->show(board, report);
}

namespace {
bool power_up_each(const Board& board, bool fresh, bool rebooting, std::string* error) {
    BoardLock lock(board);
    for (const Device* d : devices()) {
        if (rebooting && d->survives_reboot) continue;
        board.note_change(*d);
        if (d->power_up && !d->power_up(board, fresh, error)) return false;
    }
    return true;
}
}  // namespace

bool power_up_devices(const Board& board, bool fresh, std::string* error) {
    return power_up_each(board, fresh, false, error);
}

bool reboot_devices(const Board& board, std::string* error) { return power_up_each(board, false, true, error); }

}  // namespace qzsim
