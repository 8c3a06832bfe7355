// Start-up of the emulator inside a program, and the attach API for programs
// that link the library instead of being preloaded.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dispatch.h"
#include "qzsim.h"
#include "real.h"

namespace {

// "qz-sim run" names the board in the environment, checks it while the
// program starts and says on the handshake descriptor whether it is fit to
// run on; then it waits there for proof that the emulation is active.
constexpr char kGo = 'g';

// The handshake descriptor qz-sim run gave, or -1.
int handshake_fd() {
    const char* hs = getenv("QZ_SIM_HANDSHAKE_FD");
    const int fd = hs ? atoi(hs) : -1;
    return fd > 2 ? fd : -1;
}

// qz-sim run's word that the board is fit; none (it found the board unfit,
// and says why itself, or it died) ends the program before main.
void await_go(int fd) {
    char word = 0;
    ssize_t n;
    while ((n = qzsim::real::read(fd, &word, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1 || word != kGo) _exit(125);
}

// Children of this program must not take a reused descriptor for one. It
// is taken out of environ itself: a program's own unsetenv (bash has one)
// does not reach it before main.
void forget_handshake() {
    static const char kName[] = "QZ_SIM_HANDSHAKE_FD=";
    char** out = environ;
    for (char** e = environ; e && *e; ++e)
        if (strncmp(*e, kName, sizeof kName - 1) != 0) *out++ = *e;
    if (out) *out = nullptr;
}

__attribute__((constructor)) void qzsim_start(int, char** argv, char**) {
    qzsim::real::next__exit();  // looked up now: a vfork child ending may not look things up
    const char* dir = getenv("QZ_SIM_BOARD");
    if (!dir || !*dir) return;
    const int hs = handshake_fd();
    if (hs >= 0) await_go(hs);
    const char* rt = getenv("QZ_SIM_REALTIME");
    const bool realtime = rt && strcmp(rt, "1") == 0;
    std::string why;
    if (!qzsim::dispatch::attach(dir, realtime, &why)) {
        // Never run a program meant for the board against the real system.
        fprintf(stderr, "qz-sim: %s; refusing to run unemulated\n", why.c_str());
        _exit(125);
    }
    qzsim::dispatch::start_programs_on_board(realtime);
    if (hs >= 0) {
        static const char kActive[] = "qzsim-active\n";
        qzsim::real::write_all(hs, kActive, sizeof kActive - 1);
        qzsim::real::close(hs);
    }
    forget_handshake();
    qzsim::dispatch::adopt_handed_descriptors();
    qzsim::dispatch::serve_started_system_command(argv);
}

}  // namespace

extern "C" {

int qzsim_attach(const char* dir) {
    if (!dir) {
        errno = EINVAL;
        return -1;
    }
    std::string why;
    if (qzsim::dispatch::attach(dir, false, &why)) return 0;
    errno = ENOENT;
    return -1;
}

void qzsim_detach(void) { qzsim::dispatch::detach(); }

const char* qzsim_board(void) { return qzsim::dispatch::board_dir(); }

}
