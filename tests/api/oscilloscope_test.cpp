// The oscilloscope register window: masks, neighbouring bits, buffers.
#include "board.h"
#include "board_fixture.h"
#include "oscilloscope.h"
#include "qz.h"

namespace {

// Checks the oscilloscope calls against the bits of the registers behind them. SetUp initialises
// the library, then maps the same window again for the test, so a register can be set and
// inspected without the call under test. Two routes lead there: poke and peek on the board, and
// word(), which touches the mapping directly. TearDown drops the test's mapping first, then the
// library's, then the board.
class Oscilloscope : public qztest::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be asked
        // for before the board is used.
        if (HasFatalFailure()) return;
        ASSERT_EQ(qz_InitReset(false), QZ_OK);
        regs_ = static_cast<volatile uint32_t*>(qzsim::map_window(b->board(), 1, &length_));
        ASSERT_NE(regs_, nullptr);
    }
    void TearDown() override {
        if (regs_ != nullptr) qzsim::unmap_window(const_cast<uint32_t*>(regs_), length_);
        qz_Release();
        BoardTest::TearDown();
    }
    // The window as the library sees it, with no engine tick in between: the
    // engine owns the status bits and the pointers, and rewrites them at
    // every tick.
    volatile uint32_t& word(uint32_t offset) const { return regs_[offset / 4]; }

private:
    volatile uint32_t* regs_ = nullptr;
    size_t length_ = 0;
};

// Each setter gets the first value past its limit, which must leave the register alone, then the
// widest one allowed. The start value 0xC0000001 has bits set inside and above each field, so a
// lost neighbour shows: trigger source 15 must leave 0xC000000F.
TEST_F(Oscilloscope, WideValuesAreRefusedAndWriteNothing) {
    struct Case {
        const char* what;
        int (*set)(uint32_t);
        uint32_t offset, too_wide, widest;
    };
    const Case cases[] = {
        {"trigger source", osc_SetTriggerSource, 0x04, 16, 15},
        {"decimation", osc_SetDecimation, 0x14, 0x20000, 0x1FFFF},
        {"threshold A", osc_SetThresholdChA, 0x08, 0x4000, 0x3FFF},
        {"threshold B", osc_SetThresholdChB, 0x0C, 0x4000, 0x3FFF},
        {"hysteresis A", osc_SetHysteresisChA, 0x20, 0x4000, 0x3FFF},
        {"hysteresis B", osc_SetHysteresisChB, 0x24, 0x4000, 0x3FFF},
    };
    for (const Case& c : cases) {
        b->poke("osc", c.offset, 0xC0000001u);
        EXPECT_EQ(c.set(c.too_wide), QZ_E_OUT_OF_RANGE) << c.what;
        EXPECT_EQ(b->peek("osc", c.offset), 0xC0000001u) << c.what;
        EXPECT_EQ(c.set(c.widest), QZ_OK) << c.what;
        // Only the field changes; bits above it keep their values.
        EXPECT_EQ(b->peek("osc", c.offset), 0xC0000000u | c.widest) << c.what;
    }
}

// With every bit of the register set, a getter that forgets its mask returns too much: the 14-bit
// write pointer must read 16383 and the 4-bit trigger source 15. The two full-width registers come
// back whole.
TEST_F(Oscilloscope, FieldReadsAreMasked) {
    struct Case {
        const char* what;
        int (*get)(uint32_t*);
        uint32_t offset, expected;
    };
    const Case cases[] = {
        {"write pointer", osc_GetWritePointer, 0x18, 16383},
        {"write pointer at trigger", osc_GetWritePointerAtTrig, 0x1C, 16383},
        {"trigger source", osc_GetTriggerSource, 0x04, 15},
        {"decimation", osc_GetDecimation, 0x14, 0x1FFFF},
        {"threshold A", osc_GetThresholdChA, 0x08, 0x3FFF},
        {"pre-trigger counter", osc_GetPreTriggerCounter, 0x2C, 0xFFFFFFFFu},
        {"trigger delay", osc_GetTriggerDelay, 0x10, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        word(c.offset) = 0xFFFFFFFFu;
        uint32_t v = 0;
        ASSERT_EQ(c.get(&v), QZ_OK) << c.what;
        EXPECT_EQ(v, c.expected) << c.what;
    }
}

TEST_F(Oscilloscope, ConfigurationBitsKeepTheirNeighbours) {
    // Arm keep is bit 3 and starts clear here, with bits set on both sides of it. Turning it on
    // adds 8, from 0xF0000007 to 0xF000000F; the trigger state comes from bit 2, which is already
    // set.
    word(0x00) = 0xF0000007u;
    ASSERT_EQ(osc_SetArmKeep(false), QZ_OK);
    EXPECT_EQ(word(0x00), 0xF0000007u);
    ASSERT_EQ(osc_SetArmKeep(true), QZ_OK);
    EXPECT_EQ(word(0x00), 0xF000000Fu);
    bool keep = false, triggered = false;
    ASSERT_EQ(osc_GetArmKeep(&keep), QZ_OK);
    ASSERT_EQ(osc_GetTriggerState(&triggered), QZ_OK);
    EXPECT_TRUE(keep);
    EXPECT_TRUE(triggered);

    word(0x00) = 0x0000000Au;
    ASSERT_EQ(osc_SetArmKeep(false), QZ_OK);
    EXPECT_EQ(word(0x00), 0x00000002u);
    ASSERT_EQ(osc_GetTriggerState(&triggered), QZ_OK);
    EXPECT_FALSE(triggered);
    ASSERT_EQ(osc_WriteDataIntoMemory(true), QZ_OK);
    EXPECT_EQ(word(0x00), 0x00000003u);
    ASSERT_EQ(osc_WriteDataIntoMemory(false), QZ_OK);
    EXPECT_EQ(word(0x00), 0x00000002u);
    word(0x00) = 0x00000001u;
    ASSERT_EQ(osc_ResetWriteStateMachine(), QZ_OK);
    EXPECT_EQ(word(0x00), 0x00000003u);

    word(0x28) = 0x00000100u;
    ASSERT_EQ(osc_SetAveraging(true), QZ_OK);
    EXPECT_EQ(word(0x28), 0x00000101u);
    bool avg = false;
    ASSERT_EQ(osc_GetAveraging(&avg), QZ_OK);
    EXPECT_TRUE(avg);
}

// A coefficient that is too wide is passed over while the call still returns QZ_OK, so the status
// does not tell that one was left out. The first takes 18 bits and the second 25: 0x3FFFF is
// stored, 0x40000 leaves the old 0x1234.
TEST_F(Oscilloscope, EqualisationSkipsOnlyTheRefusedCoefficient) {
    b->poke("osc", 0x40, 0x1234u);
    EXPECT_EQ(osc_SetEqFiltersChB(0x40000, 0x1FFFFFF, 2, 3), QZ_OK);
    EXPECT_EQ(b->peek("osc", 0x40), 0x1234u);
    EXPECT_EQ(b->peek("osc", 0x44), 0x1FFFFFFu);
    EXPECT_EQ(b->peek("osc", 0x48), 2u);
    EXPECT_EQ(b->peek("osc", 0x4C), 3u);
    EXPECT_EQ(osc_SetEqFiltersChA(0x3FFFF, 0x2000000, 5, 6), QZ_OK);
    EXPECT_EQ(b->peek("osc", 0x30), 0x3FFFFu);
    EXPECT_EQ(b->peek("osc", 0x34), 0u);
    uint32_t c1, c2, c3, c4;
    ASSERT_EQ(osc_GetEqFiltersChA(&c1, &c2, &c3, &c4), QZ_OK);
    EXPECT_EQ(c1, 0x3FFFFu);
    EXPECT_EQ(c4, 6u);
    ASSERT_EQ(osc_GetEqFiltersChB(&c1, &c2, &c3, &c4), QZ_OK);
    EXPECT_EQ(c2, 0x1FFFFFFu);
}

TEST_F(Oscilloscope, BuffersAreReadInPlace) {
    // Samples are 32-bit words, so index 5 lies 20 bytes into its buffer; 16383 is the largest
    // index a 14-bit write pointer can give.
    b->poke("osc", 0x10000 + 4 * 5, 0x1ABCu);
    b->poke("osc", 0x20000 + 4 * 16383, 0x2DEFu);
    const volatile uint32_t* a = osc_GetDataBufferChA();
    const volatile uint32_t* bb = osc_GetDataBufferChB();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(bb, nullptr);
    EXPECT_EQ(a[5], 0x1ABCu);
    EXPECT_EQ(bb[16383], 0x2DEFu);
}

TEST_F(Oscilloscope, ReleasedWindowAnswersWithAStatus) {
    qz_Release();
    uint32_t v = 0;
    bool flag = false;
    EXPECT_EQ(osc_SetTriggerSource(1), QZ_E_MEM_MAP);
    EXPECT_EQ(osc_GetWritePointer(&v), QZ_E_MEM_MAP);
    EXPECT_EQ(osc_GetTriggerState(&flag), QZ_E_MEM_MAP);
    EXPECT_EQ(osc_SetEqFiltersChA(1, 2, 3, 4), QZ_E_MEM_MAP);
    EXPECT_EQ(osc_GetDataBufferChA(), nullptr);
    // Initialised again so that TearDown finds the library in the state SetUp left it.
    ASSERT_EQ(qz_InitReset(false), QZ_OK);
}

}  // namespace
