// The waveform tables the generator writes: all 16384 entries, bit for bit
// what the per-sample shapes and conversion give, for every kind, duty
// cycle, phase and frequency, on both channels, however the codes were
// arrived at (computed anew or written again); and the stores each change
// makes into the window, in their order.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "generate.h"
#include "generator_fixture.h"

namespace {

using namespace gentest;

constexpr uint32_t N = 16384;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// The shapes and the conversion written out one entry at a time, as they
// are specified.
double index_value(uint32_t i) { return static_cast<double>(static_cast<float>(i)); }
// The angle runs from 0 towards pi over the table, where acos(cos(x)) gives x back, so the value
// is 1 - i/N: 1.0 at entry 0 and 0.5 at 8192. The work is done in double and narrowed once at the
// end, since the comparison is bit for bit and another order of rounding could change a code.
float ramp_down(uint32_t i) { return static_cast<float>(-(std::acos(std::cos(index_value(i) * kPi / N)) / kPi - 1.0)); }

// Builds the expected samples for one kind, before any rotation by phase. The duty matters to PWM
// only, and a kind without a case leaves zeros.
std::vector<float> shape(int kind, float duty) {
    std::vector<float> t(N);
    for (uint32_t i = 0; i < N; ++i) {
        const double x = index_value(i) * kTwoPi / N;
        switch (kind) {
        case QZ_WAVEFORM_SINE: t[i] = static_cast<float>(std::sin(x)); break;
        case QZ_WAVEFORM_SQUARE: t[i] = i % N < (N >> 1) ? 1.0f : -1.0f; break;
        case QZ_WAVEFORM_TRIANGLE: t[i] = static_cast<float>(std::asin(std::sin(x)) / kPi * 2.0); break;
        // The falling ramp mirrored and shifted by one, so entry N - 2 takes ramp_down(0), which
        // is 1.0. The last entry is set apart because N - 2 - i would wrap below zero in unsigned
        // arithmetic.
        case QZ_WAVEFORM_RAMP_UP: t[i] = i == N - 1 ? 0.0f : ramp_down(N - 2 - i); break;
        case QZ_WAVEFORM_RAMP_DOWN: t[i] = ramp_down(i); break;
        case QZ_WAVEFORM_DC: t[i] = 1.0f; break;
        case QZ_WAVEFORM_PWM: {
            // Half the pulse width in entries, cut towards zero: duty 0.25 gives 2048.
            const float h = std::trunc(static_cast<float>(N / 2) * duty);
            // The limit is applied while the value is still a float, so a large duty is never
            // converted out of range. Duty 50 gives 409600 and becomes N. From duty 1 upwards the
            // two halves meet, and the test below is true for each entry.
            const uint32_t high = h >= N ? N : static_cast<uint32_t>(h);
            t[i] = i < high || i >= N - high ? 1.0f : -1.0f;
            break;
        }
        }
    }
    return t;
}

// Turns a sample into a 14-bit two's complement code: limit to -1 to 1, scale by 8192, round
// halves away from zero, clip to -8192 to 8191. 0.5 becomes 4096, or 0x1000. 1.0 scales to 8192,
// one above the range, and becomes 0x1FFF, while -1.0 fits exactly as 0x2000.
uint32_t code(float v) {
    if (v > 1.0f) v = 1.0f;
    if (v < -1.0f) v = -1.0f;
    const float x = (v - 0.0f) * 16384.0f / (1.0f + 1.0f);
    long c = std::lround(std::roundf(x));
    if (c < -8192) c = -8192;
    if (c > 8191) c = 8191;
    return static_cast<uint32_t>(c) & 0x3FFFu;
}

// The table entry that takes sample 0. The product is formed in float and divided in double, then
// truncated: 90 degrees gives 4096, and 100 degrees gives 4551 from 4551.1. 360 degrees gives
// 16384, which expect_table wraps to 0.
uint32_t start_index(float phase) {
    return static_cast<uint32_t>(static_cast<double>(phase * 16384.0f) / 360.0);
}

// The expected table length for a frequency. At 1000 Hz the step rounds to 4295, 249998 such steps
// fit into 2^30, and their sum shifted down by 16 is 16383, so the length is 16384. A step of 0
// returns 1 before the division below.
uint32_t table_length(float hertz) {
    const uint32_t step = static_cast<uint32_t>(std::roundf(hertz / 2.5e8f * 1073741824.0f));
    if (step == 0) return 1;
    const uint32_t t = static_cast<uint32_t>(std::truncf(1073741824.0f / static_cast<float>(step)));
    return (((step * t) >> 16) + 1u) & 0xFFFFu;
}

// Adds a mapping of the generator window that belongs to the test, so tables can be spoiled and
// read back without going through the library. A test spoils a table, makes one API call and
// compares the result with the samples worked out above.
class GeneratorTables : public GeneratorTest {
protected:
    void SetUp() override {
        GeneratorTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked before the board is used here.
        if (HasFatalFailure()) return;
        gen_ = static_cast<volatile uint32_t*>(qzsim::map_window(b->board(), 2, &len_));
        ASSERT_NE(gen_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped early, so the mapping may be null. It is released
        // before the base class takes the board down.
        if (gen_) qzsim::unmap_window(const_cast<uint32_t*>(gen_), len_);
        GeneratorTest::TearDown();
    }
    // The offsets are in bytes and the pointer steps in 32-bit words, hence the division by 4.
    volatile uint32_t* table(int ch) const { return gen_ + kTable[ch] / 4; }

    // Entries no store of the library can leave, so a table that was not
    // written in full shows.
    void spoil(int ch) const {
        // Codes reach 0x3FFF at most, so the upper half marks a stale entry and the lower half
        // tells which entry it was.
        for (uint32_t e = 0; e < N; ++e) table(ch)[e] = 0xDEAD0000u | e;
    }

    // The window against the per-sample path for the samples given.
    void expect_table(int ch, const std::vector<float>& samples, uint32_t start, uint32_t length,
                      const std::string& what) const {
        // The wrap register holds the length in its upper half, less one: 16384 gives 0x3FFFFFFF.
        // A length of 0 wraps round to 0xFFFFFFFF in unsigned arithmetic.
        EXPECT_EQ(gen_[(kBlock[ch] + kWrap) / 4], (length << 16) - 1u) << what;
        for (uint32_t k = 0; k < N; ++k) {
            // Sample 0 belongs at the start entry and the rest follow round the end of the table.
            // With a start of 4096, sample 12288 lands in entry 0.
            const uint32_t e = (start + k) % N;
            if (table(ch)[e] != code(samples[k])) {
                ADD_FAILURE() << what << ": entry " << e << " (sample " << k << ") holds 0x" << std::hex
                              << table(ch)[e] << ", expected 0x" << code(samples[k]) << std::dec;
                // One mismatch is enough, as a shifted table would otherwise report thousands.
                return;
            }
        }
    }

    volatile uint32_t* gen_ = nullptr;
    size_t len_ = 0;
};

// Changes one setting at a time, first the kind, then the phase, then the frequency, and spoils
// the table before each change, so each of these calls has to write all entries again.
TEST_F(GeneratorTables, EveryShapeMatchesThePerSampleTable) {
    const float phases[] = {0.0f, 90.0f, -45.0f, 123.4f, 360.0f};
    const float frequencies[] = {1000.0f, 1000000.0f, 0.0f};
    struct Shape {
        int kind;
        float duty;
    };
    // Kinds in an order that returns to one built before; PWM over duties
    // that give no pulse, odd and even halves, and high throughout.
    const Shape shapes[] = {{QZ_WAVEFORM_SINE, 0.0f},  {QZ_WAVEFORM_SQUARE, 0.0f},     {QZ_WAVEFORM_TRIANGLE, 0.0f},
                            {QZ_WAVEFORM_RAMP_UP, 0.0f}, {QZ_WAVEFORM_RAMP_DOWN, 0.0f}, {QZ_WAVEFORM_DC, 0.0f},
                            {QZ_WAVEFORM_PWM, 0.0f},   {QZ_WAVEFORM_PWM, 0.1f},        {QZ_WAVEFORM_PWM, 0.25f},
                            {QZ_WAVEFORM_PWM, 0.5f},   {QZ_WAVEFORM_PWM, 0.9999f},     {QZ_WAVEFORM_PWM, 1.0f},
                            {QZ_WAVEFORM_PWM, 50.0f},  {QZ_WAVEFORM_SINE, 0.0f}};
    for (int ch = 0; ch < 2; ++ch) {
        const qz_channel_t c = ch == 0 ? QZ_CH_1 : QZ_CH_2;
        // The settings live in the process; start from known ones.
        float phase = 0.0f, hertz = 0.0f;
        // phase and hertz mirror what the library currently holds. They carry over from one shape
        // to the next, so the first table of a new shape is expected with the last phase and
        // frequency of the shape before.
        ASSERT_EQ(qz_GenPhase(c, phase), QZ_OK);
        ASSERT_EQ(qz_GenFreq(c, hertz), QZ_OK);
        for (const Shape& s : shapes) {
            const std::vector<float> samples = shape(s.kind, s.duty);
            // The duty cycle is set before the table is spoiled, so the complete table has to come
            // from the waveform call that follows.
            ASSERT_EQ(qz_GenDutyCycle(c, s.duty), QZ_OK);
            spoil(ch);
            ASSERT_EQ(qz_GenWaveform(c, static_cast<qz_waveform_t>(s.kind)), QZ_OK);
            const std::string name = "channel " + std::to_string(ch) + ", kind " + std::to_string(s.kind) +
                                     ", duty " + std::to_string(s.duty);
            expect_table(ch, samples, start_index(phase), table_length(hertz), name);
            for (float p : phases) {
                spoil(ch);
                ASSERT_EQ(qz_GenPhase(c, p), QZ_OK);
                // A negative phase counts back from a full turn: -45 becomes 315 degrees, which
                // starts at entry 14336.
                phase = p < 0.0f ? p + 360.0f : p;
                expect_table(ch, samples, start_index(phase), table_length(hertz), name + ", phase " + std::to_string(p));
                for (float f : frequencies) {
                    spoil(ch);
                    ASSERT_EQ(qz_GenFreq(c, f), QZ_OK);
                    hertz = f;
                    expect_table(ch, samples, start_index(phase), table_length(f),
                                 name + ", phase " + std::to_string(p) + ", " + std::to_string(f) + " Hz");
                }
            }
            // Stops after the first shape with a mismatch, since later shapes would likely repeat
            // it.
            if (HasFailure()) return;
        }
    }
}

TEST_F(GeneratorTables, ArbitrarySamplesCodeAsThePerSampleConversion) {
    // Around every rounding boundary of the code (n + 0.5) / 8192, the
    // limits, zeros of both signs and the smallest magnitudes.
    std::vector<float> samples;
    // Each pass adds a boundary and its nearest float neighbour on either side. With steps of 3,
    // the 5462 passes span the code range and give 16386 samples, just enough to fill a table.
    for (int n = -8192; n < 8192 && samples.size() < N; n += 3) {
        const float half = (static_cast<float>(n) + 0.5f) / 8192.0f;
        samples.push_back(half);
        samples.push_back(std::nextafter(half, 2.0f));
        samples.push_back(std::nextafter(half, -2.0f));
    }
    const float specials[] = {1.0f, -1.0f, 0.0f, -0.0f, std::numeric_limits<float>::denorm_min(),
                              -std::numeric_limits<float>::denorm_min(), std::nextafter(1.0f, 0.0f),
                              std::nextafter(-1.0f, 0.0f), 1.0f / 16384, -1.0f / 16384};
    // Cuts the list to 16374 so that the ten special values fit at its end and the total is
    // exactly N.
    samples.resize(N - std::size(specials));
    samples.insert(samples.end(), std::begin(specials), std::end(specials));
    ASSERT_EQ(samples.size(), N);

    for (int ch = 0; ch < 2; ++ch) {
        const qz_channel_t c = ch == 0 ? QZ_CH_1 : QZ_CH_2;
        ASSERT_EQ(qz_GenPhase(c, 0.0f), QZ_OK);
        ASSERT_EQ(qz_GenWaveform(c, QZ_WAVEFORM_ARBITRARY), QZ_OK);
        for (uint32_t length : {N, 1000u, 0u}) {
            std::vector<float> stored(samples.begin(), samples.begin() + length);
            // Entries past the given length are expected to hold code 0. With length 0 that is the
            // entire table.
            stored.resize(N, 0.0f);
            spoil(ch);
            ASSERT_EQ(qz_GenArbWaveform(c, samples.data(), length), QZ_OK);
            expect_table(ch, stored, 0, length, "arbitrary, length " + std::to_string(length));
            // A new phase writes the same codes again, rotated.
            spoil(ch);
            ASSERT_EQ(qz_GenPhase(c, 270.0f), QZ_OK);
            expect_table(ch, stored, 12288, length, "arbitrary at 270 degrees, length " + std::to_string(length));
            // Puts the phase back, because the next length is first checked with its start at
            // entry 0.
            ASSERT_EQ(qz_GenPhase(c, 0.0f), QZ_OK);
        }
    }
}

// Records which pages of the generator window take stores, in order: the
// window is made read-only, and each store into a page other than the last
// one written is caught, noted and let through.
class PageTrace {
public:
    // Resets the shared record, installs the handler and only then takes write access away, so no
    // store can fault before the handler is there. The state is static because a signal handler
    // gets no object pointer, which means that only one trace may exist at a time.
    explicit PageTrace(volatile void* window) {
        base_ = reinterpret_cast<uintptr_t>(window);
        count_ = 0;
        open_ = 0;
        struct sigaction sa {};
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &old_);
        mprotect(reinterpret_cast<void*>(base_), kWindow, PROT_READ);
    }
    ~PageTrace() {
        // Write access comes back before the old handler does, so that a store in between cannot
        // reach a handler that knows nothing of the trace.
        mprotect(reinterpret_cast<void*>(base_), kWindow, PROT_READ | PROT_WRITE);
        sigaction(SIGSEGV, &old_, nullptr);
    }
    std::vector<uint32_t> pages() const { return std::vector<uint32_t>(pages_, pages_ + count_); }

private:
    static constexpr size_t kWindow = GENERATE_WINDOW_SIZE;
    static void on_fault(int, siginfo_t* info, void*) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds the faulting address down to the start of its page, which works because page
        // sizes are powers of two.
        const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr) & ~(page - 1);
        if (at < base_ || at >= base_ + kWindow || count_ == kMax) {
            signal(SIGSEGV, SIG_DFL);  // not ours: fault again, and die of it
            return;
        }
        // Closes the page written before, so that a later return to it faults and is recorded
        // again. Stores in a row to one page therefore count once. When the handler returns, the
        // stopped store runs again and now succeeds.
        if (open_ != 0) mprotect(reinterpret_cast<void*>(open_), page, PROT_READ);
        mprotect(reinterpret_cast<void*>(at), page, PROT_READ | PROT_WRITE);
        open_ = at;
        pages_[count_++] = static_cast<uint32_t>((at - base_) / page);
    }
    // The record has a fixed size so that the handler need not allocate memory, which is not
    // allowed inside a signal handler.
    static constexpr size_t kMax = 256;
    static inline uintptr_t base_ = 0;
    static inline uintptr_t open_ = 0;
    static inline uint32_t pages_[kMax] = {};
    static inline size_t count_ = 0;
    struct sigaction old_ {};
};

// Traces the stores of one API call at a time and compares the order of pages with the expected
// one. The steps build on each other: each starts from the kind, phase and frequency that the step
// before left.
TEST_F(GeneratorTables, StoresKeepTheirOrderWhenCodesAreReused) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The table must fill whole pages for the page sums below to hold. With 4096-byte pages it
    // takes 16 pages of 1024 entries.
    ASSERT_EQ(N * 4 % page, 0u);
    const uint32_t per_page = static_cast<uint32_t>(page / 4);
    volatile generate_channel_block_t* block = nullptr;
    // The trace has to protect the mapping the library writes through. Page protection belongs to
    // one mapping, so stores would pass unseen if gen_ were protected instead.
    ASSERT_EQ(getChannelPropertiesAddress(&block, 0), QZ_OK);
    // The block address less its offset gives the base of the window.
    volatile char* window = reinterpret_cast<volatile char*>(block) - kBlock[0];
    ASSERT_EQ(qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_SINE), QZ_OK);
    ASSERT_EQ(qz_GenPhase(QZ_CH_1, 0.0f), QZ_OK);
    ASSERT_EQ(qz_GenBurstPeriod(QZ_CH_1, 5000), QZ_OK);

    // Registers (page 0: burst delay, trigger, counter step, counter wrap),
    // then the table from entry start on, wrapping, then what follows.
    auto expected = [&](uint32_t start, bool sync) {
        std::vector<uint32_t> p = {0};
        const uint32_t first = kTable[0] / static_cast<uint32_t>(page);
        const uint32_t pages = N / per_page;
        // With 1024 entries to a page, a start of 4096 visits table pages 4 to 15 and then 0 to 3.
        for (uint32_t i = 0; i < pages; ++i) p.push_back(first + (start / per_page + i) % pages);
        // A start inside a page visits that page twice: 4551 begins in page 4 at entry 455 of it,
        // and the first 455 entries are written last, after the wrap.
        if (start % per_page != 0) p.push_back(first + start / per_page);
        // A phase or frequency change goes back to the registers after the table, while a waveform
        // change ends with the table.
        if (sync) p.push_back(0);
        return p;
    };
    struct Step {
        const char* what;
        std::function<int()> call;
        uint32_t start;
        bool sync;
    };
    const Step steps[] = {
        {"new phase", [] { return qz_GenPhase(QZ_CH_1, 90.0f); }, 4096, true},
        {"new frequency", [] { return qz_GenFreq(QZ_CH_1, 2000.0f); }, 4096, true},
        {"same kind again", [] { return qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_SINE); }, 4096, false},
        {"new kind", [] { return qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_TRIANGLE); }, 4096, false},
        {"odd phase", [] { return qz_GenPhase(QZ_CH_1, 100.0f); }, 4551, true},
    };
    for (const Step& s : steps) {
        std::vector<uint32_t> got;
        int rc;
        {
            // The trace lives only in this block, so the window is writable again and the old
            // handler is back before any result is checked.
            PageTrace trace(window);
            rc = s.call();
            got = trace.pages();
        }
        ASSERT_EQ(rc, QZ_OK) << s.what;
        EXPECT_EQ(got, expected(s.start, s.sync)) << s.what;
    }
}

}  // namespace
