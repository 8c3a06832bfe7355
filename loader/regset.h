// What the I2C and SPI loaders share: reading a register-set file, the
// "%x" reading of its numbers and the attributes of a register element.
#ifndef QZ_LOADER_REGSET_H
#define QZ_LOADER_REGSET_H

#include <string>
#include <string_view>

#include "XMLReader.h"

namespace qz_regset {

// The file's document (caller owns it), or null: missing, not a regular
// file (refused before it is opened), unreadable, larger than
// QZ_LOADER_MAX_FILE_BYTES, or with XML errors, which are printed one
// "Error string = ..." line each when verbose. With problem non-null it
// receives why there is no document ("" when there is one).
XML::XMLDocument* ReadDocument(const char* path, bool verbose, std::string* problem = nullptr);
// Why a file can't be used as a register-set file, or "" when it can.
std::string FileProblem(const char* path);

// As the "%x" conversion reads: leading white space, an optional sign, an
// optional 0x/0X, then hexadecimal digits up to the first other character.
// False, out unchanged, when no digit is there. Values beyond 32 bits give
// 0xFFFFFFFF, as on the board, whatever the width of long here.
bool ParseHex(std::string_view text, int& out);

struct Register {
    int address = 0;
    int value = 0;
    int deflt = 0;
    std::string write;
    std::string description;
};

// "value" or "default" (exact case): the byte to write, or false to skip.
bool ChosenByte(const Register& reg, unsigned char* byte);

// Attribute names of a register element.
struct RegisterNames {
    const XML::XMLString& address;
    const XML::XMLString& value;
    const XML::XMLString& deflt;
    const XML::XMLString& write;
    const XML::XMLString& description;
};

// Reads the five attributes of a register element in file order of checks:
// address, value, default, write, decription. Prints the loader's missing
// attribute message with `tag` and returns -1 at the first one absent.
int ReadRegister(XML::XMLNode* node, const RegisterNames& names, const char* tag, Register* out);

// One hexadecimal attribute: -1 with the missing-attribute message, else 0.
int ReadHexAttribute(XML::XMLNode* node, const XML::XMLString& name, const char* tag, int& out);

// The first element of that name, or null after
// "<tag> Missing node <name> in configuration file".
XML::XMLNode* FindNode(XML::XMLDocument* document, const XML::XMLString& name, const char* tag);
// The attribute of node, or null after "<tag> Missing attribute <name> in <where>".
XML::XMLAttribute* FindAttribute(XML::XMLNode* node, const XML::XMLString& name, const char* where,
                                 const char* tag);

// Runs the body of an exported entry point: nothing may be thrown out of
// one, so running out of memory is a failure (-1).
template <typename Fn>
int Guarded(Fn&& fn) {
    try {
        return fn();
    } catch (...) {
        return -1;
    }
}

// Guarded, for an entry point that also counts the registers it failed
// on: fn takes the counter; *failed (when given) gets the count.
template <typename Fn>
int GuardedCounted(Fn&& fn, int* failed) {
    int count = 0;
    const int result = Guarded([&] { return fn(&count); });
    if (failed != nullptr) *failed = count;
    return result;
}

}  // namespace qz_regset

#endif
