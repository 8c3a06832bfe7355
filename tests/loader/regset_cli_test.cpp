// qz-regset as a user runs it on an emulated board.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../sim/models/register_chip.h"
#include "../../sim/models/spidev.h"
#include "board_fixture.h"
#include "regset_fixture.h"

namespace {

using regset_test::I2cFile;
using regset_test::Reg;
using regset_test::RegSet;

// Each test gets a fresh fixture: its own board with one register chip at 0x20 on I2C bus 1, and
// its own directory for configuration files. Tests write a file with File(), run the program on it
// with Regset(), then check exit status and both output streams, often reading the chip back
// through the simulator.
class RegsetCli : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qz-regset-cli-XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array, and its
        // name is copied only afterwards. A failed assertion here ends SetUp, and the test body is
        // then not run.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        files_ = tmpl;
        std::string error;
        ASSERT_TRUE(qzsim::attach_register_chip(board_.board(), 1, 0x20, &error)) << error;
    }
    void TearDown() override {
        // With an error code passed in, a failed removal is ignored instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(files_, ec);
    }
    std::string File(const std::string& name, const std::string& text) {
        const std::string path = files_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the path reaches the program. Reusing a name in the same test replaces the
        // earlier file.
        std::ofstream(path) << text;
        return path;
    }
    // Takes the arguments by value because the program's path is put in front of them; an empty
    // list runs it with no arguments at all.
    qztest::RunResult Regset(std::vector<std::string> args) {
        args.insert(args.begin(), QZ_QZ_REGSET_BIN);
        return qztest::run_on_board(board_.dir(), args);
    }

    qztest::TempBoard board_;
    std::string files_;
};

// Numbers are hex without a prefix. The fourth column picks which number is loaded: register 1
// says "default", so 0x34 is written and not its value 0, while registers 0 and 2 get 0x12 and
// 0x56.
const std::vector<Reg> kSet = {
    {"0", "12", "0", "value", "id"},
    {"1", "0", "34", "default", "mode"},
    {"2", "56", "0", "value", "gain"},
};

TEST_F(RegsetCli, LoadCompareAndPrintStatuses) {
    const std::string file = File("set.xml", I2cFile("/dev/i2c-1", "20", kSet));
    auto load = Regset({"load", file});
    EXPECT_EQ(load.status, 0) << load.out << load.err;
    EXPECT_EQ(load.out, "");
    EXPECT_EQ(qztest::qzsim({"i2c", board_.dir(), "1", "0x20", "1"}).out, "0x34\n");

    EXPECT_EQ(Regset({"compare", file}).status, 0);

    // Loading a second set that differs only in register 2 leaves 0x57 in the chip, so comparing
    // with the first file must find 0x57 against 0x56. A difference exits 1, which keeps it apart
    // from the errors that exit 2.
    std::vector<Reg> changed = kSet;
    changed[2].value = "57";
    ASSERT_EQ(Regset({"load", File("changed.xml", I2cFile("/dev/i2c-1", "20", changed))}).status, 0);
    auto differs = Regset({"compare", "--verbose", file});
    EXPECT_EQ(differs.status, 1);
    EXPECT_NE(differs.out.find("[qz_i2c] Addr: 0x02\tvalue in i2c: 0x57\tvalue in xml: 0x56\tgain\n"),
              std::string::npos)
        << differs.out;

    // Print shows what the chip holds, not what the file says: gain is still 0x57 here although
    // this file gives 56.
    auto print = Regset({"print", file});
    EXPECT_EQ(print.status, 0);
    EXPECT_EQ(print.out,
              "[qz_i2c] Addr: 0x00\tval: 0x12\tid\n"
              "[qz_i2c] Addr: 0x01\tval: 0x34\tmode\n"
              "[qz_i2c] Addr: 0x02\tval: 0x57\tgain\n");

    auto verbose = Regset({"load", "--verbose", "--force", file});
    EXPECT_EQ(verbose.status, 0);
    EXPECT_NE(verbose.out.find("[qz_i2c] Success write gain value 0x56 by address 0x02 \n"), std::string::npos)
        << verbose.out;
}

TEST_F(RegsetCli, SpiDirectAndThroughTheFpga) {
    std::string error;
    ASSERT_TRUE(qzsim::attach_spi_chip(board_.board(), "/dev/spidev1.0", qzsim::SpiKind::Header1, &error));
    ASSERT_TRUE(qzsim::attach_spi_fpga_device(board_.board(), "/dev/spidev2.0", 0x10, &error));
    // A direct SPI file describes its header, whereas the FPGA file below gives an address on the
    // bus, again in hex: '10' reaches the device attached at 0x10.
    const std::string direct =
        File("spi.xml", "<s><bus_name>/dev/spidev1.0</bus_name><header length='1'/>" + RegSet(kSet) + "</s>");
    EXPECT_EQ(Regset({"load", "--spi", direct}).status, 0);
    EXPECT_EQ(Regset({"compare", "--spi", direct}).status, 0);
    EXPECT_EQ(qztest::qzsim({"spi", board_.dir(), "/dev/spidev1.0", "2"}).out, "0x56\n");

    const std::string fpga =
        File("fpga.xml", "<s><bus_name>/dev/spidev2.0</bus_name><device_on_bus address='10'/>" + RegSet(kSet) + "</s>");
    EXPECT_EQ(Regset({"load", "--spi-fpga", fpga}).status, 0);
    EXPECT_EQ(qztest::qzsim({"spi", board_.dir(), "/dev/spidev2.0", "0x10", "1"}).out, "0x34\n");
    // A direct operation on this file lacks its header: an error.
    auto noHeader = Regset({"compare", "--spi", fpga});
    EXPECT_EQ(noHeader.status, 2);
    EXPECT_EQ(noHeader.out, "[qz_spi] Missing node header in configuration file\n");
}

// A load that could not write a register, or a print that could not read
// one, exits 1 and says how many (the library's functions still answer 0).
TEST_F(RegsetCli, ALoadOrPrintThatMissesRegistersExitsOne) {
    const std::string i2c = File("set.xml", I2cFile("/dev/i2c-1", "20", kSet));
    const std::string absent = File("absent.xml", I2cFile("/dev/i2c-1", "21", kSet));
    const std::string fpga =
        File("fpga.xml", "<s><bus_name>/dev/spidev9.0</bus_name><device_on_bus address='10'/>" + RegSet(kSet) + "</s>");
    // Load skips the register marked "none" but print reads it too, so the same file gives 1
    // failure when loaded and 2 when printed. The header of length 3 fails before any transfer.
    const std::string direct = File("spi.xml", "<s><bus_name>/dev/spidev1.0</bus_name><header length='3'/>" +
                                                   RegSet({kSet[0], {"3", "0", "0", "none", "skipped"}}) + "</s>");
    // A header of length 1 can be prepared, so this file gets as far as the read and fails there
    // on a bus that is not attached. Its single register also checks the singular wording of the
    // summary.
    const std::string nobus = File("nobus.xml", "<s><bus_name>/dev/spidev9.0</bus_name><header length='1'/>" +
                                                    RegSet({kSet[0]}) + "</s>");
    const struct {
        const char* fault;  // of the chip at 0x20
        std::vector<std::string> args;
        const char* summary;
        const char* error;
    } cases[] = {
        {"write", {"load", i2c}, "3 registers could not be written", "ERROR write"},
        {"write", {"load", "--verbose", i2c}, "3 registers could not be written", "ERROR write"},
        {"none", {"load", "--spi-fpga", fpga}, "3 registers could not be written", "ERROR write"},  // no such bus
        {"none", {"load", "--spi", direct}, "1 register could not be written", "ERROR prepare header"},
        {"read", {"print", i2c}, "3 registers could not be read", "ERROR read"},
        {"none", {"print", absent}, "3 registers could not be read", "ERROR read"},  // no device at 0x21
        {"none", {"print", "--spi", nobus}, "1 register could not be read", "ERROR read"},
        {"none", {"print", "--spi", direct}, "2 registers could not be read", "ERROR prepare header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        // Set in every case, "none" included, so a fault from the case before cannot carry over.
        ASSERT_EQ(qztest::qzsim({"fault", board_.dir(), "1", "0x20", c.fault}).status, 0);
        auto r = Regset(c.args);
        EXPECT_EQ(r.status, 1);
        // Standard error holds the one summary line and nothing else; the message for the failed
        // register goes to standard output.
        EXPECT_EQ(r.err, std::string("qz-regset: ") + c.summary + "\n");
        EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
    }
    // With the fault cleared, the same file must load and print with status 0 and a silent
    // standard error.
    ASSERT_EQ(qztest::qzsim({"fault", board_.dir(), "1", "0x20", "none"}).status, 0);
    for (const char* operation : {"load", "print"}) {
        auto done = Regset({operation, i2c});
        EXPECT_EQ(done.status, 0) << operation;
        EXPECT_EQ(done.err, "") << operation;
    }
}

// The two cases load different modes, 35 and 36, so the second cannot pass on what the first left
// in the chip. No regs.dtd is ever created.
TEST_F(RegsetCli, AFileThatNamesAnExternalDtdLoadsWithoutIt) {
    const struct {
        const char* doctype;
        const char* mode;
    } cases[] = {
        {"<!DOCTYPE config SYSTEM \"regs.dtd\">\n", "35"},
        {"<!DOCTYPE config PUBLIC \"-//Quazel//regs\" \"regs.dtd\">\n", "36"},
    };
    for (const auto& c : cases) {
        std::vector<Reg> set = kSet;
        set[1].deflt = c.mode;
        std::string text = I2cFile("/dev/i2c-1", "20", set);
        // A document type declaration must stand before the root element, hence the insertion
        // right in front of it.
        text.insert(text.find("<config>"), c.doctype);
        auto load = Regset({"load", File("dtd.xml", text)});
        EXPECT_EQ(load.status, 0) << c.doctype << load.out << load.err;
        EXPECT_EQ(qztest::qzsim({"i2c", board_.dir(), "1", "0x20", "1"}).out, std::string("0x") + c.mode + "\n")
            << c.doctype;
    }
}

TEST_F(RegsetCli, AFileThatCannotBeReadIsExplainedOnStandardError) {
    std::string error;
    ASSERT_TRUE(qzsim::attach_spi_chip(board_.board(), "/dev/spidev1.0", qzsim::SpiKind::Header1, &error));
    const std::string missing = files_ + "/missing.xml";
    // Columns count from 1, and the error is placed at the name in the closing tag: in this text
    // the c of "</c>" is character 17.
    const std::string bad = File("bad.xml", "<c><bus_name>x</c>");
    // Column 27 is the opening quote of the entity's value, so the declaration itself is refused,
    // before the reference %p; at column 30.
    const std::string dtd = File("dtd.xml", "<!DOCTYPE c [<!ENTITY % p ''>%p;]><c/>");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"load", missing}, "qz-regset: " + missing + ": No such file or directory\n"},
        {{"load", "--verbose", missing}, "qz-regset: " + missing + ": No such file or directory\n"},
        {{"print", files_}, "qz-regset: " + files_ + ": not a regular file\n"},
        {{"load", "--spi", "/dev/spidev1.0"}, "qz-regset: /dev/spidev1.0: not a regular file\n"},
        {{"compare", bad}, "qz-regset: " + bad + ": line 1, column 17: mismatched tag\n"},
        {{"load", dtd}, "qz-regset: " + dtd + ": line 1, column 27: only an internal DTD without parameter entities is allowed\n"},
    };
    for (const auto& c : cases) {
        // Emptied before each run so that the check for an opened device sees only this run's
        // entries.
        board_.clear_journal();
        auto r = Regset(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_EQ(r.err, c.err);
        // A device node given as the file is never opened.
        EXPECT_FALSE(qztest::journal_has(board_.journal(), {"open /dev/spidev1.0"})) << c.args.back();
    }
}

TEST_F(RegsetCli, ErrorsGiveStatusTwo) {
    const std::string file = File("set.xml", I2cFile("/dev/i2c-1", "20", kSet));
    auto noRegSet = Regset({"print", File("bad.xml", "<c><bus_name>/dev/i2c-1</bus_name><device_on_bus address='20'/></c>")});
    EXPECT_EQ(noRegSet.status, 2);
    EXPECT_EQ(noRegSet.out, "[qz_i2c] Missing node reg_set in configuration file\n");
    EXPECT_EQ(Regset({"load", files_ + "/missing.xml"}).status, 2);

    // Some of these flags are accepted elsewhere and wrong only in combination: --force works
    // without --spi, and --spi-fpga works with load but not with compare.
    const std::vector<std::vector<std::string>> usage = {
        {},
        {"erase", file},
        {"load"},
        {"load", file, file},
        {"load", "--fast", file},
        {"compare", "--spi-fpga", file},
        {"load", "--spi", "--force", file},
        {"load", "--spi", "--spi-fpga", file},
    };
    for (const auto& args : usage) {
        auto r = Regset(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(r.err.find("Usage: qz-regset load|compare|print"), std::string::npos) << r.err;
        // Usage after a mistake goes to standard error only, while --help prints it to standard
        // output and exits 0.
        EXPECT_EQ(r.out, "");
    }
    auto help = Regset({"--help"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match only at the very start, so this tests how the
    // output begins.
    EXPECT_EQ(help.out.rfind("Usage: qz-regset", 0), 0u);
}

}  // namespace
