// What a program of the board reaches of the board's own system rather than
// the host's: the shell of system() and popen(), which the board serves,
// and the emulator's own descriptors, which a program that closes
// everything (a daemon) leaves open. The programs it starts are
// program_start.cpp's, the calls that act on the whole machine
// machine_calls.cpp's, the calls that name a path paths.cpp's.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "dispatch.h"
#include "node.h"
#include "real.h"
#include "state.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

// Streams popen handed out for lines the board's shell served: their status.
std::map<FILE*, int>& served_streams() {
    static auto* m = new std::map<FILE*, int>();
    return *m;
}

// close_range without the emulator's own descriptors.
int close_range_keeping(unsigned int first, unsigned int last, int flags) {
    int kept[8];
    const int n = qzsim::kept_descriptors(kept, 8);
    unsigned int from = first;
    for (int i = 0; i < n; ++i) {
        const unsigned int fd = static_cast<unsigned int>(kept[i]);
        if (fd < from || fd > last) continue;
        if (fd > from && r::next_close_range()(from, fd - 1, flags) != 0) return -1;
        from = fd + 1;
    }
    return from > last ? 0 : r::next_close_range()(from, last, flags);
}

}  // namespace

extern "C" {

// ---- the board's shell ------------------------------------------------------------

int system(const char* line) {
    if (!line) return d::active() ? 1 : r::next_system()(line);  // a shell is there
    bool handled;
    const int status = d::shell(line, &handled);
    return handled ? W_EXITCODE(status, 0) : r::next_system()(line);
}

// A served line's stream reads nothing and takes whatever is written.
FILE* popen(const char* line, const char* mode) {
    bool handled;
    if (!line || !mode || (mode[0] != 'r' && mode[0] != 'w') || !d::active()) return r::next_popen()(line, mode);
    const int status = d::shell(line, &handled);
    if (!handled) return r::next_popen()(line, mode);
    FILE* f = r::next_fopen()("/dev/null", mode[0] == 'r' ? "re" : "we");
    if (!f) return nullptr;
    qzsim::ProcessLock lock;
    served_streams()[f] = W_EXITCODE(status, 0);
    return f;
}

int pclose(FILE* f) {
    int status = -1;
    {
        qzsim::ProcessLock lock;
        auto it = served_streams().find(f);
        if (it != served_streams().end()) {
            status = it->second;
            served_streams().erase(it);
        }
    }
    if (status < 0) return r::next_pclose()(f);
    fclose(f);
    return status;
}

// ---- descriptors a program closes in bulk -------------------------------------

int close_range(unsigned int first, unsigned int last, int flags) noexcept {
    if (!r::next_close_range()) {
        errno = ENOSYS;
        return -1;
    }
    return close_range_keeping(first, last, flags);
}

void closefrom(int lowfd) noexcept {
    if (lowfd < 0) lowfd = 0;
    if (close_range_keeping(static_cast<unsigned int>(lowfd), ~0u, 0) == 0) return;
    // Without close_range, one at a time (through close, which keeps ours).
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = lowfd; fd < limit; ++fd) close(static_cast<int>(fd));
}

}  // extern "C"
