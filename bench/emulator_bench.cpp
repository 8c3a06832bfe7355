// What the emulator costs, call by call and program by program, each beside
// the native call or start it stands for, measured alternately in the same
// run (paired.h):
//   - an SMBus byte-data transfer on an emulated bus beside the same ioctl
//     on /dev/null;
//   - an open and close of a board node beside a file's in TMPDIR;
//   - a read and a write of sysfs attributes (an XADC input, a GPIO value)
//     beside the same call on a tmpfs file (a memfd);
//   - `qz-sim run DIR -- /bin/true` beside /bin/true, both started with
//     posix_spawn by this process, and beside /bin/true started through a
//     minimal static launcher (posix_spawn and wait): the floor of any
//     runner that keeps its program as a child;
//   - stat, open, read and close of 1000 host files through the emulator's
//     entry points, and (x86-64) by the instruction, trapped, each beside
//     libc's own calls;
//   - `qz-sim run DIR -- python3 -c 'import quazel'` beside the same
//     natively;
//   - `qz-sim run DIR -- qz-regset load FILE` of 1000 registers beside
//     `qz-sim run DIR -- /bin/true`, and beside `qz-regset --version` run
//     the same way (the program's own start, without the file).
// The board lives in TMPDIR like any board. Device calls are timed 32 at a
// time, so the clock's own cost does not weigh on the short references.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../sim/models/register_chip.h"
#include "real.h"
#include "../sim/models/xadc.h"
#include "board.h"
#include "paired.h"
#include "../tests/support/inline_call.h"
#include "qzsim.h"

extern char** environ;

namespace {

constexpr int kBatch = 32;
constexpr int kRegisters = 1000;
constexpr int kChipBus = 1;
constexpr int kChipAddress = 0x42;
constexpr int kGpioLine = 960;
constexpr int kHostFiles = 1000;

struct Setup {
    std::string scratch, board, regset_file, file_in_tmpdir;
    std::vector<std::string> host_files;  // kHostFiles small files in TMPDIR
    int null_fd = -1;     // /dev/null, the native ioctl's target
    int tmpfs_fd = -1;    // a memfd: a file of the kernel's tmpfs
    int bus_fd = -1;      // /dev/i2c-1, the register chip selected
    int xadc_fd = -1;     // an XADC raw attribute
    int gpio_fd = -1;     // the value of an exported output line
};

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// A register-set file writing every register of the chip in turn.
std::string regset_text() {
    char line[160];
    std::snprintf(line, sizeof line,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <bus_name>/dev/i2c-%d</bus_name>\n"
                  "  <device_on_bus address=\"%02X\"/>\n  <reg_set>\n",
                  kChipBus, kChipAddress);
    std::string out = line;
    for (int i = 0; i < kRegisters; ++i) {
        std::snprintf(line, sizeof line,
                      "    <reg address=\"%02X\" value=\"%02X\" default=\"00\" write=\"value\" "
                      "decription=\"register %d\"/>\n",
                      i % qzsim::kRegisterChipSize, (i * 37 + 11) & 0xFF, i);
        out += line;
    }
    return out + "  </reg_set>\n</config>\n";
}

bool open_nodes(Setup* s) {
    // Close-on-exec: the programs the run starts are not handed them.
    s->bus_fd = open(("/dev/i2c-" + std::to_string(kChipBus)).c_str(), O_RDWR | O_CLOEXEC);
    if (s->bus_fd < 0 || ioctl(s->bus_fd, I2C_SLAVE, kChipAddress) != 0) return false;
    s->xadc_fd = open(qzsim::xadc_raw_path(0).c_str(), O_RDONLY | O_CLOEXEC);
    const std::string line = std::to_string(kGpioLine);
    const std::string dir = "/sys/class/gpio/gpio" + line;
    const int exp = open("/sys/class/gpio/export", O_WRONLY);
    const bool exported = exp >= 0 && write(exp, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (exp >= 0) close(exp);
    const int dirfd = exported ? open((dir + "/direction").c_str(), O_WRONLY) : -1;
    const bool output = dirfd >= 0 && write(dirfd, "out", 3) == 3;
    if (dirfd >= 0) close(dirfd);
    s->gpio_fd = output ? open((dir + "/value").c_str(), O_WRONLY | O_CLOEXEC) : -1;
    return s->xadc_fd >= 0 && s->gpio_fd >= 0;
}

// One board for the whole run, this process attached to it, a register chip
// on bus 1 and the register-set file for it.
const Setup* setup(benchmark::State& state) {
    static Setup* s = nullptr;
    static bool tried = false;
    if (tried) {
        if (!s) state.SkipWithError("no emulated board");
        return s;
    }
    tried = true;
    auto* made = new Setup();
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qz-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) return state.SkipWithError("mkdtemp failed"), nullptr;
    made->scratch = tmpl;
    std::atexit([] {
        qzsim_detach();
        if (s) nftw(s->scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    });
    s = made;
    made->board = made->scratch + "/board";
    made->regset_file = made->scratch + "/registers.xml";
    made->file_in_tmpdir = made->scratch + "/file";
    std::ofstream(made->regset_file) << regset_text();
    std::ofstream(made->file_in_tmpdir) << "293\n";
    mkdir((made->scratch + "/files").c_str(), 0755);
    for (int i = 0; i < kHostFiles; ++i) {
        made->host_files.push_back(made->scratch + "/files/f" + std::to_string(i));
        std::ofstream(made->host_files.back()) << "line " << i << "\n";
    }
    std::string error;
    made->null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    made->tmpfs_fd = memfd_create("qz-bench", MFD_CLOEXEC);
    const bool ok = made->tmpfs_fd >= 0 && write(made->tmpfs_fd, "293\n", 4) == 4 &&
                    qzsim::init_board(made->board, qzsim::InitOptions(), &error) &&
                    qzsim::attach_register_chip(qzsim::Board(made->board), kChipBus, kChipAddress, &error) &&
                    qzsim_attach(made->board.c_str()) == 0 && open_nodes(made);
    if (!ok) {
        s = nullptr;
        state.SkipWithError(("no emulated board: " + error).c_str());
    }
    return s;
}

// The journal grows by a line a call; emptied now and then, untimed.
void trim_journal(const Setup& s) {
    static int calls = 0;
    if (++calls % 4096 == 0) truncate((s.board + "/journal").c_str(), 0);
}

int spawn_and_wait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

template <typename F>
std::function<void()> batch(F f) {
    return [f] {
        for (int i = 0; i < kBatch; ++i) f();
    };
}

int smbus(int fd, uint8_t read_write, i2c_smbus_data* data) {
    i2c_smbus_ioctl_data args{read_write, 0x10, I2C_SMBUS_BYTE_DATA, data};
    return ioctl(fd, I2C_SMBUS, &args);
}

void BM_SmbusByteDataWrite(benchmark::State& state) {
    const Setup* s = setup(state);
    if (!s) return;
    i2c_smbus_data data{};
    data.byte = 0x5A;
    qzbench::run_paired(state, "SMBus byte-data write x32", batch([&] { smbus(s->bus_fd, I2C_SMBUS_WRITE, &data); }),
                        {{"null", "the same ioctl on /dev/null", batch([&] { smbus(s->null_fd, I2C_SMBUS_WRITE, &data); }),
                          0.0, 2.0}},
                        [&] { trim_journal(*s); });
}
BENCHMARK(BM_SmbusByteDataWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SmbusByteDataRead(benchmark::State& state) {
    const Setup* s = setup(state);
    if (!s) return;
    i2c_smbus_data data{};
    qzbench::run_paired(state, "SMBus byte-data read x32", batch([&] { smbus(s->bus_fd, I2C_SMBUS_READ, &data); }),
                        {{"null", "the same ioctl on /dev/null", batch([&] { smbus(s->null_fd, I2C_SMBUS_READ, &data); }),
                          0.0, 2.0}},
                        [&] { trim_journal(*s); });
}
BENCHMARK(BM_SmbusByteDataRead)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_OpenCloseBoardNode(benchmark::State& state) {
    const Setup* s = setup(state);
    if (!s) return;
    qzbench::run_paired(state, "open+close /dev/i2c-0 x32", batch([] { close(open("/dev/i2c-0", O_RDWR)); }),
                        {{"file", "open+close of a file in TMPDIR",
                          batch([s] { close(open(s->file_in_tmpdir.c_str(), O_RDWR)); }), 0.0, 3.0}},
                        [&] { trim_journal(*s); });
}
BENCHMARK(BM_OpenCloseBoardNode)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SysfsRead(benchmark::State& state) {
    const Setup* s = setup(state);
    if (!s) return;
    char buf[16];
    qzbench::run_paired(state, "pread of an XADC attribute x32", batch([&] { pread(s->xadc_fd, buf, sizeof buf, 0); }),
                        {{"tmpfs", "pread of a tmpfs file", batch([&] { pread(s->tmpfs_fd, buf, sizeof buf, 0); }), 0.0,
                          3.0}},
                        [&] { trim_journal(*s); });
}
BENCHMARK(BM_SysfsRead)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SysfsWrite(benchmark::State& state) {
    const Setup* s = setup(state);
    if (!s) return;
    qzbench::run_paired(state, "pwrite of a GPIO value x32", batch([&] { pwrite(s->gpio_fd, "1\n", 2, 0); }),
                        {{"tmpfs", "pwrite of a tmpfs file", batch([&] { pwrite(s->tmpfs_fd, "1\n", 2, 0); }), 0.0, 3.0}},
                        [&] { trim_journal(*s); });
}
BENCHMARK(BM_SysfsWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RunTrue(benchmark::State& state) {
    const Setup* s = setup(state);
    if (!s) return;
    const std::vector<std::string> emulated = {QZSIM_CLI, "run", s->board, "--", "/bin/true"};
    qzbench::run_paired(state, "qz-sim run DIR -- /bin/true", [&] { spawn_and_wait(emulated); },
                        {{"true", "/bin/true", [] { spawn_and_wait({"/bin/true"}); }, 0.0, 1.5},
                         {"launcher", "/bin/true through a minimal launcher",
                          [] { spawn_and_wait({QZ_MINIMAL_LAUNCHER, "/bin/true"}); }, 0.0, 2.0}},
                        [&] { trim_journal(*s); });
}
BENCHMARK(BM_RunTrue)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RegsetLoad(benchmark::State& state) {
    const Setup* s = setup(state);
    if (!s) return;
    const std::vector<std::string> load = {QZSIM_CLI, "run", s->board, "--", QZ_REGSET_BIN, "load", s->regset_file};
    const std::vector<std::string> nothing = {QZSIM_CLI, "run", s->board, "--", "/bin/true"};
    const std::vector<std::string> started = {QZSIM_CLI, "run", s->board, "--", QZ_REGSET_BIN, "--version"};
    if (spawn_and_wait(load) != 0) return state.SkipWithError("qz-regset load failed");
    qzbench::run_paired(state, "qz-sim run DIR -- qz-regset load (1000)", [&] { spawn_and_wait(load); },
                        {{"run", "qz-sim run DIR -- /bin/true", [&] { spawn_and_wait(nothing); }, 0.0, 3.0},
                         {"started", "the same, qz-regset --version", [&] { spawn_and_wait(started); }, 0.0, 0.0}},
                        [&] { truncate((s->board + "/journal").c_str(), 0); });
}
BENCHMARK(BM_RegsetLoad)->UseManualTime()->Unit(benchmark::kMillisecond);

// stat, open, read and close of every host file, by the given entry points.
struct FileCalls {
    int (*stat)(const char*, struct stat*);
    int (*open)(const char*, int, ...);
    ssize_t (*read)(int, void*, size_t);
    int (*close)(int);
};
void use_host_files(const Setup& s, const FileCalls& calls) {
    char buf[64];
    struct stat st;
    for (const std::string& f : s.host_files) {
        calls.stat(f.c_str(), &st);
        const int fd = calls.open(f.c_str(), O_RDONLY);
        calls.read(fd, buf, sizeof buf);
        calls.close(fd);
    }
}

void BM_HostFiles(benchmark::State& state) {
    const Setup* s = setup(state);
    if (!s) return;
    namespace r = qzsim::real;
    const FileCalls emulated{::stat, ::open, ::read, ::close};
    const FileCalls native{r::next_stat(), r::next_open64(), r::next_read(), r::next_close()};
    qzbench::run_paired(state, "stat, open, read, close of 1000 host files", [&] { use_host_files(*s, emulated); },
                        {{"native", "the same with libc's own calls", [&] { use_host_files(*s, native); }, 0.0, 1.2}});
}
BENCHMARK(BM_HostFiles)->UseManualTime()->Unit(benchmark::kMillisecond);

#if defined(__x86_64__)
// The same calls made by the instruction, outside libc: each is trapped,
// found to be the host's and made again through libc.
int inline_stat(const char* path, struct stat* st) {
    return static_cast<int>(qztest::inline_system_call(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>(path),
                                                       reinterpret_cast<long>(st), 0));
}
int inline_open(const char* path, int flags, ...) {
    return static_cast<int>(qztest::inline_system_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), flags));
}
ssize_t inline_read(int fd, void* buf, size_t n) {
    return qztest::inline_system_call(SYS_read, fd, reinterpret_cast<long>(buf), static_cast<long>(n));
}
int inline_close(int fd) { return static_cast<int>(qztest::inline_system_call(SYS_close, fd)); }

void BM_HostFilesByTheInstruction(benchmark::State& state) {
    const Setup* s = setup(state);
    if (!s) return;
    if (const std::string why = qztest::why_no_system_call_trap(); !why.empty()) return state.SkipWithError(why.c_str());
    namespace r = qzsim::real;
    const FileCalls trapped{inline_stat, inline_open, inline_read, inline_close};
    const FileCalls native{r::next_stat(), r::next_open64(), r::next_read(), r::next_close()};
    qzbench::run_paired(state, "stat, open, read, close of 1000 host files by the instruction (trapped)",
                        [&] { use_host_files(*s, trapped); },
                        {{"native", "the same with libc's own calls", [&] { use_host_files(*s, native); }}});
}
BENCHMARK(BM_HostFilesByTheInstruction)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

void BM_PythonImport(benchmark::State& state) {
    const Setup* s = setup(state);
    if (!s) return;
    if (!*QZ_PYTHON) return state.SkipWithError("no Python configured");
    setenv("PYTHONPATH", QZ_PYTHON_PACKAGE_DIR, 1);
    setenv("QUAZEL_LIBQZ", QZ_LIBQZ, 1);
    const std::vector<std::string> native = {QZ_PYTHON, "-c", "import quazel"};
    std::vector<std::string> emulated = {QZSIM_CLI, "run", s->board, "--"};
    emulated.insert(emulated.end(), native.begin(), native.end());
    if (spawn_and_wait(native) != 0 || spawn_and_wait(emulated) != 0)
        return state.SkipWithError("python3 -c 'import quazel' failed");
    qzbench::run_paired(state, "qz-sim run DIR -- python3 -c 'import quazel'", [&] { spawn_and_wait(emulated); },
                        {{"native", "python3 -c 'import quazel'", [&] { spawn_and_wait(native); }, 0.0, 1.1}},
                        [&] { trim_journal(*s); });
}
BENCHMARK(BM_PythonImport)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

QZBENCH_MAIN_WITH_FIGURES()
