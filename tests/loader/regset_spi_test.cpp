// The SPI register-set loader against spidev devices of an emulated board.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../sim/models/spidev.h"
#include "qz-spi.h"
#include "regset_fixture.h"
#include "spi_bus.h"

namespace {

using regset_test::Reg;
using regset_test::RegSet;

// A null length or device leaves the whole element out, not just its attribute. The direct path
// needs the header and the FPGA path needs the device, so each test supplies what its path reads.
std::string SpiFile(const std::string& bus, const char* length, const char* device, const std::vector<Reg>& regs) {
    std::string out = "<spi><bus_name>" + bus + "</bus_name>";
    if (length) out += std::string("<header length='") + length + "'/>";
    if (device) out += std::string("<device_on_bus address='") + device + "'/>";
    return out + RegSet(regs) + "</spi>";
}

// In a one-byte header, bit 7 is the flag, bits 6 and 5 hold the count code and the low five bits
// the address, so 31 is the highest. Two bytes send the low address byte first and move flag and
// code to the top of the second, which leaves 13 address bits, up to 8191. Counts 0 and 1 give
// code 0, 2 gives 0x20, 3 gives 0x40, and the larger ones here give 0x60.
TEST(PrepareHeader, LaysOutOneAndTwoByteHeaders) {
    // Two examples: flag set, count 1, address 5 gives 0x80 + 0x05 = 0x85. Flag set, count 3,
    // address 0x1FFF in two bytes gives 0xFF, then 0x80 + 0x40 + 0x1F = 0xDF.
    struct Case {
        bool flag;
        int count;
        uint16_t address;
        int length;
        int result;
        unsigned char b0, b1;   // expected bytes; 0xEE 0xEE is the untouched fill
    } cases[] = {
        {true, 1, 5, 1, 0, 0x85, 0xEE},     {false, 0, 5, 1, 0, 0x05, 0xEE},
        {false, 2, 5, 1, 0, 0x25, 0xEE},    {false, 3, 5, 1, 0, 0x45, 0xEE},
        {false, 9, 5, 1, 0, 0x65, 0xEE},    {false, 0xFF, 1, 1, 0, 0x61, 0xEE},
        {false, 1, 31, 1, 0, 0x1F, 0xEE},   {false, 1, 32, 1, -1, 0xEE, 0xEE},
        {false, 1, 0x123, 2, 0, 0x23, 0x01}, {false, 1, 8191, 2, 0, 0xFF, 0x1F},
        {false, 1, 8192, 2, -1, 0xEE, 0xEE}, {false, 1, 1, 3, -1, 0xEE, 0xEE},
        {false, 1, 1, 0, -1, 0xEE, 0xEE},
        // Flag and count code sit above the address bits, never on them.
        {true, 3, 0x1FFF, 2, 0, 0xFF, 0xDF},
    };
    for (const Case& c : cases) {
        // The fill shows which bytes were written: a one-byte header must leave the second alone,
        // and a refused call must leave both.
        char header[2] = {static_cast<char>(0xEE), static_cast<char>(0xEE)};
        EXPECT_EQ(qz_spi_fpga::prepareHeader(c.flag, static_cast<char>(c.count), c.address, header,
                                             static_cast<char>(c.length)),
                  c.result)
            << c.address << "/" << c.length;
        // Plain char may be signed, in which case 0x85 would compare as a negative number without
        // the cast.
        EXPECT_EQ(static_cast<unsigned char>(header[0]), c.b0) << c.address << "/" << c.length;
        EXPECT_EQ(static_cast<unsigned char>(header[1]), c.b1) << c.address << "/" << c.length;
    }
    // The length and address are valid here, so the null buffer is the only reason for the
    // refusal.
    EXPECT_EQ(qz_spi_fpga::prepareHeader(false, 1, 1, nullptr, 1), -1);
}

class SpiLoader : public regset_test::RegsetTest {
protected:
    // Returns void because ASSERT_TRUE can only be used in such functions. A failure ends this
    // helper but not the test that called it.
    void Attach(const char* node, qzsim::SpiKind kind) {
        std::string error;
        ASSERT_TRUE(qzsim::attach_spi_chip(b->board(), node, kind, &error)) << error;
    }
    // Reads the model's registers without a transfer, so it adds no wire frame of its own by way
    // of the loader. The device number matters for chips behind the FPGA; direct ones use 0. An
    // index past the end yields 0 instead of reading out of bounds, so an expected 0 alone does
    // not prove that the register exists.
    uint8_t Reg8(const char* node, int reg, uint16_t device = 0) {
        std::vector<uint8_t> regs;
        EXPECT_TRUE(qzsim::read_spi_registers(b->board(), node, device, &regs));
        return reg < static_cast<int>(regs.size()) ? regs[reg] : 0;
    }
    // Wire frames of the journal, "tx=.. rx=..".
    std::vector<std::string> Frames() {
        // Keeps only the transfers and drops other journal lines, such as opens. Each transfer
        // line must contain "tx=", or substr would throw.
        std::vector<std::string> out;
        for (const auto& line : b->journal()) {
            auto at = line.find(" spi ");
            if (at != std::string::npos) out.push_back(line.substr(line.find("tx=", at)));
        }
        // Reading also empties the journal, so each call returns just the frames since the one
        // before. Adding a call between two checks changes what the second one sees.
        b->clear_journal();
        return out;
    }
};

TEST_F(SpiLoader, OneByteHeaderRoundTrip) {
    Attach("/dev/spidev1.0", qzsim::SpiKind::Header1);
    const std::string file = File("h1.xml", SpiFile("/dev/spidev1.0", "1", nullptr,
                                                    {{"3", "5A", "0", "value", "a"},
                                                     {"1F", "0", "1C3", "default", "b"},
                                                     {"4", "1", "2", "none", "c"}}));
    // Forgets what attaching the chip may have recorded, so the first Frames() call sees the load
    // alone.
    b->clear_journal();
    EXPECT_EQ(qz_spi_load(file.c_str()), 0);
    EXPECT_EQ(Reg8("/dev/spidev1.0", 3), 0x5A);
    EXPECT_EQ(Reg8("/dev/spidev1.0", 0x1F), 0xC3);
    // Each frame is the header byte followed by the data byte. 0x1C3 was cut to 0xC3, and the
    // skipped register 4 caused no transfer at all.
    EXPECT_EQ(Frames(), (std::vector<std::string>{"tx=03:5a rx=ff:ff", "tx=1f:c3 rx=ff:ff"}));

    EXPECT_EQ(qz_spi_compare(file.c_str()), 0);
    // Reading sets the flag bit, so register 3 becomes 0x80 + 0x03 = 0x83 and 0x1F becomes 0x9F.
    // The zero after it only clocks the answer out, which arrives in the second byte.
    EXPECT_EQ(Frames(), (std::vector<std::string>{"tx=83:00 rx=ff:5a", "tx=9f:00 rx=ff:c3"}));

    int result;
    qz_i2c_enable_verbous();   // the other loader's flag
    EXPECT_EQ(Output([&] { return qz_spi_load(file.c_str()); }, &result), "");
    qz_i2c_disable_verbous();

    qz_spi_enable_verbous();
    // A hand-made write header for register 3 with the flag clear. It puts 0x5B there, so that the
    // file's 0x5A no longer matches.
    char header[2] = {0x03, 0};
    ASSERT_EQ(write_to_spi("/dev/spidev1.0", header, 1, 0x5B), 0);
    // The SPI loader words these lines with "i2c" as well, and the expected text has to match that
    // exactly.
    EXPECT_EQ(Output([&] { return qz_spi_compare(file.c_str()); }, &result),
              "[qz_spi] Addr: 0x03\tvalue in i2c: 0x5B\tvalue in xml: 0x5A\ta\n"
              "[qz_spi] Addr: 0x1F\tvalue in i2c: 0xC3\tvalue in xml: 0xC3\tb\n");
    EXPECT_EQ(result, 1);
    // Print reads the skipped register 4 too and shows its 0x00, which neither load has touched.
    EXPECT_EQ(Output([&] { return qz_spi_print(file.c_str()); }, &result),
              "[qz_spi] Addr: 0x03\tval: 0x5B\ta\n"
              "[qz_spi] Addr: 0x1F\tval: 0xC3\tb\n"
              "[qz_spi] Addr: 0x04\tval: 0x00\tc\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Output([&] { return qz_spi_load(file.c_str()); }, &result),
              "[qz_spi] Success write a value 0x5A by address 0x03 \n"
              "[qz_spi] Success write b value 0xC3 by address 0x1F \n"
              "[qz_spi] Skip write c to i2c\n");
}

// Address 0x2000 is 8192, one above what 13 bits can hold. It must be refused and not wrapped
// round to register 0, which is why that register is checked below. The two registers before it
// are still written.
TEST_F(SpiLoader, TwoByteHeaderCarriesThirteenAddressBits) {
    Attach("/dev/spidev1.1", qzsim::SpiKind::Header2);
    const std::string file = File("h2.xml", SpiFile("/dev/spidev1.1", "2", nullptr,
                                                    {{"123", "5A", "0", "value", "a"},
                                                     {"1FFF", "77", "0", "value", "top"},
                                                     {"2000", "1", "0", "value", "over"}}));
    b->clear_journal();
    int result;
    EXPECT_EQ(Output([&] { return qz_spi_load(file.c_str()); }, &result),
              "[qz_spi] ERROR prepare header for over\n");
    // A register whose header cannot be built is reported and passed over, without changing the
    // result of the load.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Reg8("/dev/spidev1.1", 0x123), 0x5A);
    EXPECT_EQ(Reg8("/dev/spidev1.1", 0x1FFF), 0x77);
    EXPECT_EQ(Reg8("/dev/spidev1.1", 0), 0x00);
    // The low address byte goes out first: 0x123 becomes 23:01 and 0x1FFF becomes ff:1f, followed
    // by the data.
    EXPECT_EQ(Frames(), (std::vector<std::string>{"tx=23:01:5a rx=ff:ff:ff", "tx=ff:1f:77 rx=ff:ff:ff"}));

    EXPECT_EQ(qz_spi_compare(file.c_str()), 1);   // "over" cannot be checked
    // The read flag sits in the second header byte: 0x01 becomes 0x81 and 0x1F becomes 0x9F. The
    // refused address produces no frame.
    EXPECT_EQ(Frames(), (std::vector<std::string>{"tx=23:81:00 rx=ff:ff:5a", "tx=ff:9f:00 rx=ff:ff:77"}));
}

// The length is not checked when the file is read but when a header is built for a register. Load
// and compare therefore complain only about "a", since "junk" skips "b", while print reads both
// and complains twice.
TEST_F(SpiLoader, HeaderLengthTheBusCannotCarry) {
    Attach("/dev/spidev1.0", qzsim::SpiKind::Header1);
    const std::string file = File("h3.xml", SpiFile("/dev/spidev1.0", "3", nullptr,
                                                    {{"1", "5", "0", "value", "a"}, {"2", "6", "0", "junk", "b"}}));
    b->clear_journal();
    int result;
    EXPECT_EQ(Output([&] { return qz_spi_load(file.c_str()); }, &result), "[qz_spi] ERROR prepare header for a\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Output([&] { return qz_spi_compare(file.c_str()); }, &result), "[qz_spi] ERROR prepare header for a\n");
    // A register that cannot be addressed is not known to match, so it counts as a difference.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Output([&] { return qz_spi_print(file.c_str()); }, &result),
              "[qz_spi] ERROR prepare header for a\n[qz_spi] ERROR prepare header for b\n");
    EXPECT_EQ(result, 0);
    // None of the three operations may start a transfer once the header has been refused.
    EXPECT_TRUE(Frames().empty());
}

TEST_F(SpiLoader, StructuralErrorsEndTheOperation) {
    // A valid register, so the cases that use it can fail only through what surrounds it.
    const std::vector<Reg> one = {{"1", "1", "0", "value", "a"}};
    // The direct path needs a bus name, a header with its length and a register set. A
    // device_on_bus does not replace the header, and "size" does not pass for "length". As on I2C,
    // each register needs all five attributes, even one that is to be skipped.
    struct Case {
        const char* what;
        std::string xml;
        const char* message;
    } cases[] = {
        {"no bus_name", "<c><header length='1'/>" + RegSet(one) + "</c>",
         "[qz_spi] Missing node bus_name in configuration file\n"},
        {"no header", SpiFile("/dev/spidev1.0", nullptr, "20", one),
         "[qz_spi] Missing node header in configuration file\n"},
        {"no length", "<c><bus_name>/dev/spidev1.0</bus_name><header size='1'/>" + RegSet(one) + "</c>",
         "[qz_spi] Missing attribute length in header\n"},
        {"no reg_set", "<c><bus_name>/dev/spidev1.0</bus_name><header length='1'/></c>",
         "[qz_spi] Missing node reg_set in configuration file\n"},
        {"no address", SpiFile("/dev/spidev1.0", "1", nullptr, {{nullptr, "1", "0", "value", "a"}}),
         "[qz_spi] Missing attribute address in register\n"},
        {"no value", SpiFile("/dev/spidev1.0", "1", nullptr, {{"1", nullptr, "0", "value", "a"}}),
         "[qz_spi] Missing attribute value in register\n"},
        {"no default", SpiFile("/dev/spidev1.0", "1", nullptr, {{"1", "1", nullptr, "none", "a"}}),
         "[qz_spi] Missing attribute default in register\n"},
        {"no write", SpiFile("/dev/spidev1.0", "1", nullptr, {{"1", "1", "0", nullptr, "a"}}),
         "[qz_spi] Missing attribute write in register\n"},
        {"no decription", SpiFile("/dev/spidev1.0", "1", nullptr, {{"1", "1", "0", "value", nullptr}}),
         "[qz_spi] Missing attribute decription in register\n"},
    };
    // Unlike the I2C functions, these take only the file name; there is no force argument.
    const std::pair<const char*, int (*)(const char*)> operations[] = {
        {"load", qz_spi_load}, {"compare", qz_spi_compare}, {"print", qz_spi_print}};
    for (const Case& c : cases) {
        const std::string file = File("bad.xml", c.xml);
        for (const auto& op : operations) {
            int result = 0;
            EXPECT_EQ(Output([&] { return op.second(file.c_str()); }, &result), c.message)
                << c.what << " / " << op.first;
            EXPECT_EQ(result, -1) << c.what << " / " << op.first;
        }
    }
    // The element is never closed, so the parser rejects the text before any node is looked up.
    EXPECT_EQ(qz_spi_load(File("broken.xml", "<spi>").c_str()), -1);
}

TEST_F(SpiLoader, LoadThroughTheFpgaMaster) {
    std::string error;
    // The device number is 16 bits wide. The file below asks for 12345, which is cut to 0x2345 and
    // so reaches this device.
    ASSERT_TRUE(qzsim::attach_spi_fpga_device(b->board(), "/dev/spidev2.0", 0x2345, &error)) << error;
    // No header: the direct path refuses the file, the FPGA path does not need one.
    const std::string file = File("fpga.xml", SpiFile("/dev/spidev2.0", nullptr, "12345",
                                                      {{"105", "5A", "0", "value", "a"},
                                                       {"7", "0", "3C", "default", "b"},
                                                       {"8", "1", "1", "none", "c"}}));
    // The refusal comes from the missing header. The journal is cleared afterwards so that only
    // the FPGA load is seen.
    EXPECT_EQ(qz_spi_load(file.c_str()), -1);
    b->clear_journal();
    qz_spi_enable_verbous();
    int result;
    // The messages show the full address from the file, 0x105, while the frame carries only 0x05.
    EXPECT_EQ(Output([&] { return qz_spi_load_via_fpga(file.c_str()); }, &result),
              "[qz_spi] Success write a value 0x5A by address 0x105 \n"
              "[qz_spi] Success write b value 0x3C by address 0x07 \n"
              "[qz_spi] Skip write c to i2c\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Reg8("/dev/spidev2.0", 0x05, 0x2345), 0x5A);   // register cut to 8 bits
    EXPECT_EQ(Reg8("/dev/spidev2.0", 0x07, 0x2345), 0x3C);
    // An FPGA frame has five bytes: 00 for a write, the device number with its low byte first
    // (45:23 for 0x2345), the register and the value.
    EXPECT_EQ(Frames(), (std::vector<std::string>{"tx=00:45:23:05:5a rx=ff:ff:ff:ff:ff",
                                                  "tx=00:45:23:07:3c rx=ff:ff:ff:ff:ff"}));

    char value = 0;
    // The value comes back through a reference, while the return value only tells success.
    // Register 0x107 is cut to 0x07, which the load set to 0x3C.
    EXPECT_EQ(qz_read_from_spi_fpga("/dev/spidev2.0", 0x2345, 0x107, value), 0);
    EXPECT_EQ(static_cast<unsigned char>(value), 0x3C);
    // A read differs from a write in its first byte, 80 instead of 00, and the answer arrives in
    // the last byte.
    EXPECT_EQ(Frames(), (std::vector<std::string>{"tx=80:45:23:07:00 rx=ff:ff:ff:ff:3c"}));
    EXPECT_EQ(qz_write_to_spi_fpga("/dev/spidev2.0", 0x2345, 0x1FF, 0x99), 0);
    // 0x1FF was cut to 0xFF, as in the load.
    EXPECT_EQ(Reg8("/dev/spidev2.0", 0xFF, 0x2345), 0x99);
}

TEST_F(SpiLoader, FpgaPathStructuralErrorsAndFailedWrites) {
    const std::vector<Reg> one = {{"1", "1", "0", "value", "a"}};
    // This path needs device_on_bus and its address where the direct path needs the header. In the
    // second case a header is present and does not make up for the missing device.
    struct Case {
        std::string xml;
        const char* message;
    } cases[] = {
        {"<c><device_on_bus address='1'/>" + RegSet(one) + "</c>",
         "[qz_spi] Missing node bus_name in configuration file\n"},
        {SpiFile("/dev/spidev2.0", "1", nullptr, one), "[qz_spi] Missing node device_on_bus in configuration file\n"},
        {"<c><bus_name>/dev/spidev2.0</bus_name><device_on_bus/>" + RegSet(one) + "</c>",
         "[qz_spi] Missing attribute address in device_on_bus\n"},
        {"<c><bus_name>/dev/spidev2.0</bus_name><device_on_bus address='1'/></c>",
         "[qz_spi] Missing node reg_set in configuration file\n"},
        {SpiFile("/dev/spidev2.0", nullptr, "1", {{"1", "1", "0", "value", nullptr}}),
         "[qz_spi] Missing attribute decription in register\n"},
    };
    for (const Case& c : cases) {
        const std::string file = File("bad.xml", c.xml);
        int result = 0;
        EXPECT_EQ(Output([&] { return qz_spi_load_via_fpga(file.c_str()); }, &result), c.message) << c.xml;
        EXPECT_EQ(result, -1) << c.xml;
    }

    // No node at the path: every write fails, the load goes on and still succeeds.
    const std::string file = File("gone.xml", SpiFile("/dev/spidev9.0", nullptr, "1",
                                                      {{"1", "1", "0", "value", "a"}, {"2", "1", "0", "value", "b"}}));
    int result = -2;
    EXPECT_EQ(Output([&] { return qz_spi_load_via_fpga(file.c_str()); }, &result),
              "[qz_spi] Unable to open device node ERROR: 2: No such file or directory\n"
              "[qz_spi] ERROR write value of a to spi\n"
              "[qz_spi] Unable to open device node ERROR: 2: No such file or directory\n"
              "[qz_spi] ERROR write value of b to spi\n");
    // As with I2C, a result of 0 does not mean that the registers were written; here not one of
    // them was.
    EXPECT_EQ(result, 0);
}

TEST_F(SpiLoader, FailedReadsCountAsDifferencesAndAreNotListed) {
    // No device is attached at this node, so each read fails on opening it, while the file itself
    // is in order.
    const std::string file = File("gone.xml", SpiFile("/dev/spidev9.0", "1", nullptr, {{"1", "1", "0", "value", "a"}}));
    const std::string failure =
        "[qz_spi] Unable to open device node ERROR: 2: No such file or directory\n"
        "[qz_spi] ERROR read value of a to spi\n";
    // With verbose on, a register that was read would get an "Addr:" line. The exact match below
    // shows that a failed read gets none.
    qz_spi_enable_verbous();
    int result;
    EXPECT_EQ(Output([&] { return qz_spi_compare(file.c_str()); }, &result), failure);
    // Compare treats the unread register as a difference, while print below still returns 0
    // because it only lists.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Output([&] { return qz_spi_print(file.c_str()); }, &result), failure);
    EXPECT_EQ(result, 0);
}

// On the emulated board, so that a regression cannot reach a real bus.
TEST_F(SpiLoader, BusRefusesWhatCannotGoOnTheWire) {
    // A working chip is attached, so the refusals below can only come from the arguments and not
    // from a missing node.
    Attach("/dev/spidev1.0", qzsim::SpiKind::Header1);
    b->clear_journal();
    char header[2] = {1, 0};
    char value = 0;
    // Headers of one or two bytes are the only ones accepted; this tries zero, one byte too many
    // and a negative length.
    for (int length : {0, 3, -1}) {
        EXPECT_EQ(write_to_spi("/dev/spidev1.0", header, length, 1), -1) << length;
        EXPECT_EQ(read_from_spi("/dev/spidev1.0", header, length, value), -1) << length;
    }
    // A null node or a null header is refused even though the header length of 1 is valid.
    EXPECT_EQ(write_to_spi(nullptr, header, 1, 1), -1);
    EXPECT_EQ(write_to_spi("/dev/spidev1.0", nullptr, 1, 1), -1);
    EXPECT_EQ(write_to_fpga_spi(nullptr, 1, 1, 1), -1);
    EXPECT_EQ(read_from_fpga_spi(nullptr, 1, 1, value), -1);
    // Each refusal has to come before the transfer; an error returned after bytes went out would
    // still fail here.
    EXPECT_TRUE(Frames().empty());
}

}  // namespace
