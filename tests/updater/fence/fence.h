// Runs the real updater where it cannot harm the machine: a private PID and
// mount namespace in which /tmp/build and /opt/quazel are test directories,
// /bin/sh is a stand-in that logs each command and runs it with a PATH of
// logging stubs only (one for each system command: reboot, killall, mount,
// the service managers...), and /run (the service manager's sockets) and
// /var/log (where a reboot leaves its record) are empty.
#ifndef QZ_TEST_UPDATER_FENCE_H
#define QZ_TEST_UPDATER_FENCE_H

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mount_namespace.h"

namespace fence {

// Where the work directory appears inside the namespace.
constexpr const char* kInside = "/opt/fence";

enum class Stage { Directory, Missing, Link };

struct Outcome {
    std::string skip;    // namespaces unavailable: why
    std::string error;   // the fence itself failed
    int starter = -1;    // exit status of the process that was started
    int daemon = -1;     // exit status of the detached process
    std::vector<std::string> commands;  // as handed to the shell, in order
    std::vector<std::string> stubs;     // stub invocations, in order of completion
    std::string out, err;               // the started process's standard output and error
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    chmod(path.c_str(), mode);
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline int statusOf(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

class Fence {
public:
    Fence() {
        char tmpl[] = "/tmp/qz-updater-fence-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
        for (const char* sub : {"stage", "install", "outside", "stubs", "out"})
            mkdir(path(sub).c_str(), 0755);
        // Mount points for the updater and the real shell inside.
        writeFile(path("updater"), "");
        writeFile(path("realsh"), "");
        mkfifo(path("gate").c_str(), 0600);

        const std::string in = kInside;
        const std::string shebang = "#!" + in + "/realsh\n";
        writeFile(path("sh"),
                  shebang +
                      "if [ \"$1\" = -c ]; then\n"
                      "  printf '%s\\n' \"$2\" >> " + in + "/out/commands.log\n"
                      "  [ -e " + in + "/out/daemon.pid ] || echo $PPID > " + in + "/out/daemon.pid\n"
                      "fi\n"
                      "PATH=" + in + "/stubs\n"
                      "export PATH\n"
                      "exec " + in + "/realsh \"$@\"\n",
                  0755);
        const std::string log = "printf '%s\\n' \"${0##*/}${*:+ $*}\" >> " + in + "/out/stubs.log\n";
        // The first command waits until the fence has seen the starter return.
        writeFile(path("stubs/killall"),
                  shebang + "[ \"$1\" = nginx ] && read _ < " + in + "/gate\n" + log, 0755);
        for (const char* stub : {"mount", "umount", "reboot", "poweroff", "halt", "shutdown", "init", "telinit",
                                 "killall5", "pkill", "systemctl", "service", "start-stop-daemon", "invoke-rc.d",
                                 "nohup"})
            writeFile(path(std::string("stubs/") + stub), shebang + log, 0755);
    }

    ~Fence() {
        nftw(dir_.c_str(),
             [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
             16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    }

    Fence(const Fence&) = delete;
    Fence& operator=(const Fence&) = delete;

    // The install root becomes a private tmpfs of this size (tmpfs "size="),
    // filled with install() before the run; what it holds afterwards is
    // copied to installedAfter().
    void installOnSmallFileSystem(const std::string& size) { smallInstall_ = size; }
    // The updater is started through this command (say, the emulator's
    // "qz-sim run BOARD --"): the command's arguments, the updater's path
    // after them.
    void startThrough(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
    // Another program in the updater's place (a probe of what programs do).
    void startProgram(std::string path) { program_ = std::move(path); }
    // Starts exactly this command line instead (paths as inside the fence).
    void startCommand(std::vector<std::string> argv) { command_ = std::move(argv); }
    std::string installedAfter() const { return path("out/installed"); }

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
    std::string stage() const { return path("stage"); }
    std::string install() const { return path("install"); }
    std::string outside() const { return path("outside"); }

    // Starts the updater with the given arguments (none: as the board does).
    Outcome run(Stage stage, const std::vector<std::string>& args = {},
                std::chrono::seconds limit = std::chrono::seconds(20)) const {
        Outcome outcome;
        char shell[PATH_MAX];
        if (realpath("/bin/sh", shell) == nullptr) {
            outcome.error = "no /bin/sh";
            return outcome;
        }
        std::string realShell = shell;

        pid_t outer = fork();
        if (outer < 0) {
            outcome.error = "fork failed";
            return outcome;
        }
        if (outer == 0) enterNamespaces(stage, realShell, args);

        int wstatus = 0;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (waitpid(outer, &wstatus, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                // The namespace's first process dies with its parent, and with it the namespace.
                kill(outer, SIGKILL);
                waitpid(outer, &wstatus, 0);
                outcome.error = "fenced run did not finish in time";
                return outcome;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        int code = statusOf(wstatus);
        std::string message = readFile(path("out/fence.error"));
        if (code == kNoNamespaces) {
            outcome.skip = "mount and PID namespaces are not available: " + message;
            return outcome;
        }
        if (code != 0) {
            outcome.error = "fence setup failed (" + std::to_string(code) + "): " + message;
            return outcome;
        }
        std::istringstream result(readFile(path("out/fence.result")));
        std::string word;
        result >> word >> outcome.starter >> word >> outcome.daemon;
        outcome.commands = lines(readFile(path("out/commands.log")));
        outcome.stubs = lines(readFile(path("out/stubs.log")));
        outcome.out = readFile(path("out/stdout.log"));
        outcome.err = readFile(path("out/stderr.log"));
        return outcome;
    }

private:
    static constexpr int kNoNamespaces = 2;
    static constexpr int kSetupFailed = 3;

    [[noreturn]] void fail(int code, const std::string& what) const { report(code, what + ": " + std::strerror(errno)); }

    [[noreturn]] void report(int code, const std::string& text) const {
        int fd = open(path("out/fence.error").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ssize_t n = write(fd, text.data(), text.size());
            (void)n;
            close(fd);
        }
        _exit(code);
    }

    // Child of the test: unshares, then waits for the namespace's first process.
    [[noreturn]] void enterNamespaces(Stage stage, const std::string& realShell,
                                      const std::vector<std::string>& args) const {
        const std::string unavailable = qztest::private_mount_namespace(CLONE_NEWPID);
        if (!unavailable.empty()) report(kNoNamespaces, unavailable);
        pid_t init = fork();
        if (init < 0) fail(kSetupFailed, "fork");
        if (init == 0) {
            // Killing the parent (on a time-out) ends the namespace too.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            initProcess(stage, realShell, args);
        }
        int wstatus = 0;
        while (waitpid(init, &wstatus, 0) < 0 && errno == EINTR) {
        }
        _exit(statusOf(wstatus));
    }

    void bind(const std::string& from, const std::string& to) const {
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            fail(kSetupFailed, "bind " + from + " on " + to);
    }

    void copyTree(const std::string& from, const std::string& to) const {
        std::error_code ec;
        std::filesystem::copy(from, to,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                              ec);
        if (ec) fail(kSetupFailed, "copy " + from + " to " + to + ": " + ec.message());
    }

    void tmpfs(const char* where, const char* options) const {
        if (mount("fence", where, "tmpfs", MS_NOSUID | MS_NODEV, options) != 0)
            fail(kSetupFailed, std::string("tmpfs on ") + where);
    }

    // A tree the run needs (the checkout, the build) that a file system of
    // the fence would hide, held open so it can be bound back in place.
    struct Kept {
        int fd;
        std::string path;
    };

    static bool under(const std::string& path, const std::string& dir) {
        return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
    }

    std::vector<Kept> keepTrees(std::initializer_list<const char*> trees) const {
        std::vector<Kept> kept;
        for (const char* tree : trees) {
            char* real = realpath(tree, nullptr);
            if (real == nullptr) continue;
            const std::string path = real;
            free(real);
            bool hidden = false;
            for (const char* covered : {"/opt", "/tmp", "/run"}) hidden = hidden || under(path, covered);
            bool inside = false;
            for (const Kept& k : kept) inside = inside || under(path, k.path);
            if (!hidden || inside) continue;
            const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) fail(kSetupFailed, "open " + path);
            kept.push_back({fd, path});
        }
        return kept;
    }

    void restoreTrees(const std::vector<Kept>& kept) const {
        for (const Kept& k : kept) {
            std::error_code ec;
            std::filesystem::create_directories(k.path, ec);
            if (ec) fail(kSetupFailed, "mkdir " + k.path + ": " + ec.message());
            bind("/proc/self/fd/" + std::to_string(k.fd), k.path);
            close(k.fd);
        }
    }

    // PID 1 of the namespace: builds the fence, starts the updater, opens
    // the gate once the starter has returned, and reaps every process.
    [[noreturn]] void initProcess(Stage stage, const std::string& realShell,
                                  const std::vector<std::string>& args) const {
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            fail(kSetupFailed, "mount /proc");
        bind(program_, path("updater"));
        bind(realShell, path("realsh"));

        const std::string in = kInside;
        const std::vector<Kept> kept = keepTrees({QZ_SOURCE_DIR, QZ_BINARY_DIR});
        tmpfs("/opt", "mode=755");
        if (mkdir("/opt/quazel", 0755) != 0 || mkdir(kInside, 0755) != 0)
            fail(kSetupFailed, "mkdir under /opt");
        bind(dir_, in);
        if (smallInstall_.empty()) {
            bind(in + "/install", "/opt/quazel");
        } else {
            tmpfs("/opt/quazel", ("mode=755,size=" + smallInstall_).c_str());
            copyTree(in + "/install", "/opt/quazel");
        }
        tmpfs("/tmp", "mode=1777");
        // The outside directory keeps its place beside the staging root.
        if (mkdir("/tmp/outside", 0755) != 0) fail(kSetupFailed, "mkdir /tmp/outside");
        bind(in + "/outside", "/tmp/outside");
        tmpfs("/run", "mode=755");
        tmpfs("/var/log", "mode=755");
        if (stage == Stage::Directory) {
            if (mkdir("/tmp/build", 0755) != 0) fail(kSetupFailed, "mkdir /tmp/build");
            bind(in + "/stage", "/tmp/build");
        } else if (stage == Stage::Link) {
            if (symlink((in + "/stage").c_str(), "/tmp/build") != 0)
                fail(kSetupFailed, "link /tmp/build");
        }
        restoreTrees(kept);
        bind(in + "/sh", "/bin/sh");

        pid_t starter = fork();
        if (starter < 0) fail(kSetupFailed, "fork updater");
        if (starter == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(open((in + "/out/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2(open((in + "/out/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            const std::string pathEnv = "PATH=" + in + "/stubs";
            const std::string updater = in + "/updater";
            std::vector<char*> argv;
            for (const std::string& a : command_.empty() ? launcher_ : command_)
                argv.push_back(const_cast<char*>(a.c_str()));
            if (command_.empty()) {
                argv.push_back(const_cast<char*>(launcher_.empty() ? "updater" : updater.c_str()));
                for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            char* const envp[] = {const_cast<char*>(pathEnv.c_str()), nullptr};
            execve(!command_.empty() ? command_[0].c_str() : launcher_.empty() ? updater.c_str() : launcher_[0].c_str(),
                   argv.data(), envp);
            _exit(127);
        }
        int wstatus = 0;
        waitpid(starter, &wstatus, 0);
        int starterStatus = statusOf(wstatus);

        // The detached process names itself through the shell stand-in. When
        // no process is left (the updater did not detach) there is none; one
        // that ends before naming itself is taken as the detached process.
        pid_t daemon = -1;
        int daemonStatus = -1;
        bool gone = false;
        const std::string pidFile = in + "/out/daemon.pid";
        for (int i = 0; i < 3000 && daemon < 0 && !gone; ++i) {
            std::string text = readFile(pidFile);
            if (!text.empty() && text.back() == '\n') {
                daemon = std::atoi(text.c_str());
                break;
            }
            pid_t ended = waitpid(-1, &wstatus, WNOHANG);
            if (ended > 0) daemonStatus = statusOf(wstatus);
            gone = ended > 0 || (ended < 0 && errno == ECHILD);
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (daemon > 0) {
            // Termination requests while it works must be ignored.
            for (int sig : {SIGCHLD, SIGHUP, SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM,
                            SIGUSR1, SIGUSR2})
                kill(daemon, sig);
            int gate = open((in + "/gate").c_str(), O_WRONLY);
            if (gate >= 0) {
                ssize_t n = write(gate, "\n", 1);
                (void)n;
                close(gate);
            }
        }

        for (;;) {
            pid_t pid = waitpid(-1, &wstatus, 0);
            if (pid < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (pid == daemon) daemonStatus = statusOf(wstatus);
        }
        if (!smallInstall_.empty()) copyTree("/opt/quazel", in + "/out/installed");
        writeFile(in + "/out/fence.result", "starter " + std::to_string(starterStatus) +
                                                " daemon " + std::to_string(daemonStatus) + "\n");
        _exit(0);
    }

    std::string dir_;
    std::string smallInstall_;
    std::vector<std::string> launcher_;
    std::vector<std::string> command_;
    std::string program_ = QZ_UPDATER_BIN;
};

}  // namespace fence

#endif
