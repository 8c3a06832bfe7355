// updater: installs the software tree staged in /tmp/build into /opt/quazel
// and reboots the board. Started by whoever staged the tree; prints nothing.
// Given any argument it acts on nothing: -h, --help and --version answer,
// any other argument is a usage error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "options.h"
#include "qz_version.h"
#include "updater.h"

extern "C" {
const char* SRC_ROOT = "/tmp/build";
const char* DST_ROOT = "/opt/quazel";
}

namespace {

const int kSignals[] = {SIGCHLD, SIGHUP, SIGABRT, SIGFPE, SIGILL,
                        SIGINT,  SIGSEGV, SIGTERM, SIGUSR1, SIGUSR2};

void installHandler(void (*handler)(int)) {
    for (int sig : kSignals) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

// Results are not examined: the reboot is the only outcome either way.
void run(const char* command) {
    int status = std::system(command);
    (void)status;
}

const char kUsage[] =
    "Usage: updater\n"
    "       updater -h | --help | --version\n"
    "\n"
    "Installs the software tree staged in /tmp/build into /opt/quazel and reboots\n"
    "the board. Without arguments it detaches at once, stops nginx and hostapd,\n"
    "remounts /opt/quazel read-write, copies the staged tree over the installed\n"
    "one and reboots; it prints nothing and reports no result. A staged tree that\n"
    "anyone but root could have written is refused first, with a message and\n"
    "status 1: nothing is stopped, copied or rebooted.\n"
    "\n"
    "  -h, --help  print this text and exit\n"
    "  --version   print the version and exit\n";

void usage(FILE* out) { std::fputs(kUsage, out); }

const qz_options::Program kProgram{"updater", QZ_VERSION_REPORT, usage, qz_options::kUsageError};

// Runs before anything is stopped, copied or rebooted; returns the exit status.
int answerArguments(int argc, char** argv) {
    int status = 0;
    if (qz_options::answer(kProgram, argc, argv, &status)) return status;
    return qz_options::usage_error(kProgram, "takes no arguments");
}

// The staged tree is not one to install (said on standard error).
constexpr int kRefused = 1;

}  // namespace

void signalHandlerStrong(int) {}

// _exit: the only way out of a signal handler that is safe.
void signalHandlerDefault(int) { _exit(0); }

void StartDaemon() {
    pid_t pid = fork();
    if (pid < 0) std::exit(1);
    if (pid > 0) _exit(0);
    if (setsid() < 0) std::exit(1);
    long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = limit; fd >= 1; --fd) close(static_cast<int>(fd));
}

int main(int argc, char** argv) {
    if (argc > 1) return answerArguments(argc, argv);
    // Decided before anything is stopped, while the starter can still be told.
    const std::string refused = stagingRootRefusal(SRC_ROOT);
    if (!refused.empty()) {
        std::fprintf(stderr, "updater: %s %s: nothing installed, nothing stopped, no reboot\n", SRC_ROOT,
                     refused.c_str());
        return kRefused;
    }
    StartDaemon();
    installHandler(signalHandlerStrong);

    run("killall nginx");
    run("mount -o rw,remount /opt/quazel");
    run("killall hostapd");

    createDir(DST_ROOT);
    listdir(SRC_ROOT, "", 0);

    run("nohup reboot & disown");
    run("reboot");

    installHandler(signalHandlerDefault);
    run("nohup reboot & disown");
    return 0;
}
