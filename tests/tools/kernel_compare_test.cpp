// The comparison of the kernel's and the emulator's probe results: it passes
// only when every difference is listed, and says what differs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "board_fixture.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a temporary directory for the three input files of compare.sh. A test may compare
// many times, as every call writes the files anew.
class KernelCompare : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qz-compare-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the script on the two result files and the list of accepted differences. The kernel
    // release is fixed at 6.1.0-61-amd64, so list lines limited to some kernels match the same way
    // on every machine.
    qztest::RunResult compare(const std::string& kernel, const std::string& emulator, const std::string& listed) {
        write("kernel", kernel);
        write("emulator", emulator);
        write("differences", listed);
        return qztest::run_program({"/bin/bash", std::string(QZ_SOURCE_DIR) + "/tests/kernel/compare.sh",
                                    dir_ + "/kernel", dir_ + "/emulator", dir_ + "/differences", "6.1.0-61-amd64"});
    }

private:
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the script starts.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
    std::string dir_;
};

// One probe a line, its name first. The doubled backslash puts the four characters \x0a in the
// file, not a line break, which would split the probe.
const char kKernel[] = "a.open 0 - -\na.read 2 - \"1\\x0a\"\na.absent -1 ENODEV -\n";
// Differs from kKernel in the error of a.absent only, so the result of a case turns on whether
// that one line is listed for this kernel.
const char kEnxio[] = "a.open 0 - -\na.read 2 - \"1\\x0a\"\na.absent -1 ENXIO -\n";

// Status 0 needs each difference listed for the running release: [6.1.0-61] and [6.1.0-61-amd64]
// both apply, [6.1.0-50] and [6.1.0-61-armmp] do not. An entry that no longer differs is mentioned
// without failing, while a name listed twice fails even when the results agree.
TEST_F(KernelCompare, PassesOnlyWhenEveryDifferenceIsListed) {
    struct Case {
        const char* emulator;
        const char* listed;
        int status;
        const char* shown;  // in the output
    } cases[] = {
        {kKernel, "", 0, "3 probes, 0 differ"},
        {"a.open 0 - -\na.read 2 - \"1\\x0a\"\na.absent -1 ENXIO -\n", "", 1, "NOT LISTED"},
        {"a.open 0 - -\na.read 2 - \"1\\x0a\"\na.absent -1 ENXIO -\n", "# the board's controller\na.absent NACK is ENXIO\n",
         0, "NACK is ENXIO"},
        {"a.open 0 - -\na.read 2 - \"0\\x0a\"\na.absent -1 ENODEV -\n", "", 1, "a.read"},
        {"a.open 0 - -\na.absent -1 ENODEV -\n", "a.read listed\n", 1, "(missing)"},
        {kKernel, "a.absent was listed\n", 0, "a.absent is listed but no longer differs"},
        {kKernel, "a.open one\na.open two\n", 1, "listed twice"},
        // A line for some kernels only: by version or by release.
        {kEnxio, "[6.1.0-50] a.absent before the fix\n", 1, "NOT LISTED"},
        {kEnxio, "[6.1.0-50,6.1.0-61] a.absent on both\n", 0, "on both"},
        {kEnxio, "[6.1.0-61-amd64] a.absent this release\n", 0, "this release"},
        {kEnxio, "[6.1.0-61-armmp] a.absent the ARM one\n", 1, "NOT LISTED"},
        {kEnxio, "[6.1.0-50] a.absent before the fix\na.absent on any\n", 0, "on any"},
        {kKernel, "[6.1.0-50] a.absent before\n", 0, "3 probes, 0 differ, 0 of them listed (linux 6.1.0-61-amd64)"},
    };
    // The kernel side stays the same throughout; the emulator's results and the list vary.
    for (const auto& c : cases) {
        const auto r = compare(kKernel, c.emulator, c.listed);
        EXPECT_EQ(r.status, c.status) << c.emulator << c.listed << r.out;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    }
}

}  // namespace
