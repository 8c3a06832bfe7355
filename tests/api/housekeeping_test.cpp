// Housekeeping window through the API on the emulated board: whole
// registers, the per-pin view, identification and the PLL switch.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "../../sim/models/housekeeping.h"
#include "board_fixture.h"
#include "qz.h"
#include "qz_layer.h"

namespace {

// Byte offsets of the registers in the window. The direction, output and input registers come in
// pairs, one for the P lines and one for the N lines.
constexpr uint32_t kLoop = 0x0C, kPDir = 0x10, kNDir = 0x14, kPOut = 0x18, kNOut = 0x1C, kPIn = 0x20,
                   kNIn = 0x24, kLed = 0x30, kPll = 0x40;

// Pin numbers as a C caller may pass them; cast at the call only.
qz_dpin_t pin(int n) { return static_cast<qz_dpin_t>(n); }
// Takes any int, because the tests also pass values such as 2 and 3 to see which bits of the
// argument count.
qz_pin_direction_t dir(int d) { return static_cast<qz_pin_direction_t>(d); }
qz_pin_state_t level(int s) { return static_cast<qz_pin_state_t>(s); }

// Each test starts with the library initialised on a fresh fixture board. The tests set registers
// with poke, call the API and look at the result with peek, or the other way round. The library is
// released before the board it is mapped to goes away.
class Housekeeping : public qztest::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qz_InitReset(false), QZ_OK);
    }
    void TearDown() override {
        // Also runs after a test that has already released the library itself.
        qz_Release();
        BoardTest::TearDown();
    }
    // The 17 words of the window.
    std::vector<uint32_t> window() const {
        std::vector<uint32_t> words;
        // The last word read is the one at 0x40, the PLL register.
        for (uint32_t off = 0; off < 0x44; off += 4) words.push_back(b->peek("hk", off));
        return words;
    }
    // Every word but the ones listed is as in `before`.
    void expect_only_changed(const std::vector<uint32_t>& before, std::vector<uint32_t> allowed) const {
        // The allowed list holds byte offsets, so word i is looked up as 4 * i. An empty list
        // demands that nothing at all has changed.
        std::vector<uint32_t> after = window();
        for (uint32_t i = 0; i < after.size(); ++i) {
            bool may = false;
            for (uint32_t off : allowed) may = may || off == 4 * i;
            if (!may) {
                EXPECT_EQ(after[i], before[i]) << "word 0x" << std::hex << 4 * i;
            }
        }
    }
    // Sets both banks at once, so passing 0 for one bank pulls its external levels low instead of
    // leaving them as they were.
    void set_external(uint32_t p, uint32_t n) const {
        qzsim::hk_set_external_levels(b->board(), qzsim::ExpBank::P, p);
        qzsim::hk_set_external_levels(b->board(), qzsim::ExpBank::N, n);
    }
};

// Runs each setter through a function pointer and compares the window before and after, which
// catches a setter wired to another register.
TEST_F(Housekeeping, WholeRegisterSettersWriteTheirRegisterOnly) {
    struct Case {
        const char* name;
        int (*set)(uint32_t);
        uint32_t offset;
    } cases[] = {
        {"LED", qz_LEDSetState, kLed},
        {"P direction", qz_GPIOpSetDirection, kPDir},
        {"N direction", qz_GPIOnSetDirection, kNDir},
        {"P output", qz_GPIOpSetState, kPOut},
        {"N output", qz_GPIOnSetState, kNOut},
    };
    // Has bits set in all four bytes, so a store narrower than 32 bits would show.
    uint32_t value = 0xA5C30F01u;
    for (const Case& c : cases) {
        auto before = window();
        ASSERT_EQ(c.set(value), QZ_OK) << c.name;
        EXPECT_EQ(b->peek("hk", c.offset), value) << c.name;
        // Input registers follow what is driven; nothing else moves.
        expect_only_changed(before, {c.offset, kPIn, kNIn});
        // Each case gets a new value, so a word left by an earlier case cannot pass for the result
        // of this one.
        value = value * 3 + 0x10001u;
    }
    // The loop setter takes an int and not a uint32_t, so it does not fit the table above and is
    // checked on its own. -2 must arrive with its upper bits set.
    auto before = window();
    ASSERT_EQ(qz_EnableDigitalLoop(-2), QZ_OK);
    EXPECT_EQ(b->peek("hk", kLoop), 0xFFFFFFFEu) << "the int as passed";
    expect_only_changed(before, {kLoop, kPIn, kNIn});
}

TEST_F(Housekeeping, WholeRegisterGettersReadTheirRegister) {
    // Three different values, so that a getter reading one of the other two registers returns a
    // wrong result.
    b->poke("hk", kLed, 0x000000A5u);
    b->poke("hk", kPDir, 0x0000F00Fu);
    b->poke("hk", kNDir, 0x00C3000Cu);
    uint32_t v = 0;
    ASSERT_EQ(qz_LEDGetState(&v), QZ_OK);
    EXPECT_EQ(v, 0x000000A5u);
    ASSERT_EQ(qz_GPIOpGetDirection(&v), QZ_OK);
    EXPECT_EQ(v, 0x0000F00Fu);
    ASSERT_EQ(qz_GPIOnGetDirection(&v), QZ_OK);
    EXPECT_EQ(v, 0x00C3000Cu);
}

// The outputs are set to levels that differ from the external ones, so the result tells which
// register the getter read.
TEST_F(Housekeeping, StateGettersReadTheLevelsSeenNotDriven) {
    set_external(0x0000003Cu, 0x00000081u);
    ASSERT_EQ(qz_GPIOpSetState(0xFFu), QZ_OK);  // driven, but every line is an input
    ASSERT_EQ(qz_GPIOnSetState(0x0Fu), QZ_OK);
    usleep(0);  // the FPGA's input registers follow at the next reach of the emulator
    uint32_t p = 0, n = 0;
    ASSERT_EQ(qz_GPIOpGetState(&p), QZ_OK);
    ASSERT_EQ(qz_GPIOnGetState(&n), QZ_OK);
    EXPECT_EQ(p, 0x3Cu);
    EXPECT_EQ(n, 0x81u);

    ASSERT_EQ(qz_GPIOpSetDirection(0x0Fu), QZ_OK);  // lines 0-3 now drive 1
    usleep(0);
    ASSERT_EQ(qz_GPIOpGetState(&p), QZ_OK);
    EXPECT_EQ(p, 0x3Fu);
}

TEST_F(Housekeeping, IdentificationAndDna) {
    qzsim::Board board = b->board();
    board.set_setting("hk.id", "0xCAFE0042");
    // Both 32-bit halves are non-zero and differ, so a lost or swapped half would show in the
    // result.
    board.set_setting("hk.dna", "0x0000002211111111");
    b->peek("hk", 0);
    uint32_t id = 0;
    uint64_t dna = 0;
    ASSERT_EQ(qz_IdGetID(&id), QZ_OK);
    EXPECT_EQ(id, 0xCAFE0042u);
    ASSERT_EQ(qz_IdGetDNA(&dna), QZ_OK);
    EXPECT_EQ(dna, 0x0000002211111111ull);
}

// Pins 0 to 7 are the LEDs and have no direction register. Setting them to output succeeds without
// a store, and asking for the direction reports output.
TEST_F(Housekeeping, LedPinsAreAlwaysOutputs) {
    b->poke("hk", kLed, 0x00000011u);
    auto before = window();
    EXPECT_EQ(qz_DpinSetDirection(pin(3), dir(0)), QZ_E_LED_DIRECTION);
    // The value 3 has bit 0 set and would count as output on an expansion pin, but for an LED it
    // is refused.
    EXPECT_EQ(qz_DpinSetDirection(pin(3), dir(3)), QZ_E_LED_DIRECTION) << "only output itself is accepted";
    EXPECT_EQ(qz_DpinSetDirection(pin(3), dir(1)), QZ_OK);
    expect_only_changed(before, {});
    qz_pin_direction_t d = QZ_PIN_DIR_IN;
    ASSERT_EQ(qz_DpinGetDirection(pin(7), &d), QZ_OK);
    EXPECT_EQ(d, QZ_PIN_DIR_OUT);

    // A level needs no direction step and touches only its bit.
    ASSERT_EQ(qz_DpinSetState(pin(5), level(1)), QZ_OK);
    // LED 5 is bit 5: 0x11 | 0x20 is 0x31, with LEDs 0 and 4 still on.
    EXPECT_EQ(b->peek("hk", kLed), 0x00000031u);
    qz_pin_state_t s = QZ_PIN_LOW;
    ASSERT_EQ(qz_DpinGetState(pin(5), &s), QZ_OK);
    EXPECT_EQ(s, QZ_PIN_HIGH);
    // Bit 0 of 2 is clear, so LED 0 goes off and 0x31 becomes 0x30.
    ASSERT_EQ(qz_DpinSetState(pin(0), level(2)), QZ_OK) << "bit 0 of the state counts";
    EXPECT_EQ(b->peek("hk", kLed), 0x00000030u);
}

TEST_F(Housekeeping, ExpansionPinDirectionsChangeOneBit) {
    constexpr uint32_t kPBack = 0x5A5A5A4Au, kNBack = 0xA5A5A5A5u;
    struct Case {
        int pin;
        int direction;
        uint32_t offset;
        uint32_t expected;
    } cases[] = {
        {12, 3, kPDir, kPBack | 0x10u},         // P line 4, bit 0 of 3
        {9, 0, kPDir, kPBack & ~0x2u},          // P line 1 to input
        {14, 2, kPDir, kPBack & ~0x40u},        // bit 0 of 2 is 0
        {16, 1, kNDir, kNBack},                 // N line 0 was already an output
        {19, 1, kNDir, kNBack | 0x8u},
        {47, 0, kNDir, kNBack & ~0x80000000u},  // N line 31, the last
    };
    for (const Case& c : cases) {
        // Both registers are restored for each case, so the expected values do not depend on the
        // order of the cases.
        b->poke("hk", kPDir, kPBack);
        b->poke("hk", kNDir, kNBack);
        auto before = window();
        ASSERT_EQ(qz_DpinSetDirection(pin(c.pin), dir(c.direction)), QZ_OK) << c.pin;
        EXPECT_EQ(b->peek("hk", c.offset), c.expected) << "pin " << c.pin;
        // The input registers may move too, as a line that turns into an output sees its own
        // level.
        expect_only_changed(before, {c.offset, kPIn, kNIn});

        qz_pin_direction_t d = QZ_PIN_DIR_IN;
        ASSERT_EQ(qz_DpinGetDirection(pin(c.pin), &d), QZ_OK);
        // The direction read back is the single bit stored, so 3 comes back as 1 and 2 as 0.
        EXPECT_EQ(static_cast<int>(d), c.direction & 1) << "pin " << c.pin;
    }
}

TEST_F(Housekeeping, LevelsAreWrittenOnlyToOutputLines) {
    // The reset clears both direction registers, so all expansion lines start as inputs and the
    // first write below has to be refused.
    ASSERT_EQ(qz_DpinReset(), QZ_OK);
    b->poke("hk", kPOut, 0x00000040u);
    EXPECT_EQ(qz_DpinSetState(pin(9), level(1)), QZ_E_WRITE_INPUT_PIN);
    EXPECT_EQ(b->peek("hk", kPOut), 0x00000040u);

    ASSERT_EQ(qz_DpinSetDirection(pin(9), dir(1)), QZ_OK);
    ASSERT_EQ(qz_DpinSetState(pin(9), level(1)), QZ_OK);
    EXPECT_EQ(b->peek("hk", kPOut), 0x00000042u);
    ASSERT_EQ(qz_DpinSetState(pin(9), level(0)), QZ_OK);
    EXPECT_EQ(b->peek("hk", kPOut), 0x00000040u);

    b->poke("hk", kNOut, 0x0000FF00u);
    EXPECT_EQ(qz_DpinSetState(pin(47), level(1)), QZ_E_WRITE_INPUT_PIN);
    ASSERT_EQ(qz_DpinSetDirection(pin(47), dir(1)), QZ_OK);
    ASSERT_EQ(qz_DpinSetState(pin(47), level(3)), QZ_OK);
    EXPECT_EQ(b->peek("hk", kNOut), 0x8000FF00u);
    EXPECT_EQ(b->peek("hk", kPOut), 0x00000040u);
}

TEST_F(Housekeeping, PinStateReadsTheInputRegister) {
    // N line 1: an input seeing a high level while its output bit is low,
    // N line 2 the other way round.
    b->poke("hk", kNOut, 0x00000004u);
    set_external(0, 0x00000002u);
    b->peek("hk", kNIn);
    qz_pin_state_t s = QZ_PIN_LOW;
    ASSERT_EQ(qz_DpinGetState(pin(17), &s), QZ_OK);
    EXPECT_EQ(s, QZ_PIN_HIGH);
    ASSERT_EQ(qz_DpinGetState(pin(18), &s), QZ_OK);
    EXPECT_EQ(s, QZ_PIN_LOW);

    set_external(0x00000080u, 0);
    b->peek("hk", kPIn);
    ASSERT_EQ(qz_DpinGetState(pin(15), &s), QZ_OK);
    EXPECT_EQ(s, QZ_PIN_HIGH);
    ASSERT_EQ(qz_DpinGetState(pin(14), &s), QZ_OK);
    EXPECT_EQ(s, QZ_PIN_LOW);
}

// Pin 47 is the last valid number, so 48 is the first to be refused. The four functions give the
// same error and neither store to a register nor touch the caller's result.
TEST_F(Housekeeping, PinNumbersBeyondTheRegistersAreRefused) {
    // With all N lines set to output, a refused write cannot be the input-line error in disguise.
    b->poke("hk", kNDir, 0xFFFFFFFFu);
    b->poke("hk", kNOut, 0x12345678u);
    auto before = window();
    for (int n : {48, 49, 63}) {
        // The results start at 1, a value that a getter clearing its output on failure would
        // destroy.
        qz_pin_direction_t d = static_cast<qz_pin_direction_t>(1);
        qz_pin_state_t s = static_cast<qz_pin_state_t>(1);
        EXPECT_EQ(qz_DpinSetDirection(pin(n), dir(0)), QZ_E_PIN_NUMBER) << n;
        EXPECT_EQ(qz_DpinSetState(pin(n), level(0)), QZ_E_PIN_NUMBER) << n;
        EXPECT_EQ(qz_DpinGetDirection(pin(n), &d), QZ_E_PIN_NUMBER) << n;
        EXPECT_EQ(qz_DpinGetState(pin(n), &s), QZ_E_PIN_NUMBER) << n;
        EXPECT_EQ(static_cast<int>(d), 1) << "result untouched";
        EXPECT_EQ(static_cast<int>(s), 1) << "result untouched";
    }
    expect_only_changed(before, {});
}

TEST_F(Housekeeping, DpinResetClearsLinesLedsAndLoop) {
    for (uint32_t off : {kLoop, kPDir, kNDir, kPOut, kNOut, kLed}) b->poke("hk", off, 0xFFFFFFFFu);
    // The PLL word is not in the list of allowed changes below, so the reset must leave its bits 0
    // and 8 set.
    b->poke("hk", kPll, 0x00000101u);
    auto before = window();
    ASSERT_EQ(qz_DpinReset(), QZ_OK);
    for (uint32_t off : {kLoop, kPDir, kNDir, kPOut, kNOut, kLed})
        EXPECT_EQ(b->peek("hk", off), 0u) << "word 0x" << std::hex << off;
    expect_only_changed(before, {kLoop, kPDir, kNDir, kPOut, kNOut, kLed, kPIn, kNIn});
}

TEST_F(Housekeeping, PllSwitchChangesBitZeroOnly) {
    // Through the library's own mapping, so no tick runs in between: the
    // bits around bit 0, bit 8 included, stay exactly as they were.
    volatile uint32_t* pll = static_cast<volatile uint32_t*>(hk) + kPll / 4;
    *pll = 0xABCDFFFEu;
    ASSERT_EQ(qz_SetPllControlEnable(true), QZ_OK);
    EXPECT_EQ(*pll, 0xABCDFFFFu);
    *pll = 0x54320001u;
    ASSERT_EQ(qz_SetPllControlEnable(false), QZ_OK);
    EXPECT_EQ(*pll, 0x54320000u);

    // The first value has all bits set except 0 and 8, so both flags must be false whatever the
    // other bits say. The second has just those two bits set, and both must be true. Enable is
    // thus read from bit 0 and lock from bit 8.
    bool enabled = true, locked = false;
    *pll = 0xFFFFFEFEu;
    ASSERT_EQ(qz_GetPllControlEnable(&enabled), QZ_OK);
    ASSERT_EQ(qz_GetPllControlLocked(&locked), QZ_OK);
    EXPECT_FALSE(enabled);
    EXPECT_FALSE(locked);
    *pll = 0x00000101u;
    ASSERT_EQ(qz_GetPllControlEnable(&enabled), QZ_OK);
    ASSERT_EQ(qz_GetPllControlLocked(&locked), QZ_OK);
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(locked);
}

// The enable bit is written as a halfword: with the register's upper half on
// a read-only page, a 32-bit store would fault.
TEST_F(Housekeeping, PllSwitchDoesNotWriteTheUpperHalf) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The statement runs in a child process, so the changed hk pointer and a possible fault stay
    // out of the other tests. hk is placed so that the register at 0x40 straddles two pages: its
    // lower half is the last two bytes of the writable page, its upper half the first two of the
    // read-only one. Exit code 1 means a failed call or a wrong lower half, 2 a changed upper half
    // and 3 a failed mapping.
    EXPECT_EXIT(
        {
            auto* base = static_cast<char*>(
                mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (base == MAP_FAILED) _exit(3);
            char* upper = base + page;
            *reinterpret_cast<uint16_t*>(upper) = 0x1234;
            mprotect(upper, page, PROT_READ);
            hk = upper - (kPll + 2);
            auto* low = reinterpret_cast<volatile uint16_t*>(upper - 2);
            *low = 0xFEFE;
            if (qz_SetPllControlEnable(true) != QZ_OK || *low != 0xFEFF) _exit(1);
            if (qz_SetPllControlEnable(false) != QZ_OK || *low != 0xFEFE) _exit(1);
            if (*reinterpret_cast<uint16_t*>(upper) != 0x1234) _exit(2);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Null results are tried while the library is up, so the error must come from the argument. After
// the release the arguments are valid, so the error must come from the missing window.
TEST_F(Housekeeping, NullResultsAndAnUnmappedWindowAreRefused) {
    EXPECT_EQ(qz_LEDGetState(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_GPIOnGetState(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_IdGetDNA(nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_DpinGetState(pin(8), nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_DpinGetDirection(pin(0), nullptr), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(qz_GetPllControlLocked(nullptr), QZ_E_UNINIT_ARGUMENT);

    qz_Release();
    // Each result starts with a known value that is compared at the end, as a refused call must
    // not write to it.
    uint32_t v = 7;
    uint64_t dna = 7;
    bool flag = true;
    qz_pin_state_t s = QZ_PIN_HIGH;
    EXPECT_EQ(qz_LEDSetState(1), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_GPIOpGetState(&v), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_IdGetDNA(&dna), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_EnableDigitalLoop(1), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_DpinReset(), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_DpinSetDirection(pin(3), dir(1)), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_DpinGetState(pin(20), &s), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_GetPllControlEnable(&flag), QZ_E_MEM_MAP);
    EXPECT_EQ(qz_SetPllControlEnable(true), QZ_E_MEM_MAP);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(dna, 7u);
    EXPECT_TRUE(flag);
    EXPECT_EQ(s, QZ_PIN_HIGH);
}

}  // namespace
