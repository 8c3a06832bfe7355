// The generator register window: codes, fields and what each access leaves alone.
#include <cmath>
#include <functional>
#include <vector>

#include "generate.h"
#include "generator_fixture.h"

namespace {

using gentest::entry;
using gentest::GeneratorTest;
using gentest::reg;
using namespace gentest;

using GenerateRegisters = GeneratorTest;

// Every configuration bit but the run-time temperature alarms, which the
// FPGA drives from the output drivers.
constexpr uint32_t kAllButAlarms = ~0x08000800u;

// The step is the frequency times 2^29 / 125000000, about 4.294967 per hertz, rounded to a whole
// number: 1000 Hz gives 4294.97, stored as 4295. Reading back divides again and rounds to whole
// hertz, which hides the coarse steps at the low end: 1 Hz is stored as 4, really 0.93 Hz, and
// reads as 1. The same rounding turns 12345.678 Hz, step 53024, into 12346.
TEST_F(GenerateRegisters, FrequencyToCounterStepAndBack) {
    struct Case {
        float hertz;
        uint32_t step;
        float read_back;
    };
    const Case cases[] = {
        {1000.0f, 4295, 1000.0f},       {1.0f, 4, 1.0f},   {125000000.0f, 536870912, 125000000.0f},
        {0.0f, 0, 0.0f},                {12345.678f, 53024, 12346.0f},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(generate_setFrequency(1, c.hertz), QZ_OK);
        EXPECT_EQ(reg(b, 1, kStep), c.step) << c.hertz;
        float hz = -1;
        ASSERT_EQ(generate_getFrequency(1, &hz), QZ_OK);
        EXPECT_EQ(hz, c.read_back) << c.hertz;
    }
}

// Setting a frequency clears bit 4 for channel 0 and bit 20 for channel 1. Starting from set bits
// makes a wrongly cleared neighbour visible. The second expectation still lacks bit 4 because
// nothing sets it again after the first call.
TEST_F(GenerateRegisters, FrequencyClearsOnlyItsChannelsBit4) {
    b->poke("gen", kConfig, kAllButAlarms);
    ASSERT_EQ(generate_setFrequency(0, 1000.0f), QZ_OK);
    EXPECT_EQ(b->peek("gen", kConfig), kAllButAlarms & ~0x00000010u);
    ASSERT_EQ(generate_setFrequency(1, 1000.0f), QZ_OK);
    EXPECT_EQ(b->peek("gen", kConfig), kAllButAlarms & ~0x00100010u);
}

TEST_F(GenerateRegisters, AmplitudeCodeUsesTheGainsFullScale) {
    // With all bits set beforehand, a setter that rewrote the whole word instead of its 14-bit
    // field would show up in bits 14-31.
    b->poke("gen", kBlock[0] + kAmpOffset, 0xFFFFFFFFu);
    struct Case {
        int gain;
        float volts;
        uint32_t code;
    };
    // x1 full scale 1.0 V, x5 5.0 V; beyond full scale clamps; negatives are stored in 14 bits.
    const Case cases[] = {{0, 1.0f, 8191}, {0, 0.5f, 4096}, {0, 2.0f, 8191}, {0, -0.5f, 12288},
                          {1, 0.5f, 819},  {1, 5.0f, 8191}, {7, 2.5f, 4096}};
    // The code is volts / full scale * 8192, rounded: 0.5 V at x5 is 819.2, stored as 819. 1.0 V
    // at x1 would be 8192, one past the largest positive code, so it becomes 8191. -0.5 V is
    // -4096, which in 14 bits is 16384 - 4096 = 12288. Gain 7 gives the x5 result for 2.5 V, so
    // the gain is not required to be exactly 1.
    for (const Case& c : cases) {
        ASSERT_EQ(generate_setAmplitude(0, c.gain, c.volts), QZ_OK);
        uint32_t word = reg(b, 0, kAmpOffset);
        EXPECT_EQ(word & 0x3FFF, c.code) << c.gain << " " << c.volts;
        EXPECT_EQ(word & ~0x3FFFu, 0xFFFFC000u) << "bits outside the amplitude field changed";
    }
}

TEST_F(GenerateRegisters, OffsetCodeAddsTheCalibrationOffset) {
    // The low half holds a recognisable amplitude code that both offset writes to this channel
    // must carry through.
    b->poke("gen", kBlock[1] + kAmpOffset, 0x00001234u);
    ASSERT_EQ(generate_setDCOffset(1, 0, 0.0f), QZ_OK);
    // Channel B x1 offset -7: stored as 16384 - 7 in bits 16-29.
    EXPECT_EQ(reg(b, 1, kAmpOffset), (16377u << 16) | 0x1234u);
    ASSERT_EQ(generate_setDCOffset(1, 1, 1.0f), QZ_OK);
    // 1.0 V of 4.0 V full scale is 2048 codes, minus 24.
    EXPECT_EQ(reg(b, 1, kAmpOffset), (2024u << 16) | 0x1234u);
    // The clamp gives -8192 and the calibration raises it to -8161, stored as 8223. Calibrating
    // before the clamp would swallow the 31 and store 8192 instead.
    ASSERT_EQ(generate_setDCOffset(0, 1, -9.0f), QZ_OK);
    // Volts clamp to full scale before the calibration offset (31) is added.
    EXPECT_EQ(reg(b, 0, kAmpOffset) >> 16, static_cast<uint32_t>(-8192 + 31 + 16384));
}

// A round trip may be off by at most one code. That is tight enough to prove that the offset
// getter removes the calibration: the 12 codes of channel A at x1 are 0.0015 V, against a
// tolerance of 0.00012 V. Starting both results at 99 exposes a getter that returns success
// without writing.
TEST_F(GenerateRegisters, AmplitudeAndOffsetReadBackTheVoltsWritten) {
    for (int gain : {0, 1}) {
        for (float volts : {0.25f, -0.75f, 0.0f}) {
            float amp = 99, off = 99;
            ASSERT_EQ(generate_setAmplitude(0, gain, volts), QZ_OK);
            ASSERT_EQ(generate_setDCOffset(0, gain, volts), QZ_OK);
            ASSERT_EQ(generate_getAmplitude(0, gain, &amp), QZ_OK);
            ASSERT_EQ(generate_getDCOffset(0, gain, &off), QZ_OK);
            const float step = gain ? 5.0f / 8192 : 1.0f / 8192;
            EXPECT_NEAR(amp, volts, step) << gain;
            EXPECT_NEAR(off, volts, step) << gain;
        }
    }
}

// The wrap word is length * 65536 - 1 in unsigned 32-bit arithmetic. 16384 << 16 is 0x40000000, so
// the word is 0x3FFFFFFF; length 0 wraps round to 0xFFFFFFFF.
TEST_F(GenerateRegisters, WrapCounterIsLengthShiftedMinusOne) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {16384, 0x3FFFFFFFu}, {0, 0xFFFFFFFFu}, {1, 0x0000FFFFu}, {1000, (1000u << 16) - 1}};
    for (auto [length, word] : cases) {
        ASSERT_EQ(generate_setWrapCounter(0, length), QZ_OK);
        EXPECT_EQ(reg(b, 0, kWrap), word) << length;
    }
}

// Sample k goes to entry (4096 + k) modulo 16384, so sample 12288, the one that clamps, lands at
// entry 0 and sample 16383 at entry 4095. -1.0 is stored as 8192, the 14-bit form of -8192. The
// call also programs the wrap word for the full length.
TEST_F(GenerateRegisters, WriteDataRotatesByTheStartEntry) {
    std::vector<float> samples(16384);
    for (size_t k = 0; k < samples.size(); ++k) samples[k] = (k % 3 == 0) ? 0.5f : -1.0f;
    samples[0] = 1.0f;
    samples[12288] = 2.0f;  // clamps
    ASSERT_EQ(generate_writeData(1, samples.data(), 4096, 16384), QZ_OK);
    EXPECT_EQ(entry(b, 1, 4096), 8191u);
    EXPECT_EQ(entry(b, 1, 0), 8191u);
    EXPECT_EQ(entry(b, 1, 4096 + 3), 4096u);
    EXPECT_EQ(entry(b, 1, 4096 + 1), 8192u);
    EXPECT_EQ(entry(b, 1, 4095), 4096u) << "sample 16383 lands just before the start";
    EXPECT_EQ(reg(b, 1, kWrap), 0x3FFFFFFFu);
    EXPECT_EQ(entry(b, 0, 4096), 0u) << "the other table is not touched";
}

TEST_F(GenerateRegisters, SimultaneousTriggerSetsBothLowestSelectBits) {
    // Starting from select 2 on channel A tells setting bit 0 from writing the value 1: the field
    // must become 3, while channel B goes from 0 to 1.
    b->poke("gen", kConfig, 0x00000002u);
    ASSERT_EQ(generate_simultaneousTrigger(), QZ_OK);
    EXPECT_EQ(b->peek("gen", kConfig), 0x00010003u);
}

TEST_F(GenerateRegisters, SynchroniseLeavesTheBitsClearedAndTheRestAlone) {
    // Bits 6 and 22 start out set, so the test proves that the call ends with both cleared,
    // whatever state it found them in. The other bits keep the pattern, giving 0x12345638.
    b->poke("gen", kConfig, 0x12345678u | 0x00400040u);
    ASSERT_EQ(generate_Synchronise(), QZ_OK);
    EXPECT_EQ(b->peek("gen", kConfig), (0x12345678u | 0x00400040u) & ~0x00400040u);
}

TEST_F(GenerateRegisters, ConfigurationBitsOfEachChannel) {
    // Without the run-time alarm bits, which follow the output drivers.
    const uint32_t kPattern = 0x070F070Fu;
    struct Bit {
        const char* name;
        std::function<int(int, int)> set;
        // Left null where no getter has this signature and polarity: the output is read back as
        // enabled, the inverse of the disable bit, and gated burst is read into an int. Both are
        // covered by ReadOnlyBitsAndInvertedEnable.
        std::function<int(int, bool*)> get;
        uint32_t bit_a;
    };
    const Bit bits[] = {
        {"output disable", generate_setOutputDisable, nullptr, 1u << 7},
        {"temperature protection", generate_setEnableTempProtection, generate_getEnableTempProtection,
         1u << 9},
        {"alarm latch", generate_setLatchTempAlarm, generate_getLatchTempAlarm, 1u << 10},
        {"gated burst", generate_setGatedBurst, nullptr, 1u << 8},
    };
    for (const Bit& bit : bits) {
        for (int ch : {0, 1}) {
            // Channel B's bits sit 16 places above channel A's.
            const uint32_t mask = ch == 0 ? bit.bit_a : bit.bit_a << 16;
            b->poke("gen", kConfig, kPattern & ~mask);
            // Only bit 0 of the value counts.
            ASSERT_EQ(bit.set(ch, 3), QZ_OK) << bit.name;
            EXPECT_EQ(b->peek("gen", kConfig), (kPattern & ~mask) | mask) << bit.name << ch;
            if (bit.get) {
                bool value = false;
                ASSERT_EQ(bit.get(ch, &value), QZ_OK);
                EXPECT_TRUE(value) << bit.name;
            }
            // 2 has bit 0 clear, so it must switch the bit off although the value is not zero.
            ASSERT_EQ(bit.set(ch, 2), QZ_OK);
            EXPECT_EQ(b->peek("gen", kConfig), kPattern & ~mask) << bit.name << ch;
        }
    }
}

TEST_F(GenerateRegisters, ReadOnlyBitsAndInvertedEnable) {
    // The run-time alarm is the output driver's: only output 1 overheats.
    ASSERT_EQ(qztest::qzsim({"set", b->dir(), "out1.overheat", "1"}).status, 0);
    // Bit 23 is channel B's output disable and bit 24 its gated burst. Channel A's disable bit
    // stays 0, which must read as enabled. The four flags below start at the opposite of what is
    // expected, so a getter that writes nothing fails.
    b->poke("gen", kConfig, (1u << 23) | (1u << 24));
    bool alarm_a = false, alarm_b = true, enabled_a = false, enabled_b = true;
    int gated_b = 0;
    ASSERT_EQ(generate_getRuntimeTempAlarm(0, &alarm_a), QZ_OK);
    ASSERT_EQ(generate_getRuntimeTempAlarm(1, &alarm_b), QZ_OK);
    ASSERT_EQ(generate_getOutputEnabled(0, &enabled_a), QZ_OK);
    ASSERT_EQ(generate_getOutputEnabled(1, &enabled_b), QZ_OK);
    ASSERT_EQ(generate_getGatedBurst(1, &gated_b), QZ_OK);
    EXPECT_TRUE(alarm_a);
    EXPECT_FALSE(alarm_b);
    EXPECT_TRUE(enabled_a);
    EXPECT_FALSE(enabled_b);
    EXPECT_EQ(gated_b, 1);
}

// 0x12 does not fit in four bits and is cut to 2 rather than spilling into bit 20. Channel B's
// field in bits 16-19 goes from 15 to 2 while channel A's stays 15.
TEST_F(GenerateRegisters, TriggerSelectIsAFourBitField) {
    b->poke("gen", kConfig, kAllButAlarms);
    ASSERT_EQ(generate_setTriggerSource(1, 0x12), QZ_OK);
    EXPECT_EQ(b->peek("gen", kConfig), kAllButAlarms & 0xFFF2FFFFu);
    uint32_t select = 0;
    ASSERT_EQ(generate_getTriggerSource(1, &select), QZ_OK);
    EXPECT_EQ(select, 2u);
    ASSERT_EQ(generate_getTriggerSource(0, &select), QZ_OK);
    EXPECT_EQ(select, 15u);
}

// At this level the numbers go in raw. The public call is the one that stores repetitions less
// one, so 50000 there becomes 49999 in the register.
TEST_F(GenerateRegisters, BurstRegistersAreWrittenUnchanged) {
    ASSERT_EQ(generate_setBurstCount(0, 0xDEADBEEFu), QZ_OK);
    ASSERT_EQ(generate_setBurstRepetitions(0, 0xFFFFFFFFu), QZ_OK);
    ASSERT_EQ(generate_setBurstDelay(0, 7u), QZ_OK);
    EXPECT_EQ(reg(b, 0, kBurstCount), 0xDEADBEEFu);
    EXPECT_EQ(reg(b, 0, kBurstReps), 0xFFFFFFFFu);
    EXPECT_EQ(reg(b, 0, kBurstDelay), 7u);
    uint32_t v = 0;
    ASSERT_EQ(generate_getBurstCount(0, &v), QZ_OK);
    EXPECT_EQ(v, 0xDEADBEEFu);
}

// Snapshot of the configuration and both register blocks.
std::vector<uint32_t> registers(const qztest::TempBoard* b) {
    std::vector<uint32_t> v;
    // Covers the 17 words from 0x00 to 0x40; 0x44 is the exclusive end.
    for (uint32_t off = 0; off < 0x44; off += 4) v.push_back(b->peek("gen", off));
    v.push_back(b->peek("gen", 0x10000));
    v.push_back(b->peek("gen", 0x20000));
    return v;
}

TEST_F(GenerateRegisters, OtherChannelNumbersAreRefusedAndTouchNothing) {
    // Mixing in the offset gives each register its own value, so a copy from one register to
    // another would be noticed too.
    for (uint32_t off = 0; off < 0x44; off += 4) b->poke("gen", off, 0xA5A5A5A5u ^ off);
    // Taken by reading back rather than from the poked values, because the alarm bits follow the
    // output drivers and need not hold what was poked.
    const auto before = registers(b);
    bool flag;
    uint32_t word;
    float volts;
    int value;
    float samples[16384] = {};
    volatile generate_channel_block_t* block = nullptr;
    // One past the last channel, a negative number and a large one, so that checking just one end
    // of the range is not enough.
    for (int ch : {2, -1, 1000}) {
        const std::vector<std::function<int()>> calls = {
            [&] { return generate_setOutputDisable(ch, 1); },
            [&] { return generate_getOutputEnabled(ch, &flag); },
            [&] { return generate_setEnableTempProtection(ch, 1); },
            [&] { return generate_getEnableTempProtection(ch, &flag); },
            [&] { return generate_setLatchTempAlarm(ch, 1); },
            [&] { return generate_getLatchTempAlarm(ch, &flag); },
            [&] { return generate_getRuntimeTempAlarm(ch, &flag); },
            [&] { return generate_setTriggerSource(ch, 1); },
            [&] { return generate_getTriggerSource(ch, &word); },
            [&] { return generate_setGatedBurst(ch, 1); },
            [&] { return generate_getGatedBurst(ch, &value); },
            [&] { return generate_setAmplitude(ch, 0, 0.5f); },
            [&] { return generate_getAmplitude(ch, 0, &volts); },
            [&] { return generate_setDCOffset(ch, 0, 0.5f); },
            [&] { return generate_getDCOffset(ch, 0, &volts); },
            [&] { return generate_setFrequency(ch, 1000.0f); },
            [&] { return generate_getFrequency(ch, &volts); },
            [&] { return generate_setWrapCounter(ch, 5); },
            [&] { return generate_setBurstCount(ch, 5); },
            [&] { return generate_getBurstCount(ch, &word); },
            [&] { return generate_setBurstRepetitions(ch, 5); },
            [&] { return generate_getBurstRepetitions(ch, &word); },
            [&] { return generate_setBurstDelay(ch, 5); },
            [&] { return generate_getBurstDelay(ch, &word); },
            [&] { return generate_writeData(ch, samples, 0, 16384); },
            [&] { return getChannelPropertiesAddress(&block, ch); },
        };
        // The lambdas have no names, so a failure is reported by its position in the list, counted
        // from 0: call 15 is generate_setFrequency. Inserting an entry shifts the numbers after
        // it.
        for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), QZ_E_PIN_NUMBER) << ch << " call " << i;
    }
    // One comparison covers all 78 calls, 26 for each of the three channel numbers.
    EXPECT_EQ(registers(b), before);
}

// Writes go through the struct and are read back by byte offset, which ties the field layout of
// generate_channel_block_t to the register map. Reordering or resizing its fields would move
// burst_delay away from 0x20 or counter_step away from 0x30.
TEST_F(GenerateRegisters, ChannelBlocksSitAtTheirOffsets) {
    volatile generate_channel_block_t* a = nullptr;
    volatile generate_channel_block_t* bb = nullptr;
    ASSERT_EQ(getChannelPropertiesAddress(&a, 0), QZ_OK);
    ASSERT_EQ(getChannelPropertiesAddress(&bb, 1), QZ_OK);
    a->burst_delay = 0x1111u;
    bb->counter_step = 0x2222u;
    EXPECT_EQ(b->peek("gen", 0x20), 0x1111u);
    EXPECT_EQ(b->peek("gen", 0x30), 0x2222u);
}

}  // namespace
