// qz-sim run: starts a program with the emulator preloaded and proves that
// the emulation is active in it before letting it go on.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "node.h"
#include "program_file.h"
#include "parse.h"
#include "verb.h"

extern char** environ;

namespace qzsim {
namespace {

int run_run(const std::vector<std::string>& args);
const Verb kRun{"run", "run [--realtime] DIR -- PROGRAM [ARGS...]",
                "run an unmodified program against the board", run_run};

std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string s(buf);
    return s.substr(0, s.rfind('/'));
}

// The library to preload in *lib; false when it is not there (*lib the
// place looked at last).
bool preload_library(std::string* lib) {
    if (const char* env = std::getenv("QZ_SIM_LIBRARY")) *lib = env;
    if (lib->empty()) {
        const std::string dir = self_dir();
        *lib = dir + "/libqzsim.so";
        if (access(lib->c_str(), R_OK) == 0) return true;
        *lib = dir + "/" QZSIM_LIBRARY_FROM_BIN;
    }
    return access(lib->c_str(), R_OK) == 0;
}

// execvp's search, so we can look at the file before running it.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= p.size()) {
        size_t next = p.find(':', pos);
        if (next == std::string::npos) next = p.size();
        std::string dir = p.substr(pos, next - pos);
        std::string cand = (dir.empty() ? "." : dir) + "/" + name;
        if (access(cand.c_str(), X_OK) == 0) return cand;
        pos = next + 1;
    }
    return "";
}

struct RunRequest {
    bool realtime = false;
    std::string dir;
    std::vector<std::string> program;
};

bool parse_request(const std::vector<std::string>& args, RunRequest* r) {
    size_t i = 0;
    for (; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--realtime")
            r->realtime = true;
        else if (r->dir.empty())
            r->dir = args[i];
        else
            return false;
    }
    if (r->dir.empty() || i + 1 >= args.size()) return false;
    r->program.assign(args.begin() + static_cast<long>(i) + 1, args.end());
    return true;
}

// The program's environment: ours, with the preload, the board and the
// handshake descriptor the library reports through.
std::vector<std::string> program_environment(const std::string& lib, const std::string& board, bool realtime,
                                             int handshake_fd) {
    std::string preload = lib;
    if (const char* old = std::getenv("LD_PRELOAD"))
        if (*old) preload += std::string(":") + old;
    std::vector<std::pair<std::string, std::string>> ours = {
        {"LD_PRELOAD", preload},
        {"QZ_SIM_BOARD", board},
        {"QZ_SIM_REALTIME", realtime ? "1" : "0"},
        {"QZ_SIM_HANDSHAKE_FD", std::to_string(handshake_fd)},
    };
#if defined(__SANITIZE_ADDRESS__)
    // A sanitized emulator is preloaded ahead of the sanitizer runtime.
    std::string asan = "verify_asan_link_order=0";
    if (const char* o = std::getenv("ASAN_OPTIONS"))
        if (*o) asan = std::string(o) + ":" + asan;
    ours.emplace_back("ASAN_OPTIONS", asan);
#endif
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : ours) replaced = replaced || k == key;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [k, v] : ours) env.push_back(k + "=" + v);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// What the handshake descriptor said: the library's word before main, or
// the child's report that the program could not be executed.
constexpr char kActive[] = "qzsim-active\n";
constexpr char kExecFailed[] = "qzsim-exec-failed ";  // followed by the errno, as an int
constexpr int kHandshakeMs = 30000;

struct Handshake {
    bool active = false;
    int exec_errno = 0;  // nonzero: the program did not start
};

// Reads until the word is complete, the descriptor closes or the time is up.
Handshake await_handshake(int fd) {
    char buf[64] = {0};
    size_t got = 0;
    const size_t active_len = sizeof kActive - 1, failed_len = sizeof kExecFailed - 1;
    struct pollfd pfd{fd, POLLIN, 0};
    for (int waited_ms = 0; waited_ms < kHandshakeMs && got < sizeof buf;) {
        if (got >= active_len && std::memcmp(buf, kActive, active_len) == 0) break;
        const int pr = poll(&pfd, 1, 100);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) {
            waited_ms += 100;
            continue;
        }
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    Handshake h;
    h.active = got >= active_len && std::memcmp(buf, kActive, active_len) == 0;
    if (got == failed_len + sizeof(int) && std::memcmp(buf, kExecFailed, failed_len) == 0)
        std::memcpy(&h.exec_errno, buf + failed_len, sizeof(int));
    return h;
}

// The program's status as qz-sim run's own.
int exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Signals sent to qz-sim run are passed on to its program, so that a
// runner stopped by a service manager or a test harness stops its program
// too. The terminal's own signals go to the whole foreground group, the
// program included, and are not sent twice. Signals ignored when qz-sim
// run started stay ignored, in the program as well.
constexpr int kForwarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};
volatile sig_atomic_t g_program = 0;
volatile sig_atomic_t g_forwarded = 0;
bool g_caught[sizeof kForwarded / sizeof kForwarded[0]] = {};

void forward_signal(int sig, siginfo_t* info, void*) {
    if (info->si_code == SI_KERNEL || g_program <= 0) return;
    const int saved = errno;
    kill(static_cast<pid_t>(g_program), sig);
    g_forwarded = 1;
    errno = saved;
}

void catch_forwarded_signals() {
    struct sigaction sa{};
    sa.sa_sigaction = forward_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i) {
        struct sigaction old{};
        if (sigaction(kForwarded[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        g_caught[i] = sigaction(kForwarded[i], &sa, nullptr) == 0;
    }
}

void release_forwarded_signals() {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i)
        if (g_caught[i]) sigaction(kForwarded[i], &dfl, nullptr);
}

struct Child {
    const char* file;
    char* const* argv;
    char* const* envp;
    int handshake_write_end;
    int handshake_fd;
    pid_t parent;
    const sigset_t* mask;
};

// In the child between vfork and exec: only async-signal-safe calls. The
// program dies with its runner (the parent-death signal survives exec for
// the programs run accepts), and if the runner is already gone it never
// starts.
[[noreturn]] void exec_child(const Child& c) {
    release_forwarded_signals();
    int err = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != c.parent)
        err = ESRCH;
    else if (dup2(c.handshake_write_end, c.handshake_fd) < 0)
        err = errno;
    if (err == 0) {
        sigprocmask(SIG_SETMASK, c.mask, nullptr);
        execve(c.file, c.argv, c.envp);
        err = errno;
    }
    char report[sizeof kExecFailed - 1 + sizeof(int)];
    std::memcpy(report, kExecFailed, sizeof kExecFailed - 1);
    std::memcpy(report + sizeof kExecFailed - 1, &err, sizeof(int));
    ssize_t w = ::write(c.handshake_write_end, report, sizeof report);
    (void)w;
    _exit(127);
}

// Starts the program with its handshake descriptor at a number of its own
// (above the standard ones); its pid, or -1 with errno. Signals stay
// blocked until the pid is known, so none is lost to a program not yet there.
pid_t start_program(const std::string& file, std::vector<std::string> argv, const std::string& lib,
                    const RunRequest& r, int handshake_write_end) {
    const int handshake_fd = handshake_write_end == 10 ? 11 : 10;
    std::vector<std::string> env = program_environment(lib, r.dir, r.realtime, handshake_fd);
    std::vector<char*> argp = pointers(argv), envp = pointers(env);
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    catch_forwarded_signals();
    const Child child{file.c_str(), argp.data(), envp.data(), handshake_write_end, handshake_fd, getpid(), &old};
    const pid_t pid = vfork();
    if (pid == 0) exec_child(child);
    const int err = errno;
    if (pid > 0) g_program = pid;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return pid;
}

int run_run(const std::vector<std::string>& args) {
    RunRequest r;
    if (!parse_request(args, &r)) return usage_error(kRun);
    Board board;
    if (!open_board(r.dir, &board, false)) return 2;
    r.dir = normalise_path(board.dir().c_str());
    std::string lib;
    if (!preload_library(&lib)) return fail("emulator library not found: " + lib);
    const std::string file = find_program(r.program[0]);
    if (file.empty()) return fail(r.program[0] + ": command not found");
    std::string why;
    if (preload_into(file, &why) != Preload::Yes) return fail(why + "; not started");
    int hs[2];
    if (pipe2(hs, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    const pid_t pid = start_program(file, r.program, lib, r, hs[1]);
    const int start_errno = errno;
    ::close(hs[1]);
    const Handshake h = pid < 0 ? Handshake{false, start_errno} : await_handshake(hs[0]);
    ::close(hs[0]);
    int status = 0;
    if (h.exec_errno != 0) {
        // As a shell answers a program it cannot start.
        if (pid > 0) waitpid(pid, &status, 0);
        std::fprintf(stderr, "qz-sim: %s: %s\n", file.c_str(), std::strerror(h.exec_errno));
        return 127;
    }
    if (!h.active) kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // With the program gone, a signal stops qz-sim run itself again.
    g_program = 0;
    release_forwarded_signals();
    // However the program ended, its journal lines are in the file when run returns.
    board.flush_journal();
    if (h.active || g_forwarded) return exit_status(status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 125) return 125;
    return fail("the emulation did not become active in " + r.program[0] + "; stopped it");
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_VERB(Run, qzsim::kRun)
