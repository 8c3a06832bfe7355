// libgpiopower when its sysfs files misbehave. Each case runs in a child
// with a private mount namespace whose /sys/class is a scratch directory,
// so files can be missing, directories or links to a file on a full
// file system; the real /sys is never written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "gpiopower.h"
#include "mount_namespace.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing unexport file and an empty
// one compare alike.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One row of the fault table. prepare runs in the parent before the fork; call runs in the child
// once the mounts are in place, so only result, err and the files it wrote come back to be
// compared.
struct Case {
    const char* name;
    std::function<void(const fs::path& gpio)> prepare;  // builds the scratch class/gpio
    std::function<int()> call;
    int result;
    std::string err;
    std::string unexported;  // what the unexport file holds afterwards
};

class GpioPowerFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qz-gpio-faults-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A class/gpio with export, unexport and an exported line 960 whose files are plain.
    static void plainLine(const fs::path& gpio) {
        // These are ordinary files, so writing to export creates no line and whatever the library
        // writes to unexport stays there to be compared.
        fs::create_directories(gpio / "gpio960");
        for (const char* f : {"export", "unexport", "gpio960/direction", "gpio960/value"})
            std::ofstream(gpio / f).flush();
    }

    // A file whose writes fail with ENOSPC: it lies on a one-page tmpfs that
    // the child mounts and fills before the call.
    static fs::path fullSink(const fs::path& gpio) { return gpio.parent_path().parent_path() / "full" / "sink"; }

    // Runs the case in a child under the scratch /sys/class; false when skipped.
    bool run(const Case& c, int* result, std::string* err, std::string* skip) {
        fs::path scratch = root_ / c.name;
        fs::create_directories(scratch / "class" / "gpio");
        fs::create_directories(scratch / "full");
        c.prepare(scratch / "class" / "gpio");
        fs::path errFile = scratch / "stderr";
        int pipeFd[2];
        if (pipe(pipeFd) != 0) return false;
        pid_t pid = fork();
        if (pid == 0) {
            close(pipeFd[0]);
            int code = 0;
            const std::string unavailable = qztest::private_mount_namespace();
            if (!unavailable.empty()) {
                std::ofstream(errFile) << unavailable;
                code = 2;
            } else if (mount((scratch / "class").c_str(), "/sys/class", nullptr, MS_BIND, nullptr) != 0 ||
                       mount("tmpfs", (scratch / "full").c_str(), "tmpfs", 0, "size=4k") != 0) {
                code = 3;
            }
            if (code == 0) {
                std::ofstream(scratch / "full" / "sink").flush();
                std::ofstream filler(scratch / "full" / "filler", std::ios::binary);
                filler << std::string(8192, 'x');
            }
            if (code == 0) {
                int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(fd, 2);
                close(fd);
                int r = c.call();
                ssize_t n = write(pipeFd[1], &r, sizeof r);
                (void)n;
            } else {
                int e = errno;
                ssize_t n = write(pipeFd[1], &e, sizeof e);
                (void)n;
            }
            _exit(code);
        }
        close(pipeFd[1]);
        int value = 0;
        ssize_t got = read(pipeFd[0], &value, sizeof value);
        close(pipeFd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == 2) {
            *skip = "no private mount namespace: " + slurp(errFile);
            return false;
        }
        EXPECT_EQ(code, 0) << "scratch mount failed: " << std::strerror(value);
        EXPECT_EQ(got, static_cast<ssize_t>(sizeof value));
        *result = value;
        *err = slurp(errFile);
        return code == 0;
    }

    fs::path root_;
};

TEST_F(GpioPowerFaultsTest, FailedStepsAreReportedAndTheLineUnexported) {
    const std::string dir = "/sys/class/gpio/";
    const Case cases[] = {
        {"direction-write-fails",
         [](const fs::path& g) {
             // The link opens normally and only the write fails with ENOSPC. The expected 960 in
             // unexport shows that the line is released after the failure.
             plainLine(g);
             fs::remove(g / "gpio960/direction");
             fs::create_symlink(fullSink(g), g / "gpio960/direction");
         },
         [] { return qz_set_power_mode(960, 1); }, -1, "[qz_gpio] Unable to write direction value\n", "960"},
        {"direction-not-opened",
         [](const fs::path& g) {
             plainLine(g);
             fs::remove(g / "gpio960/direction");
         },
         [] { return qz_set_power_mode(960, 1); }, -1,
         "[qz_gpio] Unable to to open sysfs pins value file " + dir + "gpio960/direction for writing direction\n",
         "960"},
        {"value-write-fails",
         [](const fs::path& g) {
             plainLine(g);
             fs::remove(g / "gpio960/value");
             fs::create_symlink(fullSink(g), g / "gpio960/value");
         },
         [] { return qz_set_power_mode(960, 1); }, -1, "[qz_gpio] Unable to write value\n", "960"},
        {"value-not-opened-for-writing",
         [](const fs::path& g) {
             plainLine(g);
             fs::remove(g / "gpio960/value");
         },
         [] { return qz_set_power_mode(960, 0); }, -1,
         "[qz_gpio] Unable to to open sysfs pins value file " + dir + "gpio960/value for writing\n", "960"},
        {"value-read-fails",
         [](const fs::path& g) {
             plainLine(g);
             fs::remove(g / "gpio960/value");
             // A directory can be opened for reading, but read on it fails with EISDIR, which
             // separates the read error from the open error.
             fs::create_directory(g / "gpio960/value");
         },
         [] { return qz_get_power_mode(960); }, -1, "[qz_gpio] Unable to read value\n", "960"},
        {"unexport-not-opened",
         [](const fs::path& g) {
             // Direction and value are written successfully here, yet the failed release alone
             // makes the call return -1.
             plainLine(g);
             fs::remove(g / "unexport");
         },
         [] { return qz_set_power_mode(960, 1); }, -1,
         "[qz_gpio] Unable to to open sysfs pins value file " + dir + "unexport for unexport\n", ""},
        {"export-not-opened",
         [](const fs::path& g) {
             // When the export fails there is nothing to release, so unexport must stay empty.
             plainLine(g);
             fs::remove(g / "export");
         },
         [] { return qz_get_power_mode(960); }, -1,
         "[qz_gpio] Unable to to open sysfs pins value file " + dir + "export for export\n", ""},
        {"export-write-fails",
         [](const fs::path& g) {
             plainLine(g);
             fs::remove(g / "export");
             fs::create_symlink(fullSink(g), g / "export");
         },
         [] { return qz_set_power_mode(960, 1); }, -1, "[qz_gpio] Unable to write export pin 960\n", ""},
        // Only the leading decimal number counts; no digits read as 0.
        {"value-one-newline",
         [](const fs::path& g) {
             plainLine(g);
             std::ofstream(g / "gpio960/value") << "1\n";
         },
         [] { return gpio_read(960); }, 1, "", ""},
        {"value-no-digits",
         [](const fs::path& g) {
             // The 1 stands behind a letter and does not count, so the result is 0 and not an
             // error.
             plainLine(g);
             std::ofstream(g / "gpio960/value") << "x1\n";
         },
         [] { return gpio_read(960); }, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int result = 0;
        std::string err, skip;
        // A skip ends the whole test at the first case, since the later ones need the same
        // namespace.
        if (!run(c, &result, &err, &skip)) {
            if (!skip.empty()) GTEST_SKIP() << skip;
            continue;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(slurp(root_ / c.name / "class/gpio/unexport"), c.unexported);
    }
}

}  // namespace
