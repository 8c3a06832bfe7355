// Masked register access on plain words, and the UIO device on an emulated board.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <unistd.h>

#include <cstdint>
#include <string>

#include "board_fixture.h"
#include "common.h"
#include "qz.h"

namespace {

// Checks masked access to 32-bit registers on ordinary variables, then the opening, mapping and
// unmapping of the UIO device on an emulated board. The register calls return a status and pass
// results through pointers, so the tests check both the status and that a refused call leaves its
// target unchanged. For the device, cmn_Init() must come before cmn_Map() and cmn_Unmap(), and the
// caller keeps the mapping in a holder that a successful unmap sets to null. The board's journal
// shows which system calls were made, and its peek and poke give a second view of the mapped
// memory.
TEST(RegisterAccess, SetShiftedValue) {
    struct Case {
        uint32_t before, value, mask, shift;
        int status;
        uint32_t after;
    } cases[] = {
        {0xFFFFFFFF, 1, 3, 4, QZ_OK, 0xFFFFFFDF},  // bit 4 set, bit 5 cleared
        {0x00000000, 1, 3, 4, QZ_OK, 0x00000010},
        {0x12345678, 0xAB, 0xFF, 8, QZ_OK, 0x1234AB78},
        {0x80000000, 1, 1, 31, QZ_OK, 0x80000000},
        {0x00000000, 1, 1, 31, QZ_OK, 0x80000000},
        {0xFFFFFFFF, 0, 0xFFFFFFFF, 0, QZ_OK, 0x00000000},
        {0xA5A5A5A5, 4, 3, 0, QZ_E_OUT_OF_RANGE, 0xA5A5A5A5},   // value outside mask
        {0xA5A5A5A5, 1, 1, 32, QZ_E_OUT_OF_RANGE, 0xA5A5A5A5},  // no such bit
    };
    for (const Case& c : cases) {
        uint32_t reg = c.before;
        // Value and mask are given unshifted and moved together. In the first case the mask 3 at
        // shift 4 clears bits 4 and 5, giving 0xFFFFFFCF, and the value 1 then sets bit 4, giving
        // 0xFFFFFFDF.
        EXPECT_EQ(cmn_SetShiftedValue(&reg, c.value, c.mask, c.shift), c.status)
            << std::hex << c.before << " " << c.value << " " << c.mask << " " << c.shift;
        EXPECT_EQ(reg, c.after) << std::hex << c.before << " " << c.value << " " << c.mask << " " << c.shift;
    }
}

// Only the low four bits may change, so 0xF0 becomes 0xF5. The value 0x10 needs a bit outside the
// mask and is refused whole, not cut to fit.
TEST(RegisterAccess, SetValueKeepsBitsOutsideMask) {
    uint32_t reg = 0xFFFF00F0;
    EXPECT_EQ(cmn_SetValue(&reg, 0x5, 0x0F), QZ_OK);
    EXPECT_EQ(reg, 0xFFFF00F5u);
    EXPECT_EQ(cmn_SetValue(&reg, 0x10, 0x0F), QZ_E_OUT_OF_RANGE);
    EXPECT_EQ(reg, 0xFFFF00F5u);
}

// The shift comes first and the mask is applied to the result: 0xDEADBEEF >> 24 is 0xDE. A shift
// by 32 is undefined for a 32-bit word in C++, so it has to be refused before it is carried out.
TEST(RegisterAccess, GetValues) {
    uint32_t reg = 0xDEADBEEF;
    uint32_t out = 0;
    EXPECT_EQ(cmn_GetValue(&reg, &out, 0x0000FFFF), QZ_OK);
    EXPECT_EQ(out, 0xBEEFu);
    EXPECT_EQ(cmn_GetShiftedValue(&reg, &out, 0xFF, 24), QZ_OK);
    EXPECT_EQ(out, 0xDEu);
    EXPECT_EQ(cmn_GetShiftedValue(&reg, &out, 0x1, 31), QZ_OK);
    EXPECT_EQ(out, 1u);
    // A value that no read of this register would give, to show that the refused call did not
    // write the output.
    out = 7;
    EXPECT_EQ(cmn_GetShiftedValue(&reg, &out, 0x1, 32), QZ_E_OUT_OF_RANGE);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(reg, 0xDEADBEEFu);
}

TEST(RegisterAccess, SetAndUnsetBits) {
    uint32_t reg = 0x00F0;
    EXPECT_EQ(cmn_SetBits(&reg, 0x0003, 0x000F), QZ_OK);
    EXPECT_EQ(reg, 0x00F3u);
    EXPECT_EQ(cmn_UnsetBits(&reg, 0x0090, 0x00FF), QZ_OK);
    EXPECT_EQ(reg, 0x0063u);
    EXPECT_EQ(cmn_SetBits(&reg, 0x0100, 0x00FF), QZ_E_OUT_OF_RANGE);
    // Bit 1 lies inside the mask and bit 8 outside. Bit 1 is set in 0x63, so clearing just the
    // allowed part would leave 0x61; the register must keep 0x63.
    EXPECT_EQ(cmn_UnsetBits(&reg, 0x0102, 0x00FF), QZ_E_OUT_OF_RANGE);
    EXPECT_EQ(reg, 0x0063u);
}

// True only if all the requested bits are set: 0x5 has bit 2 of 0x6 but not bit 1, so the answer
// is false.
TEST(RegisterAccess, AreBitsSet) {
    bool result = false;
    EXPECT_EQ(cmn_AreBitsSet(0x5, 0x4, 0xFFFFFFFF, &result), QZ_OK);
    EXPECT_TRUE(result);
    EXPECT_EQ(cmn_AreBitsSet(0x5, 0x6, 0xFFFFFFFF, &result), QZ_OK);
    EXPECT_FALSE(result);
    EXPECT_EQ(cmn_AreBitsSet(0x5, 0x5, 0xFFFFFFFF, &result), QZ_OK);
    EXPECT_TRUE(result);
    result = true;
    EXPECT_EQ(cmn_AreBitsSet(0x0, 0x10, 0x0F, &result), QZ_E_OUT_OF_RANGE);
    EXPECT_TRUE(result) << "result untouched on a mask violation";
}

// Both the register and the output pointer are checked. cmn_AreBitsSet() takes the register's
// value, not its address, so only its result pointer can be null.
TEST(RegisterAccess, NullPointersAreRefused) {
    uint32_t reg = 0;
    uint32_t out = 0;
    EXPECT_EQ(cmn_GetValue(nullptr, &out, 1), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(cmn_GetValue(&reg, nullptr, 1), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(cmn_GetShiftedValue(nullptr, &out, 1, 0), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(cmn_SetValue(nullptr, 0, 1), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(cmn_SetShiftedValue(nullptr, 0, 1, 0), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(cmn_SetBits(nullptr, 0, 1), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(cmn_UnsetBits(nullptr, 0, 1), QZ_E_UNINIT_ARGUMENT);
    EXPECT_EQ(cmn_AreBitsSet(0, 0, 1, nullptr), QZ_E_UNINIT_ARGUMENT);
}

// The device and the windows on an emulated board. The descriptor is
// process-wide state, so every test leaves the device closed.
class UioTest : public qztest::BoardTest {
protected:
    // Closes the device while the board still exists. This also works for a test that has closed
    // it already, since releasing twice is allowed.
    void TearDown() override {
        cmn_Release();
        qztest::BoardTest::TearDown();
    }
    // Counts lines, not occurrences: each line adds one at most.
    static size_t count(const std::vector<std::string>& lines, const std::string& needle) {
        size_t n = 0;
        for (const auto& l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }
    // UIO selects a map by the page offset given to mmap: map N starts at N times the page size.
    // With 4096-byte pages window 2 appears in the journal as offset=0x2000.
    static std::string page_offset(uint32_t window) {
        char text[32];
        std::snprintf(text, sizeof text, "offset=0x%lX", static_cast<unsigned long>(window * sysconf(_SC_PAGESIZE)));
        return text;
    }
};

TEST_F(UioTest, InitOpensTheDeviceOnceUntilReleased) {
    b->clear_journal();
    EXPECT_EQ(cmn_Init(), QZ_OK);
    EXPECT_EQ(cmn_Init(), QZ_OK);
    auto lines = b->journal();
    // The long text matches an open with exactly these flags; the shorter one in the next check
    // matches any open of the device, so together they rule out a further open with other flags.
    EXPECT_EQ(count(lines, "open /dev/uio/api O_RDWR|O_SYNC fd="), 1u);
    EXPECT_EQ(count(lines, "open /dev/uio/api"), 1u);

    EXPECT_EQ(cmn_Release(), QZ_OK);
    EXPECT_EQ(cmn_Release(), QZ_OK);  // not open: nothing to do
    lines = b->journal();
    EXPECT_EQ(count(lines, "close /dev/uio/api"), 1u);

    EXPECT_EQ(cmn_Init(), QZ_OK);
    // The journal was not cleared after the first open, hence two in total.
    EXPECT_EQ(count(b->journal(), "open /dev/uio/api O_RDWR|O_SYNC fd="), 2u);
}

TEST_F(UioTest, MapsEachWindowOfTheBoard) {
    // probe: a word the FPGA leaves as stored (LEDs, channel B memories, an
    // analog output), so that both sides of the mapping can be compared.
    struct Window {
        uint32_t number;
        uint32_t size;
        const char* name;
        uint32_t probe;
    } windows[] = {{0, 0x44, "hk", 0x30},
                   {1, 0x30000, "osc", 0x2FFFC},
                   {2, 0x30000, "gen", 0x2FFFC},
                   {4, 0x30, "ams", 0x2C}};
    ASSERT_EQ(cmn_Init(), QZ_OK);
    b->clear_journal();
    for (const Window& w : windows) {
        void* holder = nullptr;
        // The window number travels in the upper bits of the address argument, and the size must
        // fit the window.
        ASSERT_EQ(cmn_Map(w.size, w.number << CMN_WINDOW_SHIFT, &holder), QZ_OK) << w.name;
        ASSERT_NE(holder, nullptr);
        // Volatile, so that the later read really goes to the mapped memory and sees the value
        // poked from the board's side.
        auto* regs = static_cast<volatile uint32_t*>(holder);
        // The probe is a byte offset and the pointer counts words: 0x30 / 4 = 12. The window
        // number in the value shows a mapping that landed on the wrong window, and the other
        // direction uses a different pattern so that a leftover value cannot pass.
        regs[w.probe / 4] = 0xA0u | w.number;
        EXPECT_EQ(b->peek(w.name, w.probe), 0xA0u | w.number) << w.name;
        b->poke(w.name, w.probe, 0x50u | w.number);
        EXPECT_EQ(regs[w.probe / 4], 0x50u | w.number) << w.name;

        EXPECT_TRUE(qztest::journal_has(b->journal(), {"map /dev/uio/api", page_offset(w.number)})) << w.name;
        EXPECT_EQ(cmn_Unmap(w.size, &holder), QZ_OK) << w.name;
        EXPECT_EQ(holder, nullptr);
        EXPECT_TRUE(qztest::journal_has(b->journal(), {"unmap /dev/uio/api", page_offset(w.number)})) << w.name;
        // The first unmap has set the holder to null, which is what makes the second one fail
        // instead of unmapping again.
        EXPECT_EQ(cmn_Unmap(w.size, &holder), QZ_E_MEM_UNMAP) << "second unmap of " << w.name;
    }
}

TEST_F(UioTest, MapFailures) {
    // A marker value: with the device closed the call returns before it touches the holder,
    // whereas a map attempt that fails later leaves MAP_FAILED in it.
    void* holder = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(cmn_Map(0x44, 0, &holder), QZ_E_MEM_MAP) << "device not open";
    EXPECT_EQ(holder, reinterpret_cast<void*>(0x1234));

    ASSERT_EQ(cmn_Init(), QZ_OK);
    EXPECT_EQ(cmn_Map(0x44, 0, nullptr), QZ_E_MEM_MAP);
    struct Case {
        uint32_t size, value;
        const char* why;
    } cases[] = {
        {0x1000, 3u << CMN_WINDOW_SHIFT, "window 3 does not exist"},
        {0x1000, 9u << CMN_WINDOW_SHIFT, "window 9 does not exist"},
        {0x40000, 1u << CMN_WINDOW_SHIFT, "larger than the window"},
        {0, 0, "empty map"},
    };
    for (const Case& c : cases) {
        holder = nullptr;
        EXPECT_EQ(cmn_Map(c.size, c.value, &holder), QZ_E_MEM_MAP) << c.why;
        EXPECT_EQ(holder, MAP_FAILED) << c.why;
        // The holder of a failed map is recognised, so cleaning up after a failure does not pass
        // MAP_FAILED on to be unmapped.
        EXPECT_EQ(cmn_Unmap(c.size, &holder), QZ_E_MEM_UNMAP) << "failed holder, " << c.why;
    }
    // Shows that the request for window 3 reached the device and was turned down there.
    EXPECT_TRUE(qztest::journal_has(b->journal(), {"map /dev/uio/api", page_offset(3), "EINVAL"}));
}

TEST_F(UioTest, UnmapRefusals) {
    void* holder = nullptr;
    ASSERT_EQ(cmn_Init(), QZ_OK);
    EXPECT_EQ(cmn_Unmap(0x44, &holder), QZ_E_MEM_UNMAP) << "null holder";
    EXPECT_EQ(cmn_Unmap(0x44, nullptr), QZ_E_MEM_UNMAP);
    // Here the address of the holder is itself MAP_FAILED, so it has to be refused before it is
    // dereferenced.
    EXPECT_EQ(cmn_Unmap(0x44, static_cast<void**>(MAP_FAILED)), QZ_E_MEM_UNMAP);

    ASSERT_EQ(cmn_Map(0x30, 4u << CMN_WINDOW_SHIFT, &holder), QZ_OK);
    // Closing the descriptor does not end a mapping. The refused unmap must leave the holder as it
    // is, because that address is needed to unmap once the device is open again.
    void* const mapped = holder;
    ASSERT_EQ(cmn_Release(), QZ_OK);
    EXPECT_EQ(cmn_Unmap(0x30, &holder), QZ_E_MEM_UNMAP) << "device closed";
    EXPECT_EQ(holder, mapped);
    ASSERT_EQ(cmn_Init(), QZ_OK);
    EXPECT_EQ(cmn_Unmap(0x30, &holder), QZ_OK);
}

}  // namespace
