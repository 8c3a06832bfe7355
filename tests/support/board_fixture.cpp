/*
 * Builds a throwaway board directory for a test, pokes at it through mapped register windows and
 * plain files, and starts child processes that work on it. BoardTest creates the board and
 * attaches the test process, then undoes both in reverse order. The command helpers funnel into
 * run_program, which collects status and output through pipes. walled() instead forks and runs a
 * callback behind fresh mounts, returning its findings as a string whose prefix tells
 * why_not_walled() whether isolation was available at all.
 */
#include "board_fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mount_namespace.h"
#include "qzsim.h"
#include "registry.h"
#include "settings.h"

namespace qztest {

namespace {

// Shared marker: walled() puts it in front of a namespace failure and why_not_walled() looks for
// it, so both must use this one constant.
constexpr char kNotWalled[] = "not walled in: ";

}  // namespace

TempBoard::TempBoard() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qz-board-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp replaces the X characters in place, hence the writable, NUL-terminated copy of the
    // template.
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    std::string error;
    if (!qzsim::init_board(dir_, qzsim::InitOptions(), &error)) throw std::runtime_error(error);
    // Board time moves by sleeps alone, so the tests' timings are the same
    // in every run; a test of the running clock sets it back.
    if (!qzsim::store_settings(board(), {{"clock", "exact"}}, &error)) throw std::runtime_error(error);
}

TempBoard::~TempBoard() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Runs the ticks before reading, so the value reflects what the models make of the board now. The
// offset is in bytes and is divided by 4 to index 32-bit words: offset 8 reads word 2. In a window
// of 4096 bytes, 4092 is the last offset accepted.
uint32_t TempBoard::peek(const char* window, uint32_t offset) const {
    const qzsim::WindowSpec* w = qzsim::find_window(window);
    if (!w || offset + 4 > w->size) throw std::out_of_range("peek outside window");
    qzsim::run_ticks(board());
    size_t len;
    auto* base = static_cast<volatile uint32_t*>(qzsim::map_window(board(), w->number, &len));
    if (!base) throw std::runtime_error("cannot map window");
    uint32_t v = base[offset / 4];
    qzsim::unmap_window(const_cast<uint32_t*>(base), len);
    return v;
}

void TempBoard::poke(const char* window, uint32_t offset, uint32_t value) const {
    const qzsim::WindowSpec* w = qzsim::find_window(window);
    if (!w || offset + 4 > w->size) throw std::out_of_range("poke outside window");
    size_t len;
    auto* base = static_cast<volatile uint32_t*>(qzsim::map_window(board(), w->number, &len));
    if (!base) throw std::runtime_error("cannot map window");
    base[offset / 4] = value;
    qzsim::unmap_window(const_cast<uint32_t*>(base), len);
    // Ticks run after the store, the reverse of peek, so the models have had a chance to react
    // before the caller goes on.
    qzsim::run_ticks(board());
}

std::vector<std::string> TempBoard::journal() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/journal");
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void TempBoard::clear_journal() const { std::ofstream(dir_ + "/journal", std::ios::trunc); }

// A file that is missing or cannot be opened reads as an empty string, not as an error.
std::string TempBoard::read_file(const std::string& board_path) const {
    std::ifstream in(dir_ + board_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void TempBoard::write_file(const std::string& board_path, const std::string& bytes) const {
    std::ofstream out(dir_ + board_path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void BoardTest::SetUp() {
    owned_ = new TempBoard();
    b = owned_;
    // On failure the assertion ends SetUp and the test body is skipped, but GoogleTest still calls
    // TearDown, which frees the board.
    ASSERT_EQ(qzsim_attach(b->dir().c_str()), 0) << std::strerror(errno);
}

void BoardTest::TearDown() {
    // Detach comes first because deleting the board removes the directory the process is attached
    // to.
    qzsim_detach();
    delete owned_;
    owned_ = nullptr;
    b = nullptr;
}

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& stdin_text) {
    RunResult res;
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) return res;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The originals go once they are duplicated onto 0, 1 and 2. A child still holding in[1]
        // would keep its own stdin open and never see end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        // A child of a test that is attached to a board must not inherit it
        // through the environment unless asked.
        unsetenv("QZ_SIM_BOARD");
        // putenv keeps the pointer it is given, so each string is duplicated. Coming after the
        // unsetenv, an entry in env can still set QZ_SIM_BOARD on purpose.
        for (const auto& kv : env) putenv(strdup(kv.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp fails; 127 is the shell's status for a command not found. _exit
        // skips the exit handlers and stdio buffers inherited from the test process.
        _exit(127);
    }
    close(in[0]);
    // The parent must drop its write ends, or the reads below would never reach end of file and
    // the loop would not finish.
    close(out[1]);
    close(err[1]);
    if (!stdin_text.empty()) {
        ssize_t w = write(in[1], stdin_text.data(), stdin_text.size());
        (void)w;
    }
    // Closed even when there is no text, so a child that reads stdin gets end of file instead of
    // waiting.
    close(in[1]);
    // Read both pipes without deadlock: poll until both close.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished pipe drops out while the other
                // is still drained.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit gives its own code; death by signal 9 gives 128 + 9 = 137.
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return res;
}

RunResult run_on_board(const std::string& dir, const std::vector<std::string>& argv) {
    std::vector<std::string> full = {QZSIM_CLI, "run", dir, "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_program(full);
}

RunResult qzsim(const std::vector<std::string>& args) {
    std::vector<std::string> full = {QZSIM_CLI};
    full.insert(full.end(), args.begin(), args.end());
    return run_program(full);
}

int while_a_line_is_driven(const std::string& dir, int line, int level, const std::function<int()>& wait) {
    std::thread drive([&] {
        poll(nullptr, 0, 100);  // wall time (a sleep would be the board's, and return at once)
        qzsim({"gpio", dir, std::to_string(line), std::to_string(level)});
    });
    const int result = wait();
    // Joined even if wait returned early, since the thread uses dir, line and level by reference.
    drive.join();
    return result;
}

namespace {

// The suite's own trees (its sources, its build) under /opt or /tmp would
// vanish beneath the wall, and the programs with them: each is held open
// before the wall goes up and bound back at its own path after.
struct HeldTree {
    std::string path;
    int fd;
};

std::vector<std::string> suite_trees() {
    std::vector<std::string> trees;
    // Resolving symlinks and dots lets the prefix comparisons below work on real paths.
    for (const char* path : {QZ_SOURCE_DIR, QZ_BINARY_DIR}) trees.push_back(std::filesystem::weakly_canonical(path));
    return trees;
}

std::vector<HeldTree> trees_beneath_wall() {
    std::vector<HeldTree> held;
    for (const std::string& p : suite_trees()) {
        const bool beneath = p.rfind("/opt/", 0) == 0 || p.rfind("/tmp/", 0) == 0;
        // A build directory inside an already held source tree needs no entry: with /opt/src held,
        // /opt/src/build comes back along with it.
        const bool inside_held = !held.empty() && p.rfind(held.front().path + "/", 0) == 0;
        if (beneath && !inside_held) held.push_back({p, open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)});
    }
    return held;
}

bool put_back(const std::vector<HeldTree>& held) {
    for (const HeldTree& t : held) {
        std::error_code ec;
        std::filesystem::create_directories(t.path, ec);
        // The descriptor still leads to the original tree although its path is now covered by an
        // empty file system, so this link can serve as the bind source.
        const std::string from = "/proc/self/fd/" + std::to_string(t.fd);
        if (t.fd < 0 || mount(from.c_str(), t.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    }
    return true;
}

}  // namespace

std::string walled(const std::string& board, const std::function<std::string()>& body) {
    constexpr char kIn[] = "/opt/board";
    int result[2];
    if (pipe(result) != 0) return "pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        std::string bad = private_mount_namespace();
        // Has to happen before the mounts below, while the trees can still be opened by path.
        const std::vector<HeldTree> held = trees_beneath_wall();
        if (!bad.empty()) {
            // The order of mounts matters: the board is bound under /opt before /tmp is covered,
            // since its directory may itself be in /tmp, and the held trees return only after both
            // are covered.
            bad = kNotWalled + bad;
        } else if (mount("wall", "/opt", "tmpfs", 0, "mode=755") != 0 || mkdir(kIn, 0755) != 0 ||
                   mount(board.c_str(), kIn, nullptr, MS_BIND, nullptr) != 0 ||
                   mount("wall", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
                   mount("wall", "/sys", "tmpfs", 0, "mode=755") != 0 || !put_back(held)) {
            bad = std::string("setting up the wall: ") + std::strerror(errno);
        } else {
            bad = body();
        }
        (void)!write(result[1], bad.data(), bad.size());
        _exit(0);
    }
    // Without this the parent's own write end would keep the read loop from ending.
    close(result[1]);
    std::string bad;
    char buf[512];
    for (ssize_t n; (n = read(result[0], buf, sizeof buf)) > 0;) bad.append(buf, static_cast<size_t>(n));
    close(result[0]);
    // Waiting comes after the drain, so findings larger than the pipe's capacity cannot leave the
    // child blocked in write.
    waitpid(pid, nullptr, 0);
    return bad;
}

// The added slash makes whole path components match: for a tree at /opt/src/qz and dir /opt, "src"
// is kept but "sr" is not.
bool wall_keeps(const std::string& dir, const std::string& name) {
    if (name == "board") return true;
    const std::string top = dir + "/" + name;
    for (const std::string& tree : suite_trees())
        if (tree == top || tree.rfind(top + "/", 0) == 0) return true;
    return false;
}

std::string why_not_walled(const std::string& findings) {
    // sizeof counts the terminating NUL, so one is subtracted to cut just the prefix. Other
    // findings, such as a failed mount, give an empty string and so do not count as a reason to
    // skip.
    return findings.rfind(kNotWalled, 0) == 0 ? findings.substr(sizeof kNotWalled - 1) : "";
}

// The needles must all be in one line, in any order; an empty needle list matches the first line,
// and an empty journal never matches.
bool journal_has(const std::vector<std::string>& lines, const std::vector<std::string>& needles) {
    for (const auto& l : lines) {
        bool all = true;
        for (const auto& n : needles)
            if (l.find(n) == std::string::npos) all = false;
        if (all) return true;
    }
    return false;
}

}  // namespace qztest
