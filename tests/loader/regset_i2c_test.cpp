// The I2C register-set loader against register chips of an emulated board.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "../../sim/models/i2c_bus.h"
#include "../../sim/models/register_chip.h"
#include "qz-i2c.h"
#include "regset_fixture.h"

namespace {

using regset_test::I2cFile;
using regset_test::Reg;

const char kBus[] = "/dev/i2c-1";

class I2cLoader : public regset_test::RegsetTest {
protected:
    // Bus 1 and address 0x20 must agree with kBus and with the "20" that most files below give as
    // the device address, which the loader reads as hexadecimal.
    void SetUp() override {
        RegsetTest::SetUp();
        std::string error;
        ASSERT_TRUE(qzsim::attach_register_chip(b->board(), 1, 0x20, &error)) << error;
    }
    // Asks the chip model directly and not over the bus, so it still works while a bus fault is
    // set. The index is not checked and must stay below kRegisterChipSize.
    uint8_t Chip(int reg) {
        uint8_t regs[qzsim::kRegisterChipSize];
        EXPECT_TRUE(qzsim::read_register_chip(b->board(), 1, 0x20, regs));
        return regs[reg];
    }
    // Writes through the library's own single-register call, without force, to change the chip
    // behind the register file's back.
    void Poke(int reg, int value) { ASSERT_EQ(qz_write_to_i2c(kBus, 0x20, reg, value, 0), 0); }
};

// Each row covers one way to read a register. Numbers are hexadecimal with or without "0x", so
// "11" is register 0x11. The fourth column picks the value to use: "value" takes the second field,
// "default" the third, and any other word, "Value" included, skips the register. The leading blank
// in " a" does not hinder reading 0x0A.
const std::vector<Reg> kRegisters = {
    {"6", "5A", "FF", "value", "ctrl"},
    {"2", "5A", "33", "default", "mode"},
    {"4", "11", "22", "none", "spare"},
    {"0x10", "1FF", "0", "value", "wide"},
    {"11", "zz", "7", "value", "junk"},
    {" a", "3", "0", "Value", "case"},
    {"12", "123456789", "0", "value", "huge"},   // beyond 32 bits: 0xFFFFFFFF, as on the board
};

TEST_F(I2cLoader, LoadThenCompareThenPrint) {
    // These start values tell a skipped register from a written one: 0x04 and 0x0A must keep
    // theirs, while 0x11 must change from 0x99 to the 0 that "zz" yields.
    Poke(0x04, 0x44);
    Poke(0x11, 0x99);
    Poke(0x0A, 0xEE);
    const std::string file = File("chip.xml", I2cFile(kBus, "20", kRegisters));

    // Starts at a value that is neither the success nor the failure result, so a call that left it
    // unset would show.
    int result = -2;
    EXPECT_EQ(Output([&] { return qz_i2c_load(file.c_str(), 0); }, &result), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Chip(0x06), 0x5A);
    EXPECT_EQ(Chip(0x02), 0x33);   // "default" chosen
    EXPECT_EQ(Chip(0x04), 0x44);   // skipped
    EXPECT_EQ(Chip(0x10), 0xFF);   // 0x1FF cut to 8 bits
    EXPECT_EQ(Chip(0x11), 0x00);   // "zz" reads as 0
    EXPECT_EQ(Chip(0x0A), 0xEE);   // "Value" is not "value"
    EXPECT_EQ(Chip(0x12), 0xFF);

    // Registers 0x04 and 0x0A match neither of their columns, yet the result is 0 because skipped
    // registers are not compared. Register 0x10 matches because the file's 0x1FF is cut to 0xFF
    // before the comparison.
    EXPECT_EQ(Output([&] { return qz_i2c_compare(file.c_str(), 0); }, &result), "");
    EXPECT_EQ(result, 0);

    // One off from the chosen 0x33, so exactly one register differs.
    Poke(0x02, 0x34);
    EXPECT_EQ(qz_i2c_compare(file.c_str(), 0), 1);
    Poke(0x04, 0x45);   // a skipped register never counts
    Poke(0x02, 0x33);
    EXPECT_EQ(qz_i2c_compare(file.c_str(), 0), 0);

    // Print shows what the chip holds, not what the file asks for, and it includes skipped
    // registers: 0x04 appears with the 0x45 poked above. Lines follow the order of the file, not
    // the addresses.
    EXPECT_EQ(Output([&] { return qz_i2c_print(file.c_str(), 0); }, &result),
              "[qz_i2c] Addr: 0x06\tval: 0x5A\tctrl\n"
              "[qz_i2c] Addr: 0x02\tval: 0x33\tmode\n"
              "[qz_i2c] Addr: 0x04\tval: 0x45\tspare\n"
              "[qz_i2c] Addr: 0x10\tval: 0xFF\twide\n"
              "[qz_i2c] Addr: 0x11\tval: 0x00\tjunk\n"
              "[qz_i2c] Addr: 0x0A\tval: 0xEE\tcase\n"
              "[qz_i2c] Addr: 0x12\tval: 0xFF\thuge\n");
    EXPECT_EQ(result, 0);
}

TEST_F(I2cLoader, VerboseLinesAndTheFlagIsThisLoadersOwn) {
    const std::string file = File("v.xml", I2cFile(kBus, "0x20", {{"6", "5A", "0", "value", "ctrl"},
                                                                  {"4", "1", "1", "none", "spare"},
                                                                  {"123", "7", "0", "value", "far"}}));
    int result;
    // Only the SPI flag is on here, so the I2C load must stay silent; the two loaders may not
    // share one flag.
    qz_spi_enable_verbous();
    EXPECT_EQ(Output([&] { return qz_i2c_load(file.c_str(), 0); }, &result), "");

    qz_spi_disable_verbous();
    qz_i2c_enable_verbous();
    // The message shows the address as the file gives it, 0x123, although the write lands in
    // register 0x23.
    EXPECT_EQ(Output([&] { return qz_i2c_load(file.c_str(), 0); }, &result),
              "[qz_i2c] Success write ctrl value 0x5A by address 0x06 \n"
              "[qz_i2c] Skip write spare to i2c\n"
              "[qz_i2c] Success write far value 0x07 by address 0x123 \n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Chip(0x23), 0x07);   // only the low 8 bits reach the bus

    Poke(0x06, 0x5B);
    // Verbose compare lists matching registers as well as differing ones, but leaves out the
    // skipped "spare". Only 0x06 differs, 0x5B against 0x5A, which gives the result 1.
    EXPECT_EQ(Output([&] { return qz_i2c_compare(file.c_str(), 0); }, &result),
              "[qz_i2c] Addr: 0x06\tvalue in i2c: 0x5B\tvalue in xml: 0x5A\tctrl\n"
              "[qz_i2c] Addr: 0x123\tvalue in i2c: 0x07\tvalue in xml: 0x07\tfar\n");
    EXPECT_EQ(result, 1);
}

TEST_F(I2cLoader, StructuralErrorsEndTheOperation) {
    // A complete register set, so in the cases that use it only the missing node or attribute
    // around it can cause the error.
    const std::string regs = "<reg_set><reg address='1' value='1' default='0' write='value' decription='a'/></reg_set>";
    // Each case lacks one required part. All five register attributes are required even when the
    // chosen action would not use them: "value" is missing where "default" is to be written, and
    // "default" is missing where nothing is to be written. With "adress" the device element is
    // present but its attribute is not recognized.
    struct Case {
        const char* what;
        std::string xml;
        const char* message;
    } cases[] = {
        {"no bus_name", "<c><device_on_bus address='20'/>" + regs + "</c>",
         "[qz_i2c] Missing node bus_name in configuration file\n"},
        {"no device_on_bus", "<c><bus_name>/dev/i2c-1</bus_name>" + regs + "</c>",
         "[qz_i2c] Missing node device_on_bus in configuration file\n"},
        {"no device address", "<c><bus_name>/dev/i2c-1</bus_name><device_on_bus adress='20'/>" + regs + "</c>",
         "[qz_i2c] Missing attribute address in device_on_bus\n"},
        {"no reg_set", "<c><bus_name>/dev/i2c-1</bus_name><device_on_bus address='20'/></c>",
         "[qz_i2c] Missing node reg_set in configuration file\n"},
        {"no address", I2cFile(kBus, "20", {{nullptr, "1", "0", "value", "a"}}),
         "[qz_i2c] Missing attribute address in register\n"},
        {"no value", I2cFile(kBus, "20", {{"1", nullptr, "0", "default", "a"}}),
         "[qz_i2c] Missing attribute value in register\n"},
        {"no default, write none", I2cFile(kBus, "20", {{"1", "1", nullptr, "none", "a"}}),
         "[qz_i2c] Missing attribute default in register\n"},
        {"no write", I2cFile(kBus, "20", {{"1", "1", "0", nullptr, "a"}}),
         "[qz_i2c] Missing attribute write in register\n"},
        {"no decription", I2cFile(kBus, "20", {{"1", "1", "0", "value", nullptr}}),
         "[qz_i2c] Missing attribute decription in register\n"},
    };
    // Load, compare and print share one signature, so each broken file can be run through all
    // three and must give the same message and result.
    const std::pair<const char*, int (*)(const char*, int)> operations[] = {
        {"load", qz_i2c_load}, {"compare", qz_i2c_compare}, {"print", qz_i2c_print}};
    for (const Case& c : cases) {
        const std::string file = File("bad.xml", c.xml);
        for (const auto& op : operations) {
            // Starts at the success value, so the -1 expected below can only come from the call.
            // The message must appear although verbose is off.
            int result = 0;
            const std::string out = Output([&] { return op.second(file.c_str(), 0); }, &result);
            EXPECT_EQ(result, -1) << c.what << " / " << op.first;
            EXPECT_EQ(out, c.message) << c.what << " / " << op.first;
        }
    }
}

// Registers are checked and written one at a time in file order. Register 1 is written, register 2
// ends the load for want of its description, and register 3 is never reached. Nothing is rolled
// back, so a result of -1 does not mean that the chip is unchanged.
TEST_F(I2cLoader, RegistersBeforeABrokenOneStayWritten) {
    const std::string file = File("half.xml", I2cFile(kBus, "20", {{"1", "11", "0", "value", "first"},
                                                                   {"2", "22", "0", "value", nullptr},
                                                                   {"3", "33", "0", "value", "third"}}));
    EXPECT_EQ(qz_i2c_load(file.c_str(), 0), -1);
    EXPECT_EQ(Chip(1), 0x11);
    EXPECT_EQ(Chip(3), 0x00);
}

TEST_F(I2cLoader, UnreadableFilesGiveMinusOne) {
    // The blanks alone fill the limit, and the seven bytes of tags push the file over it. It is
    // otherwise well-formed, so only its size can cause the refusal.
    std::string huge = "<c>" + std::string(QZ_LOADER_MAX_FILE_BYTES, ' ') + "</c>";
    const std::string fifo = files_ + "/fifo.xml";
    // Opening a FIFO for reading normally blocks until a writer appears, so a loader that opened
    // it that way would hang the test here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A null verboseStart means that the verbose text is not checked for that case; the result
    // must still be -1.
    const struct {
        const char* what;
        std::string path;
        const char* verboseStart;   // first line with verbose, "" for none
    } cases[] = {
        {"missing", files_ + "/none.xml", ""},
        {"directory", files_, nullptr},
        {"fifo without a writer", fifo, nullptr},   // refused, not waited on
        {"empty", File("empty.xml", ""), "Error string = line 1, column 1: "},
        {"not XML", File("bad.xml", "<c><bus_name>x</c>"), "Error string = line 1, column "},
        {"too large", File("huge.xml", huge), "Error string = file larger than 1048576 bytes\n"},
    };
    for (const auto& c : cases) {
        int result = 0;
        // Without verbose, an unreadable file is reported by the result alone.
        EXPECT_EQ(Output([&] { return qz_i2c_load(c.path.c_str(), 0); }, &result), "") << c.what;
        EXPECT_EQ(result, -1) << c.what;
        qz_i2c_enable_verbous();
        // Uses compare where the quiet call used load, so both operations meet each bad file.
        const std::string out = Output([&] { return qz_i2c_compare(c.path.c_str(), 0); }, &result);
        qz_i2c_disable_verbous();
        EXPECT_EQ(result, -1) << c.what;
        if (c.verboseStart != nullptr) {
            // Searching backwards from position 0 can only match at the very start, which makes
            // this a prefix test. The rest of the text is left open because the parser words it.
            EXPECT_EQ(out.rfind(c.verboseStart, 0), 0u) << c.what << ": " << out;
            // Errors in reading or parsing the file come without the loader's usual prefix, unlike
            // the structural errors tested above.
            EXPECT_EQ(out.find("[qz_i2c]"), std::string::npos) << c.what << ": " << out;
        }
    }
    // A null file name is refused in the same way as an unreadable file.
    EXPECT_EQ(qz_i2c_print(nullptr, 0), -1);
}

TEST_F(I2cLoader, AnUndeclaredEntityLoadsNothing) {
    // With an external subset expat would drop "&on;" and write 0x00.
    Poke(6, 0x77);
    // RegXml does not escape its input, so "&on;" arrives in the file as a reference to an entity
    // that nothing declares.
    std::string text = I2cFile(kBus, "20", {{"6", "&on;", "0", "value", "ctrl"}});
    // The document type must stand before the root element, hence the insertion in front of
    // "<config>". The test does not create regs.dtd.
    text.insert(text.find("<config>"), "<!DOCTYPE config SYSTEM 'regs.dtd'>\n");
    const std::string file = File("entity.xml", text);
    EXPECT_EQ(qz_i2c_load(file.c_str(), 0), -1);
    // Still the poked value: neither 0x00 nor anything else was written.
    EXPECT_EQ(Chip(6), 0x77);
}

TEST_F(I2cLoader, ADeviceNodeIsRefusedWithoutBeingOpened) {
    // Drops what the setup recorded, so an open found below could only come from the load.
    b->clear_journal();
    // Starts at -1 to prove that the call sets the count even when it refuses the file. No write
    // was tried, so the count is 0.
    int failed = -1;
    EXPECT_EQ(qz_i2c_load_counted(kBus, 0, &failed), -1);
    EXPECT_EQ(failed, 0);
    EXPECT_FALSE(qztest::journal_has(b->journal(), {"open /dev/i2c-1"}));
}

TEST_F(I2cLoader, EmptyOrAllSkippedSetsSucceedQuietly) {
    const std::string empty = File("empty.xml", I2cFile(kBus, "20", {}));
    // "DEFAULT" is not "default", so the only register is skipped.
    const std::string skipped = File("skipped.xml", I2cFile(kBus, "20", {{"1", "5", "6", "DEFAULT", "a"}}));
    Poke(1, 0x77);
    int result = -2;
    // An empty register set is valid input, unlike a missing one, which is a structural error.
    for (auto op : {qz_i2c_load, qz_i2c_compare, qz_i2c_print}) {
        EXPECT_EQ(Output([&] { return op(empty.c_str(), 0); }, &result), "");
        EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(qz_i2c_load(skipped.c_str(), 0), 0);
    // The chip holds 0x77 and the file offers 5 or 6, but with nothing compared there is no
    // difference to report.
    EXPECT_EQ(qz_i2c_compare(skipped.c_str(), 0), 0);
    EXPECT_EQ(Chip(1), 0x77);
}

TEST_F(I2cLoader, ElementsAreFoundAnywhereInTheDocument) {
    // The nodes are looked up by name at any depth and in any order: the register set precedes the
    // bus and the device, which sit at different levels. The register elements are called "r" and
    // not "reg", so their own name does not matter.
    const std::string file = File("anywhere.xml",
                                  "<top><reg_set><r address='9' value='42' default='0' write='value' decription='x'/>"
                                  "</reg_set><deep><deeper><device_on_bus address='20'/></deeper>"
                                  "<bus_name>/dev/i2c-1</bus_name></deep></top>");
    EXPECT_EQ(qz_i2c_load(file.c_str(), 0), 0);
    EXPECT_EQ(Chip(9), 0x42);
}

TEST_F(I2cLoader, AttributesInAnyOrderAndAByteOrderMarkReadAsUsual) {
    // Attributes stand in any order; a number ends at its first byte that is
    // no hex digit, a non-ASCII one too; the file may begin with a UTF-8 mark.
    const std::string file = File("order.xml",
                                  "\xEF\xBB\xBF<c><bus_name>/dev/i2c-1</bus_name><device_on_bus address='20'/><reg_set>"
                                  "<r decription='b\xC3\xA9' write='value' default='0' value='3C' address='7'/>"
                                  "<r address='8' write='default' value='1' decription='x' default='5\xC3\xA9'/>"
                                  "<r value='4\xC2\xB5' address='9' default='0' decription='y' write='value'/>"
                                  "</reg_set></c>");
    int result = -2;
    EXPECT_EQ(Output([&] { return qz_i2c_load(file.c_str(), 0); }, &result), "");
    EXPECT_EQ(result, 0);
    // Register 7 has its attributes in reverse order. Register 8 takes its default, where reading
    // stops after the 5, and register 9 takes its value, where reading stops after the 4.
    EXPECT_EQ(Chip(7), 0x3C);
    EXPECT_EQ(Chip(8), 0x05);
    EXPECT_EQ(Chip(9), 0x04);
}

TEST_F(I2cLoader, BusFailuresAreReportedPerRegister) {
    const std::string file = File("f.xml", I2cFile(kBus, "20", {{"1", "11", "0", "value", "one"},
                                                                {"2", "22", "0", "default", "two"}}));
    // With no fault set yet, this puts 0x11 and 0x22 into the chip, so the compare further down
    // can fail only because of the reads.
    ASSERT_EQ(qz_i2c_load(file.c_str(), 0), 0);

    // From here each write fails. The load reports it and goes on to the next register.
    qzsim::set_i2c_fault(b->board(), 1, 0x20, qzsim::I2cFault::Write);
    const std::string changed = File("g.xml", I2cFile(kBus, "20", {{"1", "AA", "0", "value", "one"},
                                                                   {"2", "BB", "0", "value", "two"}}));
    int result = -2;
    EXPECT_EQ(Output([&] { return qz_i2c_load(changed.c_str(), 0); }, &result),
              "[qz_i2c] I2C Write Operation failed.\n[qz_i2c] ERROR write value of one to i2c\n"
              "[qz_i2c] I2C Write Operation failed.\n[qz_i2c] ERROR write value of two to i2c\n");
    // Failed writes do not change the result: 0 means that the file was processed to its end, not
    // that each register was written.
    EXPECT_EQ(result, 0);
    // The old value remains; 0xAA never reached the chip.
    EXPECT_EQ(Chip(1), 0x11);

    // A register that cannot be read is not known to match, and is not listed
    // with a value that was never read.
    qzsim::set_i2c_fault(b->board(), 1, 0x20, qzsim::I2cFault::Read);
    EXPECT_EQ(Output([&] { return qz_i2c_compare(file.c_str(), 0); }, &result),
              "[qz_i2c] I2C Read operation failed.\n[qz_i2c] ERROR read value of one to i2c\n"
              "[qz_i2c] I2C Read operation failed.\n[qz_i2c] ERROR read value of two to i2c\n");
    // Two registers could not be read and the result is still 1, so it tells whether something
    // differs and not how many registers do.
    EXPECT_EQ(result, 1);
    // Even with verbose on, a failed read gives only the error lines and no "Addr:" line.
    qz_i2c_enable_verbous();
    EXPECT_EQ(Output([&] { return qz_i2c_print(file.c_str(), 0); }, &result),
              "[qz_i2c] I2C Read operation failed.\n[qz_i2c] ERROR read value of one to i2c\n"
              "[qz_i2c] I2C Read operation failed.\n[qz_i2c] ERROR read value of two to i2c\n");
    EXPECT_EQ(result, 0);
}

// The force argument counts only through its low byte: 0 and 256 both have a low byte of 0 and are
// refused, while 1 gets past the driver's claim on the address.
TEST_F(I2cLoader, ForceIsPassedAsItsLowByte) {
    // The calibration EEPROM's address is held by its kernel driver.
    const std::string file = File("held.xml", I2cFile("/dev/i2c-0", "50", {{"1", "1", "0", "value", "r"}}));
    const std::string refused = "[qz_i2c] Could not set I2C_SLAVE.\n";
    int result;
    EXPECT_NE(Output([&] { return qz_i2c_print(file.c_str(), 0); }, &result).find(refused), std::string::npos);
    EXPECT_NE(Output([&] { return qz_i2c_print(file.c_str(), 256); }, &result).find(refused), std::string::npos);
    // Only the absence of the refusal is checked here; whether the read itself succeeds is left
    // open.
    EXPECT_EQ(Output([&] { return qz_i2c_print(file.c_str(), 1); }, &result).find(refused), std::string::npos);
}

// On the emulated board, so that a regression cannot reach a real bus.
TEST_F(I2cLoader, WrappersRefuseNullArguments) {
    char byte = 0;
    EXPECT_EQ(qz_write_to_i2c(nullptr, 0x20, 1, 1, 0), -1);
    EXPECT_EQ(qz_read_from_i2c(nullptr, 0x20, 1, &byte, 0), -1);
    EXPECT_EQ(qz_read_from_i2c("/dev/i2c-1", 0x20, 1, nullptr, 0), -1);
    // The null checks must come before any bus traffic. The journal is not cleared beforehand, so
    // the setup must not have left such a line either.
    for (const auto& line : b->journal()) EXPECT_EQ(line.find(" i2c "), std::string::npos) << line;
}

}  // namespace
