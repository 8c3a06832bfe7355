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

// "qz-sim run" names the board in the environment and waits on the
// handshake descriptor for proof that the emulation is active in the child.
__attribute__((constructor)) void qzsim_start(int, char** argv, char**) {
    const char* dir = getenv("QZ_SIM_BOARD");
    if (!dir || !*dir) return;
    const char* rt = getenv("QZ_SIM_REALTIME");
    const bool realtime = rt && strcmp(rt, "1") == 0;
    std::string why;
    if (!qzsim::dispatch::attach(dir, realtime, &why)) {
        // Never run a program meant for the board against the real system.
        fprintf(stderr, "qz-sim: %s; refusing to run unemulated\n", why.c_str());
        _exit(125);
    }
    qzsim::dispatch::start_programs_on_board(realtime);
    if (const char* hs = getenv("QZ_SIM_HANDSHAKE_FD")) {
        int fd = atoi(hs);
        static const char kActive[] = "qzsim-active\n";
        if (fd > 2) {
            qzsim::real::write_all(fd, kActive, sizeof kActive - 1);
            qzsim::real::close(fd);
        }
        // Children of this program must not write to a reused descriptor.
        unsetenv("QZ_SIM_HANDSHAKE_FD");
    }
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
