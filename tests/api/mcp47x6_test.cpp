// The MCP47x6 image and the external trigger level on the emulated board:
// bus traffic from the journal, level codes, read-back and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../../sim/models/i2c_bus.h"
#include "../../sim/models/register_chip.h"
#include "../../sim/models/mcp4716.h"
#include "board_fixture.h"
#include "i2c.h"
#include "qz_mcp47x6.h"
#include "qz.h"

namespace {

using QZ_MCP47X6::mcp47x6;

constexpr uint64_t kMs = 1000000;
const char* const kNode = "/dev/i2c-0";

// Lets a test look at one call from two sides: transfers() gives the bus traffic in order, chip()
// the state the emulated converter ended up in. set_config() and fault() change the converter
// without going through the functions under test.
class Mcp47x6Test : public qztest::BoardTest {
protected:
    // The transfers to one address, as "read byte_data cmd=0x08 -> 0" with
    // the data of reads left out.
    std::vector<std::string> transfers(const char* address = "0x60") const {
        std::vector<std::string> out;
        // The space at the end of the tag keeps the address a whole word, and the text after it
        // starts directly with the operation, which the "read " check below relies on.
        const std::string tag = std::string(" i2c bus=0 addr=") + address + " ";
        for (const auto& line : b->journal()) {
            size_t at = line.find(tag);
            if (at == std::string::npos) continue;
            std::string rest = line.substr(at + tag.size());
            // Only reads lose their data, cut from " data=" up to the " ->" so that the result
            // stays. Writes keep theirs, since those bytes are what the tests compare. A read
            // logged without data passes through unchanged.
            if (rest.rfind("read ", 0) == 0) {
                size_t data = rest.find(" data=");
                if (data != std::string::npos) rest.erase(data, rest.find(" ->") - data);
            }
            out.push_back(rest);
        }
        return out;
    }
    // Reads the model's state from the board and not over the bus, so it adds nothing to
    // transfers() and still works while a fault is set.
    Mcp4716State chip() const {
        Mcp4716State s{};
        EXPECT_TRUE(mcp4716_state(b->board(), &s));
        return s;
    }
    // Another program's write of the volatile configuration.
    void set_config(uint8_t config) const {
        // The configuration travels in the low bits of the command byte itself, so 0x11 is sent as
        // 0x91. The level is not part of this command and stays as it was.
        ASSERT_EQ(write_to_i2c_command(kNode, 0x60, static_cast<uint8_t>(0x80 | config), 0), 0);
    }
    // As a user sets it: qz-sim fault DIR 0 0x60 absent|read|write.
    void fault(qzsim::I2cFault f) const {
        auto r = qztest::qzsim({"fault", b->dir(), "0", "0x60", qzsim::i2c_fault_name(f)});
        // A failed ASSERT returns from this helper only; the calling test carries on, already
        // marked as failed.
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

// Level 516 is 0x204. The 10 bits are sent left-aligned in 12, so 0x204 << 2 = 0x810 gives command
// 0x08 and data 0x10.
const std::vector<std::string> kSetLevel516 = {
    "read i2c_block_data cmd=0x00 len=6 -> 0",
    "read byte_data cmd=0x08 -> 0",  // probe before the level write
    "write byte_data cmd=0x08 data=0x10 -> 0",
    "read byte_data cmd=0x80 -> 0",  // probe before the configuration write
    "write byte cmd=0x80 -> 0",
};

TEST_F(Mcp47x6Test, FiveVoltsIsLevel516AndReadsBack) {
    // One step is 9.9 V / 1023, about 9.677 mV. 5.0 V is 516.67 steps, cut to 516, which reads
    // back as 4.99355 V.
    ASSERT_EQ(qz_setExtTriggerLevel(5.0f), 0);
    EXPECT_EQ(transfers(), kSetLevel516);
    Mcp4716State s = chip();
    EXPECT_EQ(s.volatile_copy.level, 516);
    EXPECT_EQ(s.volatile_copy.config, 0x00);

    // Clearing the journal here leaves only the getter's traffic for the last check: a single
    // block read.
    b->clear_journal();
    float volts = -1.0f;
    ASSERT_EQ(qz_getExtTriggerLevel(&volts), 0);
    EXPECT_NEAR(volts, 4.99355f, 1e-5f);
    EXPECT_EQ(transfers(), std::vector<std::string>{"read i2c_block_data cmd=0x00 len=6 -> 0"});
}

TEST_F(Mcp47x6Test, LevelCodes) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float volts;
        uint16_t level;
        float read_back;
    };
    // The sign is dropped, the step count is cut and not rounded, and anything above 1023 is held
    // there. 2.0 V is 206.67 steps and gives 206; 10.0 V would be 1033 and gives 1023; 1 mV is a
    // tenth of a step and gives 0. 9.9 V lands just under 1023 in floating point, hence 1022.
    const Case cases[] = {
        {0.0f, 0, 0.0f},          {2.0f, 206, 1.993548f},  {-2.0f, 206, 1.993548f},
        {9.9f, 1022, 9.890323f},   {10.0f, 1023, 9.9f},     {1000.0f, 1023, 9.9f},
        {-1000.0f, 1023, 9.9f},   {inf, 1023, 9.9f},       {1e-3f, 0, 0.0f},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(qz_setExtTriggerLevel(c.volts), 0) << c.volts;
        EXPECT_EQ(chip().volatile_copy.level, c.level) << c.volts;
        // No valid reading is negative, so a getter that returns 0 without storing a value fails
        // the comparison.
        float volts = -1.0f;
        ASSERT_EQ(qz_getExtTriggerLevel(&volts), 0) << c.volts;
        EXPECT_NEAR(volts, c.read_back, 1e-5f) << c.volts;
    }
}

TEST_F(Mcp47x6Test, SettingPowersUpAndKeepsTheEeprom) {
    // Another program left the DAC powered down, at gain 2 on the VREF pin,
    // and stored settings in its EEPROM.
    mcp47x6 other(QZ_MCP47X6::MCP4716, kNode);
    // The three settings combine to configuration 0x18 | 0x04 | 0x01 = 0x1D, the value expected in
    // the EEPROM at the end.
    other.setOutputLevel(700);
    other.setGain(1);
    other.setVReference(0x18);
    other.setPowerDown(0x04);
    ASSERT_EQ(other.writeConfigAll(), 1);
    b->board().advance_ns(50 * kMs);  // the EEPROM write ends

    float volts = -1.0f;
    ASSERT_EQ(qz_getExtTriggerLevel(&volts), 0);
    // A powered-down converter reads as 0 V, although its level is still 700.
    EXPECT_EQ(volts, 0.0f);

    // The setter clears power-down, gain and reference together with writing the level. It uses
    // the volatile commands only, so 0x1D and 700 must survive in the EEPROM.
    ASSERT_EQ(qz_setExtTriggerLevel(5.0f), 0);
    Mcp4716State s = chip();
    EXPECT_EQ(s.volatile_copy.config, 0x00);
    EXPECT_EQ(s.volatile_copy.level, 516);
    EXPECT_EQ(s.eeprom_copy.config, 0x1D);
    EXPECT_EQ(s.eeprom_copy.level, 700);
    ASSERT_EQ(qz_getExtTriggerLevel(&volts), 0);
    EXPECT_NEAR(volts, 4.99355f, 1e-5f);
}

TEST_F(Mcp47x6Test, GainBitReadsAsTheConverterOutputs) {
    ASSERT_EQ(qz_setExtTriggerLevel(4.0f), 0);  // level 413
    float plain = 0.0f, volts = 0.0f;
    ASSERT_EQ(qz_getExtTriggerLevel(&plain), 0);
    EXPECT_NEAR(plain, 3.996774f, 1e-5f);
    struct Case {
        uint8_t config;
        float expected;
    };
    const Case cases[] = {
        {0x01, plain},         // the supply reference ignores the gain bit
        {0x11, 2.0f * plain},  // VREF pin (the same 3.3 V rail): doubled
        {0x19, 2.0f * plain},
        {0x10, plain},
    };
    for (const Case& c : cases) {
        // Only the configuration changes between cases. Level 413 stays in the converter, so each
        // reading differs from plain by the gain alone.
        set_config(c.config);
        ASSERT_EQ(qz_getExtTriggerLevel(&volts), 0);
        // The cast makes the failure message print a number; a uint8_t would be streamed as a
        // character.
        EXPECT_NEAR(volts, c.expected, 1e-5f) << int(c.config);
    }
    // Doubled beyond the rail, the output stops at the supply.
    ASSERT_EQ(qz_setExtTriggerLevel(7.0f), 0);
    // This has to follow the setter, which puts the configuration back to 0x00. 7.0 V is level
    // 723, or 6.997 V; doubled that is 13.99 V, above the 9.9 V that stands for the supply.
    set_config(0x11);
    ASSERT_EQ(qz_getExtTriggerLevel(&volts), 0);
    EXPECT_NEAR(volts, 9.9f, 1e-5f);
}

TEST_F(Mcp47x6Test, UnreadableConverterIsNotWritten) {
    for (qzsim::I2cFault f : {qzsim::I2cFault::Absent, qzsim::I2cFault::Read}) {
        SCOPED_TRACE(qzsim::i2c_fault_name(f));
        fault(f);
        // Each pass must see its own two reads only, one from the setter and one from the getter.
        b->clear_journal();
        testing::internal::CaptureStdout();
        EXPECT_EQ(qz_setExtTriggerLevel(5.0f), 2);
        float volts = 42.0f;
        EXPECT_EQ(qz_getExtTriggerLevel(&volts), 2);
        std::string out = testing::internal::GetCapturedStdout();
        // On a failed read the getter leaves the caller's variable untouched.
        EXPECT_EQ(volts, 42.0f);
        const char* err = f == qzsim::I2cFault::Absent ? " -> ENXIO" : " -> EIO";
        // Failed reads show no data; the set function tried nothing else.
        const std::string read = std::string("read i2c_block_data cmd=0x00") + err;
        EXPECT_EQ(transfers(), (std::vector<std::string>{read, read}));
        EXPECT_EQ(out, "[qz_i2c] I2C Read operation failed.\n[qz_i2c] I2C Read operation failed.\n");
        EXPECT_EQ(chip().volatile_copy.level, 0);
    }
}

TEST_F(Mcp47x6Test, FailedLevelWriteStillSendsTheConfiguration) {
    fault(qzsim::I2cFault::Write);
    testing::internal::CaptureStdout();
    // Status 3 stands for a failed write, where a failed read gives 2. The write fault leaves
    // reads working, so the initial block read and both probes succeed.
    EXPECT_EQ(qz_setExtTriggerLevel(5.0f), 3);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(transfers(), (std::vector<std::string>{
                               "read i2c_block_data cmd=0x00 len=6 -> 0",
                               "read byte_data cmd=0x08 -> 0",
                               "write byte_data cmd=0x08 data=0x10 -> EIO",
                               "read byte_data cmd=0x80 -> 0",
                               "write byte cmd=0x80 -> EIO",
                           }));
    // One message for each failed write, so the level error does not hide the configuration error.
    EXPECT_EQ(out, "[qz_i2c] I2C Write Operation failed.\n[qz_i2c] I2C Write Operation failed.\n");
    EXPECT_EQ(chip().volatile_copy.level, 0);
}

TEST_F(Mcp47x6Test, RefusedArgumentsSendNothing) {
    // NaN has no level to be cut or limited to, unlike infinity, which is accepted and becomes
    // 1023.
    EXPECT_EQ(qz_setExtTriggerLevel(std::numeric_limits<float>::quiet_NaN()), 1);
    EXPECT_EQ(qz_getExtTriggerLevel(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_TRUE(transfers().empty());
}

TEST_F(Mcp47x6Test, WriteConfigBytesPerModel) {
    struct Case {
        QZ_MCP47X6::mcp47x6_model model;
        uint16_t level;
        uint8_t power_down;
        const char* level_write;
        const char* config_write;
    };
    // The command byte of the level write carries the power-down bits shifted left by 3, plus the
    // top bits of the level. For the second case 0x06 << 3 = 0x30 and 516 << 2 = 0x810 give 0x38,
    // 0x10. The 8-bit MCP4706 has its whole level in the data byte, and the 12-bit MCP4726 sends
    // 0xABC unshifted as 0x0a, 0xbc. An unknown model sends level 0 whatever was set.
    const Case cases[] = {
        {QZ_MCP47X6::MCP4716, 1023, 0x00, "write byte_data cmd=0x0f data=0xfc -> 0", "write byte cmd=0x80 -> 0"},
        {QZ_MCP47X6::MCP4716, 516, 0x06, "write byte_data cmd=0x38 data=0x10 -> 0", "write byte cmd=0x86 -> 0"},
        {QZ_MCP47X6::MCP4706, 0xAB, 0x02, "write byte_data cmd=0x10 data=0xab -> 0", "write byte cmd=0x82 -> 0"},
        {QZ_MCP47X6::MCP4726, 0xABC, 0x04, "write byte_data cmd=0x2a data=0xbc -> 0", "write byte cmd=0x84 -> 0"},
        {static_cast<QZ_MCP47X6::mcp47x6_model>(9), 0x3FF, 0x00, "write byte_data cmd=0x00 data=0x00 -> 0",
         "write byte cmd=0x80 -> 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level_write);
        mcp47x6 dac(c.model, kNode);
        dac.setOutputLevel(c.level);
        dac.setPowerDown(c.power_down);
        b->clear_journal();
        EXPECT_EQ(dac.writeConfig(), 1);
        auto t = transfers();
        // Must be fatal, since the entries are indexed below. Entries 0 and 2 are the probe reads,
        // 1 and 3 the writes.
        ASSERT_EQ(t.size(), 4u);
        EXPECT_EQ(t[1], c.level_write);
        EXPECT_EQ(t[3], c.config_write);
    }
}

TEST_F(Mcp47x6Test, WriteConfigAllStoresLevelAndConfigurationInTheEeprom) {
    mcp47x6 dac(QZ_MCP47X6::MCP4716, kNode);
    dac.setOutputLevel(516);
    dac.setVReference(0x10);
    dac.setPowerDown(0x02);
    dac.setGain(1);
    // The command is 0x60 with the configuration 0x10 | 0x02 | 0x01 in its low bits. The level is
    // left-aligned in 16 bits, 516 << 6 = 0x8100. An SMBus word goes out low byte first, so the
    // word is passed swapped, as 0x0081.
    EXPECT_EQ(dac.writeConfigAll(), 1);
    // 0x73 then the level high byte first on the bus: 0x81, 0x00.
    EXPECT_EQ(transfers(), (std::vector<std::string>{"read byte_data cmd=0x73 -> 0",
                                                     "write word_data cmd=0x73 data=0x0081 -> 0"}));
    Mcp4716State s = chip();
    EXPECT_EQ(s.eeprom_copy.level, 516);
    EXPECT_EQ(s.eeprom_copy.config, 0x13);
    EXPECT_EQ(s.volatile_copy.level, 516);

    // A second object is used so that the values can only come from the converter, not from the
    // image that was just written.
    mcp47x6 back(QZ_MCP47X6::MCP4716, kNode);
    ASSERT_EQ(back.readConfig(), 1);
    EXPECT_EQ(back.getOutputLevelEeprom(), 516);
    EXPECT_EQ(back.getVReferencEeprom(), 0x10);
    EXPECT_EQ(back.getPowerDownEeprom(), 0x02);
    EXPECT_EQ(back.getGainEeprom(), 1);
    EXPECT_EQ(back.getOutputLevel(), 516);
}

TEST_F(Mcp47x6Test, ReadConfigDecodesEachModel) {
    // A plain register chip answers the six bytes we place in it.
    std::string error;
    ASSERT_TRUE(qzsim::attach_register_chip(b->board(), 0, 0x61, &error)) << error;
    // Only the low five bits of a configuration byte count: 0xDB gives 0x1B, which is gain 1,
    // reference 0x18, power-down 0x02. The MCP4706 has one-byte levels, so its EEPROM half starts
    // at 0xC5 and its level is 0xF2. The others have two-byte levels, so their EEPROM
    // configuration is 0xF2 and their level comes from 0x12, 0x34.
    const uint8_t bytes[6] = {0xDB, 0xAB, 0xC5, 0xF2, 0x12, 0x34};
    for (uint8_t i = 0; i < 6; ++i) ASSERT_EQ(write_to_i2c(kNode, 0x61, i, bytes[i], 0), 0);
    struct Case {
        QZ_MCP47X6::mcp47x6_model model;
        uint8_t config_eeprom;
        int16_t level, level_eeprom;
    };
    const Case cases[] = {
        {QZ_MCP47X6::MCP4706, 0x05, 0xAB, 0xF2},
        {QZ_MCP47X6::MCP4716, 0x12, 0xABC5 >> 6, 0x1234 >> 6},
        {QZ_MCP47X6::MCP4726, 0x12, 0xABC5 >> 4, 0x1234 >> 4},
        {static_cast<QZ_MCP47X6::mcp47x6_model>(3), 0x12, 7, 0},  // levels left alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.model));
        mcp47x6 dac(c.model, kNode, 0x61);
        // A preset level shows whether readConfig() replaced it; for the unknown model the 7 must
        // still be there.
        dac.setOutputLevel(7);
        ASSERT_EQ(dac.readConfig(), 1);
        EXPECT_EQ(dac.getGain(), 1);
        EXPECT_EQ(dac.getVReferenc(), 0x18);
        EXPECT_EQ(dac.getPowerDown(), 0x02);
        EXPECT_EQ(dac.getGainEeprom(), c.config_eeprom & 0x01);
        EXPECT_EQ(dac.getVReferencEeprom(), c.config_eeprom & 0x18);
        EXPECT_EQ(dac.getPowerDownEeprom(), c.config_eeprom & 0x06);
        EXPECT_EQ(dac.getOutputLevel(), c.level);
        EXPECT_EQ(dac.getOutputLevelEeprom(), c.level_eeprom);
    }
}

TEST_F(Mcp47x6Test, FailedReadKeepsTheImage) {
    mcp47x6 dac(QZ_MCP47X6::MCP4716, kNode);
    dac.setOutputLevel(300);
    dac.setGain(1);
    dac.setPowerDown(0x06);
    fault(qzsim::I2cFault::Absent);
    // Capturing keeps the expected error message out of the test output; its text is checked in
    // the tests above.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dac.readConfig(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dac.getOutputLevel(), 300);
    EXPECT_EQ(dac.getGain(), 1);
    EXPECT_EQ(dac.getPowerDown(), 0x06);
}

TEST_F(Mcp47x6Test, SettersTouchOnlyTheirField) {
    mcp47x6 dac(QZ_MCP47X6::MCP4716, kNode);
    // Each setter gets bits outside its field as well. 0xFF must shrink to the masks 0x18 and
    // 0x06, and 0xFE must leave the gain at 0 because only bit 0 counts.
    dac.setVReference(0xFF);
    dac.setPowerDown(0xFF);
    dac.setGain(0xFE);
    EXPECT_EQ(dac.getVReferenc(), 0x18);
    EXPECT_EQ(dac.getPowerDown(), 0x06);
    EXPECT_EQ(dac.getGain(), 0);
    // The fields now move in the other direction, so a setter that only ORs bits in, or that
    // clears a neighbour, is caught.
    dac.setGain(0x01);
    dac.setVReference(0x08);
    dac.setPowerDown(0x00);
    EXPECT_EQ(dac.getGain(), 1);
    EXPECT_EQ(dac.getVReferenc(), 0x08);
    EXPECT_EQ(dac.getPowerDown(), 0x00);
    dac.setOutputLevel(0xFFFF);  // not range-checked; read as signed
    EXPECT_EQ(dac.getOutputLevel(), -1);
    // The limit is 2^bits - 1 for 8, 10 and 12 bits, and 0 for a model that is not known.
    EXPECT_EQ(mcp47x6(QZ_MCP47X6::MCP4706, kNode).getMaxLevel(), 255);
    EXPECT_EQ(dac.getMaxLevel(), 1023);
    EXPECT_EQ(mcp47x6(QZ_MCP47X6::MCP4726, kNode).getMaxLevel(), 4095);
    EXPECT_EQ(mcp47x6(static_cast<QZ_MCP47X6::mcp47x6_model>(-1), kNode).getMaxLevel(), 0);
    EXPECT_TRUE(transfers().empty());  // construction and setters stay off the bus
}

}  // namespace
