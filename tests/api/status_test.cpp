// Status texts and the version report; neither needs the library initialised.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "qz.h"
#include "qz_version.h"

namespace {

TEST(Status, EveryCodeHasItsText) {
    // The rows must stay in numeric order, because the loop below compares each code with a
    // running count. A new status goes at the end, with its text.
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {QZ_OK, "OK"},
        {QZ_E_EEPROM_OPEN, "Failed to Open EEPROM Device."},
        {QZ_E_MEM_OPEN, "Failed to open memory device."},
        {QZ_E_MEM_CLOSE, "Failed to close memory device."},
        {QZ_E_MEM_MAP, "Failed to map memory device."},
        {QZ_E_MEM_UNMAP, "Failed to unmap memory device."},
        {QZ_E_OUT_OF_RANGE, "Value out of range."},
        {QZ_E_LED_DIRECTION, "LED input direction is not valid."},
        {QZ_E_READ_ONLY, "Modifying read only filed is not allowed."},
        {QZ_E_WRITE_INPUT_PIN, "Writing to input pin is not valid."},
        {QZ_E_PIN_NUMBER, "Invalid Pin number."},
        {QZ_E_UNINIT_ARGUMENT, "Uninitialized Input Argument."},
        {QZ_E_CALIB_FIND, "Failed to Find Calibration Parameters."},
        {QZ_E_CALIB_READ, "Failed to Read Calibration Parameters."},
        {QZ_E_BUFFER_TOO_SMALL, "Buffer too small"},
        {QZ_E_INVALID_PARAMETER, "Invalid parameter value"},
        {QZ_E_UNSUPPORTED, "Unsupported Feature"},
        {QZ_E_NOT_NORMALIZED, "Data not normalized"},
        {QZ_E_BUS_OPEN, "Failed to open bus"},
        {QZ_E_BUS_CLOSE, "Failed to close bus"},
        {QZ_E_BUS_ACCESS, "Failed to acquire bus access"},
        {QZ_E_BUS_READ, "Failed to read from the bus"},
        {QZ_E_BUS_WRITE, "Failed to write to the bus"},
    };
    int expected_code = 0;
    for (const Case& c : cases) {
        // The codes are pinned as numbers too, so a constant inserted in the middle fails here
        // even if its text is right.
        EXPECT_EQ(c.code, expected_code++) << "codes are numbered 0 to 22 in order";
        EXPECT_STREQ(qz_GetError(c.code), c.text) << "code " << c.code;
    }
}

TEST(Status, CodesOutsideTheTableAreUnknown) {
    // 23 is the first value past the last code, and -22 is that last code negated. The extremes
    // catch an index computed before the range check.
    for (int code : {23, 24, 100, -1, -22, INT32_MAX, INT32_MIN}) {
        EXPECT_STREQ(qz_GetError(code), "Unknown error") << "code " << code;
    }
}

TEST(Version, VersionAndRevisionInOneBuffer) {
    const char* first = qz_GetVersion();
    // "<version>-<build count>-<revision> (<revision>)", or the version alone
    // in a build that knows no revision.
    std::string version = QZ_VERSION_TEXT;
    std::string revision = QZ_REVISION_TEXT;
    std::string expected = version;
    if (!revision.empty()) {
        // Guards the subtraction below, which is unsigned: with a shorter version it would wrap
        // round and substr would throw.
        ASSERT_GE(version.size(), revision.size() + 1);
        EXPECT_EQ(version.substr(version.size() - revision.size() - 1), "-" + revision);
        expected += " (" + revision + ")";
    }
    EXPECT_EQ(expected, QZ_VERSION_REPORT);
    // The returned text is cut to 49 characters, which with the terminator makes 50. substr leaves
    // a shorter report whole, so the check holds for both.
    EXPECT_EQ(std::string(first), expected.substr(0, 49));
    EXPECT_LT(std::strlen(first), 50u);

    const char* second = qz_GetVersion();
    // Compares the addresses, not the characters: both calls return the same buffer.
    EXPECT_EQ(first, second);
    // The text must also be unchanged, which would fail if a second call appended to what the
    // first one left.
    EXPECT_EQ(std::string(second), expected.substr(0, 49));
}

}  // namespace
