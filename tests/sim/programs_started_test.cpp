// The programs a program of the board starts are programs of the board: one
// the emulator cannot be preloaded into (statically linked) is refused
// however it is started, and one started with the emulator's variables left
// out of its environment is given them back.
#include <elf.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace {

using qztest::journal_has;

constexpr char kLabel[] = "/sys/class/gpio/gpiochip906/label";  // "zynq_gpio" on the board

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : path;
}

// A start on a fresh board. In its texts @MARK@ is a file that the
// static program would make, @BOARD@ the board directory.
struct Case {
    const char* what;
    std::vector<std::string> argv;  // run on the board
    std::vector<std::string> out;   // whole lines of standard output
    std::string journalled;       // "": none looked for
    std::string said;             // on standard error
    const char* needs = nullptr;  // "": not here, skipped
};

void check(const Case& c) {
    SCOPED_TRACE(c.what);
    if (c.needs && !*c.needs) {
        std::printf("skipped: %s (not on this system)\n", c.what);
        return;
    }
    qztest::TempBoard b;
    const std::string mark = b.dir() + "/static-probe-ran";
    auto placed = [&](std::string text) {
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"@MARK@", mark}, {"@BOARD@", real_path(b.dir())}})
            for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
        return text;
    };
    std::vector<std::string> argv;
    for (const std::string& a : c.argv) argv.push_back(placed(a));
    const qztest::RunResult r = qztest::run_on_board(b.dir(), argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& o : c.out)
        EXPECT_NE(("\n" + r.out).find("\n" + placed(o)), std::string::npos) << placed(o) << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("static probe ran"), std::string::npos) << r.out;
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "the static program ran";
    if (!c.journalled.empty()) {
        EXPECT_TRUE(journal_has(b.journal(), {placed(c.journalled)})) << placed(c.journalled);
    }
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.said << "\n" << r.err;
}

#ifdef STATIC_PROBE
// However a program of the board starts a statically linked program, it
// is not started: the start fails with EACCES (a shell's "Permission
// denied"), with a journal line and a line on standard error, and the
// program's own effect never happens. A line for system() is the board's
// shell's, which does not know it.
TEST(ProgramsStarted, AStaticallyLinkedProgramIsRefusedHoweverItIsStarted) {
    const std::string probe = START_PROBE, sp = STATIC_PROBE, sh = "/bin/sh";
    const std::string dir = sp.substr(0, sp.rfind('/')), name = sp.substr(sp.rfind('/') + 1);
    const std::string said = "qz-sim: " + sp + " is statically linked: the emulator cannot be preloaded into it; not started\n";
    const std::string exec_refused = "exec " + sp + " -> EACCES (statically linked)";
    const std::string spawn_refused = "spawn " + sp + " -> EACCES (statically linked)";
    const char* const python = QZ_TEST_PYTHON;
    const std::string script = "import subprocess\n"
                               "try:\n"
                               "    subprocess.run(['" + sp + "', '@MARK@'])\n"
                               "except PermissionError:\n"
                               "    print('PermissionError')\n";
    const Case cases[] = {
        {"execv", {probe, "start", "execv", sp, "@MARK@"}, {"execv -> -1 EACCES\n"}, exec_refused, said},
        {"posix_spawn", {probe, "start", "spawn", sp, "@MARK@"}, {"spawn EACCES\n"}, spawn_refused, said},
        {"posix_spawnp",
         {sh, "-c", "PATH=" + dir + ":$PATH " + probe + " start spawnp " + name + " @MARK@"}, {"spawnp EACCES\n"},
         spawn_refused, said},
        {"a shell", {sh, "-c", sp + " @MARK@; echo sh $?"}, {"sh 126\n"}, exec_refused, said},
        {"env -i", {sh, "-c", "env -i " + sp + " @MARK@; echo env $?"}, {"env 126\n"}, exec_refused, said},
        {"a script run by it", {sh, "-c", "printf '#!" + sp + "\\n' > @MARK@.sh; chmod +x @MARK@.sh; @MARK@.sh; echo sh $?"},
         {"sh 126\n"}, "exec @MARK@.sh -> EACCES (statically linked)", "is statically linked"},
        {"system()", {probe, "start", "system", sp, "@MARK@"}, {"status 127\n"},
         "shell " + sp + " @MARK@ -> refused (not modelled)", "qz-sim: the board's shell does not know '" + sp},
        {"Python's subprocess",
         {sh, "-c", "printf \"" + script + "\" > @MARK@.py && " + QZ_TEST_PYTHON_ENV + " " + python + " @MARK@.py"},
         {"PermissionError\n"}, exec_refused, said, python},
    };
    for (const Case& c : cases) check(c);
}
#endif

// A program built for another word size or another machine (which
// binfmt_misc would hand to qemu-user) has no emulator in it either. The
// files are ELF headers alone, which no system runs.
TEST(ProgramsStarted, AProgramOfAnotherWordSizeOrMachineIsRefused) {
    qztest::TempBoard files;
    const bool wide = sizeof(void*) == 8;
#if defined(__arm__) || defined(__aarch64__)
    const uint16_t other_machine = EM_X86_64;
#else
    const uint16_t other_machine = EM_ARM;
#endif
    const struct {
        const char* name;
        unsigned char elf_class;
    } headers[] = {{"another word size", wide ? ELFCLASS32 : ELFCLASS64},
                   {"another machine", wide ? ELFCLASS64 : ELFCLASS32}};
    for (const auto& h : headers) {
        const std::string file = files.dir() + "/" + h.name;
        unsigned char head[64] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, h.elf_class, ELFDATA2LSB, EV_CURRENT};
        head[16] = ET_EXEC;
        head[18] = static_cast<unsigned char>(other_machine & 0xff);
        head[19] = static_cast<unsigned char>(other_machine >> 8);
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(head, 1, sizeof head, f), sizeof head);
        std::fclose(f);
        ASSERT_EQ(chmod(file.c_str(), 0755), 0);
        check({h.name, {START_PROBE, "start", "execv", file}, {"execv -> -1 EACCES\n"},
               "exec " + file + " -> EACCES (" + h.name + ")",
               "qz-sim: " + file + " is built for " + h.name + " than the emulator; not started\n"});
    }
}

// A program started with an environment that drops the board (env -i, an
// execve with an empty environment, an empty QZ_SIM_BOARD) is started on
// the board all the same: its environment has the emulator's variables
// back, and what it reads is the board's.
TEST(ProgramsStarted, AProgramStartedWithoutTheEmulatorsVariablesIsGivenThemBack) {
    const std::string probe = START_PROBE, sh = "/bin/sh", label = kLabel;
    const std::string lib = real_path(QZSIM_PRELOAD);
    const Case cases[] = {
        {"execve with an empty environment", {probe, "start", "execve-empty", "/bin/cat", label}, {"zynq_gpio\n"},
         "open " + label, ""},
        {"env -i", {sh, "-c", "env -i /bin/cat " + label}, {"zynq_gpio\n"}, "open " + label, ""},
        {"env -i, the environment it gives",
         {sh, "-c", "env -i QZ_SIM_BOARD= LD_PRELOAD= PATH=/bin /usr/bin/env"},
         {"QZ_SIM_BOARD=@BOARD@\n", "QZ_SIM_REALTIME=0\n", "LD_PRELOAD=" + lib + "\n", "PATH=/bin\n"},
         "", ""},
    };
    for (const Case& c : cases) check(c);
}

// qz-sim started on the board, by a script of the board or as qz-sim run's
// own program, has the board in its environment and serves its verbs as it
// does anywhere: the board it names is its own to open. Each within a
// time limit, as a wait on the board's lock would never end.
TEST(ProgramsStarted, QzSimStartedOnTheBoardServesItsVerbs) {
    const std::string cli = QZSIM_CLI;
    struct Nested {
        const char* what;
        std::vector<std::string> argv;  // run on the board; @BOARD@ the board directory
        std::string out;                // in standard output
        std::string journalled;         // in the journal afterwards; "": none looked for
    };
    const Nested cases[] = {
        {"set, journal and show from a script",
         {"/bin/sh", "-c",
          cli + " set @BOARD@ out1.offset 0.25 && " + cli + " journal @BOARD@ && " + cli +
              " show @BOARD@ --section board"},
         "set out1.offset 0.25\n", ""},
        {"the journal emptied from a script", {"/bin/sh", "-c", cli + " journal @BOARD@ --clear && echo cleared"},
         "cleared\n", ""},
        {"set as qz-sim run's program", {cli, "set", "@BOARD@", "out2.offset", "0.5"}, "", "set out2.offset 0.5"},
    };
    for (const Nested& c : cases) {
        SCOPED_TRACE(c.what);
        qztest::TempBoard b;
        std::vector<std::string> argv = {"timeout", "-k", "5", "30", cli, "run", b.dir(), "--"};
        for (std::string a : c.argv) {
            for (size_t at; (at = a.find("@BOARD@")) != std::string::npos;) a.replace(at, std::strlen("@BOARD@"), b.dir());
            argv.push_back(a);
        }
        const qztest::RunResult r = qztest::run_program(argv);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        if (!c.journalled.empty()) {
            EXPECT_TRUE(journal_has(b.journal(), {c.journalled})) << c.journalled;
        }
    }
}

}  // namespace
