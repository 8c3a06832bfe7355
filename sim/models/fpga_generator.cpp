// The generator engine. The FPGA sees the registers only as they stand at a
// tick, so it reacts to what changed since the last one:
//   - counter step, counter wrap or a table of either channel changed: the
//     synchronise pulse that ends every frequency or phase change (the pulse
//     itself is over before any tick sees it); both channels restart;
//   - trigger select, gated bit or a burst register changed: the channel is
//     set up anew (an internal select starts at once, "restarts with the
//     burst settings just written");
//   - the select's lowest bit went from 0 to 1: the software trigger (the
//     simultaneous trigger ORs it in on both channels).
// A write that leaves a register as it was is not seen.
#include "fpga_generator.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "mcp4716.h"
#include "real.h"
#include "tick.h"

namespace qzsim {
namespace {

constexpr double kClockNs = 4.0;
constexpr uint64_t kClocksPerMicrosecond = 250;
constexpr double kNever = std::numeric_limits<double>::infinity();
// Bursts longer than this (about 146 years) count as never ending.
constexpr uint64_t kLongestBurstClocks = uint64_t{1} << 60;

int32_t code14(uint32_t field) {
    field &= 0x3FFFu;
    return field & 0x2000u ? static_cast<int32_t>(field) - 0x4000 : static_cast<int32_t>(field);
}

int32_t clamp14(int64_t v) { return static_cast<int32_t>(v < -8192 ? -8192 : v > 8191 ? 8191 : v); }

// ---- the state file --------------------------------------------------------

constexpr uint32_t kStateMagic = 0x47454E31;  // "GEN1"
constexpr uint32_t kStateVersion = 1;

struct ChannelRecord {
    uint32_t seen;
    uint32_t config;
    uint32_t block[8];
    uint64_t table_hash;
    int64_t start_ns;
    int64_t anchor_ns;
    uint32_t latched;
    uint32_t reserved;
};

struct ExtRecord {
    uint32_t seen;
    uint32_t kind;
    double amplitude, frequency, offset, threshold;
};

struct StateRecord {
    uint32_t magic, version;
    ChannelRecord ch[2];
    ExtRecord ext;
};

std::string state_path(const Board& board) { return board.path("fpga/generator.state"); }

void fresh_state(StateRecord* s) {
    std::memset(s, 0, sizeof *s);
    s->magic = kStateMagic;
    s->version = kStateVersion;
    for (auto& c : s->ch) c.start_ns = -1;
}

bool read_state(int fd, StateRecord* s) {
    StateRecord r;
    if (real::pread(fd, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r) || r.magic != kStateMagic ||
        r.version != kStateVersion)
        return false;
    *s = r;
    return true;
}

// Four independent lanes: every tick hashes both tables, and one chain of
// dependent multiplications would be most of the tick's cost.
uint64_t table_hash(const volatile uint32_t* t) {
    uint64_t h[4] = {1469598103934665603ull, 0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull};
    for (uint32_t i = 0; i < kGenTableEntries; i += 4)
        for (uint32_t k = 0; k < 4; ++k) h[k] = (h[k] ^ t[i + k]) * 1099511628211ull;
    return (h[0] ^ (h[1] >> 1)) + (h[2] ^ (h[3] << 1)) * 31;
}

// The tables rarely change between ticks: a copy of what this process last
// hashed lets an unchanged table (one memcmp) skip the hash.
struct TableCache {
    std::mutex mutex;
    std::string dir;
    std::vector<uint32_t> copy[2];
    uint64_t hash[2] = {0, 0};
};
TableCache& table_cache() {
    static auto* c = new TableCache();
    return *c;
}

uint64_t cached_table_hash(const Board& board, int ch, const volatile uint32_t* t) {
    // Other processes write the window too; reading it plainly for a
    // snapshot is what the FPGA's own read would see.
    const uint32_t* now = const_cast<const uint32_t*>(t);
    TableCache& c = table_cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.dir != board.dir()) {
        c.dir = board.dir();
        c.copy[0].clear();
        c.copy[1].clear();
    }
    std::vector<uint32_t>& copy = c.copy[ch];
    if (copy.size() == kGenTableEntries && std::memcmp(copy.data(), now, kGenTableEntries * 4) == 0)
        return c.hash[ch];
    copy.assign(now, now + kGenTableEntries);
    c.hash[ch] = table_hash(copy.data());
    return c.hash[ch];
}

Source ext_source_of(const ExtRecord& e) {
    Source s;
    s.kind = static_cast<Source::Kind>(e.kind);
    s.amplitude = e.amplitude;
    s.frequency = e.frequency;
    s.offset = e.offset;
    return s;
}

bool same_ext(const ExtRecord& e, const Source& s, double threshold) {
    return e.kind == static_cast<uint32_t>(s.kind) && e.amplitude == s.amplitude && e.frequency == s.frequency &&
           e.offset == s.offset && e.threshold == threshold;
}

GeneratorChannel::Mode mode_of(uint32_t config) {
    if (config & kGenGated) return GeneratorChannel::Mode::Gated;
    switch (config & kGenSelectMask) {
    case 1: return GeneratorChannel::Mode::Internal;
    case 2: return GeneratorChannel::Mode::Rising;
    case 3: return GeneratorChannel::Mode::Falling;
    default: return GeneratorChannel::Mode::Stopped;
    }
}

bool needs_external(uint32_t config) {
    GeneratorChannel::Mode m = mode_of(config);
    return m == GeneratorChannel::Mode::Rising || m == GeneratorChannel::Mode::Falling ||
           m == GeneratorChannel::Mode::Gated;
}

// Since when the gate has been open at t (a gated channel), ignoring how
// long its sequence lasts.
bool gate_open_since(const GenTriggerInput& ext, const GenRun& run, double t, double* since) {
    if (!ext.high(t)) return false;
    double s;
    if (source_periodic(ext.source) && source_last_crossing(ext.source, ext.threshold, true, t, &s))
        s = std::max(s, static_cast<double>(run.anchor_ns));
    else if (source_periodic(ext.source))
        s = static_cast<double>(run.anchor_ns);  // above the threshold all the time
    else
        s = run.start_ns >= 0 ? static_cast<double>(run.start_ns) : static_cast<double>(run.anchor_ns);
    if (t < s) return false;
    *since = s;
    return true;
}

}  // namespace

GenRegisters gen_registers(const volatile uint32_t* w, int ch) {
    const volatile uint32_t* b = w + kGenBlockOffset[ch] / 4;
    GenRegisters r;
    r.config = (w[0] >> (16 * ch)) & 0xFFFFu;
    r.amp_offset = b[0];
    r.wrap = b[1];
    r.step = b[3];
    r.burst_count = b[5];
    r.burst_reps = b[6];
    r.burst_delay = b[7];
    return r;
}

GeneratorChannel::GeneratorChannel(const GenRegisters& regs, const volatile uint32_t* table, const GenRun& run,
                                   const GenTriggerInput& ext)
    : regs_(regs), run_(run), ext_(ext), mode_(mode_of(regs.config)) {
    off_ = (regs.config & kGenDisable) || ((regs.config & kGenTempProtect) && (regs.config & kGenTempAlarm));
    endless_reps_ = regs.burst_reps == 0xFFFFFFFFu;
    modulus_ = uint64_t{regs.wrap} + 1;
    if (regs.step != 0) {
        // The burst ends when the counter wraps for the count-th time.
        uint64_t units = uint64_t{regs.burst_count} * modulus_;
        uint64_t clocks = units / regs.step + (units % regs.step != 0 ? 1 : 0);
        burst_clocks_ = clocks > kLongestBurstClocks ? 0 : clocks;
    }
    cycle_clocks_ = burst_clocks_ + uint64_t{regs.burst_delay} * kClocksPerMicrosecond;

    int32_t amp = code14(regs.amp_offset), offset = code14(regs.amp_offset >> 16);
    rest_ = clamp14(offset);
    if (!table) return;  // timing only
    dac_.resize(kGenTableEntries);
    for (uint32_t i = 0; i < kGenTableEntries; ++i) {
        // Table code times amplitude code over 8192, rounded, plus the offset.
        int64_t p = int64_t{code14(table[i])} * amp;
        int64_t q = p >= 0 ? (p + 4096) >> 13 : -((-p + 4096) >> 13);
        dac_[i] = clamp14(q + offset);
    }
    // Entries one pass of the counter covers (the 14-bit index wraps within it).
    uint64_t entries = regs.step == 0 ? 1 : ((modulus_ - 1) >> 16) + 1;
    int64_t sum = 0;
    min_ = max_ = dac_[0];
    for (uint64_t i = 0; i < entries; ++i) {
        int32_t c = dac_[i & (kGenTableEntries - 1)];
        sum += c;
        min_ = std::min(min_, c);
        max_ = std::max(max_, c);
    }
    mean_ = static_cast<double>(sum) / static_cast<double>(entries);
}

double GeneratorChannel::period_ns() const {
    return regs_.step == 0 ? 0.0 : static_cast<double>(modulus_) / regs_.step * kClockNs;
}

double GeneratorChannel::frequency_hz() const {
    return regs_.step == 0 ? 0.0 : 2.5e8 * regs_.step / static_cast<double>(modulus_);
}

double GeneratorChannel::sequence_ns() const {
    if (regs_.burst_count == 0 || burst_clocks_ == 0 || endless_reps_) return kNever;
    double delay = static_cast<double>(regs_.burst_delay) * kClocksPerMicrosecond;
    return ((static_cast<double>(regs_.burst_reps) + 1.0) * static_cast<double>(cycle_clocks_) - delay) * kClockNs;
}

int64_t GeneratorChannel::sequence_clocks_at(uint64_t n) const {
    if (regs_.burst_count == 0 || burst_clocks_ == 0) return static_cast<int64_t>(n);
    uint64_t k = n / cycle_clocks_;
    if (!endless_reps_ && k > regs_.burst_reps) return -1;
    uint64_t r = n % cycle_clocks_;
    return r < burst_clocks_ ? static_cast<int64_t>(r) : -1;
}

bool GeneratorChannel::sequence_start(double t, double* start) const {
    const double length = sequence_ns();
    switch (mode_) {
    case Mode::Stopped: return false;
    case Mode::Gated: {
        double s;
        if (!gate_open_since(ext_, run_, t, &s) || t - s >= length) return false;
        *start = s;
        return true;
    }
    default: break;
    }
    if (run_.start_ns >= 0) {
        double s = static_cast<double>(run_.start_ns);
        if (s <= t && t - s < length) {
            *start = s;
            return true;
        }
    }
    if (mode_ == Mode::Internal || !source_periodic(ext_.source)) return false;
    // Edges of a periodic input: the first one after the anchor (and after
    // a discrete sequence) starts a sequence, and so does the first one
    // after each sequence ends.
    double from = static_cast<double>(run_.anchor_ns);
    if (run_.start_ns >= 0) {
        if (length == kNever) return false;
        from = std::max(from, static_cast<double>(run_.start_ns) + length);
    }
    double e0;
    if (!source_next_crossing(ext_.source, ext_.threshold, mode_ == Mode::Rising, from, &e0) || t < e0)
        return false;
    if (length == kNever) {
        *start = e0;
        return true;
    }
    double period = source_period_ns(ext_.source);
    double edges = std::max(1.0, std::ceil(length / period - 1e-9));
    double span = edges * period;
    double s = e0 + std::floor((t - e0) / span) * span;
    if (s > t) s -= span;  // the division rounded up
    if (t - s >= length) return false;
    *start = s;
    return true;
}

int32_t GeneratorChannel::index_at(double t) const {
    double s;
    if (!sequence_start(t, &s)) return -1;
    double clock = (t - s) / kClockNs;
    if (!(clock >= 0.0 && clock < 1.8e19)) return -1;
    int64_t clocks = sequence_clocks_at(static_cast<uint64_t>(clock));
    if (clocks < 0) return -1;
    uint64_t counter = (static_cast<uint64_t>(clocks) % modulus_) * regs_.step % modulus_;
    return static_cast<int32_t>((counter >> 16) & (kGenTableEntries - 1));
}

double GeneratorChannel::settled_code(double t) const {
    double s;
    if (!sequence_start(t, &s)) return rest_;
    if (regs_.burst_count == 0 || burst_clocks_ == 0) return mean_;
    if (!endless_reps_) return rest_;
    double burst = static_cast<double>(burst_clocks_), cycle = static_cast<double>(cycle_clocks_);
    return (burst * mean_ + (cycle - burst) * rest_) / cycle;
}

bool gen_run_state(const Board& board, GenRun out[2]) {
    out[0] = out[1] = GenRun{};
    int fd = real::open(state_path(board).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    flock(fd, LOCK_SH);
    StateRecord s;
    bool ok = read_state(fd, &s);
    real::close(fd);
    if (!ok) return false;
    for (int ch = 0; ch < 2; ++ch) {
        if (!s.ch[ch].seen) continue;
        out[ch].start_ns = s.ch[ch].start_ns;
        out[ch].anchor_ns = s.ch[ch].anchor_ns;
    }
    return true;
}

namespace {

void tick_generator(const Board& board) {
    volatile uint32_t* w = window_words(board, kGeneratorWindow);
    if (!w) return;
    int fd = real::open(state_path(board).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    flock(fd, LOCK_EX);
    StateRecord old;
    if (!read_state(fd, &old)) fresh_state(&old);
    StateRecord s = old;

    const int64_t now = static_cast<int64_t>(board.now_ns());
    const double t = static_cast<double>(now);
    AnalogSettings settings = analog_settings(board);

    GenRegisters regs[2] = {gen_registers(w, 0), gen_registers(w, 1)};
    const volatile uint32_t* tables[2] = {w + kGenTableOffset[0] / 4, w + kGenTableOffset[1] / 4};
    uint64_t hashes[2] = {cached_table_hash(board, 0, tables[0]), cached_table_hash(board, 1, tables[1])};

    // The external input matters only to channels that listen to it.
    bool need_ext = needs_external(regs[0].config) || needs_external(regs[1].config);
    GenTriggerInput ext_new;
    ext_new.source = settings.external;
    if (need_ext && !mcp4716_ext_trigger_threshold_volts(board, &ext_new.threshold)) ext_new.threshold = 0.0;
    bool ext_changed = need_ext && old.ext.seen && !same_ext(old.ext, ext_new.source, ext_new.threshold);
    GenTriggerInput ext_old = ext_new;
    if (old.ext.seen) {
        ext_old.source = ext_source_of(old.ext);
        ext_old.threshold = old.ext.threshold;
    }
    const bool old_high = ext_old.high(t), new_high = ext_new.high(t);

    bool sync = false;
    for (int ch = 0; ch < 2; ++ch) {
        const ChannelRecord& o = old.ch[ch];
        if (o.seen && (o.block[1] != regs[ch].wrap || o.block[3] != regs[ch].step || o.table_hash != hashes[ch]))
            sync = true;
    }

    uint32_t alarm_bits = 0;
    for (int ch = 0; ch < 2; ++ch) {
        const ChannelRecord& o = old.ch[ch];
        ChannelRecord& c = s.ch[ch];
        const GenRegisters& r = regs[ch];
        const uint32_t watched = kGenSelectMask | kGenGated;
        bool setup = !o.seen || (o.config & watched) != (r.config & watched) || o.block[5] != r.burst_count ||
                     o.block[6] != r.burst_reps || o.block[7] != r.burst_delay;
        bool soft = o.seen && !(o.config & 1u) && (r.config & 1u);

        GenRun run;
        run.start_ns = o.seen ? o.start_ns : -1;
        run.anchor_ns = o.seen ? o.anchor_ns : now;
        GeneratorChannel before(r, nullptr, run, ext_old);
        double start;
        switch (before.mode()) {
        case GeneratorChannel::Mode::Stopped:
            if (sync || setup) run = {-1, now};
            break;
        case GeneratorChannel::Mode::Internal:
            if (sync || setup || soft) run = {now, now};
            break;
        case GeneratorChannel::Mode::Gated:
            if (sync || setup) {
                run = {-1, now};
                if (!source_periodic(ext_new.source) && new_high) run.start_ns = now;
            } else if (ext_changed) {
                int64_t opened = now;
                if (old_high && gate_open_since(ext_old, run, t, &start)) opened = static_cast<int64_t>(start);
                run = {-1, now};
                if (!source_periodic(ext_new.source) && new_high) run.start_ns = opened;
            }
            break;
        case GeneratorChannel::Mode::Rising:
        case GeneratorChannel::Mode::Falling: {
            if (sync || setup) {
                run = {-1, now};
            } else if (ext_changed) {
                // What plays now under the old input goes on to its end.
                run.start_ns = before.sequence_start(t, &start) ? static_cast<int64_t>(start) : -1;
                run.anchor_ns = now;
            }
            GeneratorChannel after(r, nullptr, run, ext_new);
            bool busy = after.sequence_start(t, &start);
            bool rising = before.mode() == GeneratorChannel::Mode::Rising;
            bool step_edge = ext_changed && old_high != new_high && new_high == rising;
            if (!busy && (soft || step_edge)) run.start_ns = now;
            break;
        }
        }

        // Temperature: the run-time alarm follows the driver; with the latch
        // set it holds once raised, until the latch is cleared.
        bool alarm = settings.out[ch].overheat;
        if (!(r.config & kGenTempLatch)) c.latched = 0;
        else if (alarm) c.latched = 1;
        if (alarm || c.latched) alarm_bits |= kGenTempAlarm << (16 * ch);

        c.seen = 1;
        c.config = r.config & ~kGenTempAlarm;
        c.block[0] = r.amp_offset;
        c.block[1] = r.wrap;
        c.block[3] = r.step;
        c.block[5] = r.burst_count;
        c.block[6] = r.burst_reps;
        c.block[7] = r.burst_delay;
        c.table_hash = hashes[ch];
        c.start_ns = run.start_ns;
        c.anchor_ns = run.anchor_ns;
    }

    const uint32_t alarm_mask = kGenTempAlarm | (kGenTempAlarm << 16);
    uint32_t config = w[0];
    if ((config & alarm_mask) != alarm_bits) w[0] = (config & ~alarm_mask) | alarm_bits;

    if (need_ext) {
        s.ext.seen = 1;
        s.ext.kind = static_cast<uint32_t>(ext_new.source.kind);
        s.ext.amplitude = ext_new.source.amplitude;
        s.ext.frequency = ext_new.source.frequency;
        s.ext.offset = ext_new.source.offset;
        s.ext.threshold = ext_new.threshold;
    } else {
        std::memset(&s.ext, 0, sizeof s.ext);
    }
    if (std::memcmp(&s, &old, sizeof s) != 0) real::pwrite(fd, &s, sizeof s, 0);
    real::close(fd);
}

bool init_generator_state(const Board& board, std::string* error) {
    StateRecord s;
    fresh_state(&s);
    int fd = real::open(state_path(board).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !real::write_all(fd, &s, sizeof s)) {
        if (error) *error = state_path(board) + ": " + std::strerror(errno);
        if (fd >= 0) real::close(fd);
        return false;
    }
    real::close(fd);
    return true;
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_TICK(GeneratorEngine, "generator", qzsim::kGeneratorTickOrder, qzsim::tick_generator)
QZSIM_REGISTER_INIT(GeneratorEngine, "generator engine", 60, qzsim::init_generator_state)
