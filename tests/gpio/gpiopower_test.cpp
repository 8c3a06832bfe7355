// libgpiopower on the emulated board's sysfs GPIO.
#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../sim/models/gpio.h"
#include "board_fixture.h"
#include "gpiopower.h"

namespace {

constexpr int kLine = 960;  // EMIO 0 of the board's GPIO controller

// Names defined in the dynamic symbol table of a shared object of this machine's class.
std::set<std::string> definedDynamicSymbols(const std::string& path) {
    // The whole file is held in memory. A path that cannot be read gives an empty image, hence an
    // empty set and a failed comparison in the caller.
    std::ifstream in(path, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (image.size() < sizeof(ElfW(Ehdr))) return names;
    const char* base = image.data();
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base);
    // The end of the section header table is checked against the file size before the table is
    // walked; a file without the ELF magic also yields no names.
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_shoff + eh->e_shnum * sizeof(ElfW(Shdr)) > image.size())
        return names;
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        // For a dynamic symbol section, sh_link is the index of the string table that its st_name
        // offsets refer to.
        const ElfW(Shdr)& strtab = sections[sections[i].sh_link];
        const auto* syms = reinterpret_cast<const ElfW(Sym)*>(base + sections[i].sh_offset);
        size_t count = sections[i].sh_size / sizeof(ElfW(Sym));
        // Entry 0 of an ELF symbol table is a reserved null entry. With 24-byte 64-bit symbols, a
        // section of 192 bytes has 8 entries, of which 1 to 7 are looked at.
        for (size_t k = 1; k < count; ++k) {
            // Local entries (ARM's linker lists section symbols here) are not exports;
            // ST_BIND is the same for both ELF classes.
            if (syms[k].st_shndx == SHN_UNDEF || ELF32_ST_BIND(syms[k].st_info) == STB_LOCAL) continue;
            names.insert(base + strtab.sh_offset + syms[k].st_name);
        }
    }
    return names;
}

// Whole sets are compared, so an additional exported helper fails the test just as a missing
// function does.
TEST(GpioPowerLibrary, ExportsExactlyTheSevenFunctions) {
    const std::set<std::string> expected = {"gpio_export", "gpio_unexport",     "gpio_pin_direction",
                                            "gpio_write",  "gpio_read",         "qz_set_power_mode",
                                            "qz_get_power_mode"};
    EXPECT_EQ(definedDynamicSymbols(QZ_GPIOPOWER_BIN), expected);
}

// Tests act through the library and then check two independent views: the journal of what
// happened, and the state of the line in the model.
class GpioPowerTest : public qztest::BoardTest {
protected:
    GpioLine line(int n) {
        // The map is filled anew on every call, so a GpioLine is a snapshot and must be fetched
        // again after each change. A number absent from the map gives a value-initialized
        // GpioLine.
        std::map<int, GpioLine> lines;
        EXPECT_TRUE(gpio_lines(b->board(), &lines));
        return lines[n];
    }

    // The model's own lines ("gpio export 960", ...), in order.
    std::vector<std::string> gpioJournal() {
        std::vector<std::string> out;
        for (const std::string& l : b->journal()) {
            // The blanks around the word keep file accesses out: a path such as
            // /sys/class/gpio/export has slashes there and does not match. The text before the
            // word is dropped.
            size_t at = l.find(" gpio ");
            if (at != std::string::npos) out.push_back(l.substr(at + 1));
        }
        return out;
    }

    // Runs fn with standard error captured.
    int withStderr(const std::function<int()>& fn, std::string* err) {
        // Capturing cannot be nested, so fn must not start a capture of its own.
        testing::internal::CaptureStderr();
        int r = fn();
        *err = testing::internal::GetCapturedStderr();
        return r;
    }
};

TEST_F(GpioPowerTest, SetPowerModeRunsOneExportUseUnexportCycle) {
    std::string err;
    ASSERT_EQ(withStderr([] { return qz_set_power_mode(kLine, 1); }, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(gpioJournal(), (std::vector<std::string>{"gpio export 960", "gpio direction 960 out",
                                                        "gpio value 960 1", "gpio unexport 960"}));
    // No newline and no terminating zero reach the files.
    std::vector<std::string> writes;
    for (const std::string& l : b->journal())
        if (l.find(" write ") != std::string::npos) writes.push_back(l.substr(l.find(" write ") + 1));
    // The counts are the bare text lengths: 960 and out are three bytes, 1 is one. A newline or
    // terminator would raise them to 4 and 2.
    EXPECT_EQ(writes, (std::vector<std::string>{"write /sys/class/gpio/export count=3 -> 3",
                                                "write /sys/class/gpio/gpio960/direction count=3 -> 3",
                                                "write /sys/class/gpio/gpio960/value count=1 -> 1",
                                                "write /sys/class/gpio/unexport count=3 -> 3"}));
    // Unexporting gives up the sysfs files but leaves the line an output at its last level.
    GpioLine l = line(kLine);
    EXPECT_FALSE(l.exported);
    EXPECT_TRUE(l.output);
    EXPECT_EQ(l.level(), 1);

    // A second full cycle can succeed only because the first one released the line; an exported
    // line would be refused.
    ASSERT_EQ(qz_set_power_mode(kLine, 0), 0);
    EXPECT_EQ(line(kLine).level(), 0);
}

TEST_F(GpioPowerTest, InvalidModeIsReportedAndTheLineStillUnexported) {
    std::string err;
    // The call returns 0 although the mode is refused. The direction is already out by then, and
    // only the value write is missing from the journal.
    EXPECT_EQ(withStderr([] { return qz_set_power_mode(kLine, 2); }, &err), 0);
    EXPECT_EQ(err, "[qz_gpio] Nonvalid pin value requested\n");
    EXPECT_EQ(gpioJournal(), (std::vector<std::string>{"gpio export 960", "gpio direction 960 out",
                                                        "gpio unexport 960"}));
    EXPECT_FALSE(line(kLine).exported);
}

TEST_F(GpioPowerTest, InvalidDirectionIsReportedWithoutWriting) {
    ASSERT_EQ(gpio_export(kLine), 0);
    // The export above wrote to sysfs itself, so its entries must go before the journal is
    // searched for writes.
    b->clear_journal();
    std::string err;
    EXPECT_EQ(withStderr([] { return gpio_pin_direction(kLine, 5); }, &err), 0);
    EXPECT_EQ(err, "[qz_gpio] Nonvalid pin direction requested\n");
    for (const std::string& l : b->journal()) EXPECT_EQ(l.find(" write "), std::string::npos) << l;
    EXPECT_FALSE(line(kLine).output);
}

// Both power-mode functions refuse a line someone else has exported and leave it as it is.
TEST_F(GpioPowerTest, ExportedLineIsRefusedUntouched) {
    // This export plays the part of the other user of the line.
    ASSERT_EQ(gpio_export(kLine), 0);
    const std::pair<const char*, std::function<int()>> calls[] = {
        {"set", [] { return qz_set_power_mode(kLine, 1); }},
        {"get", [] { return qz_get_power_mode(kLine); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        b->clear_journal();
        std::string err;
        EXPECT_EQ(withStderr(call, &err), -1);
        EXPECT_EQ(err, "[qz_gpio] Unable to write export pin 960\n");
        // The refused export is the only entry. An unexport after it would have taken the line
        // away from its holder.
        EXPECT_EQ(gpioJournal(), std::vector<std::string>{"gpio export 960 -> EBUSY"});
        GpioLine l = line(kLine);
        EXPECT_TRUE(l.exported);
        EXPECT_FALSE(l.output);
    }
}

// Reading the mode leaves the line as it was: an output keeps its level, an
// input driven from outside reads as driven.
TEST_F(GpioPowerTest, GetPowerModeReadsWithoutChangingTheLine) {
    // This leaves the line unexported, as an output at 1, which the read must find and keep.
    ASSERT_EQ(qz_set_power_mode(kLine, 1), 0);
    EXPECT_EQ(qz_get_power_mode(kLine), 1);
    GpioLine l = line(kLine);
    EXPECT_FALSE(l.exported);
    EXPECT_TRUE(l.output);
    EXPECT_EQ(l.level(), 1);

    std::string error;
    // The next line was never made an output, so its level comes from outside. It is driven to 1
    // and then to 0, so a fixed answer could not pass.
    ASSERT_TRUE(gpio_drive(b->board(), kLine + 1, 1, &error)) << error;
    EXPECT_EQ(qz_get_power_mode(kLine + 1), 1);
    EXPECT_FALSE(line(kLine + 1).output);
    ASSERT_TRUE(gpio_drive(b->board(), kLine + 1, 0, &error)) << error;
    EXPECT_EQ(qz_get_power_mode(kLine + 1), 0);
    EXPECT_FALSE(line(kLine + 1).exported);
}

TEST_F(GpioPowerTest, PrimitivesFollowTheLine) {
    ASSERT_EQ(gpio_export(kLine), 0);
    EXPECT_EQ(gpio_read(kLine), 0);
    ASSERT_EQ(gpio_pin_direction(kLine, 1), 0);
    ASSERT_EQ(gpio_write(kLine, 1), 0);
    EXPECT_EQ(gpio_read(kLine), 1);
    ASSERT_EQ(gpio_pin_direction(kLine, 0), 0);
    std::string err;
    // Writing an input fails in the kernel (EPERM).
    EXPECT_EQ(withStderr([] { return gpio_write(kLine, 1); }, &err), -1);
    EXPECT_EQ(err, "[qz_gpio] Unable to write value\n");
    ASSERT_EQ(gpio_unexport(kLine), 0);
    EXPECT_EQ(withStderr([] { return gpio_unexport(kLine); }, &err), -1);
    EXPECT_EQ(err, "[qz_gpio] Unable to write unexport pin\n");
    // The value file disappears with the unexport, so this read already fails at opening.
    EXPECT_EQ(withStderr([] { return gpio_read(kLine); }, &err), -1);
    EXPECT_EQ(err, "[qz_gpio] Unable to open gpio sysfs pin value file /sys/class/gpio/gpio960/value for reading\n");
}

TEST_F(GpioPowerTest, LineTheBoardDoesNotHaveFailsAtExport) {
    std::string err;
    EXPECT_EQ(withStderr([] { return qz_set_power_mode(42, 1); }, &err), -1);
    EXPECT_EQ(err, "[qz_gpio] Unable to write export pin 42\n");
    // A single entry shows that the sequence stops at the refused export and tries no unexport.
    EXPECT_EQ(gpioJournal(), std::vector<std::string>{"gpio export '42' -> EINVAL"});
}

// Numbers the 9-digit buffers cannot hold, and negative ones, never reach sysfs.
TEST_F(GpioPowerTest, UnfitLineNumbersAreRefusedBeforeAnyFile) {
    // The other arguments are valid throughout, so only the line number can be the cause of a
    // refusal.
    const std::pair<const char*, std::function<int(int)>> calls[] = {
        {"gpio_export", [](int n) { return gpio_export(n); }},
        {"gpio_unexport", [](int n) { return gpio_unexport(n); }},
        {"gpio_pin_direction", [](int n) { return gpio_pin_direction(n, 1); }},
        {"gpio_write", [](int n) { return gpio_write(n, 1); }},
        {"gpio_read", [](int n) { return gpio_read(n); }},
        {"qz_set_power_mode", [](int n) { return qz_set_power_mode(n, 1); }},
        {"qz_get_power_mode", [](int n) { return qz_get_power_mode(n); }},
    };
    // The set covers both ends of the refused ranges: -1 and INT_MIN below zero, 1000000000 as the
    // smallest ten-digit number and INT_MAX as the largest int.
    for (int n : {-1, INT_MIN, 1000000000, INT_MAX}) {
        for (const auto& entry : calls) {
            SCOPED_TRACE(std::string(entry.first) + " " + std::to_string(n));
            const std::function<int(int)>& call = entry.second;
            std::string err;
            EXPECT_EQ(withStderr([&] { return call(n); }, &err), -1);
            EXPECT_EQ(err, "[qz_gpio] Nonvalid pin number " + std::to_string(n) + " requested\n");
        }
    }
    for (const std::string& l : b->journal()) EXPECT_EQ(l.find("/sys/"), std::string::npos) << l;
    // The largest number that fits still reaches the export file.
    std::string err;
    // Nine digits pass the number check, and the different message shows that the failure now
    // comes from the write to export.
    EXPECT_EQ(withStderr([] { return gpio_export(999999999); }, &err), -1);
    EXPECT_EQ(err, "[qz_gpio] Unable to write export pin 999999999\n");
}

}  // namespace
