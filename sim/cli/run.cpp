// qz-sim run: starts a program with the emulator preloaded and proves that
// the emulation is active in it before letting it go on.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <time.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "node.h"
#include "process_tree.h"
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

// The handshake descriptor, both ways: this process's word that the board
// is fit to run on, which the library waits for before it attaches (the
// board is checked while the program starts); then the library's word before
// main, or the child's report that the program could not be executed.
constexpr char kGo = 'g';
constexpr char kActive[] = "qzsim-active\n";
constexpr char kExecFailed[] = "qzsim-exec-failed ";  // followed by the errno, as an int
constexpr int kHandshakeMs = 30000;

struct Handshake {
    bool active = false;
    bool closed = false;  // the descriptor closed: the program is ending
    int exec_errno = 0;   // nonzero: the program did not start
};

// Reads until the word is complete, the descriptor closes or the time is
// up, passing on to `target` the signals that come meanwhile.
Handshake await_handshake(int fd, SignalRelay& relay, pid_t target, bool* forwarded) {
    char buf[64] = {0};
    size_t got = 0;
    const size_t active_len = sizeof kActive - 1, failed_len = sizeof kExecFailed - 1;
    struct pollfd pfd[2] = {{fd, POLLIN, 0}, {relay.fd(), POLLIN, 0}};
    bool closed = false;
    for (int waited_ms = 0; waited_ms < kHandshakeMs && got < sizeof buf;) {
        if (got >= active_len && std::memcmp(buf, kActive, active_len) == 0) break;
        const int pr = poll(pfd, 2, 100);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) {
            waited_ms += 100;
            continue;
        }
        if (pfd[1].revents) *forwarded |= relay.relay([target](const signalfd_siginfo& si) { pass_on(si, target); });
        if (!pfd[0].revents) continue;
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed = true;
            break;
        }
        got += static_cast<size_t>(n);
    }
    Handshake h;
    h.closed = closed;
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

// In the environment of the program's tree: which run it belongs to.
constexpr char kRunMark[] = "QZ_SIM_RUN";

uint64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// What a program killed by a signal that stopped the run leaves running has
// this long to end on SIGTERM before SIGKILL.
constexpr int kLeftoverGraceMs = 1000;

struct Launch {
    const char* file;
    char* const* argv;
    char* const* envp;
    int handshake_write_end;
    int handshake_fd;
    const SignalRelay* relay;
};

void report_exec_failure(int fd, int err) {
    char report[sizeof kExecFailed - 1 + sizeof(int)];
    std::memcpy(report, kExecFailed, sizeof kExecFailed - 1);
    std::memcpy(report + sizeof kExecFailed - 1, &err, sizeof(int));
    ssize_t w = ::write(fd, report, sizeof report);
    (void)w;
}

// In the child between vfork and exec: only async-signal-safe calls. The
// program dies with the process that started it (the parent-death signal
// survives exec for the programs run accepts), and if that one is already
// gone it never starts.
[[noreturn]] void exec_child(const Launch& l, pid_t parent) {
    int err = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        err = ESRCH;
    else if (dup2(l.handshake_write_end, l.handshake_fd) < 0)
        err = errno;
    if (err == 0) {
        sigaction(SIGCHLD, &l.relay->original_sigchld(), nullptr);
        sigprocmask(SIG_SETMASK, &l.relay->original_mask(), nullptr);
        execve(l.file, l.argv, l.envp);
        err = errno;
    }
    report_exec_failure(l.handshake_write_end, err);
    _exit(127);
}

// Starts the program, this process's child, with its handshake descriptor
// at a number of its own (above the standard ones) and the tree's mark in
// its environment; its pid, or -1 with errno.
pid_t start_program(const std::string& file, std::vector<std::string> argv, const std::string& lib,
                    const RunRequest& r, int handshake_write_end, const ProcessTree& tree, const SignalRelay& relay) {
    const int handshake_fd = handshake_write_end == 10 ? 11 : 10;
    std::vector<std::string> env = program_environment(lib, r.dir, r.realtime, handshake_fd);
    env.push_back(tree.mark());
    std::vector<char*> argp = pointers(argv), envp = pointers(env);
    const Launch launch{file.c_str(), argp.data(), envp.data(), handshake_write_end, handshake_fd, &relay};
    const pid_t self = getpid();
    const pid_t program = vfork();
    if (program == 0) exec_child(launch, self);
    return program;
}

// Waits, passing signals on to `target`, until `target` has ended; its wait
// status. *stopped: a signal to stop came meanwhile, passed on or the
// terminal's own (which the program has had directly).
int await_program(pid_t target, SignalRelay& relay, bool* stopped) {
    const auto to_target = [target, stopped](const signalfd_siginfo& si) {
        const int sig = static_cast<int>(si.ssi_signo);
        if (si.ssi_code != SI_KERNEL) {
            pass_on(si, target);
            *stopped = true;
        } else if (sig == SIGINT || sig == SIGQUIT || sig == SIGHUP) {
            *stopped = true;
        }
    };
    struct pollfd pfd{relay.fd(), POLLIN, 0};
    for (;;) {
        // Looked at before waiting: the SIGCHLD of an end may have been read already.
        int status;
        for (pid_t w; (w = waitpid(-1, &status, WNOHANG)) > 0;)
            if (w == target) return status;
        if (poll(&pfd, 1, -1) > 0) relay.relay(to_target, true);
    }
}

// Waits until nothing of the tree is left, passing on to each process of it
// whatever signal comes (the terminal's too: a daemon is in no foreground
// group of it).
void await_leftovers(const ProcessTree& tree, SignalRelay& relay) {
    struct pollfd pfd{relay.fd(), POLLIN, 0};
    const auto to_each = [&tree](const signalfd_siginfo& si) {
        for (pid_t member : tree.members()) pass_on(si, member);
    };
    while (tree.anything_left())
        if (poll(&pfd, 1, tree.poll_ms()) > 0) relay.relay(to_each, true);
}

// A program that ends by itself after a handshake that did not say active
// (it could not be executed; its library refused the board) has this long
// to do so before it is killed.
constexpr int kEndingMs = 1000;

// The wait status of a program that did not become active: its own when it
// ends by itself (the handshake closed), else it is killed.
int end_inactive(pid_t program, bool closed) {
    int status = 0;
    for (int waited = 0; closed && waited < kEndingMs; ++waited) {
        if (waitpid(program, &status, WNOHANG) == program) return status;
        poll(nullptr, 0, 1);
    }
    kill(program, SIGKILL);
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The program's wait status once it and its tree have ended. What it leaves
// running when it ends (a daemon it started; what a reboot of the board it
// asked for is still doing) is waited for, and takes the signals that come;
// but when a signal sent to stop the run (passed on, or the terminal's) has
// killed the program, what it leaves is ended. A program that did not
// become active is ended with its tree.
int await_tree(pid_t program, const Handshake& h, const ProcessTree& tree, SignalRelay& relay) {
    if (!h.active) {
        const int status = end_inactive(program, h.closed);
        tree.end(0, -1);
        return status;
    }
    bool stopped = false;
    const int status = await_program(program, relay, &stopped);
    if (stopped && WIFSIGNALED(status))
        tree.end(kLeftoverGraceMs, -1);
    else
        await_leftovers(tree, relay);
    return status;
}

int run_run(const std::vector<std::string>& args) {
    RunRequest r;
    if (!parse_request(args, &r)) return usage_error(kRun);
    if (!board_dir_given(r.dir)) return 2;
    const std::string dir_given = r.dir;
    r.dir = normalise_path(Board(dir_given).dir().c_str());
    std::string lib;
    if (!preload_library(&lib)) return fail("emulator library not found: " + lib);
    const std::string file = find_program(r.program[0]);
    if (file.empty()) return fail(r.program[0] + ": command not found");
    std::string why;
    if (preload_into(file, &why) != Preload::Yes) return fail(why + "; not started");
    SignalRelay relay;
    if (!relay.start(&why)) return fail(why);
    // The mark tells the program's tree where the system has no subreapers,
    // and to the watchdog once this process is gone.
    ProcessTree tree(std::string(kRunMark) + "=" + std::to_string(getpid()) + "." + std::to_string(monotonic_ns()));
    tree.adopt();
    int hs[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hs) != 0)
        return fail(std::string("socketpair: ") + std::strerror(errno));
    const pid_t program = start_program(file, r.program, lib, r, hs[1], tree, relay);
    const int start_errno = errno;
    ::close(hs[1]);
    // Started, and the board checked, while the program starts, which they do not delay.
    Watchdog watchdog;
    if (program > 0 && watchdog.start(tree)) tree.leave_out(watchdog.pid(), watchdog.seen_by_waits());
    Board board;
    const bool board_fit = open_board(dir_given, &board, false);
    if (board_fit) {
        // The program takes the board at once, not once this process's turn has run out.
        board.end_turn();
        // (A program that could not be executed is gone: no SIGPIPE for that.)
        ssize_t w = ::send(hs[0], &kGo, 1, MSG_NOSIGNAL);
        (void)w;
    } else {
        // The library ends the program before it attaches.
        shutdown(hs[0], SHUT_WR);
    }
    bool forwarded = false;
    const Handshake h = program < 0 ? Handshake{false, true, start_errno}
                                    : await_handshake(hs[0], relay, program, &forwarded);
    ::close(hs[0]);
    const int status = program < 0 ? 0 : await_tree(program, h, tree, relay);
    watchdog.dismiss();
    // However the program ended, its journal lines are in the file when run returns.
    if (board_fit) board.flush_journal();
    watchdog.reap();
    if (!board_fit) return 2;
    if (h.exec_errno != 0) {
        // As a shell answers a program it cannot start.
        std::fprintf(stderr, "qz-sim: %s: %s\n", file.c_str(), std::strerror(h.exec_errno));
        return 127;
    }
    if (h.active || forwarded) return exit_status(status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 125) return 125;
    return fail("the emulation did not become active in " + r.program[0] + "; stopped it");
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_VERB(Run, qzsim::kRun)
