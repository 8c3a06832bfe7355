/*
 * Applies a register-set XML file to an SPI device, either directly or through the FPGA's SPI
 * master. The direct way is Run: it takes the bus path and header length from the file, and Load,
 * Compare or Print then builds a header for each register it transfers. The FPGA way is
 * RunViaFpga, which only writes and needs a device address in place of the header length. Both
 * share the document reading, the choice of byte and ReportWrite. The exported functions at the
 * end wrap one or the other in the qz_regset guards.
 */
#include "qz-spi.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "regset.h"
#include "spi_bus.h"

namespace qz_spi_fpga {

bool g_enable_verbous = false;

namespace {

const char kTag[] = "[qz_spi]";

const XML::XMLString kBusName("bus_name");
const XML::XMLString kDeviceOnBus("device_on_bus");
const XML::XMLString kHeader("header");
const XML::XMLString kRegSet("reg_set");
const XML::XMLString kAddress("address");
const XML::XMLString kValue("value");
const XML::XMLString kWrite("write");
const XML::XMLString kDefault("default");
const XML::XMLString kDecription("decription");
const XML::XMLString kLength("length");

// Has to stay below the constants it is built from: namespace-scope objects of one source file
// that need run-time construction are constructed in order of definition, so higher up it would
// use strings not yet constructed.
const qz_regset::RegisterNames kNames{kAddress, kValue, kDefault, kWrite, kDecription};

enum class Operation { Load, Compare, Print };

// The header of one register, or false after the header message.
bool Header(const qz_regset::Register& reg, int length, char* header) {
    // Clearing both bytes gives the second one a defined value when the header is only one byte
    // long.
    header[0] = 0;
    header[1] = 0;
    // The length is checked as an int, before the cast to char. Otherwise 257 could narrow to 1
    // and pass for a valid length.
    if ((length != 1 && length != 2) ||
        prepareHeader(false, 1, static_cast<uint16_t>(reg.address & 0xFFFF), header,
                      static_cast<char>(length)) != 0) {
        std::printf("[qz_spi] ERROR prepare header for %s\n", reg.description.c_str());
        return false;
    }
    return true;
}

// True when the write succeeded.
bool ReportWrite(int result, const qz_regset::Register& reg, unsigned char byte) {
    // Judges a transfer that has already been made, which lets the direct and the FPGA load share
    // it. The error is always printed, the success only in verbose mode.
    if (result != 0) {
        std::printf("[qz_spi] ERROR write value of %s to spi\n", reg.description.c_str());
        return false;
    }
    if (g_enable_verbous) {
        std::printf("[qz_spi] Success write %s value 0x%.2X by address 0x%.2X \n", reg.description.c_str(),
                    static_cast<unsigned>(byte), static_cast<unsigned>(reg.address));
    }
    return true;
}

// False when the register was to be written and was not (no header, or a failed write).
bool Load(const std::string& bus, int length, const qz_regset::Register& reg) {
    unsigned char byte = 0;
    // Asked before the header is made, so a register that is not to be written never counts as
    // failed, even when its address fits no header.
    if (!qz_regset::ChosenByte(reg, &byte)) {
        if (g_enable_verbous) std::printf("[qz_spi] Skip write %s to i2c\n", reg.description.c_str());
        return true;
    }
    // Two bytes whatever the length, because Header clears both.
    char header[2];
    if (!Header(reg, length, header)) return false;
    return ReportWrite(qz_write_to_spi(bus.c_str(), header, length, byte), reg, byte);
}

// A register without a header or without a read is not known to match:
// it counts as a difference.
bool Compare(const std::string& bus, int length, const qz_regset::Register& reg) {
    unsigned char expected = 0;
    // A register that load would skip counts as equal before any header or bus access.
    if (!qz_regset::ChosenByte(reg, &expected)) return true;
    char header[2];
    if (!Header(reg, length, header)) return false;
    char byte = 0;
    if (qz_read_from_spi(bus.c_str(), header, length, byte) != 0) {
        std::printf("[qz_spi] ERROR read value of %s to spi\n", reg.description.c_str());
        return false;
    }
    // Where char is signed, a read 0x80 is -128 and would never equal an expected 128, so the
    // comparison is made between unsigned bytes.
    const unsigned char read = static_cast<unsigned char>(byte);
    if (g_enable_verbous) {
        std::printf("[qz_spi] Addr: 0x%.2X\tvalue in i2c: 0x%.2X\tvalue in xml: 0x%.2X\t%s\n",
                    static_cast<unsigned>(reg.address), static_cast<unsigned>(read),
                    static_cast<unsigned>(expected), reg.description.c_str());
    }
    return read == expected;
}

// Only registers actually read are listed; false for one that was not.
bool Print(const std::string& bus, int length, const qz_regset::Register& reg) {
    char header[2];
    // Every register needs a header here, including those load would skip, since print does not
    // ask for a chosen byte. Without one the register counts as not read and Run goes on to the
    // next.
    if (!Header(reg, length, header)) return false;
    char byte = 0;
    if (qz_read_from_spi(bus.c_str(), header, length, byte) != 0) {
        std::printf("[qz_spi] ERROR read value of %s to spi\n", reg.description.c_str());
        return false;
    }
    std::printf("[qz_spi] Addr: 0x%.2X\tval: 0x%.2X\t%s\n", static_cast<unsigned>(reg.address),
                static_cast<unsigned>(static_cast<unsigned char>(byte)), reg.description.c_str());
    return true;
}

// failed counts the registers that load did not write or print did not read.
int Run(Operation operation, const char* file, int* failed) {
    *failed = 0;
    // Freed on every return path. The node pointers below are not freed here and are used only
    // while document is alive.
    std::unique_ptr<XML::XMLDocument> document(readFile(file));
    if (!document) return -1;
    int length = 0;
    std::string bus;
    // The length is not range-checked at this point; Header refuses it for each register. With a
    // length of 3, load therefore returns 0 with every register that had a byte to write counted
    // in failed.
    if (read_header_length(document.get(), length, bus) != 0) return -1;
    XML::XMLNode* regSet = qz_regset::FindNode(document.get(), kRegSet, kTag);
    if (regSet == nullptr) return -1;
    int result = 0;
    for (XML::XMLNode* node : regSet->GetChildNodes()) {
        qz_regset::Register reg;
        // A structure error stops the walk at once, and *failed keeps the count reached so far.
        if (qz_regset::ReadRegister(node, kNames, kTag, &reg) != 0) return -1;
        switch (operation) {
        case Operation::Load:
            if (!Load(bus, length, reg)) ++*failed;
            break;
        case Operation::Compare:
            // A difference is remembered while the loop goes on, so later registers are still read
            // and, in verbose mode, shown.
            if (!Compare(bus, length, reg)) result = 1;
            break;
        case Operation::Print:
            if (!Print(bus, length, reg)) ++*failed;
            break;
        }
    }
    return result;
}

// Needs no header element: the file only has to supply bus_name, device_on_bus with an address,
// and reg_set. All of them are looked up before the first write, so a file lacking one changes no
// register.
int RunViaFpga(const char* file, int* failed) {
    *failed = 0;
    std::unique_ptr<XML::XMLDocument> document(readFile(file));
    if (!document) return -1;
    XML::XMLNode* busName = qz_regset::FindNode(document.get(), kBusName, kTag);
    if (busName == nullptr) return -1;
    const std::string bus = XML::XMLString::toString(busName->GetInnerText());
    XML::XMLNode* device = qz_regset::FindNode(document.get(), kDeviceOnBus, kTag);
    if (device == nullptr) return -1;
    XML::XMLAttribute* address = qz_regset::FindAttribute(device, kAddress, "device_on_bus", kTag);
    if (address == nullptr) return -1;
    int parsed = 0;
    qz_regset::ParseHex(address->ValueString(), parsed);
    // The FPGA call takes a 16-bit device address, so the low 16 bits of the parsed number go on.
    const uint16_t deviceAddress = static_cast<uint16_t>(parsed & 0xFFFF);
    XML::XMLNode* regSet = qz_regset::FindNode(document.get(), kRegSet, kTag);
    if (regSet == nullptr) return -1;
    for (XML::XMLNode* node : regSet->GetChildNodes()) {
        qz_regset::Register reg;
        if (qz_regset::ReadRegister(node, kNames, kTag, &reg) != 0) return -1;
        unsigned char byte = 0;
        if (!qz_regset::ChosenByte(reg, &byte)) {
            if (g_enable_verbous) std::printf("[qz_spi] Skip write %s to i2c\n", reg.description.c_str());
            // Skipped registers go neither to the bus nor into the failed count.
            continue;
        }
        // The write happens while the arguments are evaluated, then ReportWrite turns its result
        // into a message and a bool. A failed write is counted and the loop continues.
        if (!ReportWrite(qz_write_to_spi_fpga(bus.c_str(), deviceAddress, reg.address, byte), reg, byte)) ++*failed;
    }
    return 0;
}

}  // namespace

int prepareHeader(bool flag, char count, uint16_t address, char* header, char length) {
    // The caller's buffer must hold length bytes. Each refusal returns before anything is stored,
    // so the buffer is unchanged on -1.
    if (header == nullptr) return -1;
    // Going through unsigned char keeps a negative count out of the smallest case: -1 becomes 255
    // and takes the code 0x60.
    const unsigned n = static_cast<unsigned char>(count);
    // The code fills bits 5 and 6: counts 0 and 1 share 0x00, 2 gives 0x20, 3 gives 0x40, and 4 or
    // more gives 0x60.
    const unsigned code = n <= 1 ? 0x00 : n == 2 ? 0x20 : n == 3 ? 0x40 : 0x60;
    const unsigned direction = flag ? 0x80 : 0x00;
    if (length == 1) {
        // Bits 5 to 7 are taken, which leaves five for the address, so 31 is the highest. Address
        // 5 with flag set and count 3 gives 0x05 | 0x80 | 0x40 = 0xC5.
        if (address >= 32) return -1;
        header[0] = static_cast<char>(address | direction | code);
        return 0;
    }
    if (length == 2) {
        // Thirteen address bits fit: eight in the first byte and five below the code in the
        // second. The low byte comes first: address 0x1234 with flag clear and count 2 gives 0x34,
        // then 0x12 | 0x20 = 0x32.
        if (address >= 0x2000) return -1;
        header[0] = static_cast<char>(address & 0xFF);
        header[1] = static_cast<char>((address >> 8) | direction | code);
        return 0;
    }
    return -1;
}

int qz_write_to_spi(const char* bus, char* header, int length, uint8_t value) {
    return write_to_spi(bus, header, length, value);
}

int qz_read_from_spi(const char* bus, char* header, int length, char& value) {
    return read_from_spi(bus, header, length, value);
}

XML::XMLDocument* readFile(const char* path) { return qz_regset::ReadDocument(path, g_enable_verbous); }

int read_header_length(XML::XMLDocument* document, int& length, std::string& bus) {
    // The outputs are assigned only after all three lookups succeed, so on -1 length and bus keep
    // their earlier values.
    XML::XMLNode* busName = qz_regset::FindNode(document, kBusName, kTag);
    if (busName == nullptr) return -1;
    XML::XMLNode* header = qz_regset::FindNode(document, kHeader, kTag);
    if (header == nullptr) return -1;
    XML::XMLAttribute* attribute = qz_regset::FindAttribute(header, kLength, "header", kTag);
    if (attribute == nullptr) return -1;
    qz_regset::ParseHex(attribute->ValueString(), length);
    bus = XML::XMLString::toString(busName->GetInnerText());
    return 0;
}

int readAttributeValue(XML::XMLNode* node, const XML::XMLString& name, int& out) {
    return qz_regset::ReadHexAttribute(node, name, kTag, out);
}

}  // namespace qz_spi_fpga

extern "C" {

int qz_spi_load(const char* file) { return qz_spi_load_counted(file, nullptr); }

int qz_spi_load_counted(const char* file, int* failed) {
    // The lambda forwards the wrapper's own counter, because Run dereferences it unconditionally
    // while failed may be null.
    return qz_regset::GuardedCounted(
        [&](int* count) { return qz_spi_fpga::Run(qz_spi_fpga::Operation::Load, file, count); }, failed);
}

int qz_spi_compare(const char* file) {
    // Compare reports through its result alone; this int only gives Run somewhere to store its
    // initial 0.
    int unused = 0;
    return qz_regset::Guarded([&] { return qz_spi_fpga::Run(qz_spi_fpga::Operation::Compare, file, &unused); });
}

int qz_spi_print(const char* file) { return qz_spi_print_counted(file, nullptr); }

int qz_spi_print_counted(const char* file, int* failed) {
    return qz_regset::GuardedCounted(
        [&](int* count) { return qz_spi_fpga::Run(qz_spi_fpga::Operation::Print, file, count); }, failed);
}

int qz_spi_load_via_fpga(const char* file) { return qz_spi_load_via_fpga_counted(file, nullptr); }

int qz_spi_load_via_fpga_counted(const char* file, int* failed) {
    return qz_regset::GuardedCounted([&](int* count) { return qz_spi_fpga::RunViaFpga(file, count); }, failed);
}

void qz_spi_enable_verbous(void) { qz_spi_fpga::g_enable_verbous = true; }

void qz_spi_disable_verbous(void) { qz_spi_fpga::g_enable_verbous = false; }

int qz_write_to_spi_fpga(const char* bus, uint16_t device, int reg, uint8_t value) {
    // The mask picks the register byte and the cast only fits it to the char parameter: 0x105 is
    // sent as 0x05.
    return write_to_fpga_spi(bus, device, static_cast<char>(reg & 0xFF), value);
}

int qz_read_from_spi_fpga(const char* bus, uint16_t device, int reg, char& value) {
    return read_from_fpga_spi(bus, device, static_cast<char>(reg & 0xFF), value);
}

}  // extern "C"
