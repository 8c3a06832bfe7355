// Board descriptors a program holds when it starts another: the one it
// starts (its new image after an exec, or a spawned child) holds them as
// board descriptors too, so what it writes reaches the board; those that
// are close-on-exec are not handed over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "qzsim.h"

namespace {

using qztest::journal_has;

constexpr char kExport[] = "/sys/class/gpio/export";

// A shell's redirections onto board files, for a program it runs: its
// standard output (written through stdio) and standard input (read
// through stdio and with read) are the board's.
TEST(DescriptorsAcrossExec, AProgramTheShellRunsUsesTheBoardFilesItsOutputAndInputAreRedirectedTo) {
    qztest::TempBoard b;
    const std::string label = "/sys/class/gpio/gpiochip906/label";
    const qztest::RunResult r = qztest::run_on_board(
        b.dir(), {"/bin/sh", "-c",
                  "/bin/echo 906 > " + std::string(kExport) + " && cat /sys/class/gpio/gpio906/direction; " +
                      "cat < " + label + "; sed -n 1p < " + label});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "in\nzynq_gpio\nzynq_gpio\n") << r.err;
    const std::vector<std::string> lines = b.journal();
    EXPECT_TRUE(journal_has(lines, {"inherit /sys/class/gpio/export O_WRONLY|O_CREAT|O_TRUNC fd=1"}));
    EXPECT_TRUE(journal_has(lines, {"gpio export 906"}));
    const std::string shown = qztest::qzsim({"show", b.dir(), "--section", "gpio"}).out;
    EXPECT_NE(shown.find("gpio906:\n    exported: yes"), std::string::npos) << shown;
}

// A descriptor a program opened itself, not close-on-exec, across execv
// and posix_spawn; its close-on-exec twin is not handed over, unless a
// spawn's file action makes it the child's standard output (and another
// closes the first).
TEST(DescriptorsAcrossExec, ABoardDescriptorThatIsNotCloseOnExecIsTheStartedProgramsToo) {
    for (const char* how : {"exec", "spawn", "spawn-dup2"}) {
        SCOPED_TRACE(how);
        qztest::TempBoard b;
        const qztest::RunResult r = qztest::run_on_board(b.dir(), {START_PROBE, "hand", how, kExport, "906\n"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        int fd = -1, kept = -1;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "fd %d, close-on-exec fd %d", &fd, &kept), 2) << r.out;
        const bool onto_stdout = std::string(how) == "spawn-dup2";
        const std::string written = std::to_string(onto_stdout ? 1 : fd);
        EXPECT_EQ(r.err, "write " + written + " -> 4\n");
        const std::vector<std::string> lines = b.journal();
        EXPECT_TRUE(journal_has(lines, {"inherit /sys/class/gpio/export O_WRONLY fd=" + written}));
        std::vector<int> not_handed{kept};
        if (onto_stdout) not_handed.push_back(fd);
        for (const int n : not_handed) EXPECT_FALSE(journal_has(lines, {"inherit", "fd=" + std::to_string(n)})) << n;
        EXPECT_TRUE(journal_has(lines, {"gpio export 906"}));
    }
}

// A GPIO value file stands on a socket pair that the emulator of the image
// that opened it makes ready: the next image's takes its place, so that a
// program reading its input from the file reads the line, and one polling
// it wakes on the line's edges. Within a time limit, as a read of the
// pair itself would wait for ever.
TEST(DescriptorsAcrossExec, AGpioValueFileIsTheNextImagesWithOrWithoutAnEdge) {
    const std::string value = "/sys/class/gpio/gpio960/value", edge = "/sys/class/gpio/gpio960/edge";
    for (const char* set : {"none", "rising"}) {
        SCOPED_TRACE(set);
        qztest::TempBoard b;
        const qztest::RunResult r = qztest::run_program(
            {"timeout", "-k", "5", "30", QZSIM_CLI, "run", b.dir(), "--", "/bin/sh", "-c",
             "echo 960 > " + std::string(kExport) + " && echo " + set + " > " + edge + " && cat < " + value});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "0\n") << r.err;
        EXPECT_TRUE(journal_has(b.journal(), {"inherit " + value + " O_RDONLY fd=0"}));
    }
    if (!*QZ_TEST_PYTHON) GTEST_SKIP() << "no Python configured";
    qztest::TempBoard b;
    const std::string poll_input =
        "import os, select, subprocess, sys\n"
        "os.read(0, 8)\n"
        "p = select.poll()\n"
        "p.register(0, select.POLLPRI)\n"
        "subprocess.run([sys.argv[1], 'gpio', sys.argv[2], '960', '1'], check=True)\n"
        "print('woke', bool(p.poll(5000)))\n";
    const std::string script = b.dir() + "/poll_input.py";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(poll_input.c_str(), f);
    std::fclose(f);
    const qztest::RunResult r = qztest::run_program(
        {"timeout", "-k", "5", "30", QZSIM_CLI, "run", b.dir(), "--", "/bin/sh", "-c",
         "echo 960 > " + std::string(kExport) + " && echo rising > " + edge + " && " + QZ_TEST_PYTHON_ENV + " " +
             QZ_TEST_PYTHON + " " + script + " " + QZSIM_CLI + " " + b.dir() + " < " + value});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "woke True\n") << r.err;
}

// Python's subprocess starts a program from a child that vfork made, which
// shares its parent's memory until the exec: the child's redirection of
// its output onto a board file is the program's, and leaves the parent's
// own standard output as it was.
TEST(DescriptorsAcrossExec, AVforkedChildsRedirectionIsTheProgramsAndNotItsParents) {
    if (!*QZ_TEST_PYTHON) GTEST_SKIP() << "no Python configured";
    qztest::TempBoard b;
    const std::string script = b.dir() + "/case.py";
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("import subprocess\n"
               "with open('/sys/class/gpio/export', 'w') as f:\n"
               "    print('echo', subprocess.run(['/bin/echo', '906'], stdout=f).returncode, flush=True)\n"
               "print(open('/sys/class/gpio/gpio906/direction').read(), end='')\n",
               f);
    std::fclose(f);
    const qztest::RunResult r = qztest::run_on_board(
        b.dir(), {"/bin/sh", "-c", std::string(QZ_TEST_PYTHON_ENV) + " " + QZ_TEST_PYTHON + " " + script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "echo 0\nin\n") << r.err;
    EXPECT_TRUE(journal_has(b.journal(), {"inherit /sys/class/gpio/export", "fd=1"}));
}

// A program of the board started without the board in its environment is
// given it back, and takes the board files it inherits up.
TEST(DescriptorsAcrossExec, AProgramStartedWithoutTheBoardInItsEnvironmentHasTheBoardFilesItInherits) {
    qztest::TempBoard b;
    const qztest::RunResult r =
        qztest::run_on_board(b.dir(), {"/bin/sh", "-c", std::string("env -i /bin/echo 906 > ") + kExport});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = b.journal();
    EXPECT_TRUE(journal_has(lines, {"inherit /sys/class/gpio/export", "fd=1"}));
    EXPECT_TRUE(journal_has(lines, {"gpio export 906"}));
}

// A program that attached itself starts its programs as their environment
// says: one the emulator will not run in (started without the board in its
// environment, or statically linked) cannot have the board files it
// inherits, which is said on standard error, since what it writes there is
// lost.
TEST(DescriptorsAcrossExec, AProgramThatWillNotHaveTheBoardFilesItInheritsIsSaid) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"/bin/true", "/bin/true is started without the board in its environment"}};
#ifdef STATIC_PROBE
    cases.push_back({STATIC_PROBE, std::string(STATIC_PROBE) + " is statically linked: the emulator cannot be preloaded into it"});
#endif
    qztest::TempBoard b;
    ASSERT_EQ(qzsim_attach(b.dir().c_str()), 0);
    const int fd = open(kExport, O_WRONLY);
    ASSERT_GE(fd, 0);
    for (const auto& [program, said] : cases) {
        SCOPED_TRACE(program);
        const qztest::RunResult r = qztest::run_program({program});
        EXPECT_EQ(r.err, "qz-sim: " + said + "; the board files it inherits open reach nothing there\n");
    }
    close(fd);
    qzsim_detach();
}

}  // namespace
