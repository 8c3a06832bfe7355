// Library start-up and release on the emulated board.
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "oscilloscope.h"
#include "qz.h"
#include "qz_layer.h"
#include "qzsim.h"

namespace {

using Lifecycle = qztest::BoardTest;

// A few words of every window, to see what initialisation writes.
struct Word {
    const char* window;
    uint32_t offset;
    uint32_t value;
};
const Word kWords[] = {
    {"hk", 0x40, 0x12345F7Fu},     // PLL control: enable bit set
    {"hk", 0x30, 0x000000A5u},     // LEDs
    {"ams", 0x00, 0x00000123u},
    {"gen", 0x00, 0x00010001u},    // both outputs playing, internal trigger
    {"gen", 0x10, 4295u},          // channel A counter step
    {"gen", 0x04, 0x00000800u},
    {"gen", 0x10000, 0x00001FFFu},
    {"osc", 0x14, 0x00000008u},
    {"osc", 0x00, 0x00000009u},
};

void poke_all(const qztest::TempBoard* b) {
    for (const Word& w : kWords) b->poke(w.window, w.offset, w.value);
}

void expect_unchanged(const qztest::TempBoard* b, const char* when) {
    for (const Word& w : kWords) {
        EXPECT_EQ(b->peek(w.window, w.offset), w.value) << when << ": " << w.window << " 0x" << std::hex << w.offset;
    }
}

TEST_F(Lifecycle, WithoutResetNoRegisterIsWritten) {
    poke_all(b);
    ASSERT_EQ(qz_InitReset(false), QZ_OK);
    expect_unchanged(b, "after init");
    EXPECT_EQ(qz_Release(), QZ_OK);
    expect_unchanged(b, "after release");
}

TEST_F(Lifecycle, WithResetClearsOnlyThePllEnableBitAndWritesDefaults) {
    poke_all(b);
    ASSERT_EQ(qz_InitReset(true), QZ_OK);
    // Enable cleared, the other bits kept; the PLL then reports unlocked (bit 8).
    EXPECT_EQ(b->peek("hk", 0x40), 0x12345E7Eu);
    // Generator defaults: both outputs disabled, 1000 Hz, sine.
    EXPECT_EQ(b->peek("gen", 0x00) & 0x00800080u, 0x00800080u);
    EXPECT_EQ(b->peek("gen", 0x10), 4295u);
    EXPECT_EQ(b->peek("gen", 0x30), 4295u);
    EXPECT_EQ(b->peek("gen", 0x20000 + 4 * 4096), 8191u);
    EXPECT_EQ(qz_Release(), QZ_OK);
}

// The device, the calibration record and the windows, in the journal's order.
std::vector<std::string> lifecycle_steps(const std::vector<std::string>& journal) {
    const std::string eeprom = "/sys/bus/i2c/devices/0-0050/eeprom";
    std::vector<std::string> steps;
    for (const std::string& line : journal) {
        std::istringstream words(line);
        std::string time, pid, op, path, where;
        words >> time >> pid >> op >> path >> where;
        if (path == "/dev/uio/api" && (op == "map" || op == "unmap")) {
            steps.push_back(op + " " + where);
        } else if (path == "/dev/uio/api" || (path == eeprom && op == "open")) {
            steps.push_back(op + " " + path);
        }
    }
    return steps;
}

std::string window_offset(uint32_t window) {
    char text[32];
    std::snprintf(text, sizeof text, "offset=0x%lX", static_cast<unsigned long>(window * sysconf(_SC_PAGESIZE)));
    return text;
}

TEST_F(Lifecycle, StepsRunInTheirOrder) {
    b->clear_journal();
    ASSERT_EQ(qz_InitReset(false), QZ_OK);
    ASSERT_EQ(qz_Release(), QZ_OK);
    const std::vector<std::string> expected = {
        "open /dev/uio/api",
        "open /sys/bus/i2c/devices/0-0050/eeprom",
        "map " + window_offset(0),
        "map " + window_offset(4),
        "map " + window_offset(2),
        "map " + window_offset(1),
        "unmap " + window_offset(1),
        "unmap " + window_offset(2),
        "unmap " + window_offset(4),
        "unmap " + window_offset(0),
        "close /dev/uio/api",
    };
    EXPECT_EQ(lifecycle_steps(b->journal()), expected);
}

TEST_F(Lifecycle, PllEnableChangesOnlyBitZero) {
    ASSERT_EQ(qz_InitReset(false), QZ_OK);
    // Every bit set but enable and locked (bit 8, which follows enable).
    b->poke("hk", 0x40, 0xFFFFFEFEu);
    ASSERT_EQ(house_SetPllControlEnable(true), QZ_OK);
    EXPECT_EQ(b->peek("hk", 0x40), 0xFFFFFFFFu);
    ASSERT_EQ(house_SetPllControlEnable(false), QZ_OK);
    EXPECT_EQ(b->peek("hk", 0x40), 0xFFFFFEFEu);
    qz_Release();
}

TEST_F(Lifecycle, ReleaseThenInitAgainWorksAsTheFirstTime) {
    ASSERT_EQ(qz_InitReset(false), QZ_OK);
    ASSERT_EQ(qz_Release(), QZ_OK);
    // Released: calls answer with a status instead of reaching a stale window.
    EXPECT_EQ(qz_GenFreq(QZ_CH_1, 1000.0f), QZ_E_MEM_MAP);
    EXPECT_EQ(osc_SetDecimation(8), QZ_E_MEM_MAP);
    EXPECT_EQ(house_SetPllControlEnable(true), QZ_E_MEM_MAP);
    EXPECT_EQ(b->peek("gen", 0x10), 0u);

    ASSERT_EQ(qz_InitReset(false), QZ_OK);
    EXPECT_EQ(qz_GenFreq(QZ_CH_1, 1000.0f), QZ_OK);
    EXPECT_EQ(b->peek("gen", 0x10), 4295u);
    EXPECT_EQ(osc_SetDecimation(8), QZ_OK);
    EXPECT_EQ(b->peek("osc", 0x14), 8u);
    EXPECT_EQ(qz_Release(), QZ_OK);
    EXPECT_EQ(qz_Release(), QZ_OK) << "releasing twice is harmless";
}

TEST_F(Lifecycle, AWindowThatCannotBeMappedFailsInitialisation) {
    ASSERT_EQ(std::remove(b->board().window_file(1).c_str()), 0);
    b->poke("hk", 0x40, 0x1u);
    EXPECT_EQ(qz_InitReset(true), QZ_E_MEM_MAP);
    // The generator window was mapped before the failing step; the reset
    // steps after it never ran.
    EXPECT_EQ(b->peek("hk", 0x40), 0x0u) << "the PLL step runs before the windows";
    EXPECT_EQ(b->peek("gen", 0x10), 0u);
    EXPECT_EQ(osc_SetDecimation(8), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_GenFreq(QZ_CH_1, 1000.0f), QZ_OK);
    EXPECT_EQ(qz_Release(), QZ_OK);
}

TEST_F(Lifecycle, WithoutTheDeviceNothingIsOpened) {
    // A board whose FPGA holds no design has no UIO node.
    ASSERT_EQ(qztest::qzsim({"set", b->dir(), "fpga", "unloaded"}).status, 0);
    b->clear_journal();
    EXPECT_EQ(qz_InitReset(false), QZ_E_MEM_OPEN);
    EXPECT_FALSE(qztest::journal_has(b->journal(), {"map "}));
    EXPECT_EQ(qz_GenOutEnable(QZ_CH_1), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_Release(), QZ_OK);
    ASSERT_EQ(qztest::qzsim({"set", b->dir(), "fpga", "loaded"}).status, 0);
    EXPECT_EQ(qz_InitReset(false), QZ_OK);
    qz_Release();
}

}  // namespace
