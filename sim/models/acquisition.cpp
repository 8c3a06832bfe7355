// Acquisition engine of the emulated FPGA. At every tick it first runs the
// time since its last tick with the settings it latched then, then takes
// the registers as they are now (commands, new settings) and publishes its
// read-only words. Work per tick is bounded by the buffer, not by the time
// that passed: of a long stretch only the samples that stay visible are
// computed, and the trigger is looked for within one signal period.
#include "acquisition.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "analog.h"
#include "eeprom.h"
#include "generator.h"
#include "generator_map.h"
#include "libm.h"
#include "max7311.h"
#include "mcp4716.h"
#include "registry.h"
#include "report.h"
#include "state.h"
#include "state_fields.h"

namespace qzsim {

extern const Device kAcquisitionDevice;

namespace {

using namespace osc_map;

constexpr uint32_t kCodeMask = 0x3FFF;
constexpr uint64_t kClockNs = 4;
// Averaging over more clocks than this samples them evenly instead.
constexpr uint32_t kMaxSubsamples = 64;
constexpr uint64_t kChunk = 4096;
// The trigger search evaluates this many samples one by one, then probes
// the rest of its window at this many points and refines a crossing.
constexpr uint64_t kExactSearch = 1u << 18;
constexpr uint64_t kCoarseProbes = 1u << 16;
// Search window for an input that is constant apart from noise.
constexpr uint64_t kQuietSearch = kSamples;


uint32_t saturating_add(uint32_t a, uint64_t b) {
    uint64_t s = static_cast<uint64_t>(a) + b;
    return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

bool active(AcqPhase p) { return p == AcqPhase::Recording || p == AcqPhase::Posting || p == AcqPhase::Rolling; }

// The registers as latched at a tick; they rule until the next.
struct Config {
    uint32_t source = 0;
    int32_t threshold[2] = {0, 0};
    int32_t hysteresis[2] = {0, 0};
    uint32_t delay = 0;  // samples written after the trigger sample
    uint32_t decimation = 1;
    bool averaging = false;
    bool keep = false;

    bool same_grid(const Config& o) const { return decimation == o.decimation && averaging == o.averaging; }
    bool same_trigger(const Config& o) const {
        return source == o.source && threshold[0] == o.threshold[0] && threshold[1] == o.threshold[1] &&
               hysteresis[0] == o.hysteresis[0] && hysteresis[1] == o.hysteresis[1];
    }
};
}  // namespace
QZSIM_STATE_FIELDS(Config, source, threshold, hysteresis, delay, decimation, averaging, keep)
namespace {

Config read_config(const volatile uint32_t* w) {
    Config c;
    c.source = kSource.get(reg(w, kTriggerSource));
    for (int ch = 0; ch < 2; ++ch) {
        c.threshold[ch] = code14(reg(w, kThreshold[ch]));
        // A negative hysteresis counts as none.
        c.hysteresis[ch] = std::max(0, code14(reg(w, kHysteresis[ch])));
    }
    c.delay = reg(w, kDelay);
    c.decimation = std::max(1u, kFactor.get(reg(w, kDecimation)));
    c.averaging = (reg(w, kAveraging) & kAverage) != 0;
    c.keep = (reg(w, kConfig) & kArmKeep) != 0;
    return c;
}

constexpr uint32_t kStateWords = kPreTrigger / 4 + 1;

struct State {
    uint64_t processed_ns = 0;
    Config cfg;
    bool arm_seen = false;
    AcqPhase phase = AcqPhase::Idle;
    // Sample k's last ADC clock is origin_clock + k * decimation.
    uint64_t origin_clock = 0;
    uint64_t next_k = 0;
    uint32_t next_pos = 0;
    uint32_t pre_trigger = 0;
    uint32_t trigger_pos = 0;
    uint64_t post_left = 0;
    bool primed = false;
    bool triggered = false;
    bool trigger_seen = false;
    uint64_t trigger_ns = 0;
    uint32_t filled = 0;
    uint64_t newest_ns = 0;
    uint32_t newest_decimation = 1;

    // The window's register words (0x00-0x2C) as the last tick left them.
    uint32_t words[kStateWords];
};
}  // namespace
QZSIM_STATE_FIELDS(State, processed_ns, cfg, arm_seen, phase, origin_clock, next_k, next_pos, pre_trigger,
                   trigger_pos, post_left, primed, triggered, trigger_seen, trigger_ns, filled, newest_ns,
                   newest_decimation, words)
namespace {

State& engine(const Board& board) { return board.state<State>(kAcquisitionDevice); }

// Decimated (and averaged) samples of the inputs on the engine's grid.
class Sampler {
public:
    Sampler(const Signals& signals, const State& st)
        : sig_(signals),
          origin_(st.origin_clock),
          d_(st.cfg.decimation),
          m_(st.cfg.averaging ? std::min(st.cfg.decimation, kMaxSubsamples) : 1) {}

    double stamp_ns(uint64_t k) const { return static_cast<double>((origin_ + k * d_) * kClockNs); }
    uint64_t decimation() const { return d_; }
    uint32_t subsamples() const { return m_; }

    // The first buffer's worth of samples of ch computed from now on in one
    // run is kept, so that writing those the trigger looked at computes them
    // once (a tick of up to a buffer writes all it looked at).
    void keep(int ch) {
        kept_ch_ = ch;
        kept_.clear();
    }

    void codes(int ch, uint64_t k0, size_t n, int32_t* out) {
        if (ch == kept_ch_ && !kept_.empty() && k0 >= kept_k0_ && k0 + n <= kept_k0_ + kept_.size()) {
            std::copy_n(kept_.begin() + static_cast<std::ptrdiff_t>(k0 - kept_k0_), n, out);
            return;
        }
        compute(ch, k0, n, out);
        if (ch != kept_ch_) return;
        if (kept_.empty()) kept_k0_ = k0;
        if (k0 == kept_k0_ + kept_.size() && kept_.size() + n <= kSamples) kept_.insert(kept_.end(), out, out + n);
    }

    double external(uint64_t k) const { return sig_.external_volts(stamp_ns(k)); }
    const Signals& signals() const { return sig_; }

private:
    void compute(int ch, uint64_t k0, size_t n, int32_t* out) {
        const uint64_t last = origin_ + (k0 + n - 1) * d_;
        if (last >= kExactClocks) {
            timed_codes(ch, k0, n, out);
            return;
        }
        // A sample's conversions span the clocks from the first one it averages to its own.
        const uint64_t span = m_ == 1 ? 0 : d_ - 1;
        int32_t code;
        if (sig_.constant_code(ch, origin_ + k0 * d_ - span, last, &code)) {
            std::fill(out, out + n, code);
            return;
        }
        if (m_ == 1) {
            sig_.clock_codes(ch, origin_ + k0 * d_, d_, n, out);
            return;
        }
        if (sig_.drawn_means(ch, origin_ + k0 * d_, d_, m_, n, out)) return;
        if (d_ % m_ == 0 && !sig_.holds_still(ch)) {
            // The conversions of consecutive samples go on at one spacing: one run of them all.
            sub_.resize(n * m_);
            sig_.clock_codes(ch, origin_ + k0 * d_ - span, d_ / m_, n * m_, sub_.data());
            for (size_t i = 0; i < n; ++i) out[i] = mean(&sub_[i * m_]);
            return;
        }
        sub_.resize(m_);
        for (size_t i = 0; i < n; ++i) {
            const uint64_t end = origin_ + (k0 + i) * d_, first = end - span;
            if (sig_.constant_code(ch, first, end, &out[i])) continue;
            sig_.spread_codes(ch, first, d_, m_, sub_.data());
            out[i] = mean(sub_.data());
        }
    }

    // The mean of m_ codes, rounded to the nearest code (halves up).
    int32_t mean(const int32_t* codes) const {
        const int64_t m = m_;
        int64_t sum = 0;
        for (uint32_t j = 0; j < m_; ++j) sum += codes[j];
        const int64_t q = sum + m / 2;
        return static_cast<int32_t>(q >= 0 ? q / m : -((-q + m - 1) / m));
    }

    // Samples of times the clock count cannot stand for exactly, in board time.
    void timed_codes(int ch, uint64_t k0, size_t n, int32_t* out) {
        if (m_ == 1) {
            sig_.adc_codes(ch, stamp_ns(k0), static_cast<double>(kClockNs * d_), n, out);
            return;
        }
        sub_.resize(n * m_);
        uint64_t first = origin_ + k0 * d_ - (d_ - 1);
        if (d_ % m_ == 0) {
            sig_.adc_codes(ch, static_cast<double>(first * kClockNs), static_cast<double>(kClockNs * (d_ / m_)),
                           n * m_, sub_.data());
        } else {
            for (size_t i = 0; i < n; ++i)
                for (uint32_t j = 0; j < m_; ++j) {
                    uint64_t clock = first + i * d_ + static_cast<uint64_t>(j) * d_ / m_;
                    sub_[i * m_ + j] = sig_.adc_code(ch, static_cast<double>(clock * kClockNs));
                }
        }
        for (size_t i = 0; i < n; ++i) out[i] = mean(&sub_[i * m_]);
    }

    const Signals& sig_;
    uint64_t origin_;
    uint64_t d_;
    uint32_t m_;
    std::vector<int32_t> sub_;
    int kept_ch_ = -1;
    uint64_t kept_k0_ = 0;
    std::vector<int32_t> kept_;
};

// The trigger condition. Level triggers see one value per sample: the
// detector is primed by a value below prime_below and fires at a value at
// or above fire_at; falling edges are rising edges of the negated value.
// Generator triggers fire at the first sample taken after the output's
// phase counter starts a period (a wrap, or the start of a burst).
struct Detector {
    enum Kind { Never, Immediate, Input, External, Generator } kind = Never;
    int ch = 0;
    double sign = 1.0;
    double fire_at = 0.0;
    double prime_below = 0.0;
    double period_ns = 0.0;  // 0: constant; < 0: not known
    std::shared_ptr<const GeneratorChannel> gen;
};

std::shared_ptr<const GeneratorChannel> generator_channel(const Board& board, int ch) {
    const volatile uint32_t* w = board.window(gen_map::kWindow);
    if (!w) return nullptr;
    GenRun run[2];
    if (!gen_run_state(board, run)) return nullptr;
    GenTriggerInput ext;
    ext.source = analog_settings(board).external;
    if (!mcp4716_ext_trigger_threshold_volts(board, &ext.threshold)) ext.threshold = 0.0;
    // Timing only: no table.
    return std::make_shared<const GeneratorChannel>(gen_registers(w, ch), nullptr, run[ch], ext);
}

Detector make_detector(const Board& board, const Config& cfg, const Signals& sig) {
    Detector d;
    switch (cfg.source) {
    case kSourceImmediate: d.kind = Detector::Immediate; break;
    case kSourceCh1Rising:
    case kSourceCh1Falling:
    case kSourceCh2Rising:
    case kSourceCh2Falling: {
        d.kind = Detector::Input;
        d.ch = cfg.source >= kSourceCh2Rising ? 1 : 0;
        bool rising = cfg.source == kSourceCh1Rising || cfg.source == kSourceCh2Rising;
        d.sign = rising ? 1.0 : -1.0;
        d.fire_at = d.sign * cfg.threshold[d.ch];
        d.prime_below = d.fire_at - cfg.hysteresis[d.ch];
        d.period_ns = sig.input_period_ns(d.ch);
        break;
    }
    case kSourceExtRising:
    case kSourceExtFalling: {
        // The comparator has no hysteresis of its own.
        double threshold;
        if (!mcp4716_ext_trigger_threshold_volts(board, &threshold)) break;
        d.kind = Detector::External;
        d.sign = cfg.source == kSourceExtRising ? 1.0 : -1.0;
        d.fire_at = d.prime_below = d.sign * threshold;
        d.period_ns = -1.0;
        break;
    }
    case kSourceGen1:
    case kSourceGen2: {
        d.gen = generator_channel(board, cfg.source == kSourceGen2 ? 1 : 0);
        if (!d.gen || d.gen->off() || d.gen->mode() == GeneratorChannel::Mode::Stopped) break;
        d.kind = Detector::Generator;
        // Bursts pause for as long as their delay: no period bounds the search.
        d.period_ns = d.gen->bursts() ? -1.0 : d.gen->period_ns();
        break;
    }
    default: break;
    }
    return d;
}

class Trigger {
public:
    Trigger(Sampler& s, const Detector& d) : smp_(s), det_(d) {
        // Averaged samples cost a conversion per clock averaged: the search
        // keeps its number of conversions, not of samples.
        uint64_t per_sample = d.kind == Detector::Input ? smp_.subsamples() : 1;
        exact_ = std::max<uint64_t>(kChunk, kExactSearch / per_sample);
        probes_ = std::max<uint64_t>(kChunk, kCoarseProbes / per_sample);
        if (d.kind == Detector::Input) smp_.keep(d.ch);
    }

    bool watches_signal() const { return det_.kind == Detector::Input || det_.kind == Detector::External; }

    // Samples before the trigger is accepted: edges only use up the priming.
    void watch(uint64_t k0, uint64_t k1, bool* primed) {
        if (cannot_fire(k0, k1, primed)) return;
        for (uint64_t k = k0; k <= k1; k += kChunk) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, k1 - k + 1));
            values(k, n);
            for (size_t i = 0; i < n; ++i) step(vals_[i], primed);
        }
    }

    // First sample in [k0, k1] at which the trigger fires; false if none.
    bool find(uint64_t k0, uint64_t k1, bool* primed, uint64_t* at) {
        switch (det_.kind) {
        case Detector::Never: return false;
        case Detector::Immediate: *at = k0; return true;
        case Detector::Generator: return find_period_start(k0, k1, at);
        default: break;
        }
        const uint64_t window = search_window(k0, k1);
        if (cannot_fire(k0, k0 + window - 1, primed)) return false;
        const uint64_t exact = std::min(window, exact_);
        for (uint64_t k = k0; k < k0 + exact; k += kChunk) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, k0 + exact - k));
            values(k, n);
            for (size_t i = 0; i < n; ++i) {
                if (step(vals_[i], primed)) {
                    *at = k + i;
                    return true;
                }
            }
        }
        // Beyond: probe, then refine the crossing between two probes.
        const uint64_t last = k0 + window - 1;
        const uint64_t stride = (window - exact + probes_ - 1) / probes_;
        for (uint64_t prev = k0 + exact - 1; prev < last;) {
            uint64_t k = last - prev > stride ? prev + stride : last;
            if (step(value(k), primed)) {
                *at = first_at_or_above(prev, k);
                return true;
            }
            prev = k;
        }
        return false;
    }

private:
    // True when the bounds of the input's codes show that no sample of
    // [k0, k1] fires: *primed then as those samples leave it (found by
    // looking only as far as the first that primes, if need be). False
    // when the bounds do not tell.
    bool cannot_fire(uint64_t k0, uint64_t k1, bool* primed) {
        int32_t lo, hi;
        if (det_.kind != Detector::Input || !smp_.signals().code_bounds(det_.ch, &lo, &hi)) return false;
        const double v_min = det_.sign > 0 ? lo : -hi, v_max = det_.sign > 0 ? hi : -lo;
        if (!*primed && v_min >= det_.prime_below) return true;  // never primed, never fires
        if (v_max >= det_.fire_at) return false;
        if (*primed || v_max < det_.prime_below) {
            *primed = true;
            return true;
        }
        for (uint64_t k = k0; k <= k1 && !*primed; k += kChunk) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, k1 - k + 1));
            values(k, n);
            for (size_t i = 0; i < n && !*primed; ++i) step(vals_[i], primed);
        }
        return true;
    }

    // A periodic or constant signal that has not fired within two periods
    // never will; a signal of unknown period is searched to the end.
    uint64_t search_window(uint64_t k0, uint64_t k1) const {
        const uint64_t span = k1 - k0 + 1;
        if (det_.period_ns < 0.0) return span;
        double per_sample = static_cast<double>(kClockNs * smp_.decimation());
        double periods = std::ceil(2.0 * det_.period_ns / per_sample) + 2.0;
        uint64_t bound = periods > 1e18 ? UINT64_MAX : static_cast<uint64_t>(periods);
        return std::min(span, std::max(bound, kQuietSearch));
    }

    // One sample through the edge detector; true when it fires.
    bool step(double v, bool* primed) const {
        if (*primed && v >= det_.fire_at) {
            *primed = false;
            return true;
        }
        if (v < det_.prime_below) *primed = true;
        return false;
    }

    // lo is below the firing level, hi at or above it: the first sample at
    // or above it between them, taking the signal to cross once.
    uint64_t first_at_or_above(uint64_t lo, uint64_t hi) {
        while (hi - lo > 1) {
            uint64_t mid = lo + (hi - lo) / 2;
            if (value(mid) >= det_.fire_at)
                hi = mid;
            else
                lo = mid;
        }
        return hi;
    }

    int32_t gen_index(uint64_t k) const { return det_.gen->index_at(smp_.stamp_ns(k)); }
    int32_t gen_index_before(uint64_t k) const {
        return det_.gen->index_at(smp_.stamp_ns(k) - static_cast<double>(kClockNs * smp_.decimation()));
    }
    // A period began after the sample of index `from` and by that of `to`.
    static bool period_started(int32_t from, int32_t to) { return to >= 0 && (from < 0 || to < from); }

    bool find_period_start(uint64_t k0, uint64_t k1, uint64_t* at) {
        const uint64_t window = search_window(k0, k1);
        const uint64_t exact = std::min(window, exact_);
        int32_t prev = gen_index_before(k0);
        for (uint64_t k = k0; k < k0 + exact; ++k) {
            int32_t i = gen_index(k);
            if (period_started(prev, i)) {
                *at = k;
                return true;
            }
            prev = i;
        }
        const uint64_t last = k0 + window - 1;
        const uint64_t stride = (window - exact + probes_ - 1) / probes_;
        for (uint64_t lo = k0 + exact - 1; lo < last;) {
            uint64_t k = last - lo > stride ? lo + stride : last;
            int32_t i = gen_index(k);
            if (period_started(prev, i)) {
                // The first sample after lo by which a period has begun.
                uint64_t hi = k;
                while (hi - lo > 1) {
                    uint64_t mid = lo + (hi - lo) / 2;
                    if (period_started(prev, gen_index(mid)))
                        hi = mid;
                    else
                        lo = mid;
                }
                *at = hi;
                return true;
            }
            lo = k;
            prev = i;
        }
        return false;
    }

    double value(uint64_t k) {
        values(k, 1);
        return vals_[0];
    }

    void values(uint64_t k, size_t n) {
        vals_.resize(n);
        if (det_.kind == Detector::External) {
            for (size_t i = 0; i < n; ++i) vals_[i] = det_.sign * smp_.external(k + i);
            return;
        }
        codes_.resize(n);
        smp_.codes(det_.ch, k, n, codes_.data());
        for (size_t i = 0; i < n; ++i) vals_[i] = det_.sign * codes_[i];
    }

    Sampler& smp_;
    Detector det_;
    uint64_t exact_, probes_;
    std::vector<double> vals_;
    std::vector<int32_t> codes_;
};

// The first sample ends D clocks after the arming moment: armed for
// n x 4 x D ns, the engine has written n samples.
void start_grid(State& st, uint64_t now) {
    st.origin_clock = now / kClockNs + st.cfg.decimation;
    st.next_k = 0;
}

void stop(State& st, volatile uint32_t* w) {
    st.phase = AcqPhase::Stopped;
    st.arm_seen = false;
    reg(w, kConfig) = reg(w, kConfig) & ~kArm;
}

// Writes samples [k_first, k_stop]; only the last buffer's worth survives.
void write_samples(State& st, Sampler& smp, volatile uint32_t* w, uint64_t k_first, uint64_t k_stop) {
    uint64_t count = k_stop - k_first + 1;
    uint64_t shown = std::min<uint64_t>(count, kSamples);
    uint64_t kv = k_stop - shown + 1;
    std::vector<int32_t> buf(kChunk);
    for (int ch = 0; ch < 2; ++ch) {
        volatile uint32_t* out = w + kBuffer[ch] / 4;
        for (uint64_t k = kv; k <= k_stop; k += kChunk) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, k_stop - k + 1));
            smp.codes(ch, k, n, buf.data());
            uint32_t pos = static_cast<uint32_t>((st.next_pos + (k - k_first)) & kPositionMask);
            for (size_t i = 0; i < n; ++i) out[(pos + i) & kPositionMask] = static_cast<uint32_t>(buf[i]) & kCodeMask;
        }
    }
    st.next_pos = static_cast<uint32_t>((st.next_pos + count) & kPositionMask);
    st.next_k = k_stop + 1;
    st.filled = static_cast<uint32_t>(std::min<uint64_t>(kSamples, st.filled + count));
    st.newest_ns = static_cast<uint64_t>(smp.stamp_ns(k_stop));
    st.newest_decimation = st.cfg.decimation;
}

// Samples [k_first, k_end] while recording: looks for the trigger once it
// may be accepted. True with the sample that completes the capture.
bool record(const Board& board, State& st, Sampler& smp, uint64_t k_first, uint64_t k_end, uint64_t* k_complete) {
    Trigger trig(smp, make_detector(board, st.cfg, smp.signals()));
    const uint64_t post = st.cfg.delay;
    // Accepted once the buffer will hold a whole capture when it stops.
    const uint64_t needed = post >= kSamples - 1 ? 0 : kSamples - 1 - post;
    const uint64_t wait = st.pre_trigger >= needed ? 0 : needed - st.pre_trigger;
    const uint64_t k_accept = k_first + wait;
    if (trig.watches_signal() && wait > 0) trig.watch(k_first, std::min(k_accept - 1, k_end), &st.primed);
    uint64_t kt = 0;
    if (k_accept > k_end || !trig.find(k_accept, k_end, &st.primed, &kt)) {
        st.pre_trigger = saturating_add(st.pre_trigger, k_end - k_first + 1);
        return false;
    }
    st.pre_trigger = saturating_add(st.pre_trigger, kt - k_first);
    st.trigger_pos = static_cast<uint32_t>((st.next_pos + (kt - k_first)) & kPositionMask);
    st.trigger_ns = static_cast<uint64_t>(smp.stamp_ns(kt));
    st.trigger_seen = true;
    if (post <= k_end - kt) {
        *k_complete = kt + post;
        return true;
    }
    st.phase = AcqPhase::Posting;
    st.post_left = post - (k_end - kt);
    return false;
}

// Samples [k_first, k_end] after the trigger: true with the last one of
// the capture when it falls among them.
bool post(State& st, uint64_t k_first, uint64_t k_end, uint64_t* k_complete) {
    const uint64_t n = k_end - k_first + 1;
    if (st.post_left <= n) {
        *k_complete = k_first + st.post_left - 1;
        return true;
    }
    st.post_left -= n;
    return false;
}

// Runs the engine from its next sample up to board time now.
void advance(const Board& board, State& st, uint64_t now, volatile uint32_t* w) {
    const uint64_t d = st.cfg.decimation;
    const uint64_t now_clock = now / kClockNs;
    if (now_clock < st.origin_clock + st.next_k * d) return;
    const uint64_t k_end = (now_clock - st.origin_clock) / d;
    const uint64_t k_first = st.next_k;
    std::shared_ptr<const Signals> sig = signals_now(board);
    Sampler smp(*sig, st);
    uint64_t k_complete = k_end;
    const bool complete = st.phase == AcqPhase::Recording ? record(board, st, smp, k_first, k_end, &k_complete)
                          : st.phase == AcqPhase::Posting  ? post(st, k_first, k_end, &k_complete)
                                                           : false;
    uint64_t k_stop = k_end;
    if (complete) {
        st.triggered = true;
        st.post_left = 0;
        if (st.cfg.keep) {
            st.phase = AcqPhase::Rolling;
        } else {
            stop(st, w);
            k_stop = k_complete;
        }
    }
    write_samples(st, smp, w, k_first, k_stop);
}

// What a capture has counted and found so far; the buffers keep their contents.
void clear_capture(State& st) {
    st.pre_trigger = 0;
    st.post_left = 0;
    st.primed = false;
    st.triggered = false;
    st.trigger_seen = false;
    st.filled = 0;
}

void begin_capture(State& st, uint64_t now) {
    st.phase = AcqPhase::Recording;
    clear_capture(st);
    start_grid(st, now);
}

// Commands and settings the program wrote since the last tick.
void take_registers(State& st, volatile uint32_t* w, uint64_t now) {
    Config next = read_config(w);
    bool grid_changed = !next.same_grid(st.cfg);
    if (!next.same_trigger(st.cfg)) st.primed = false;
    st.cfg = next;

    const uint32_t conf = reg(w, kConfig);
    const bool arm = (conf & kArm) != 0;
    if (conf & kReset) {
        // The bit acts once; the engine clears it.
        reg(w, kConfig) = reg(w, kConfig) & ~kReset;
        st.next_pos = 0;
        st.trigger_pos = 0;
        if (arm) {
            begin_capture(st, now);
        } else {
            st.phase = AcqPhase::Idle;
            clear_capture(st);
        }
    } else if (arm && !st.arm_seen) {
        begin_capture(st, now);
    } else if (!arm && st.arm_seen && active(st.phase)) {
        st.phase = AcqPhase::Idle;
    } else if (active(st.phase) && grid_changed) {
        start_grid(st, now);
    }
    st.arm_seen = arm;
    if (st.phase == AcqPhase::Rolling && !st.cfg.keep) stop(st, w);
}

void publish(const State& st, volatile uint32_t* w) {
    store_if_changed(w, kWritePointer, (st.next_pos - 1) & kPositionMask);
    store_if_changed(w, kTriggerPointer, st.trigger_pos);
    store_if_changed(w, kPreTrigger, st.pre_trigger);
    const uint32_t conf = reg(w, kConfig);
    store_if_changed(w, kConfig, st.triggered ? conf | kTriggered : conf & ~kTriggered);
}

bool words_as_left(const State& st, const volatile uint32_t* w) {
    for (uint32_t i = 0; i < kStateWords; ++i)
        if (w[i] != st.words[i]) return false;
    return true;
}

// A tick does nothing while the engine idles (or no time passed) and the
// registers are as the last tick left them. A capture goes on with the time.
bool tick(const Board& board, TickScope) {
    volatile uint32_t* w = board.window(kWindow);
    if (!w) return false;
    State& st = engine(board);
    const uint64_t now = board.now_ns();
    const bool moving = active(st.phase) && now > st.processed_ns;
    if (!moving && words_as_left(st, w)) {
        st.processed_ns = now;
        return active(st.phase);
    }
    if (moving) advance(board, st, now, w);
    st.processed_ns = now;
    take_registers(st, w, now);
    publish(st, w);
    for (uint32_t i = 0; i < kStateWords; ++i) st.words[i] = w[i];
    board.note_change(kAcquisitionDevice);
    return active(st.phase);
}

// The design's reset: no decimation and the trigger in the middle of the
// buffers (delay 0), the settings the library's own reset makes; the rest 0.
bool power_up(const Board& board, bool, std::string* error) {
    engine(board) = State();
    return reset_window(board, kWindow, kSize, {{kDecimation, 1}, {kDelay, kDelayBias}}, error);
}

constexpr uint32_t kFactors[] = {1, 8, 64, 1024, 8192, 65536};
constexpr double kAdcHz = 250000000.0;

// Equalisation sets the library writes for each range.
constexpr uint32_t kEqLv[4] = {0x7D93, 0x437C7, 0xD9999A, 0x2666};
constexpr uint32_t kEqHv[4] = {0x4C5F, 0x2F38B, 0xD9999A, 0x2666};

bool known_factor(uint32_t f) {
    for (uint32_t k : kFactors)
        if (k == f) return true;
    return false;
}

// Volts to 0.1 mV, finer than a 1 V range code step only by a little;
// adding 0.0 turns -0 into 0.
double rounded(double volts) { return libm::round(volts * 10000.0) / 10000.0 + 0.0; }

// A 14-bit level field in volts: the calibrated code scaled by the range.
double level_volts(uint32_t field, const InputCalibration& cal, double range) {
    int64_t c = static_cast<int64_t>(code14(field)) - cal.offset;
    if (c < -8192) c = -8192;
    if (c > 8192) c = 8192;
    return cal.full_scale * range / 20.0 * (static_cast<double>(c) * range / 8192.0);
}

std::string equalisation_name(const volatile uint32_t* eq) {
    bool lv = true, hv = true;
    for (int i = 0; i < 4; ++i) {
        lv = lv && eq[i] == kEqLv[i];
        hv = hv && eq[i] == kEqHv[i];
    }
    if (lv) return "1 V range";
    if (hv) return "20 V range";
    return "other";
}

void show_input(Report& report, const volatile uint32_t* osc, const CalibRecord* record, const Max7311FrontEnd* fe,
                int ch) {
    report.begin("input " + std::to_string(ch + 1));
    const uint32_t threshold = reg(osc, kThreshold[ch]) & kCodeMask;
    const uint32_t hysteresis = reg(osc, kHysteresis[ch]) & kCodeMask;
    report.hex("level code", threshold);
    report.hex("hysteresis code", hysteresis);
    if (fe) {
        const bool lv = fe->lv[ch], dc = fe->dc[ch];
        const double range = lv ? 1.0 : 20.0;
        report.field("gain", lv ? "LV" : "HV");
        report.field("range", range, "V");
        report.field("coupling", dc ? "DC" : "AC");
        const int block = front_end_block(lv, dc);
        const InputCalibration cal = input_calibration(record, ch, block);
        report.field("calibration block", static_cast<int64_t>(block));
        report.field("trigger level", rounded(level_volts(threshold, cal, range)), "V");
        report.field("hysteresis", rounded(level_volts(hysteresis, cal, range)), "V");
    } else {
        report.field("gain", "unknown (front end unreadable)");
        report.field("coupling", "unknown (front end unreadable)");
    }
    report.field("equalisation", equalisation_name(osc + kEqualisation[ch] / 4));
    report.end();
}

// The registers' settings, decoded as the library decodes them.
void show_registers(Report& report, const volatile uint32_t* osc) {
    const uint32_t conf = reg(osc, kConfig);
    report.field("armed", (conf & kArm) != 0);
    report.field("arm keep", (conf & kArmKeep) != 0);
    report.field("triggered", (conf & kTriggered) != 0);
    const uint32_t factor = kFactor.get(reg(osc, kDecimation));
    report.field("decimation", static_cast<int64_t>(factor));
    const bool known = known_factor(factor);
    report.field("sampling rate", known ? kAdcHz / factor : NAN, "Hz");
    report.field("averaging", (reg(osc, kAveraging) & kAverage) != 0);
    const uint32_t source = kSource.get(reg(osc, kTriggerSource));
    report.code("trigger source", source, acq_source_name(source));
    const int64_t delay = static_cast<int64_t>(reg(osc, kDelay)) - kDelayBias;
    report.field("trigger delay", delay);
    report.field("trigger delay ns", known ? static_cast<double>(delay * 4 * factor) : NAN, "ns");
    report.field("write pointer", static_cast<int64_t>(reg(osc, kWritePointer) & kPositionMask));
    report.field("write pointer at trigger", static_cast<int64_t>(reg(osc, kTriggerPointer) & kPositionMask));
    report.field("pre-trigger counter", static_cast<int64_t>(reg(osc, kPreTrigger)));
}

void show_acquisition(const Board& board, Report& report) {
    report.begin("acquisition");
    const volatile uint32_t* osc = board.window(kWindow);
    if (!osc) {
        report.field("window", "unreadable");
        report.end();
        return;
    }
    show_registers(report, osc);
    double ext = 0.0;
    if (mcp4716_ext_trigger_threshold_volts(board, &ext)) report.field("external trigger level", rounded(ext), "V");
    else report.field("external trigger level", "unknown (DAC unreadable)");

    CalibRecord record;
    const bool have_record = read_calibration(board, &record);
    if (!have_record) report.field("calibration", "none (EEPROM missing or short)");
    Max7311FrontEnd fe;
    const bool have_fe = max7311_front_end(board, &fe);
    for (int ch = 0; ch < 2; ++ch)
        show_input(report, osc, have_record ? &record : nullptr, have_fe ? &fe : nullptr, ch);
    report.end();
}

// What the engine is doing; the register settings have their own section.
void show_engine(const Board& board, Report& report) {
    report.begin("acquisition engine");
    AcqStatus s;
    if (!acquisition_status(board, &s)) {
        report.field("state", "unreadable");
        report.end();
        return;
    }
    report.field("state", acq_phase_name(s.phase));
    report.field("trigger", acq_source_name(s.source));
    report.field("samples in buffer", static_cast<int64_t>(s.filled));
    if (s.filled) report.field("newest sample at", static_cast<double>(s.newest_ns) / 1e9, "s");
    if (s.trigger_seen) report.field("trigger at", static_cast<double>(s.trigger_ns) / 1e9, "s");
    report.end();
}

void show(const Board& board, Report& report) {
    show_acquisition(board, report);
    show_engine(board, report);
}

}  // namespace

const char* acq_source_name(uint32_t code) {
    switch (code) {
    case kSourceNone: return "none";
    case kSourceImmediate: return "immediate";
    case kSourceCh1Rising: return "input 1 rising";
    case kSourceCh1Falling: return "input 1 falling";
    case kSourceCh2Rising: return "input 2 rising";
    case kSourceCh2Falling: return "input 2 falling";
    case kSourceExtRising: return "external rising";
    case kSourceExtFalling: return "external falling";
    case kSourceGen1: return "generator 1";
    case kSourceGen2: return "generator 2";
    default: return "none";
    }
}

const char* acq_phase_name(AcqPhase phase) {
    switch (phase) {
    case AcqPhase::Idle: return "idle";
    case AcqPhase::Recording: return "waiting for trigger";
    case AcqPhase::Posting: return "triggered, writing";
    case AcqPhase::Stopped: return "capture complete";
    case AcqPhase::Rolling: return "capture complete, writing on";
    }
    return "idle";
}

bool acquisition_status(const Board& board, AcqStatus* out) {
    if (!board.has_state()) return false;
    BoardLock lock(board);
    const State& st = engine(board);
    out->phase = st.phase;
    out->decimation = st.cfg.decimation;
    out->averaging = st.cfg.averaging;
    out->source = st.cfg.source;
    out->write_pointer = (st.next_pos - 1) & kPositionMask;
    out->trigger_pointer = st.trigger_pos;
    out->pre_trigger = st.pre_trigger;
    out->triggered = st.triggered;
    out->trigger_seen = st.trigger_seen;
    out->trigger_ns = st.trigger_ns;
    out->filled = std::min(st.filled, kSamples);
    out->newest_ns = st.newest_ns;
    out->sample_ns = static_cast<double>(kClockNs * std::max(1u, st.newest_decimation));
    return true;
}

extern const Device kAcquisitionDevice = Device("acquisition")
                                             .with_state<State>(power_up)
                                             .with_tick(tick, kStateWords * sizeof(uint32_t))
                                             .with_show(show)
                                             .with_window(kWindow, "osc", kSize);

}  // namespace qzsim
