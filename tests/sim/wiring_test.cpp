// What reaches the inputs (loop-back, sources, ground, open), the input front
// end up to the converter codes, and the settings that describe it.
#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../../sim/models/analog.h"
#include "board_fixture.h"
#include "libm.h"
#include "qz.h"

namespace {

// Settings are changed through board_, the library calls act on the board the process is attached
// to, and both mean the same directory. Inputs count from 0 in the signal calls but from 1 in the
// qz_ calls and the setting names.
class Wiring : public qztest::BoardTest {
protected:
    // A failed ASSERT in the base SetUp returns from that function alone, so the failure has to be
    // asked for here before b is used.
    void SetUp() override {
        qztest::BoardTest::SetUp();
        if (HasFatalFailure()) return;
        board_ = b->board();
    }
    // The value is one string, spaces included, where the command line takes each word as an
    // argument of its own.
    void set(const std::string& key, const std::string& value) { board_.set_setting(key, value); }
    // Input 1 as an ideal converter: code = volts / range * 8192.
    void ideal_input1() {
        // Both ranges are made ideal, so a test can switch the attenuator afterwards without
        // bringing a calibration error back in.
        for (const char* k : {"in1.gain.lv", "in1.gain.hv"}) set(k, "1");
        for (const char* k : {"in1.offset.lv", "in1.offset.hv"}) set(k, "0");
    }
    // Gives the signals as the board stands at this call. The tests call it again after each
    // change of a setting or a register instead of keeping an earlier result.
    std::shared_ptr<const qzsim::Signals> now() {
        timespec zero{0, 0};
        nanosleep(&zero, nullptr);  // reach the emulator: relays and engines settle
        return qzsim::signals_now(board_);
    }
    // Takes n samples of input ch (0 or 1), the first at board time t0 and the others dt apart,
    // both in nanoseconds.
    std::vector<int32_t> codes(int ch, double t0, double dt, size_t n) {
        std::vector<int32_t> c(n);
        now()->adc_codes(ch, t0, dt, n, c.data());
        return c;
    }
    static double mean(const std::vector<int32_t>& c) {
        double s = 0;
        for (int32_t v : c) s += v;
        return s / static_cast<double>(c.size());
    }
    std::string settings_file() const { return b->read_file("/settings"); }
    // 17 significant digits bring a double back unchanged from its text. The smallest level used,
    // 1/16384 V, lies exactly on a rounding half and must not shift on the way.
    static std::string dc(double volts) {
        char t[40];
        std::snprintf(t, sizeof t, "dc %.17g", volts);
        return t;
    }

    // Has no directory until SetUp replaces it.
    qzsim::Board board_{""};
};

TEST_F(Wiring, SetChecksEveryValueAndKeepsTheOldOneOnRefusal) {
    const struct {
        std::vector<std::string> args;
        const char* stored;  // nullptr: refused
    } cases[] = {
        {{"in1.source", "sine", "0.5", "1000"}, "in1.source sine 0.5 1000"},
        {{"in2.source", "square", "1", "50", "0.25", "0.01"}, "in2.source square 1 50 0.25 0.01"},
        {{"in1.source", "dc", "-3.5"}, "in1.source dc -3.5"},
        {{"in1.source", "loopback"}, "in1.source loopback"},
        {{"ext.source", "open"}, "ext.source open"},
        {{"out2.offset_x5", "-30.5"}, "out2.offset_x5 -30.5"},
        {{"in2.gain.hv", "0.99"}, "in2.gain.hv 0.99"},
        {{"in1.noise", "default"}, "in1.noise default"},
        {{"ext.source", "loopback"}, nullptr},
        {{"in1.source", "sine", "1"}, nullptr},
        {{"in1.source", "sine", "1", "0"}, nullptr},
        {{"in1.source", "sine", "-1", "100"}, nullptr},
        {{"in1.source", "dc"}, nullptr},
        {{"in1.source", "dc", "1", "2"}, nullptr},
        {{"in1.source", "triangle", "1", "100"}, nullptr},
        {{"out1.gain", "0"}, nullptr},
        {{"out1.gain", "-1"}, nullptr},
        {{"out1.gain", "nan"}, nullptr},
        {{"in1.offset.lv", "1e6"}, nullptr},
        {{"in3.noise", "0.1"}, nullptr},
        {{"out1.overheat", "2"}, nullptr},
    };
    // The settings file is read anew for each case, because the accepted ones before it have
    // changed it. A refusal must give status 2, name the key in its message and leave the file
    // byte for byte as it was.
    for (const auto& c : cases) {
        std::string before = settings_file();
        std::vector<std::string> argv = {"set", b->dir()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = qztest::qzsim(argv);
        if (c.stored) {
            EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
            EXPECT_NE(settings_file().find(std::string(c.stored) + "\n"), std::string::npos) << c.stored;
        } else {
            EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args.back();
            EXPECT_NE(r.err.find(c.args[0]), std::string::npos) << r.err;
            EXPECT_EQ(settings_file(), before) << c.args[0];
        }
    }
}

TEST_F(Wiring, SourcesDriveTheInputsAndTheTriggerInput) {
    set("in1.source", "sine 1 1000 0.5");
    set("in2.source", "square 2 1000");
    set("ext.source", "dc 1.5");
    // The sine has a period of 1,000,000 ns around 0.5 V, so it peaks at 1.5 V after 250,000 ns
    // and is lowest, at -0.5 V, after 750,000 ns. The square is at +2 V in its first half period
    // and at -2 V in its second.
    auto s = now();
    EXPECT_NEAR(s->input_volts(0, 250000.0), 1.5, 1e-9);
    EXPECT_NEAR(s->input_volts(0, 750000.0), -0.5, 1e-9);
    EXPECT_NEAR(s->input_volts(0, 1e9 + 250000.0), 1.5, 1e-6);  // phase 0 is board time 0
    EXPECT_EQ(s->input_volts(1, 100000.0), 2.0);
    EXPECT_EQ(s->input_volts(1, 600000.0), -2.0);
    EXPECT_EQ(s->external_volts(123.0), 1.5);

    set("in1.source", "ground");
    set("in2.source", "open");
    s = now();
    // With 20,000 independent samples of 1 mV noise the mean strays by about 0.001 / 141 = 7
    // microvolts, so the limit of 100 microvolts does not fail by chance.
    double sum = 0, squares = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(s->input_volts(0, 4.0 * i), 0.0);
        double v = s->input_volts(1, 4.0 * i);
        sum += v;
        squares += v * v;
    }
    EXPECT_NEAR(sum / n, 0.0, 1e-4);
    EXPECT_NEAR(std::sqrt(squares / n), 0.001, 0.0001) << "an open input picks up about 1 mV rms";

    set("in1.source", "square 0 1000 0.2 0.01");  // a noisy 0.2 V
    // Amplitude 0 leaves only the offset and the noise of the square source, so taking off 0.2 V
    // leaves the noise alone.
    s = now();
    sum = squares = 0;
    for (int i = 0; i < n; ++i) {
        double v = s->input_volts(0, 4.0 * i) - 0.2;
        sum += v;
        squares += v * v;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.0005);
    EXPECT_NEAR(std::sqrt(squares / n), 0.01, 0.001);
}

TEST_F(Wiring, ConverterCodeFollowsRangeGainOffsetAndClips) {
    ideal_input1();
    // In the 1 V range 0.5 V gives 0.5 * 8192 = 4096, and in the 20 V range 5 V gives 5 / 20 *
    // 8192 = 2048. Levels beyond the range stop at 8191 and -8192, as the positive side has one
    // code fewer. 1/16384 V is half a code and rounds away from zero, to 1.
    const struct {
        double volts;
        int32_t code;
    } low_range[] = {{0.5, 4096}, {-0.25, -2048}, {1.5, 8191}, {-3.0, -8192}, {1.0 / 16384, 1}},
      high_range[] = {{5.0, 2048}, {-12.5, -5120}, {30.0, 8191}, {-30.0, -8192}};
    for (const auto& c : low_range) {
        set("in1.source", dc(c.volts));
        EXPECT_EQ(now()->adc_code(0, 0.0), c.code) << c.volts << " V, 1 V range";
    }
    set("in1.gain.lv", "1.02");
    set("in1.offset.lv", "7");
    set("in1.source", "dc 0.5");
    // 0.5 * 1.02 * 8192 = 4177.92 rounds to 4178, and the offset is added in whole codes.
    EXPECT_EQ(now()->adc_code(0, 0.0), 4178 + 7);

    ASSERT_EQ(qz_setAttenuator_C(1, 0), 0);  // 20 V range
    for (const auto& c : high_range) {
        set("in1.source", dc(c.volts));
        EXPECT_EQ(now()->adc_code(0, 0.0), c.code) << c.volts << " V, 20 V range";
    }
    set("in1.gain.hv", "0.98");
    set("in1.offset.hv", "-3");
    set("in1.source", "dc 5");
    // 5 * 0.98 / 20 * 8192 = 2007.04 rounds to 2007. The gain and offset set for the 1 V range no
    // longer count.
    EXPECT_EQ(now()->adc_code(0, 0.0), 2007 - 3);
    EXPECT_EQ(now()->adc_code(1, 0.0), -13) << "input 2 stays in the 1 V range, at its own offset";
}

TEST_F(Wiring, FreshBoardReadsTrueVoltsThroughItsStoredCalibration) {
    // The words begin after 8 bytes, and the highest one read below is 23, hence 24 words or 96
    // bytes.
    const std::string eeprom = b->read_file("/sys/bus/i2c/devices/0-0050/eeprom");
    ASSERT_GE(eeprom.size(), 8u + 96u);
    // memcpy reads the word at whatever alignment the string's buffer has.
    auto word = [&](int i) {
        uint32_t w;
        std::memcpy(&w, eeprom.data() + 8 + 4 * i, 4);
        return w;
    };
    // DC-coupled blocks: 4 (1 V range) at words 20-23, 2 (20 V range) at 12-15.
    const struct {
        const char* source;
        double volts;
        int block_word;
        float range;
    } cases[] = {{"dc 0.6180", 0.618, 20, 1.0f}, {"dc -0.9", -0.9, 20, 1.0f}, {"dc 12.3", 12.3, 12, 20.0f},
                 {"dc -4.5", -4.5, 12, 20.0f}};
    // The 1 V cases must come first: the attenuators are switched to 20 V on the way and never
    // back.
    for (const auto& c : cases) {
        if (c.range == 20.0f) {
            ASSERT_EQ(qz_setAttenuator_C(1, 0), 0);
            ASSERT_EQ(qz_setAttenuator_C(2, 0), 0);
        }
        set("in1.source", c.source);
        set("in2.source", c.source);
        auto s = now();
        for (int ch = 0; ch < 2; ++ch) {
            // The signed code is cut to the 14-bit two's complement form that the conversion is
            // given: -1 becomes 0x3FFF.
            uint32_t code = static_cast<uint32_t>(s->adc_code(ch, 0.0)) & 0x3FFFu;
            // A block holds two words for each of two values, input 1 before input 2. In the block
            // at word 20, input 2 therefore uses words 21 and 23.
            float v = qz_cmn_CnvCntToV(14, code, word(c.block_word + ch), static_cast<int32_t>(word(c.block_word + 2 + ch)),
                                       c.range, 0.0f);
            // The limit is 1.2 codes of the range in use, about 0.15 mV at 1 V and 2.9 mV at 20 V.
            EXPECT_NEAR(v, c.volts, 1.2 * c.range / 8192) << "input " << ch + 1 << " " << c.source;
        }
    }
}

TEST_F(Wiring, AcCouplingTakesAwayTheDcLevel) {
    ideal_input1();
    set("in1.source", "sine 0.3 1000 0.4");
    // One period, 1000 samples.
    EXPECT_NEAR(mean(codes(0, 0.0, 1000.0, 1000)), 0.4 * 8192, 1.0);
    ASSERT_EQ(qz_setAC_DC_C(1, 0), 0);  // AC
    // The samples span exactly one period, so the sine averages out and the mean is the DC level
    // alone. Sample 250 is a quarter period in, at the peak: 0.3 * 8192 = 2457.6, which rounds to
    // 2458.
    std::vector<int32_t> ac = codes(0, 0.0, 1000.0, 1000);
    EXPECT_NEAR(mean(ac), 0.0, 1.0);
    EXPECT_EQ(ac[250], std::lround(0.3 * 8192));

    // Looped back: output 1 resting at an offset of 1000 codes is all DC.
    set("in1.source", "loopback");
    set("out1.gain", "1");
    set("out1.offset", "0");
    size_t len = 0;
    // The registers are written straight into the mapped window. The sleep in now(), which codes()
    // calls, then lets the emulator take them in.
    auto* w = static_cast<volatile uint32_t*>(qzsim::map_window(board_, 2, &len));
    ASSERT_NE(w, nullptr);
    w[0] = 1;                 // internal, enabled
    w[1] = 1000u << 16;       // amplitude 0, offset 1000
    // Input 1 is still AC coupled from above, so the resting level vanishes until the switch to
    // DC.
    EXPECT_EQ(codes(0, 0.0, 4.0, 1)[0], 0);
    ASSERT_EQ(qz_setAC_DC_C(1, 1), 0);  // DC
    EXPECT_EQ(codes(0, 0.0, 4.0, 1)[0], 1000);
    qzsim::unmap_window(const_cast<uint32_t*>(w), len);
}

TEST_F(Wiring, InputNoiseHasTheSetRmsAndIsReproducible) {
    ideal_input1();
    set("in1.source", "ground");
    set("in1.noise", "0.01");
    set("in2.source", "ground");
    set("in2.noise", "0.01");
    std::vector<int32_t> a = codes(0, 1000.0, 4.0, 16384);
    double squares = 0;
    for (int32_t v : a) squares += static_cast<double>(v) * v;
    // 0.01 V is 81.92 codes, and 3 percent of that, about 2.5 codes, is allowed either way.
    EXPECT_NEAR(std::sqrt(squares / a.size()), 0.01 * 8192, 0.03 * 0.01 * 8192);
    EXPECT_NEAR(mean(a), 0.0, 3.0);
    EXPECT_EQ(codes(0, 1000.0, 4.0, 16384), a) << "the same board time gives the same noise";
    EXPECT_NE(codes(1, 1000.0, 4.0, 16384), a) << "each input has noise of its own";
    auto s = now();
    // Reading one code at a time must agree with the block read, also from signals fetched anew.
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(s->adc_code(0, 1000.0 + 4.0 * i), a[i]);
}

TEST_F(Wiring, InputPeriodIsThatOfWhatDrivesTheInput) {
    set("in1.source", "sine 1 1000");
    set("in2.source", "dc 0.3");
    auto s = now();
    // A period of 0 stands for a constant input.
    EXPECT_DOUBLE_EQ(s->input_period_ns(0), 1e6);
    EXPECT_EQ(s->input_period_ns(1), 0.0);

    // Looped back: a disabled output is constant, a playing one periodic.
    set("in1.source", "loopback");
    size_t len = 0;
    auto* w = static_cast<volatile uint32_t*>(qzsim::map_window(board_, 2, &len));
    ASSERT_NE(w, nullptr);
    // The table starts at byte 0x10000 of the window and holds 14-bit codes, so -4000 is stored as
    // 16384 - 4000 = 12384. Half the table high and half low makes a square wave.
    for (uint32_t i = 0; i < 16384; ++i) w[0x10000 / 4 + i] = i < 8192 ? 4000u : 0x3FFFu & static_cast<uint32_t>(-4000);
    w[1] = 8191;
    w[2] = 0x3FFFFFFF;
    // The step is 1000 * 2^30 / 250,000,000 = 4294.97 rounded up to a whole number. The period
    // comes out a few nanoseconds short of 1 ms, hence the limit of 20.
    w[4] = 4295;  // 1 kHz
    // Bit 7 holds the output off although the table and step are in place. Clearing it below is
    // all that starts the signal.
    w[0] = 1u | (1u << 7);
    EXPECT_EQ(now()->input_period_ns(0), 0.0);
    w[0] = 1u;
    EXPECT_NEAR(now()->input_period_ns(0), 1e6, 20.0);  // 1000.0093 Hz
    qzsim::unmap_window(const_cast<uint32_t*>(w), len);
}

// The converter's rounding is libm's round to the bit: halves away from zero,
// and the doubles on either side of each half, over the whole code range.
TEST(ConverterRounding, IsLibmRound) {
    size_t wrong = 0;
    double first_wrong = 0.0;
    // Counts every mismatch but keeps only the first value, so a broken rounding gives one message
    // instead of thousands.
    auto check = [&](double x) {
        if (qzsim::libm::round_int(x) != static_cast<int>(std::round(x)) && wrong++ == 0) first_wrong = x;
    };
    // The range runs a little past the codes -8192 to 8191, where values are rounded before they
    // are clipped.
    for (int k = -8200; k <= 8200; ++k) {
        for (double x : {k + 0.5, static_cast<double>(k)}) {
            check(x);
            // The neighbours of a half catch a rounding done by adding 0.5 and cutting off:
            // 0.49999999999999994 + 0.5 is already 1.0 in double arithmetic, though the value
            // rounds to 0.
            check(std::nextafter(x, -1e9));
            check(std::nextafter(x, 1e9));
        }
    }
    for (double x : {0.49999999999999994, -0.49999999999999994, 0.0, -0.0, 1e-300, -1e-300, 1073741823.5,
                     -1073741824.5})
        check(x);
    EXPECT_EQ(wrong, 0u) << "first at " << first_wrong;
}

}  // namespace
