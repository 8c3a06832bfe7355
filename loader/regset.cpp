#include "regset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "qz_loader.h"

namespace qz_regset {

namespace {

struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int fd;
};

void PrintErrorLine(const std::string& text) {
    // UTF-8 on the byte stream the loaders' other messages use: a wide
    // write to a stream already used for bytes would be lost.
    std::printf("Error string = %s\n", text.c_str());
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The attribute, or null after the missing-attribute message.
XML::XMLAttribute* Present(XML::XMLAttribute* attribute, const XML::XMLString& name, const char* where,
                           const char* tag) {
    if (attribute == nullptr) std::printf("%s Missing attribute %s in %s\n", tag, name.getText(), where);
    return attribute;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

XML::XMLDocument* ReadDocument(const char* path, bool verbose, std::string* problem) {
    std::string ignored;
    std::string& why = problem != nullptr ? *problem : ignored;
    why.clear();
    std::setlocale(LC_ALL, "en_US.UTF-8");   // may not exist; nothing here depends on it
    if (path == nullptr) {
        why = "no file given";
        return nullptr;
    }
    // Look before opening: opening a device node can act on the device.
    struct stat looked;
    if (stat(path, &looked) != 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(looked.st_mode)) {
        why = "not a regular file";
        return nullptr;
    }
    // Non-blocking, so that a FIFO put there since is refused below instead of waited on.
    Descriptor file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    struct stat info;
    if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != looked.st_dev ||
        info.st_ino != looked.st_ino) {
        why = "replaced while it was opened";
        return nullptr;
    }
    if (info.st_size > QZ_LOADER_MAX_FILE_BYTES) {
        why = "file larger than " + std::to_string(QZ_LOADER_MAX_FILE_BYTES) + " bytes";
        if (verbose) PrintErrorLine(why);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    auto reader = std::make_unique<XML::XMLReader>();
    std::unique_ptr<XML::XMLDocument> doc(reader->XMLReadFilled(size, [&](char* bytes) {
        size_t got = 0;
        while (got < size) {
            const ssize_t n = read(file.fd, bytes + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {   // a file that shrank while read is not trusted
                why = n < 0 ? std::strerror(errno) : "file shrank while it was read";
                return false;
            }
            got += static_cast<size_t>(n);
        }
        file.reset();
        return true;
    }));
    if (!why.empty()) return nullptr;
    const std::vector<std::wstring> errors = reader->GetErrorList();
    for (const std::wstring& error : errors) {
        const std::string text = XML::XMLString::toString(error);
        if (verbose) PrintErrorLine(text);
        if (why.empty()) why = text;
        doc.reset();
    }
    if (!doc && why.empty()) why = "not a register-set document";
    return doc.release();
}

std::string FileProblem(const char* path) {
    std::string problem;
    std::unique_ptr<XML::XMLDocument> doc(ReadDocument(path, false, &problem));
    return problem;
}

bool ParseHex(std::string_view text, int& out) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        HexDigit(text[i + 2]) >= 0) {
        i += 2;
    }
    if (i >= text.size() || HexDigit(text[i]) < 0) return false;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && HexDigit(text[i]) >= 0; ++i) {
        value = (value << 4) | static_cast<uint64_t>(HexDigit(text[i]));
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    uint32_t result = static_cast<uint32_t>(value);
    if (!overflow && negative) result = static_cast<uint32_t>(0u - result);
    out = static_cast<int>(result);
    return true;
}

bool ChosenByte(const Register& reg, unsigned char* byte) {
    const std::string_view write(reg.write);
    if (write == "value") {
        *byte = static_cast<unsigned char>(reg.value & 0xFF);
        return true;
    }
    if (write == "default") {
        *byte = static_cast<unsigned char>(reg.deflt & 0xFF);
        return true;
    }
    return false;
}

XML::XMLNode* FindNode(XML::XMLDocument* document, const XML::XMLString& name, const char* tag) {
    XML::XMLNode* node = document->FindFirstNodeByName(name);
    if (node == nullptr) std::printf("%s Missing node %s in configuration file\n", tag, name.getText());
    return node;
}

XML::XMLAttribute* FindAttribute(XML::XMLNode* node, const XML::XMLString& name, const char* where,
                                 const char* tag) {
    return Present(node->GetAttributesByName(name), name, where, tag);
}

namespace {

// The hex value of an attribute, read from its own bytes: a byte of 0x80 and
// above ends the number as the U+FFFD of its decoded form would.
void ParseHexValue(XML::XMLAttribute* attribute, int& out) {
    const XML::XMLString& value = attribute->ValueXS();
    ParseHex(std::string_view(value.getText(), static_cast<size_t>(value.Lenght())), out);
}

}  // namespace

int ReadHexAttribute(XML::XMLNode* node, const XML::XMLString& name, const char* tag, int& out) {
    XML::XMLAttribute* attribute = FindAttribute(node, name, "register", tag);
    if (attribute == nullptr) return -1;
    ParseHexValue(attribute, out);
    return 0;
}

int ReadRegister(XML::XMLNode* node, const RegisterNames& names, const char* tag, Register* out) {
    *out = Register();
    // An element's attribute names are unique (the reader refuses a
    // repeated one), so the attribute at the place a name has in files as
    // they are written is the one of that name when its name matches; only
    // an attribute elsewhere is looked for. They are then taken, and missed,
    // in the order of checks.
    const XML::XMLString* const wanted[] = {&names.address, &names.value, &names.deflt, &names.write,
                                            &names.description};
    const auto& attributes = node->GetAttributes();
    XML::XMLAttribute* found[5];
    for (size_t i = 0; i < 5; ++i) {
        const bool in_place = i < attributes.size() && attributes[i]->NameXS() == *wanted[i];
        found[i] = in_place ? attributes[i] : node->GetAttributesByName(*wanted[i]);
    }
    int* const numbers[] = {&out->address, &out->value, &out->deflt};
    for (size_t i = 0; i < 3; ++i) {
        if (Present(found[i], *wanted[i], "register", tag) == nullptr) return -1;
        ParseHexValue(found[i], *numbers[i]);
    }
    if (Present(found[3], names.write, "register", tag) == nullptr) return -1;
    out->write = found[3]->ValueString();
    if (Present(found[4], names.description, "register", tag) == nullptr) return -1;
    out->description = found[4]->ValueString();
    return 0;
}

}  // namespace qz_regset
