// qz-sim run: starts a program with the emulator preloaded and proves that
// the emulation is active in it before letting it go on.
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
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

int run_run(const std::vector<std::string>& args) {
    bool realtime = false;
    std::string dir;
    size_t i = 0;
    for (; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--realtime")
            realtime = true;
        else if (dir.empty())
            dir = args[i];
        else
            return usage_error(kRun);
    }
    if (dir.empty() || i + 1 >= args.size()) return usage_error(kRun);
    std::vector<std::string> prog(args.begin() + static_cast<long>(i) + 1, args.end());

    Board board;
    if (!open_board(dir, &board)) return 2;
    std::string abs_dir = normalise_path(board.dir().c_str());

    std::string lib = preload_library();
    if (access(lib.c_str(), R_OK) != 0) return fail("emulator library not found: " + lib);
    std::string file = find_program(prog[0]);
    if (file.empty()) return fail(prog[0] + ": command not found");
    std::string why;
    if (!preloadable(file, &why)) return fail(why + "; not started");

    int hs[2];
    if (pipe2(hs, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    pid_t pid = fork();
    if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::close(hs[0]);
        // The write end must survive exec: the library reports through it.
        int wfd = fcntl(hs[1], F_DUPFD, 10);
        std::string preload = lib;
        if (const char* old = std::getenv("LD_PRELOAD"))
            if (*old) preload += std::string(":") + old;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv("QZ_SIM_BOARD", abs_dir.c_str(), 1);
        setenv("QZ_SIM_REALTIME", realtime ? "1" : "0", 1);
        setenv("QZ_SIM_HANDSHAKE_FD", std::to_string(wfd).c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
        // A sanitized emulator is preloaded ahead of the sanitizer runtime.
        std::string asan = "verify_asan_link_order=0";
        if (const char* o = std::getenv("ASAN_OPTIONS"))
            if (*o) asan = std::string(o) + ":" + asan;
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
#endif
        std::vector<char*> argv;
        for (auto& a : prog) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(file.c_str(), argv.data());
        std::fprintf(stderr, "qz-sim: %s: %s\n", file.c_str(), std::strerror(errno));
        _exit(127);
    }
    ::close(hs[1]);
    // The library writes its word before main; nothing within the time
    // limit means the program runs without it, so it is stopped at once.
    char buf[32] = {0};
    size_t got = 0;
    const char kActive[] = "qzsim-active\n";
    struct pollfd pfd{hs[0], POLLIN, 0};
    int waited_ms = 0;
    while (got < sizeof kActive - 1 && waited_ms < 30000) {
        int pr = poll(&pfd, 1, 100);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) {
            waited_ms += 100;
            continue;
        }
        ssize_t n = ::read(hs[0], buf + got, sizeof kActive - 1 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(hs[0]);
    bool active = got == sizeof kActive - 1 && std::memcmp(buf, kActive, got) == 0;
    int status = 0;
    if (!active) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return 127;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 125) return 125;
        return fail("the emulation did not become active in " + prog[0] + "; stopped it");
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_VERB(Run, qzsim::kRun)
