// Register-set files for loader tests, and a board to load them into.
#ifndef QZ_TEST_REGSET_FIXTURE_H
#define QZ_TEST_REGSET_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "qz_loader.h"

namespace regset_test {

// One register element; a null field leaves that attribute out.
struct Reg {
    // The attributes are kept as text, so a test can feed in malformed or oversized numbers such
    // as "zz" or "1FF" unchanged.
    const char* address;
    const char* value;
    const char* deflt;
    const char* write;
    const char* description;
};

// Attribute text goes in unescaped: "&on;" reaches the parser as an entity reference, while a
// double quote or "<" in a field would break the XML.
inline std::string RegXml(const Reg& r) {
    std::string out = "<reg";
    auto add = [&](const char* name, const char* v) {
        if (v) out += std::string(" ") + name + "=\"" + v + "\"";
    };
    add("address", r.address);
    add("value", r.value);
    add("default", r.deflt);
    add("write", r.write);
    // The loaders know the attribute under exactly this spelling, as their "Missing attribute
    // decription" message shows.
    add("decription", r.description);
    return out + "/>";
}

inline std::string RegSet(const std::vector<Reg>& regs) {
    std::string out = "<reg_set>";
    for (const Reg& r : regs) out += RegXml(r);
    return out + "</reg_set>";
}

// A whole I2C register-set file.
inline std::string I2cFile(const std::string& bus, const char* device, const std::vector<Reg>& regs) {
    return "<?xml version=\"1.0\"?>\n<config>\n  <bus_name>" + bus + "</bus_name>\n  <device_on_bus address=\"" +
           device + "\"/>\n  " + RegSet(regs) + "\n</config>\n";
}

class RegsetTest : public qztest::BoardTest {
protected:
    void SetUp() override {
        qztest::BoardTest::SetUp();
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/qz-regset-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        files_ = tmpl;
        qz_i2c_disable_verbous();
        qz_spi_disable_verbous();
    }
    void TearDown() override {
        // A test may end with a flag still on, so both are cleared here as well as in SetUp.
        qz_i2c_disable_verbous();
        qz_spi_disable_verbous();
        // The error_code overload keeps a failed removal from throwing.
        std::error_code ec;
        std::filesystem::remove_all(files_, ec);
        qztest::BoardTest::TearDown();
    }

    // A repeated name overwrites the earlier file. The temporary stream closes at the end of its
    // statement, so the text is complete before the path is returned.
    std::string File(const std::string& name, const std::string& text) {
        const std::string path = files_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Standard output of one call, and its result.
    template <typename Fn>
    std::string Output(Fn&& fn, int* result) {
        // Flushing first keeps earlier buffered text out of the capture.
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        *result = fn();
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    std::string files_;
};

}  // namespace regset_test

#endif
