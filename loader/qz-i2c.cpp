/*
 * Applies one register-set XML file to an I2C device in one of three ways: it writes the
 * registers, compares them or prints them. The counted entry points and compare hand Run to the
 * qz_regset wrappers. Run reads the document, takes the bus path and device address from it, then
 * walks the children of reg_set in file order and gives each parsed register to Load, Compare or
 * Print. Those three reach the bus through the exported single-register functions at the end. The
 * one variable kept between calls is g_enable_verbous.
 */
#include "qz-i2c.h"

#include <cstdio>
#include <memory>

#include "i2c.h"
#include "regset.h"

namespace qz_i2c {

// Outside the unnamed namespace because the header declares it extern. Failed transfers of single
// registers are printed whatever it holds.
bool g_enable_verbous = false;

namespace {

const char kTag[] = "[qz_i2c]";

// The first three names are searched as nodes. The other five go to ReadRegister as the parts of a
// register, and address is also the attribute read from device_on_bus.
const XML::XMLString kBusName("bus_name");
const XML::XMLString kDeviceOnBus("device_on_bus");
const XML::XMLString kRegSet("reg_set");
const XML::XMLString kAddress("address");
const XML::XMLString kValue("value");
const XML::XMLString kWrite("write");
const XML::XMLString kDefault("default");
// The string is looked up as spelled here, so changing it would make the loader ask existing files
// for another name.
const XML::XMLString kDecription("decription");

enum class Operation { Load, Compare, Print };

// False when the register was to be written and was not.
bool Load(const std::string& bus, int device, const qz_regset::Register& reg, int force) {
    unsigned char byte = 0;
    // No chosen byte means there is nothing to write, which is not a failure: true keeps the
    // register out of the failed count.
    if (!qz_regset::ChosenByte(reg, &byte)) {
        if (g_enable_verbous) std::printf("[qz_i2c] Skip write %s to i2c\n", reg.description.c_str());
        return true;
    }
    if (qz_write_to_i2c(bus.c_str(), device, reg.address, byte, force) != 0) {
        std::printf("[qz_i2c] ERROR write value of %s to i2c\n", reg.description.c_str());
        return false;
    }
    if (g_enable_verbous) {
        std::printf("[qz_i2c] Success write %s value 0x%.2X by address 0x%.2X \n", reg.description.c_str(),
                    static_cast<unsigned>(byte), static_cast<unsigned>(reg.address));
    }
    return true;
}

// True when the register holds its expected byte. A register that cannot
// be read is not known to match, so it counts as a difference.
bool Compare(const std::string& bus, int device, const qz_regset::Register& reg, int force) {
    unsigned char expected = 0;
    // Mirrors Load: a register that load leaves alone is not read back and counts as equal.
    if (!qz_regset::ChosenByte(reg, &expected)) return true;
    char byte = 0;
    if (qz_read_from_i2c(bus.c_str(), device, reg.address, &byte, force) != 0) {
        std::printf("[qz_i2c] ERROR read value of %s to i2c\n", reg.description.c_str());
        return false;
    }
    // Plain char may be signed. A register holding 0xF0 would then compare as -16 against an
    // expected 240; the cast makes both sides 240.
    const unsigned char read = static_cast<unsigned char>(byte);
    if (g_enable_verbous) {
        std::printf("[qz_i2c] Addr: 0x%.2X\tvalue in i2c: 0x%.2X\tvalue in xml: 0x%.2X\t%s\n",
                    static_cast<unsigned>(reg.address), static_cast<unsigned>(read),
                    static_cast<unsigned>(expected), reg.description.c_str());
    }
    return read == expected;
}

// A register that cannot be read is reported, not listed with a stale byte;
// false for it.
bool Print(const std::string& bus, int device, const qz_regset::Register& reg, int force) {
    char byte = 0;
    // ChosenByte is not asked here, so registers that load skips are listed too.
    if (qz_read_from_i2c(bus.c_str(), device, reg.address, &byte, force) != 0) {
        std::printf("[qz_i2c] ERROR read value of %s to i2c\n", reg.description.c_str());
        return false;
    }
    std::printf("[qz_i2c] Addr: 0x%.2X\tval: 0x%.2X\t%s\n", static_cast<unsigned>(reg.address),
                static_cast<unsigned>(static_cast<unsigned char>(byte)), reg.description.c_str());
    return true;
}

// failed counts the registers that load did not write or print did not read.
int Run(Operation operation, const char* file, int force, int* failed) {
    *failed = 0;
    // readFile gives up ownership of a raw pointer, and the unique_ptr frees it on every return
    // below. regSet and its children are used without being freed here, so document must outlive
    // the loop.
    std::unique_ptr<XML::XMLDocument> document(readFile(file));
    if (!document) return -1;
    int device = 0;
    std::string bus;
    if (read_address(document.get(), device, bus) != 0) return -1;
    XML::XMLNode* regSet = qz_regset::FindNode(document.get(), kRegSet, kTag);
    if (regSet == nullptr) return -1;
    const qz_regset::RegisterNames names{kAddress, kValue, kDefault, kWrite, kDecription};
    // Only Compare changes this. It turns 1 at the first difference and is not reset, while the
    // loop goes on to the later registers.
    int result = 0;
    for (XML::XMLNode* node : regSet->GetChildNodes()) {
        qz_regset::Register reg;
        // Registers are parsed and handled one at a time, so a faulty one is met only after the
        // earlier ones were processed. The -1 also replaces a difference that compare has already
        // found.
        if (qz_regset::ReadRegister(node, names, kTag, &reg) != 0) return -1;
        switch (operation) {
        case Operation::Load:
            if (!Load(bus, device, reg, force)) ++*failed;
            break;
        case Operation::Compare:
            if (!Compare(bus, device, reg, force)) result = 1;
            break;
        case Operation::Print:
            if (!Print(bus, device, reg, force)) ++*failed;
            break;
        }
    }
    return result;
}

}  // namespace

XML::XMLDocument* readFile(const char* path) { return qz_regset::ReadDocument(path, g_enable_verbous); }

int read_address(XML::XMLDocument* document, int& address, std::string& bus) {
    // Every lookup comes before the first assignment, so a -1 leaves both address and bus as the
    // caller had them.
    XML::XMLNode* busName = qz_regset::FindNode(document, kBusName, kTag);
    if (busName == nullptr) return -1;
    XML::XMLNode* device = qz_regset::FindNode(document, kDeviceOnBus, kTag);
    if (device == nullptr) return -1;
    XML::XMLAttribute* attribute = qz_regset::FindAttribute(device, kAddress, "device_on_bus", kTag);
    if (attribute == nullptr) return -1;
    qz_regset::ParseHex(attribute->ValueString(), address);
    bus = XML::XMLString::toString(busName->GetInnerText());
    return 0;
}

int readAttributeValue(XML::XMLNode* node, const XML::XMLString& name, int& out) {
    return qz_regset::ReadHexAttribute(node, name, kTag, out);
}

}  // namespace qz_i2c

extern "C" {

int qz_i2c_load(const char* file, int force) { return qz_i2c_load_counted(file, force, nullptr); }

int qz_i2c_load_counted(const char* file, int force, int* failed) {
    // Run writes to the count the wrapper passes to the lambda, not to failed itself, which is
    // null when the call comes from qz_i2c_load.
    return qz_regset::GuardedCounted(
        [&](int* count) { return qz_i2c::Run(qz_i2c::Operation::Load, file, force, count); }, failed);
}

int qz_i2c_compare(const char* file, int force) {
    // Run stores 0 through its counter at once, so it needs a real int even though compare counts
    // nothing.
    int unused = 0;
    return qz_regset::Guarded([&] { return qz_i2c::Run(qz_i2c::Operation::Compare, file, force, &unused); });
}

int qz_i2c_print(const char* file, int force) { return qz_i2c_print_counted(file, force, nullptr); }

int qz_i2c_print_counted(const char* file, int force, int* failed) {
    return qz_regset::GuardedCounted(
        [&](int* count) { return qz_i2c::Run(qz_i2c::Operation::Print, file, force, count); }, failed);
}

void qz_i2c_enable_verbous(void) { qz_i2c::g_enable_verbous = true; }

void qz_i2c_disable_verbous(void) { qz_i2c::g_enable_verbous = false; }

int qz_write_to_i2c(const char* bus, int device, int reg, int value, int force) {
    if (bus == nullptr) return -1;
    return write_to_i2c(bus, device, reg, static_cast<uint8_t>(value), static_cast<uint8_t>(force));
}

int qz_read_from_i2c(const char* bus, int device, int reg, char* value, int force) {
    if (bus == nullptr || value == nullptr) return -1;
    return read_from_i2c(bus, device, reg, reinterpret_cast<uint8_t*>(value), static_cast<uint8_t>(force));
}

}  // extern "C"
