// The programs a program of the board starts: the exec family and
// posix_spawn. A system command (reboot, killall, mount, a service
// manager...: is_system_command) never starts: "qz-sim shell" starts in its
// place and serves its words as the board's shell serves them, so a process
// that execs one ends with the command's status, a spawner's wait sees it,
// and the spawn's file actions and attributes apply. Every other program
// starts as it would, a path in the board's own directories taken under the
// board directory, and on the board: a program started on the board
// through its environment starts its programs with the emulator's
// variables they lack put back, and refuses those the emulator cannot be
// preloaded into (they would reach the host's devices). glibc's exec calls
// that search PATH (and its execl family) reach the kernel beneath the
// interposers, so they are done here.
#include <alloca.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dispatch.h"
#include "program_file.h"
#include "real.h"
#include "../models/board_system.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

constexpr char kShellVerb[] = "shell";
// Named in qz-sim shell's environment, the board would attach the library
// to it as well, beside qz-sim's own use of the board.
constexpr char kBoardVariable[] = "QZ_SIM_BOARD=";
constexpr char kRealtimeVariable[] = "QZ_SIM_REALTIME=";
constexpr char kPreloadVariable[] = "LD_PRELOAD=";
// The mark of the qz-sim run whose tree the process is of: its watchdog
// finds the tree by it once the runner has died.
constexpr char kRunVariable[] = "QZ_SIM_RUN=";
#if defined(__SANITIZE_ADDRESS__)
// A sanitized emulator is preloaded ahead of the sanitizer's runtime.
constexpr char kSanitizerVariable[] = "ASAN_OPTIONS=";
constexpr char kSanitizerOption[] = "verify_asan_link_order=0";
#endif
constexpr char kDefaultSearch[] = "/bin:/usr/bin";  // execvp's when PATH is not set
constexpr char kScriptShell[] = "/bin/sh";          // runs a file without "#!", as execvp does
// What exec answers for a program the emulator cannot be preloaded into, as
// for a file on a file system mounted noexec. Not ENOEXEC: a shell and
// execvp would then run the program's file as a shell script.
constexpr int kNotEmulated = EACCES;

// qz-sim beside this library (the build tree), else where the install puts
// it relative to the library.
const std::string& shell_program();

// A program start as it is made: the file, its arguments and environment.
struct Start {
    const char* path;
    char* const* argv;
    char* const* envp;
    bool served;  // qz-sim shell, in a system command's place
    int refused;  // the errno of a start refused, or 0
    bool closes = false;  // the nodes the exec closes were told (d::exec_closes_nodes)
};

// What a program started on the board through its environment (qz-sim
// run's program and what it starts) gives the programs it starts where
// their environment lacks it, made at its start: its clock's pace as it
// was started, this library (the board is the one it is on when it starts
// them). And qz-sim, the emulator's own command, which starts as its
// environment says.
struct OnBoard {
    bool started = false;
    std::string realtime, preload;  // whole entries, "NAME=VALUE"
    std::string run;                // the run's mark, whole; "" when not started by a run
    std::string library;            // this library's file, absolute
    std::string command;            // qz-sim's file, absolute
};
OnBoard& on_board() {
    static auto* kept = new OnBoard();
    return *kept;
}

// Whether an environment entry is of the variable ("NAME=").
template <size_t N>
bool names(const char* entry, const char (&variable)[N]) {
    return strncmp(entry, variable, N - 1) == 0;
}

// Whether an LD_PRELOAD list (blanks or colons between) names the library.
bool preloads(const char* list, const std::string& library) {
    for (const char* at = list; *at;) {
        const size_t n = strcspn(at, ": ");
        if (n == library.size() && strncmp(at, library.c_str(), n) == 0) return true;
        at += n;
        if (*at) ++at;
    }
    return false;
}

// The arguments and environment of the served start, kept until the exec
// or spawn.
struct ServedStart {
    std::vector<std::string> words;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

Start serve_in_place(const std::vector<std::string>& words, char* const envp[]) {
    static thread_local ServedStart a;
    a.words = {shell_program(), kShellVerb, d::board_dir(), "--"};
    a.words.insert(a.words.end(), words.begin(), words.end());
    a.argv.clear();
    for (std::string& w : a.words) a.argv.push_back(w.data());
    a.argv.push_back(nullptr);
    a.envp.clear();
    for (char* const* e = envp; e && *e; ++e)
        if (!names(*e, kBoardVariable)) a.envp.push_back(*e);
    a.envp.push_back(nullptr);
    return {a.words[0].c_str(), a.argv.data(), a.envp.data(), true, 0};
}

// This library's file, as the loader names it ("" when it cannot say).
std::string library_file() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&serve_in_place), &info) && info.dli_fname) return info.dli_fname;
    return "";
}

const std::string& shell_program() {
    static const std::string path = [] {
        std::string dir = library_file();
        dir.erase(dir.rfind('/') + 1);
        const std::string beside = dir + "qz-sim";
        return r::next_access()(beside.c_str(), X_OK) == 0 ? beside : dir + QZSIM_CLI_FROM_LIBRARY;
    }();
    return path;
}

// envp with the emulator's variables that a program of the board must have
// to run on it put back where they are missing: the board, its clock's
// pace, the library among the preloads (first, as qz-sim run puts it), the
// run's mark. envp itself when nothing is missing. A board that envp names stays.
char* const* board_environment(char* const envp[]) {
    const OnBoard& kept = on_board();
    static thread_local std::string board_entry;
    const char* board = nullptr;
    const char* realtime = nullptr;
    const char* preload = nullptr;
    bool run = kept.run.empty();
    for (char* const* e = envp; e && *e; ++e) {
        if (names(*e, kBoardVariable) && (*e)[sizeof kBoardVariable - 1]) board = *e;
        if (names(*e, kRealtimeVariable)) realtime = *e;
        if (names(*e, kPreloadVariable)) preload = *e + sizeof kPreloadVariable - 1;
        run = run || names(*e, kRunVariable);
    }
    const bool preloaded = preload && preloads(preload, kept.library);
#if defined(__SANITIZE_ADDRESS__)
    const char* sanitizer = nullptr;
    for (char* const* e = envp; e && *e; ++e)
        if (names(*e, kSanitizerVariable)) sanitizer = *e;
    const bool sanitizer_set = sanitizer && strstr(sanitizer, kSanitizerOption);
#else
    const bool sanitizer_set = true;
#endif
    if (board && realtime && preloaded && run && sanitizer_set) return envp;
    static thread_local std::vector<char*> env;
    static thread_local std::string preload_entry, sanitizer_entry;
    env.clear();
    for (char* const* e = envp; e && *e; ++e) {
        const bool replaced = (!board && names(*e, kBoardVariable)) ||
                              (!preloaded && names(*e, kPreloadVariable))
#if defined(__SANITIZE_ADDRESS__)
                              || (!sanitizer_set && names(*e, kSanitizerVariable))
#endif
            ;
        if (!replaced) env.push_back(*e);
    }
    if (!board) {
        board_entry = std::string(kBoardVariable) + d::board_dir();
        env.push_back(board_entry.data());
    }
    if (!realtime) env.push_back(const_cast<char*>(kept.realtime.c_str()));
    if (!run) env.push_back(const_cast<char*>(kept.run.c_str()));
    if (!preloaded) {
        preload_entry = kept.preload;
        if (preload && *preload) preload_entry.append(":").append(preload);
        env.push_back(preload_entry.data());
    }
#if defined(__SANITIZE_ADDRESS__)
    if (!sanitizer_set) {
        sanitizer_entry = sanitizer && sanitizer[sizeof kSanitizerVariable - 1]
                              ? std::string(sanitizer) + ":" + kSanitizerOption
                              : std::string(kSanitizerVariable) + kSanitizerOption;
        env.push_back(sanitizer_entry.data());
    }
#endif
    env.push_back(nullptr);
    return env.data();
}

// A program of the board that the emulator cannot be preloaded into would
// run against the host's devices: not started, said in the journal (`exec
// PATH -> EACCES (statically linked)`, `spawn ...`) and on standard error.
// name: the program as the caller names it; file: where it is on the host.
// 0, or the errno of the refusal.
int refusal(const char* name, const char* file, bool spawned) {
    if (r::next_access()(file, X_OK) != 0) return 0;  // the exec fails on its own
    std::string why;
    const qzsim::Preload preload = qzsim::preload_into(file, &why);
    if (preload == qzsim::Preload::Yes || preload == qzsim::Preload::NoProgram) return 0;
    int ignored;
    d::serve_on_board(
        [&](const qzsim::Board& b, bool*) {
            b.journal({spawned ? "spawn " : "exec ", name, " -> ", strerrorname_np(kNotEmulated), " (",
                       qzsim::preload_refusal(preload), ")"});
            return 0;
        },
        &ignored);
    dprintf(STDERR_FILENO, "qz-sim: %s; not started\n", why.c_str());
    return kNotEmulated;
}

// The board files a program inherits open are the board's only where the
// emulator runs in it: said, when it will not, since nothing else would
// (a program that attached itself starts its programs as their environment
// says).
void say_if_not_emulated(const char* path, char* const envp[]) {
    std::string why;
    if (r::next_access()(path, X_OK) != 0) return;  // the exec fails
    const qzsim::Preload preload = qzsim::preload_into(path, &why);
    if (preload == qzsim::Preload::NoProgram) return;
    if (preload == qzsim::Preload::Yes) {
        for (char* const* e = envp; e && *e; ++e)
            if (names(*e, kBoardVariable)) return;
        why = std::string(path) + " is started without the board in its environment";
    }
    dprintf(STDERR_FILENO, "qz-sim: %s; the board files it inherits open reach nothing there\n", why.c_str());
}

// What starting path (as the program names it) with argv and envp runs,
// handed the board descriptors it inherits (spawned: as a child of this
// process, not its new image, after the spawn's file actions), or that it
// is refused. A file that is not there is left to the exec to fail on.
Start plan(const char* path, char* const argv[], char* const envp[], bool spawned = false,
           const posix_spawn_file_actions_t* actions = nullptr) {
    Start s{path, argv, envp, false, 0};
    if (!path || !d::active()) return s;
    const int saved = errno;
    static thread_local std::string storage;
    s.path = d::host_path(path, &storage);
    char resolved[PATH_MAX];
    bool emulator = false;
    if (r::next_realpath()(s.path, resolved)) {
        const std::vector<std::string> words =
            qzsim::system_command_words(s.path, resolved, argv);
        if (!words.empty()) s = serve_in_place(words, envp);
        emulator = on_board().command == resolved;
    }
    if (!s.served) {
        const bool on = on_board().started && !emulator;
        if (on && (s.refused = refusal(path, s.path, spawned)) != 0) {
            errno = saved;
            return s;
        }
        char* const* env = on ? board_environment(envp) : envp;
        bool handed;
        s.envp = d::handing_environment(env, spawned, actions, &handed);
        if (handed && !on) say_if_not_emulated(s.path, env);
    }
    if (!spawned) s.closes = d::exec_closes_nodes(false);
    errno = saved;
    return s;
}

// An exec that returned: what it was to close stays open.
void exec_failed(bool closes) {
    if (!closes) return;
    const int err = errno;
    d::exec_closes_nodes(true);
    errno = err;
}

// A board path is no program (sysfs is mounted noexec, a device node is no
// file): the board's answer, never the host's. Only names that may be the
// board's are looked at, so an exec after vfork allocates nothing.
bool refuses_exec(int dirfd, const char* path) {
    if (!path || (strncmp(path, "/sys", 4) != 0 && strncmp(path, "/dev/", 5) != 0 && !strstr(path, "/.") &&
                  dirfd == AT_FDCWD))
        return false;
    bool handled;
    const int result = d::change(dirfd, path, d::Change::Execute, &handled);
    return handled && d::as_libc(result) != 0;
}

// A start refused.
int refused(const Start& s) {
    errno = s.refused;
    return -1;
}

// A served start that did not happen: said, since nothing else would.
int not_started(const Start& s) {
    if (s.served) {
        const int err = errno;
        dprintf(STDERR_FILENO, "qz-sim: cannot start the board's shell %s: %s; '%s' not run\n", s.path,
                strerror(err), s.argv[4]);
        errno = err;
    }
    return -1;
}

// The arguments of an execl call: their number, then the array (the
// caller's, on its stack) filled.
size_t count_args(const char* arg, va_list* ap) {
    if (!arg) return 0;
    size_t n = 1;
    while (va_arg(*ap, const char*)) ++n;
    return n;
}

void fill_args(char** argv, const char* arg, va_list* ap, size_t n) {
    if (n > 0) argv[0] = const_cast<char*>(arg);
    for (size_t i = 1; i < n; ++i) argv[i] = va_arg(*ap, char*);
    argv[n] = nullptr;
}

}  // namespace

extern "C" char** environ;

extern "C" {

// A child that vfork made runs on its parent's stack until the exec: the
// frames of a call that does not return must leave nothing on it (the
// address sanitizer's marks left out); what they call returns.
__attribute__((no_sanitize_address)) int execve(const char* path, char* const argv[],
                                                char* const envp[]) noexcept {
    if (refuses_exec(AT_FDCWD, path)) return -1;
    const Start s = plan(path, argv, envp);
    if (s.refused) return refused(s);
    r::next_execve()(s.path, s.argv, s.envp);
    exec_failed(s.closes);
    return not_started(s);
}

__attribute__((no_sanitize_address)) int execv(const char* path, char* const argv[]) noexcept {
    return execve(path, argv, environ);
}

}  // extern "C"

namespace {

// execve, and a file that is no program (no "#!") run by the shell.
__attribute__((no_sanitize_address)) int exec_or_script(const char* path, char* const argv[],
                                                        char* const envp[]) {
    execve(path, argv, envp);
    if (errno != ENOEXEC) return -1;
    size_t argc = 0;
    while (argv[argc]) ++argc;
    char** script = static_cast<char**>(alloca((argc + 3) * sizeof(char*)));
    script[0] = const_cast<char*>(kScriptShell);
    script[1] = const_cast<char*>(path);
    for (size_t i = 1; i <= argc; ++i) script[i + 1] = argv[i];
    script[argc > 0 ? argc + 1 : 2] = nullptr;
    const bool closes = d::exec_closes_nodes(false);
    r::next_execve()(kScriptShell, script, envp);
    exec_failed(closes);
    return -1;
}

// An entry of a PATH list: the next candidate for file into buf, as execvp
// makes it (an empty entry is the working directory); false at the end.
// Entries too long for a path are passed over.
bool next_candidate(const char** list, const char* file, char* buf, size_t size) {
    while (*list) {
        const char* entry = *list;
        const char* end = strchrnul(entry, ':');
        *list = *end ? end + 1 : nullptr;
        size_t n = static_cast<size_t>(end - entry);
        const size_t file_len = strlen(file);
        if (n + file_len + 2 > size) continue;
        memcpy(buf, entry, n);
        if (n > 0) buf[n++] = '/';
        memcpy(buf + n, file, file_len + 1);
        return true;
    }
    return false;
}

constexpr size_t kCandidateSize = PATH_MAX + NAME_MAX + 2;

// The errors after which execvp goes on to the next entry of PATH.
bool tries_next(int err) {
    return err == EACCES || err == ENOENT || err == ESTALE || err == ENOTDIR || err == ENODEV || err == ETIMEDOUT;
}

// The file posix_spawnp would start, into buf (with a directory, so that
// it is not searched for again); 0, or the error it would give.
int find_for_spawn(const char* file, char* buf, size_t size) {
    const char* search = getenv("PATH");
    const char* list = search ? search : kDefaultSearch;
    bool denied = false;
    char candidate[kCandidateSize];
    while (next_candidate(&list, file, candidate, sizeof candidate)) {
        struct stat st;
        static thread_local std::string storage;
        const char* host = d::host_path(candidate, &storage);
        if (r::next_stat()(host, &st) != 0) continue;
        if (S_ISDIR(st.st_mode) || r::next_access()(host, X_OK) != 0) {
            denied = true;
            continue;
        }
        snprintf(buf, size, "%s%s", strchr(candidate, '/') ? "" : "./", candidate);
        return 0;
    }
    return denied ? EACCES : ENOENT;
}

}  // namespace

extern "C" {

__attribute__((no_sanitize_address)) int execvpe(const char* file, char* const argv[],
                                                 char* const envp[]) noexcept {
    if (!d::active()) return r::next_execvpe()(file, argv, envp);
    if (!*file) {
        errno = ENOENT;
        return -1;
    }
    if (strchr(file, '/')) return exec_or_script(file, argv, envp);
    if (strlen(file) > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const char* search = getenv("PATH");
    const char* list = search ? search : kDefaultSearch;
    bool denied = false;
    char candidate[kCandidateSize];
    while (next_candidate(&list, file, candidate, sizeof candidate)) {
        exec_or_script(candidate, argv, envp);
        if (!tries_next(errno)) return -1;
        denied = denied || errno == EACCES;
    }
    errno = denied ? EACCES : ENOENT;
    return -1;
}

__attribute__((no_sanitize_address)) int execvp(const char* file, char* const argv[]) noexcept {
    return execvpe(file, argv, environ);
}

// execl's arguments as an array on the calling frame's stack, with ap left
// after the last (for execle's environment).
#define QZSIM_EXECL_ARGV(arg, argv, ap)                                   \
    va_list ap;                                                           \
    va_start(ap, arg);                                                    \
    const size_t argv##_n = count_args(arg, &ap);                         \
    va_end(ap);                                                           \
    char** argv = static_cast<char**>(alloca((argv##_n + 1) * sizeof(char*))); \
    va_start(ap, arg);                                                    \
    fill_args(argv, arg, &ap, argv##_n)

__attribute__((no_sanitize_address)) int execl(const char* path, const char* arg, ...) noexcept {
    QZSIM_EXECL_ARGV(arg, argv, ap);
    va_end(ap);
    return execve(path, argv, environ);
}

__attribute__((no_sanitize_address)) int execlp(const char* file, const char* arg, ...) noexcept {
    QZSIM_EXECL_ARGV(arg, argv, ap);
    va_end(ap);
    return execvpe(file, argv, environ);
}

__attribute__((no_sanitize_address)) int execle(const char* path, const char* arg, ...) noexcept {
    QZSIM_EXECL_ARGV(arg, argv, ap);
    if (argv_n > 0) (void)va_arg(ap, char*);  // the null that ends the arguments
    char* const* envp = va_arg(ap, char* const*);
    va_end(ap);
    return execve(path, argv, envp);
}

__attribute__((no_sanitize_address)) int fexecve(int fd, char* const argv[], char* const envp[]) noexcept {
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const Start s = plan(self, argv, envp);
    if (s.refused) return refused(s);
    if (s.served) r::next_execve()(s.path, s.argv, s.envp);
    else r::next_fexecve()(fd, argv, s.envp);
    exec_failed(s.closes);
    return not_started(s);
}

__attribute__((no_sanitize_address)) int execveat(int dirfd, const char* path, char* const argv[],
                                                  char* const envp[], int flags) noexcept {
    if (*path && refuses_exec(dirfd, path)) return -1;
    if (!r::next_execveat()) {
        errno = ENOSYS;
        return -1;
    }
    const bool relative = path[0] != '/' && dirfd != AT_FDCWD;
    char named[kCandidateSize + 32];
    if (relative) snprintf(named, sizeof named, "/proc/self/fd/%d%s%s", dirfd, *path ? "/" : "", path);
    const Start s = plan(relative ? named : path, argv, envp);
    if (s.refused) return refused(s);
    if (s.served) r::next_execve()(s.path, s.argv, s.envp);
    else r::next_execveat()(dirfd, relative ? path : s.path, argv, s.envp, flags);
    exec_failed(s.closes);
    return not_started(s);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    const int saved = errno;
    if (refuses_exec(AT_FDCWD, path)) {
        const int refused = errno;
        errno = saved;
        return refused;
    }
    const Start s = plan(path, argv, envp, true, actions);
    if (s.refused) return s.refused;
    const int err = r::next_posix_spawn()(pid, s.path, actions, attr, s.argv, s.envp);
    if (err != 0 && s.served) {
        errno = err;
        not_started(s);
        errno = saved;
    }
    return err;
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    if (!d::active() || !*file) return r::next_posix_spawnp()(pid, file, actions, attr, argv, envp);
    if (strchr(file, '/')) return posix_spawn(pid, file, actions, attr, argv, envp);
    const int saved = errno;
    char found[kCandidateSize + 2];
    const int missing = find_for_spawn(file, found, sizeof found);
    errno = saved;
    if (missing) return missing;
    return posix_spawn(pid, found, actions, attr, argv, envp);
}

}  // extern "C"

namespace qzsim::dispatch {

void start_programs_on_board(bool realtime) {
    OnBoard& kept = on_board();
    auto absolute = [](const std::string& path) {
        char* real = r::next_realpath()(path.c_str(), nullptr);
        const std::string out = real ? real : path;
        free(real);
        return out;
    };
    kept.realtime = std::string(kRealtimeVariable) + (realtime ? "1" : "0");
    for (char** e = environ; e && *e; ++e)
        if (names(*e, kRunVariable)) kept.run = *e;
    kept.library = absolute(library_file());
    kept.preload = kPreloadVariable + kept.library;
    kept.command = absolute(shell_program());
    kept.started = true;
}

void serve_started_system_command(char* const* argv) {
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (!started && argv) started = argv[0];
    if (!started) return;
    // A script: its interpreter's arguments name it, its own follow.
    if (argv && argv[0] && strcmp(argv[0], started) != 0)
        for (size_t i = 1; argv[i]; ++i)
            if (strcmp(argv[i], started) == 0) {
                argv += i;
                break;
            }
    const std::vector<std::string> words = system_command_words(started, "", argv);
    if (words.empty()) return;
    int status = 0;
    serve_on_board([&](const Board& board, bool* ends) { return serve_shell_words(board, words, ends); }, &status);
    _exit(status);
}

}  // namespace qzsim::dispatch
