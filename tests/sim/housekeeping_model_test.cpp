// The housekeeping window's FPGA side (read-only identification, levels seen
// on the expansion lines, loop-back, PLL lock), the analog output report and
// the "qz-sim set" keys of the housekeeping and XADC models.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "../../sim/models/housekeeping.h"
#include "../../sim/models/housekeeping_map.h"
#include "../../sim/models/xadc.h"
#include "board_fixture.h"

namespace {

using namespace qzsim::hk_map;
// Index 0 of each pair is the P bank and index 1 the N bank. The values are byte offsets: peek and
// poke take them as they are, while code that indexes a mapped window of 32-bit words divides them
// by 4.
constexpr uint32_t kPDir = kDirection[0], kNDir = kDirection[1], kPOut = kOutput[0], kNOut = kOutput[1],
                   kPIn = kInput[0], kNIn = kInput[1];

using qzsim::ExpBank;

class HousekeepingModel : public qztest::BoardTest {
protected:
    // Sets both banks together, bit i being line i, so no case inherits a level that an earlier
    // one left on the other bank.
    void external(uint32_t p, uint32_t n) const {
        qzsim::hk_set_external_levels(b->board(), ExpBank::P, p);
        qzsim::hk_set_external_levels(b->board(), ExpBank::N, n);
    }
    bool contains(const std::string& text, const std::string& needle) const {
        return text.find(needle) != std::string::npos;
    }
};

TEST_F(HousekeepingModel, IdentificationWordsAreReadOnly) {
    b->poke("hk", kId, 0x11111111u);
    b->poke("hk", kDnaLow, 0x22222222u);
    b->poke("hk", kDnaHigh, 0x33333333u);
    // Each peek returns the model's own word although the poke just before stored another one
    // there, so the stored value is overwritten before it can be read.
    EXPECT_EQ(b->peek("hk", kId), 0x51A20100u);
    EXPECT_EQ(b->peek("hk", kDnaLow), 0x12345678u);
    EXPECT_EQ(b->peek("hk", kDnaHigh), 0x00A5C3F0u);

    // Chosen at init, they stay whatever a program stores.
    auto r = qztest::qzsim({"init", b->dir(), "--id", "0xC0FFEE01", "--dna", "0x0123456789ABCDEF"});
    ASSERT_EQ(r.status, 0) << r.err;
    b->poke("hk", kId, 0u);
    EXPECT_EQ(b->peek("hk", kId), 0xC0FFEE01u);
    // The 64-bit --dna value is spread over two registers: 0x0123456789ABCDEF gives 0x89ABCDEF in
    // the low word and 0x01234567 in the high one.
    EXPECT_EQ(b->peek("hk", kDnaLow), 0x89ABCDEFu);
    EXPECT_EQ(b->peek("hk", kDnaHigh), 0x01234567u);
}

// The level is worked out line by line. An output shows its own output bit. An input shows the
// external level, unless loop-back is on and the same line of the other bank is an output, whose
// level then wins. In the first loop-back row, P drives 3 in its upper half and reads N's 9 in its
// lower half, giving 0x39 even though the external level is 0xFF.
TEST_F(HousekeepingModel, InputRegistersShowTheLevelsOnTheLines) {
    struct Case {
        const char* what;
        uint32_t pdir, pout, ndir, nout, loop, extp, extn;
        uint32_t pin, nin;
    } cases[] = {
        {"outputs show what they drive", 0xFF, 0xA5, 0xFFFF, 0x1234, 0, 0xFFFFFFFF, 0xFFFFFFFF,
         0xFFFFFF00 | 0xA5, 0xFFFF0000 | 0x1234},
        {"inputs show the external level", 0, 0xFF, 0, 0xFF, 0, 0x3C, 0x81, 0x3C, 0x81},
        {"mixed lines", 0x0F, 0x05, 0xF0, 0x30, 0, 0xFA, 0x0C, 0xF5, 0x3C},
        {"without loop-back the banks are apart", 0xFF, 0x55, 0, 0, 0, 0, 0x02, 0x55, 0x02},
        {"loop-back: inputs see the other bank's outputs", 0xF0, 0x30, 0x0F, 0x09, 1, 0xFF, 0xFF, 0x39, 0x39},
        {"loop-back: two inputs keep their own levels", 0, 0, 0, 0, 1, 0x01, 0x02, 0x01, 0x02},
        {"loop register without bit 0 is off", 0xFF, 0x55, 0, 0, 2, 0, 0, 0x55, 0},
        {"loop-back: outputs ignore the other bank", 0xFF, 0x0F, 0xFF, 0xF0, 1, 0, 0, 0x0F, 0xF0},
    };
    // Every row writes all the registers and levels its result depends on, and reads only after
    // the last store, so the rows do not lean on each other.
    for (const Case& c : cases) {
        external(c.extp, c.extn);
        b->poke("hk", kPDir, c.pdir);
        b->poke("hk", kPOut, c.pout);
        b->poke("hk", kNDir, c.ndir);
        b->poke("hk", kNOut, c.nout);
        b->poke("hk", kLoop, c.loop);
        EXPECT_EQ(b->peek("hk", kPIn), c.pin) << c.what;
        EXPECT_EQ(b->peek("hk", kNIn), c.nin) << c.what;
    }
    // Stored over by a program, they come back at the next tick.
    b->poke("hk", kPIn, 0u);
    // The 0x0F comes from the last row of the table, which left all eight low P lines as outputs
    // driving 0x0F. Another row added at the end changes this value.
    EXPECT_EQ(b->peek("hk", kPIn), 0x0Fu);
}

// Bit 0 is the enable and bit 8 the lock, which the model rewrites from bit 0. So 0x12345E7F, with
// bit 0 set and bit 8 clear, reads back as 0x12345F7F, and a lock bit stored without the enable is
// cleared.
TEST_F(HousekeepingModel, PllLockFollowsTheEnableBit) {
    b->poke("hk", kPll, 0x00000001u);
    EXPECT_EQ(b->peek("hk", kPll), 0x00000101u);
    b->poke("hk", kPll, 0xFFFF0100u);
    EXPECT_EQ(b->peek("hk", kPll), 0xFFFF0000u) << "the lock drops; other bits are kept";
    b->poke("hk", kPll, 0x12345E7Fu);
    EXPECT_EQ(b->peek("hk", kPll), 0x12345F7Fu);
}

// A program's stores take effect at its next call into the emulator.
TEST_F(HousekeepingModel, ProgramStoresShowAtTheNextReach) {
    int fd = open("/dev/uio/api", O_RDWR);
    ASSERT_GE(fd, 0);
    // Going through the mapping, unlike poke, stores straight to shared memory, so the usleep
    // calls below are what gives the emulator its turn.
    auto* w = static_cast<volatile uint32_t*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(w, MAP_FAILED);
    external(0x80, 0);
    usleep(0);
    w[kPDir / 4] = 0x0F;
    w[kPOut / 4] = 0x0A;
    w[kPll / 4] = 1;
    // Word 0 is the identification word. The store must be undone by the same tick that works out
    // the input levels and the lock.
    w[0] = 0;
    usleep(0);
    EXPECT_EQ(w[kPIn / 4], 0x8Au);
    EXPECT_EQ(w[kPll / 4], 0x101u);
    EXPECT_EQ(w[0], 0x51A20100u);
    munmap(const_cast<uint32_t*>(w), kSize);
    close(fd);
}

TEST_F(HousekeepingModel, SetVerbExternalLevels) {
    const std::string dir = b->dir();
    ASSERT_EQ(qztest::qzsim({"set", dir, "exp.p", "0x0F"}).status, 0);
    ASSERT_EQ(qztest::qzsim({"set", dir, "exp.n3", "1"}).status, 0);
    ASSERT_EQ(qztest::qzsim({"set", dir, "exp.n31", "1"}).status, 0);
    ASSERT_EQ(qztest::qzsim({"set", dir, "exp.p0", "0"}).status, 0);
    EXPECT_EQ(b->peek("hk", kPIn), 0x0Eu);
    EXPECT_EQ(b->peek("hk", kNIn), 0x80000008u);
    // Kept with the board, for every later program.
    EXPECT_EQ(b->board().setting("hk.exp.p"), "0x0000000E");
    EXPECT_EQ(qzsim::hk_external_levels(b->board(), ExpBank::N), 0x80000008u);

    // The refusals cover a value over 32 bits, a negative one, trailing characters, a line number
    // above 31, a level other than 0 or 1, a line number with a leading zero and an unknown bank.
    const char* refused[][2] = {{"exp.p", "0x100000000"}, {"exp.p", "-1"}, {"exp.p", "12x"},
                                {"exp.p32", "1"},        {"exp.n1", "2"},  {"exp.p01", "1"},
                                {"exp.q", "1"}};
    for (const auto& kv : refused) {
        auto r = qztest::qzsim({"set", dir, kv[0], kv[1]});
        EXPECT_EQ(r.status, 2) << kv[0] << " " << kv[1];
        EXPECT_TRUE(contains(r.err, "qz-sim: ")) << r.err;
    }
    // The levels set before the refused commands must still stand, so a refusal changes nothing.
    EXPECT_EQ(qzsim::hk_external_levels(b->board(), ExpBank::P), 0x0Eu);
    EXPECT_EQ(qzsim::hk_external_levels(b->board(), ExpBank::N), 0x80000008u);
}

TEST_F(HousekeepingModel, SetVerbAnalogInputs) {
    const std::string dir = b->dir();
    // This object is created before the commands run in their own process, yet it must read what
    // they set.
    qzsim::Board board = b->board();
    int32_t raw = -1;
    ASSERT_EQ(qztest::qzsim({"set", dir, "ai0", "1.25"}).status, 0);
    ASSERT_TRUE(qzsim::xadc_get_raw(board, 0, &raw));
    EXPECT_EQ(raw, 731);  // nearest code to 1.25 / 7 * 4095
    ASSERT_EQ(qztest::qzsim({"set", dir, "ai3.raw", "0x800"}).status, 0);
    ASSERT_TRUE(qzsim::xadc_get_raw(board, 3, &raw));
    EXPECT_EQ(raw, 2048);
    // The top of the range is included: 7 V is the full code 4095, while 7.01 V is refused below.
    ASSERT_EQ(qztest::qzsim({"set", dir, "ai2", "7"}).status, 0);
    ASSERT_TRUE(qzsim::xadc_get_raw(board, 2, &raw));
    EXPECT_EQ(raw, 4095);

    const char* refused[][2] = {{"ai0", "7.01"}, {"ai0", "-0.1"}, {"ai0", "nan"}, {"ai0", "1V"},
                                {"ai4", "1"},    {"ai0.raw", "4096"}, {"ai0.raw", "1.5"}, {"ai", "1"}};
    for (const auto& kv : refused) {
        auto r = qztest::qzsim({"set", dir, kv[0], kv[1]});
        EXPECT_EQ(r.status, 2) << kv[0] << " " << kv[1];
        EXPECT_TRUE(contains(r.err, "qz-sim: ")) << r.err;
    }
    ASSERT_TRUE(qzsim::xadc_get_raw(board, 0, &raw));
    EXPECT_EQ(raw, 731);

    EXPECT_EQ(qztest::qzsim({"set", dir, "ai0"}).status, 2) << "a value is needed";
    EXPECT_EQ(qztest::qzsim({"set", dir + "/nonesuch", "ai0", "1"}).status, 2);
    // Listing the keys needs no board directory.
    auto keys = qztest::qzsim({"set", "--keys"});
    EXPECT_EQ(keys.status, 0);
    EXPECT_TRUE(contains(keys.out, "ai#.raw")) << keys.out;
    EXPECT_TRUE(contains(keys.out, "exp.n#")) << keys.out;
}

TEST_F(HousekeepingModel, ShowReportsHousekeepingAndAnalogOutputs) {
    external(0x0000000Fu, 0);
    b->poke("hk", kLeds, 0x81u);
    b->poke("hk", kLoop, 1u);
    b->poke("hk", kPll, 1u);
    b->poke("hk", kNDir, 0xF0u);
    b->poke("hk", kNOut, 0x50u);
    // The level starts at bit 16, and 78 there reads as 0.9 V. The AO3 word has 0x9C, which is 156
    // or twice 78, in bits 16 to 23 and reads as 1.8 V although the bits around it are set.
    b->poke("ams", 0x24, 78u << 16);
    b->poke("ams", 0x2C, 0xFF9CFFFFu);
    auto r = qztest::qzsim({"show", b->dir(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* needle :
         {"\"id\":1369571584", "\"dna\":\"0x00A5C3F012345678\"", "\"leds\":129", "\"loop-back\":true",
          "\"pll_enabled\":true", "\"pll_locked\":true",
          "\"P_lines\":{\"outputs\":0,\"driven\":0,\"seen\":95,\"external\":15}",
          "\"N_lines\":{\"outputs\":240,\"driven\":80,\"seen\":80,\"external\":0}",
          "\"analog_outputs\":{\"AO0\":0,\"AO1\":0.9,\"AO2\":0,\"AO3\":1.8}"}) {
        EXPECT_TRUE(contains(r.out, needle)) << needle << "\n" << r.out;
    }
    auto text = qztest::qzsim({"show", b->dir()});
    EXPECT_TRUE(contains(text.out, "AO1: 0.9 V")) << text.out;
    EXPECT_TRUE(contains(text.out, "pll locked: yes")) << text.out;
}

}  // namespace
