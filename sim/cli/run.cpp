// qz-sim run: starts a program with the emulator preloaded and proves that
// the emulation is active in it before letting it go on.
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "node.h"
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

std::string preload_library() {
    if (const char* env = std::getenv("QZ_SIM_LIBRARY"))
        if (*env) return env;
    const std::string dir = self_dir();
    std::string beside = dir + "/libqzsim.so";
    if (access(beside.c_str(), R_OK) == 0) return beside;
    return dir + "/" QZSIM_LIBRARY_FROM_BIN;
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

// A program the dynamic loader would not preload into (static, set-id or
// of another architecture) would run against the real system: refuse it.
bool preloadable(const std::string& file, std::string* why, int depth = 0) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        *why = file + ": " + std::strerror(errno);
        return false;
    }
    if (st.st_mode & (S_ISUID | S_ISGID)) {
        *why = file + " is set-user/group-ID: the loader ignores preloads for it";
        return false;
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = file + ": " + std::strerror(errno);
        return false;
    }
    unsigned char head[256] = {0};
    ssize_t n = ::read(fd, head, sizeof head);
    if (n >= 2 && head[0] == '#' && head[1] == '!') {
        ::close(fd);
        std::string line(reinterpret_cast<char*>(head) + 2, static_cast<size_t>(n - 2));
        line = line.substr(0, line.find('\n'));
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || depth > 2) {
            *why = file + ": bad interpreter line";
            return false;
        }
        std::string interp = line.substr(b, line.find_first_of(" \t", b) - b);
        return preloadable(interp, why, depth + 1);
    }
    bool ok = false;
    if (n >= static_cast<ssize_t>(sizeof(ElfW(Ehdr))) && std::memcmp(head, ELFMAG, SELFMAG) == 0) {
        ElfW(Ehdr) eh;
        std::memcpy(&eh, head, sizeof eh);
        const int my_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
        if (eh.e_ident[EI_CLASS] != my_class) {
            *why = file + " is built for another word size than the emulator";
        } else {
            for (int i = 0; i < eh.e_phnum; ++i) {
                ElfW(Phdr) ph;
                if (::pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + static_cast<size_t>(i) * eh.e_phentsize)) !=
                    static_cast<ssize_t>(sizeof ph))
                    break;
                if (ph.p_type == PT_INTERP) ok = true;
            }
            if (!ok) *why = file + " is statically linked: the emulator cannot be preloaded into it";
        }
    } else {
        *why = file + " is not a program this machine runs";
    }
    ::close(fd);
    return ok;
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

// The library writes its word before main; nothing within the time limit
// means the program runs without it.
bool wait_until_active(int fd) {
    const char kActive[] = "qzsim-active\n";
    char buf[32] = {0};
    size_t got = 0;
    struct pollfd pfd{fd, POLLIN, 0};
    int waited_ms = 0;
    while (got < sizeof kActive - 1 && waited_ms < 30000) {
        const int pr = poll(&pfd, 1, 100);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) {
            waited_ms += 100;
            continue;
        }
        const ssize_t n = ::read(fd, buf + got, sizeof kActive - 1 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got == sizeof kActive - 1 && std::memcmp(buf, kActive, got) == 0;
}

// The program's status as qz-sim run's own.
int exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Starts the program with its handshake descriptor at a number of its own
// (above the standard ones); its pid, or -1 with errno.
pid_t start_program(const std::string& file, std::vector<std::string> argv, const std::string& lib,
                    const RunRequest& r, int handshake_write_end) {
    const int handshake_fd = handshake_write_end == 10 ? 11 : 10;
    std::vector<std::string> env = program_environment(lib, r.dir, r.realtime, handshake_fd);
    std::vector<char*> argp = pointers(argv), envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, handshake_write_end, handshake_fd);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, file.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return pid;
}

int run_run(const std::vector<std::string>& args) {
    RunRequest r;
    if (!parse_request(args, &r)) return usage_error(kRun);
    Board board;
    if (!open_board(r.dir, &board, false)) return 2;
    r.dir = normalise_path(board.dir().c_str());
    const std::string lib = preload_library();
    if (access(lib.c_str(), R_OK) != 0) return fail("emulator library not found: " + lib);
    const std::string file = find_program(r.program[0]);
    if (file.empty()) return fail(r.program[0] + ": command not found");
    std::string why;
    if (!preloadable(file, &why)) return fail(why + "; not started");
    int hs[2];
    if (pipe2(hs, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    const pid_t pid = start_program(file, r.program, lib, r, hs[1]);
    ::close(hs[1]);
    if (pid < 0) {
        // As a shell answers a program it cannot start.
        std::fprintf(stderr, "qz-sim: %s: %s\n", file.c_str(), std::strerror(errno));
        ::close(hs[0]);
        return 127;
    }
    const bool active = wait_until_active(hs[0]);
    ::close(hs[0]);
    int status = 0;
    if (!active) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 125) return 125;
        return fail("the emulation did not become active in " + r.program[0] + "; stopped it");
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return exit_status(status);
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_VERB(Run, qzsim::kRun)
