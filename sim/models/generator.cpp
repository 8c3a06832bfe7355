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
#include "generator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "eeprom.h"
#include "generator_map.h"
#include "libm.h"
#include "max7311.h"
#include "mcp4716.h"
#include "registry.h"
#include "report.h"
#include "state.h"
#include "state_fields.h"

namespace qzsim {

extern const Device kGeneratorDevice;

namespace {

using gen_map::kTableEntries;

constexpr double kClockNs = 4.0;
constexpr uint64_t kNsPerClock = 4;  // the converter clock, in integers
constexpr uint64_t kClocksPerMicrosecond = 250;
constexpr double kNever = std::numeric_limits<double>::infinity();
// Bursts longer than this (about 146 years) count as never ending.
constexpr uint64_t kLongestBurstClocks = uint64_t{1} << 60;

int32_t clamp14(int64_t v) { return static_cast<int32_t>(v < -8192 ? -8192 : v > 8191 ? 8191 : v); }

// ---- the engine's state ------------------------------------------------------

// What the engine saw of a channel at its last tick, and what it decided.
struct ChannelRecord {
    uint32_t seen;
    uint32_t config;  // the channel's bits, the alarm left out
    uint32_t amp_offset, wrap, step, burst_count, burst_reps, burst_delay;
    int64_t start_ns;
    int64_t anchor_ns;
    uint32_t latched;  // the temperature alarm, held by the latch bit
};
}  // namespace
QZSIM_STATE_FIELDS(ChannelRecord, seen, config, amp_offset, wrap, step, burst_count, burst_reps, burst_delay,
                   start_ns, anchor_ns, latched)
namespace {

// The external trigger input as the comparator saw it.
struct ExtRecord {
    uint32_t seen;
    uint32_t kind;
    double amplitude, frequency, offset, threshold;
};
}  // namespace
QZSIM_STATE_FIELDS(ExtRecord, seen, kind, amplitude, frequency, offset, threshold)
namespace {

struct GeneratorState {
    ChannelRecord ch[2];
    ExtRecord ext;
    uint32_t config_word;   // the configuration register as the last tick left it
    uint64_t seen_settings;  // change counters of what the engine depends on
    uint64_t seen_dac;
    uint32_t tables_known;   // the copies below are what the windows held
    uint32_t table[2][kTableEntries];
};
}  // namespace
QZSIM_STATE_FIELDS(GeneratorState, ch, ext, config_word, seen_settings, seen_dac, tables_known, table)
namespace {

GeneratorState& engine(const Board& board) { return board.state<GeneratorState>(kGeneratorDevice); }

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
    if (config & gen_map::kGated) return GeneratorChannel::Mode::Gated;
    switch (gen_map::kSelect.get(config)) {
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
    using namespace gen_map;
    GenRegisters r;
    r.config = channel_bits(reg(w, kConfig), ch);
    r.amp_offset = reg(w, block_reg(ch, kAmplitudeOffset));
    r.wrap = reg(w, block_reg(ch, kCounterWrap));
    r.step = reg(w, block_reg(ch, kCounterStep));
    r.burst_count = reg(w, block_reg(ch, kBurstCount));
    r.burst_reps = reg(w, block_reg(ch, kBurstRepetitions));
    r.burst_delay = reg(w, block_reg(ch, kBurstDelay));
    return r;
}

namespace {

// Entries one pass of the counter covers (the 14-bit index wraps within it).
uint64_t entries_played(const GenRegisters& regs) {
    return regs.step == 0 ? 1 : (uint64_t{regs.wrap} >> 16) + 1;
}

std::shared_ptr<DacTable> make_dac_table(const GenRegisters& regs, const uint32_t* table) {
    auto out = std::make_shared<DacTable>();
    const int32_t amp = code14(gen_map::kAmplitude.get(regs.amp_offset));
    const int32_t offset = code14(gen_map::kOffset.get(regs.amp_offset));
    out->codes.resize(kTableEntries);
    for (uint32_t i = 0; i < kTableEntries; ++i) {
        // Table code times amplitude code over 8192, rounded, plus the offset.
        int64_t p = int64_t{code14(table[i])} * amp;
        int64_t q = p >= 0 ? (p + 4096) >> 13 : -((-p + 4096) >> 13);
        out->codes[i] = clamp14(q + offset);
    }
    const uint64_t entries = entries_played(regs);
    int64_t sum = 0;
    out->min = out->max = out->codes[0];
    for (uint64_t i = 0; i < entries; ++i) {
        int32_t c = out->codes[i & (kTableEntries - 1)];
        sum += c;
        out->min = std::min(out->min, c);
        out->max = std::max(out->max, c);
    }
    out->mean = static_cast<double>(sum) / static_cast<double>(entries);
    return out;
}

// A DAC table made, and what it was made from.
struct KeptDacTable {
    uint32_t amp_offset = 0;
    uint64_t entries = 0;
    std::vector<uint32_t> table;
    std::shared_ptr<const DacTable> dac;
};

}  // namespace

std::shared_ptr<const DacTable> dac_table(const GenRegisters& regs, const volatile uint32_t* table) {
    // A plain read of the window, as the FPGA's own read sees it. One kept
    // per channel and a spare: guarded by the board's lock, which every
    // caller holds (it holds the process's lock with it); never destroyed,
    // as the FPGA's thread may tick while the process exits.
    static auto* kept = new KeptDacTable[3];
    static unsigned next = 0;
    const uint32_t* now = const_cast<const uint32_t*>(table);
    const uint64_t entries = entries_played(regs);
    for (int i = 0; i < 3; ++i) {
        const KeptDacTable& k = kept[i];
        if (k.dac && k.amp_offset == regs.amp_offset && k.entries == entries &&
            std::memcmp(k.table.data(), now, kTableEntries * sizeof(uint32_t)) == 0)
            return k.dac;
    }
    KeptDacTable& k = kept[next++ % 3];
    k.amp_offset = regs.amp_offset;
    k.entries = entries;
    k.table.assign(now, now + kTableEntries);
    k.dac = make_dac_table(regs, k.table.data());
    return k.dac;
}

GeneratorChannel::GeneratorChannel(const GenRegisters& regs, std::shared_ptr<const DacTable> dac, const GenRun& run,
                                   const GenTriggerInput& ext)
    : regs_(regs), run_(run), ext_(ext), mode_(mode_of(regs.config)), dac_(std::move(dac)) {
    off_ = (regs.config & gen_map::kOutputDisable) ||
           ((regs.config & gen_map::kTempProtect) && (regs.config & gen_map::kTempAlarm));
    endless_reps_ = regs.burst_reps == gen_map::kEndlessRepetitions;
    modulus_ = uint64_t{regs.wrap} + 1;
    if (regs.step != 0) {
        // The burst ends when the counter wraps for the count-th time.
        uint64_t units = uint64_t{regs.burst_count} * modulus_;
        uint64_t clocks = units / regs.step + (units % regs.step != 0 ? 1 : 0);
        burst_clocks_ = clocks > kLongestBurstClocks ? 0 : clocks;
    }
    cycle_clocks_ = burst_clocks_ + uint64_t{regs.burst_delay} * kClocksPerMicrosecond;

    rest_ = clamp14(code14(gen_map::kOffset.get(regs.amp_offset)));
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
    return static_cast<int32_t>((counter >> 16) & (kTableEntries - 1));
}

bool GeneratorChannel::start_recorded() const {
    const bool exact = run_.start_ns < static_cast<int64_t>(kExactClocks * kNsPerClock);
    return exact && (mode_ == Mode::Internal ||
                     ((mode_ == Mode::Rising || mode_ == Mode::Falling) && !source_periodic(ext_.source)));
}

int64_t GeneratorChannel::clocks_into_sequence(uint64_t c, double length) const {
    if (run_.start_ns < 0) return -1;
    const uint64_t t = c * kNsPerClock, s = static_cast<uint64_t>(run_.start_ns);
    if (t < s || !(static_cast<double>(t - s) < length)) return -1;
    return static_cast<int64_t>((t - s) / kNsPerClock);
}

void GeneratorChannel::indices(uint64_t c0, uint64_t stride, size_t n, int32_t* out) const {
    if (mode_ == Mode::Stopped) {
        std::fill(out, out + n, -1);
        return;
    }
    if (!start_recorded()) {
        for (size_t i = 0; i < n; ++i) out[i] = index_at(static_cast<double>((c0 + i * stride) * kNsPerClock));
        return;
    }
    const double length = sequence_ns();
    const bool plain = continuous();
    // Between two samples of a continuous sequence the counter moves on by this.
    const uint64_t advance = (stride % modulus_) * regs_.step % modulus_;
    const int64_t first = clocks_into_sequence(c0, length);
    if (plain && n > 0 && first >= 0 && clocks_into_sequence(c0 + (n - 1) * stride, length) >= 0) {
        // All of them play: the counter alone moves.
        uint64_t counter = (static_cast<uint64_t>(first) % modulus_) * regs_.step % modulus_;
        for (size_t i = 0; i < n; ++i) {
            out[i] = static_cast<int32_t>((counter >> 16) & (kTableEntries - 1));
            counter += advance;
            if (counter >= modulus_) counter -= modulus_;
        }
        return;
    }
    uint64_t counter = 0;
    bool follows = false;
    for (size_t i = 0; i < n; ++i) {
        const int64_t since = clocks_into_sequence(c0 + i * stride, length);
        const int64_t clocks = since < 0 ? -1 : sequence_clocks_at(static_cast<uint64_t>(since));
        if (clocks < 0) {
            out[i] = -1;
            follows = false;
            continue;
        }
        if (follows) {
            counter += advance;
            if (counter >= modulus_) counter -= modulus_;
        } else {
            counter = (static_cast<uint64_t>(clocks) % modulus_) * regs_.step % modulus_;
        }
        follows = plain;
        out[i] = static_cast<int32_t>((counter >> 16) & (kTableEntries - 1));
    }
}

bool GeneratorChannel::code_constant(uint64_t a, uint64_t b) const {
    if (mode_ == Mode::Stopped) return true;
    if (!dac_) return false;  // timing only: no codes
    if (dac_->min == dac_->max && dac_->min == rest_) return true;
    if (!start_recorded()) return false;
    const double length = sequence_ns();
    const int64_t na = clocks_into_sequence(a, length), nb = clocks_into_sequence(b, length);
    if (na < 0 && nb < 0) {
        // Resting at both ends: wholly before the start or after the end, or around the whole sequence.
        const uint64_t s = static_cast<uint64_t>(run_.start_ns);
        return run_.start_ns < 0 || b * kNsPerClock < s || a * kNsPerClock >= s;
    }
    if (na < 0 || nb < 0 || !continuous()) return false;
    if (dac_->min == dac_->max || regs_.step == 0) return true;
    const uint64_t span = static_cast<uint64_t>(nb - na);
    if (span >= modulus_) return false;
    // Without a wrap between them, one entry plays if both ends play it.
    const uint64_t from = (static_cast<uint64_t>(na) % modulus_) * regs_.step % modulus_;
    const uint64_t to = from + span * regs_.step;
    return to < modulus_ && (from >> 16) == (to >> 16);
}

double GeneratorChannel::settled_code(double t) const {
    double s;
    if (!sequence_start(t, &s)) return rest_;
    if (regs_.burst_count == 0 || burst_clocks_ == 0) return period_mean_code();
    if (!endless_reps_) return rest_;
    double burst = static_cast<double>(burst_clocks_), cycle = static_cast<double>(cycle_clocks_);
    return (burst * period_mean_code() + (cycle - burst) * rest_) / cycle;
}

bool gen_run_state(const Board& board, GenRun out[2]) {
    out[0] = out[1] = GenRun{};
    if (!board.has_state()) return false;
    BoardLock lock(board);
    const GeneratorState& s = engine(board);
    for (int ch = 0; ch < 2; ++ch) {
        if (!s.ch[ch].seen) continue;
        out[ch].start_ns = s.ch[ch].start_ns;
        out[ch].anchor_ns = s.ch[ch].anchor_ns;
    }
    return true;
}

namespace {

// ---- the tick ------------------------------------------------------------------

// What a tick takes in: the registers now, whether a table changed, and
// the external input before and now.
struct TickInputs {
    int64_t now;
    GenRegisters regs[2];
    bool sync = false;  // a frequency, phase or table change: both channels restart
    GenTriggerInput ext_old, ext_new;
    bool ext_changed = false;
    bool old_high = false, new_high = false;
};

// The tables differ from the copies (which then take the new contents).
// Other processes write the window too; a plain read for the snapshot is
// what the FPGA's own read would see.
bool tables_changed(const volatile uint32_t* w, GeneratorState& s) {
    bool changed = false;
    for (int ch = 0; ch < 2; ++ch) {
        const uint32_t* now = const_cast<const uint32_t*>(w + gen_map::kTable[ch] / 4);
        if (std::memcmp(s.table[ch], now, sizeof s.table[ch]) == 0) continue;
        std::memcpy(s.table[ch], now, sizeof s.table[ch]);
        changed = true;
    }
    const bool known = s.tables_known != 0;
    s.tables_known = 1;
    return changed && known;
}

bool registers_as_seen(const ChannelRecord& c, const GenRegisters& r) {
    return c.seen && c.config == (r.config & ~gen_map::kTempAlarm) && c.amp_offset == r.amp_offset &&
           c.wrap == r.wrap && c.step == r.step && c.burst_count == r.burst_count && c.burst_reps == r.burst_reps &&
           c.burst_delay == r.burst_delay;
}

void read_external(const Board& board, const GeneratorState& s, TickInputs* in) {
    const bool need = needs_external(in->regs[0].config) || needs_external(in->regs[1].config);
    in->ext_new.source = analog_settings(board).external;
    if (need && !mcp4716_ext_trigger_threshold_volts(board, &in->ext_new.threshold)) in->ext_new.threshold = 0.0;
    in->ext_changed = need && s.ext.seen && !same_ext(s.ext, in->ext_new.source, in->ext_new.threshold);
    in->ext_old = in->ext_new;
    if (s.ext.seen) {
        in->ext_old.source = ext_source_of(s.ext);
        in->ext_old.threshold = s.ext.threshold;
    }
    const double t = static_cast<double>(in->now);
    in->old_high = in->ext_old.high(t);
    in->new_high = in->ext_new.high(t);
}

// A gated channel: the sequence runs while the external input is high.
void decide_gated(const TickInputs& in, bool setup, GenRun* run) {
    const double t = static_cast<double>(in.now);
    if (in.sync || setup) {
        *run = {-1, in.now};
        if (!source_periodic(in.ext_new.source) && in.new_high) run->start_ns = in.now;
    } else if (in.ext_changed) {
        int64_t opened = in.now;
        double start;
        if (in.old_high && gate_open_since(in.ext_old, *run, t, &start)) opened = static_cast<int64_t>(start);
        *run = {-1, in.now};
        if (!source_periodic(in.ext_new.source) && in.new_high) run->start_ns = opened;
    }
}

// An edge-triggered channel: each edge of the right sense starts a sequence.
void decide_edge(const TickInputs& in, const GeneratorChannel& before, bool setup, bool soft, const GenRegisters& r,
                 GenRun* run) {
    const double t = static_cast<double>(in.now);
    double start;
    if (in.sync || setup) {
        *run = {-1, in.now};
    } else if (in.ext_changed) {
        // What plays now under the old input goes on to its end.
        run->start_ns = before.sequence_start(t, &start) ? static_cast<int64_t>(start) : -1;
        run->anchor_ns = in.now;
    }
    const GeneratorChannel after(r, nullptr, *run, in.ext_new);
    const bool busy = after.sequence_start(t, &start);
    const bool rising = before.mode() == GeneratorChannel::Mode::Rising;
    const bool step_edge = in.ext_changed && in.old_high != in.new_high && in.new_high == rising;
    if (!busy && (soft || step_edge)) run->start_ns = in.now;
}

// What the channel plays from this tick on.
GenRun decide_run(const TickInputs& in, const ChannelRecord& o, const GenRegisters& r) {
    const uint32_t watched = gen_map::kSelect.mask() | gen_map::kGated;
    const bool setup = !o.seen || (o.config & watched) != (r.config & watched) || o.burst_count != r.burst_count ||
                       o.burst_reps != r.burst_reps || o.burst_delay != r.burst_delay;
    const bool soft = o.seen && !(o.config & gen_map::kSoftwareTrigger) && (r.config & gen_map::kSoftwareTrigger);
    GenRun run{o.seen ? o.start_ns : -1, o.seen ? o.anchor_ns : in.now};
    const GeneratorChannel before(r, nullptr, run, in.ext_old);
    switch (before.mode()) {
    case GeneratorChannel::Mode::Stopped:
        if (in.sync || setup) run = {-1, in.now};
        break;
    case GeneratorChannel::Mode::Internal:
        if (in.sync || setup || soft) run = {in.now, in.now};
        break;
    case GeneratorChannel::Mode::Gated: decide_gated(in, setup, &run); break;
    case GeneratorChannel::Mode::Rising:
    case GeneratorChannel::Mode::Falling: decide_edge(in, before, setup, soft, r, &run); break;
    }
    return run;
}

// The run-time alarm follows the driver; with the latch set it holds once
// raised, until the latch is cleared. The channel's alarm bit.
uint32_t alarm_bit(ChannelRecord& c, const GenRegisters& r, bool overheat, int ch) {
    if (!(r.config & gen_map::kTempLatch)) c.latched = 0;
    else if (overheat) c.latched = 1;
    return overheat || c.latched ? gen_map::kTempAlarm << (gen_map::kChannelShift * static_cast<uint32_t>(ch)) : 0;
}

void record(ChannelRecord& c, const GenRegisters& r, const GenRun& run) {
    c.seen = 1;
    c.config = r.config & ~gen_map::kTempAlarm;
    c.amp_offset = r.amp_offset;
    c.wrap = r.wrap;
    c.step = r.step;
    c.burst_count = r.burst_count;
    c.burst_reps = r.burst_reps;
    c.burst_delay = r.burst_delay;
    c.start_ns = run.start_ns;
    c.anchor_ns = run.anchor_ns;
}

void record_external(ExtRecord& e, const TickInputs& in) {
    const bool need = needs_external(in.regs[0].config) || needs_external(in.regs[1].config);
    e = ExtRecord{};
    if (!need) return;
    e.seen = 1;
    e.kind = static_cast<uint32_t>(in.ext_new.source.kind);
    e.amplitude = in.ext_new.source.amplitude;
    e.frequency = in.ext_new.source.frequency;
    e.offset = in.ext_new.source.offset;
    e.threshold = in.ext_new.threshold;
}

// Nothing the engine answers changed since its last tick: the registers,
// the settings, the trigger DAC (counters, so no compare of their state).
bool as_left(const Board& board, const GeneratorState& s, const volatile uint32_t* w) {
    return s.seen_settings == board.settings_changes() && s.seen_dac == board.changes(kMcp4716Device) &&
           reg(w, gen_map::kConfig) == s.config_word && registers_as_seen(s.ch[0], gen_registers(w, 0)) &&
           registers_as_seen(s.ch[1], gen_registers(w, 1));
}

// A tick does nothing unless a register, a table (looked at on full ticks
// only), the settings or the trigger DAC changed since the last one. What
// plays follows from the time when it is asked; the tick never needs it.
bool tick(const Board& board, TickScope scope) {
    volatile uint32_t* w = board.window(gen_map::kWindow);
    if (!w) return false;
    GeneratorState& s = engine(board);
    const bool tables = (scope == TickScope::Full || !s.tables_known) && tables_changed(w, s);
    if (!tables && as_left(board, s, w)) return false;
    TickInputs in;
    in.now = static_cast<int64_t>(board.now_ns());
    in.regs[0] = gen_registers(w, 0);
    in.regs[1] = gen_registers(w, 1);
    s.seen_settings = board.settings_changes();
    s.seen_dac = board.changes(kMcp4716Device);
    read_external(board, s, &in);
    in.sync = tables;
    for (int ch = 0; ch < 2; ++ch)
        in.sync = in.sync || (s.ch[ch].seen && (s.ch[ch].wrap != in.regs[ch].wrap || s.ch[ch].step != in.regs[ch].step));
    uint32_t alarms = 0;
    for (int ch = 0; ch < 2; ++ch) {
        const GenRun run = decide_run(in, s.ch[ch], in.regs[ch]);
        alarms |= alarm_bit(s.ch[ch], in.regs[ch], analog_settings(board).out[ch].overheat, ch);
        record(s.ch[ch], in.regs[ch], run);
    }
    record_external(s.ext, in);
    const uint32_t alarm_mask = gen_map::kTempAlarm | (gen_map::kTempAlarm << gen_map::kChannelShift);
    store_if_changed(w, gen_map::kConfig, (reg(w, gen_map::kConfig) & ~alarm_mask) | alarms);
    s.config_word = reg(w, gen_map::kConfig);
    board.note_change(kGeneratorDevice);
    return false;
}

bool power_up(const Board& board, bool, std::string* error) {
    GeneratorState& s = engine(board);
    std::memset(&s, 0, sizeof s);
    s.ch[0].start_ns = s.ch[1].start_ns = -1;
    return reset_window(board, gen_map::kWindow, gen_map::kSize, {{gen_map::kConfig, gen_map::kConfigReset}}, error);
}

constexpr double kDacClockHz = 2.5e8;
constexpr double kPi = 3.141592653589793;

// The FPGA scales table entries by the amplitude code over 8192 of the
// output's full scale; the calibration of the gain the relay is in applies.
struct Calibration {
    double full_scale[2][2];  // [channel][x5]
    int32_t offset[2][2];
    bool from_eeprom;
};

Calibration load_calibration(const Board& board) {
    Calibration c{};
    CalibRecord r;
    c.from_eeprom = read_calibration(board, &r);
    for (int ch = 0; ch < 2; ++ch) {
        for (int x5 = 0; x5 < 2; ++x5) {
            // Words 0/1 full scale x1, 2/3 offset x1, 4-7 the same at x5.
            uint32_t fs = c.from_eeprom ? r.word[4 * x5 + ch] : 0;
            uint32_t off = c.from_eeprom ? r.word[4 * x5 + 2 + ch] : 0;
            c.full_scale[ch][x5] = full_scale_volts(fs);
            c.offset[ch][x5] = static_cast<int32_t>(off);
        }
    }
    return c;
}

// Reference shapes, one period over the table, as codes.
int32_t to_code(double v) {
    double c = libm::round(v * 8192.0);
    if (c > 8191) c = 8191;
    if (c < -8192) c = -8192;
    return static_cast<int32_t>(c);
}

struct Shape {
    const char* name;
    std::vector<int32_t> codes;
};

std::vector<Shape> reference_shapes() {
    std::vector<Shape> shapes = {{"sine", {}}, {"triangle", {}}, {"ramp up", {}}, {"ramp down", {}}};
    for (auto& s : shapes) s.codes.resize(kTableEntries);
    for (uint32_t i = 0; i < kTableEntries; ++i) {
        double x = static_cast<double>(i) / kTableEntries;
        shapes[0].codes[i] = to_code(libm::sin(2 * kPi * x));
        shapes[1].codes[i] = to_code(libm::asin(libm::sin(2 * kPi * x)) / kPi * 2);
        // Ramp up rises to 1.0 one entry before the end, then drops to 0.
        shapes[2].codes[i] = i == kTableEntries - 1 ? 0 : to_code((i + 2.0) / kTableEntries);
        shapes[3].codes[i] = to_code(1.0 - x);
    }
    return shapes;
}

// Phase of the first harmonic, for finding how far a table is rotated.
double first_harmonic_phase(const std::vector<int32_t>& t) {
    double re = 0, im = 0;
    for (uint32_t i = 0; i < kTableEntries; ++i) {
        double a = 2 * kPi * i / kTableEntries;
        re += t[i] * libm::cos(a);
        im -= t[i] * libm::sin(a);
    }
    return libm::atan2(im, re);
}

struct Guess {
    std::string kind;
    int32_t rotation = -1;  // entries the shape is shifted by, -1 when it has none
};

Guess guess_shape(const std::vector<int32_t>& table) {
    int32_t lo = table[0], hi = table[0];
    uint32_t highs = 0;
    for (int32_t v : table) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (lo == hi) return {lo == 0 ? "zero" : lo == 8191 ? "dc" : "constant", -1};
    bool two_level = true;
    for (int32_t v : table) {
        if (v == 8191) ++highs;
        else if (v != -8192) two_level = false;
    }
    if (two_level) {
        // Square and PWM differ only in the share of high entries.
        char b[48];
        if (highs == kTableEntries / 2) return {"square", -1};
        std::snprintf(b, sizeof b, "pwm (%.1f%% high)", 100.0 * highs / kTableEntries);
        return {b, -1};
    }
    double phase = first_harmonic_phase(table);
    for (const Shape& s : reference_shapes()) {
        double d = first_harmonic_phase(s.codes) - phase;
        long r = libm::lround(d / (2 * kPi) * kTableEntries);
        uint32_t rot = static_cast<uint32_t>(((r % 16384) + 16384) % 16384);
        int32_t worst = 0;
        for (uint32_t i = 0; i < kTableEntries && worst <= 4; ++i) {
            int32_t e = table[(i + rot) % kTableEntries] - s.codes[i];
            worst = std::max(worst, e < 0 ? -e : e);
        }
        if (worst <= 4) return {s.name, static_cast<int32_t>(rot)};
    }
    return {"arbitrary", -1};
}

// Volts to the millivolt: finer digits only show the code step. Adding 0.0
// turns -0 into 0.
double to_millivolt(double volts) { return libm::round(volts * 1000.0) / 1000.0 + 0.0; }

std::string trigger_name(uint32_t bits) {
    if (bits & gen_map::kGated) return "gated burst";
    const uint32_t select = gen_map::kSelect.get(bits);
    switch (select) {
    case 1: return "internal";
    case 2: return "external 2";
    case 3: return "external 3";
    default: return "none (" + std::to_string(select) + ")";
    }
}

// Frequency, levels and sequence as the registers set them.
void show_settings(Report& report, const GenRegisters& r, const Calibration& cal, const Max7311FrontEnd* fe,
                   int ch) {
    report.field("enabled", (r.config & gen_map::kOutputDisable) == 0);
    const bool x5 = fe && fe->x5[ch];
    report.field("gain", fe ? (x5 ? "x5" : "x1") : "unknown");
    // The whole table is 2^30 counter units.
    report.field("frequency", r.step * kDacClockHz / 1073741824.0, "Hz");
    const int32_t amp = code14(gen_map::kAmplitude.get(r.amp_offset));
    const int32_t off = code14(gen_map::kOffset.get(r.amp_offset)) - cal.offset[ch][x5];
    const double fs = cal.full_scale[ch][x5];
    report.field("amplitude", to_millivolt(amp / 8192.0 * fs), "V");
    report.field("offset", to_millivolt(off / 8192.0 * fs), "V");
    if (!cal.from_eeprom) report.field("calibration", "none (EEPROM missing or short)");
    report.field("mode", r.burst_count != 0 ? "burst" : "continuous");
    report.field("trigger", trigger_name(r.config));
    if (r.burst_count == 0) return;
    report.field("burst periods", static_cast<int64_t>(r.burst_count));
    if (r.burst_reps == gen_map::kEndlessRepetitions) report.field("bursts", "endless");
    else report.field("bursts", static_cast<int64_t>(r.burst_reps) + 1);
    report.field("burst delay", static_cast<double>(r.burst_delay), "us");
}

void show_table(Report& report, const volatile uint32_t* gen, const GenRegisters& r, int ch) {
    std::vector<int32_t> table(kTableEntries);
    const volatile uint32_t* data = gen + gen_map::kTable[ch] / 4;
    for (uint32_t i = 0; i < kTableEntries; ++i) table[i] = code14(data[i]);
    report.begin("table");
    report.field("length", static_cast<int64_t>((static_cast<uint64_t>(r.wrap) + 1) >> 16));
    const auto [lo, hi] = std::minmax_element(table.begin(), table.end());
    report.field("min code", static_cast<int64_t>(*lo));
    report.field("max code", static_cast<int64_t>(*hi));
    const Guess g = guess_shape(table);
    report.field("shape", g.kind);
    if (g.rotation >= 0) report.field("phase", g.rotation * 360.0 / kTableEntries, "deg");
    report.end();
}

void show_generator(const Board& board, Report& report) {
    report.begin("generator");
    const volatile uint32_t* gen = board.window(gen_map::kWindow);
    if (!gen) {
        report.field("window", "unreadable");
        report.end();
        return;
    }
    const Calibration cal = load_calibration(board);
    Max7311FrontEnd fe;
    const bool have_fe = max7311_front_end(board, &fe);
    for (int ch = 0; ch < 2; ++ch) {
        const GenRegisters r = gen_registers(gen, ch);
        report.begin("output " + std::to_string(ch + 1));
        show_settings(report, r, cal, have_fe ? &fe : nullptr, ch);
        show_table(report, gen, r, ch);
        report.end();
    }
    report.end();
}

}  // namespace

extern const Device kGeneratorDevice = Device("generator")
                                           .with_state<GeneratorState>(power_up)
                                           .with_tick(tick, gen_map::kRegisterBytes)
                                           .with_show(show_generator)
                                           .with_window(gen_map::kWindow, "gen", gen_map::kSize);

}  // namespace qzsim
