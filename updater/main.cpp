// updater: installs the software tree staged in /tmp/build into /opt/quazel
// and reboots the board. Started by whoever staged the tree; prints nothing.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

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

int main() {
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
