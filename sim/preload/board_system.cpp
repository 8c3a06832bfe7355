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

// close_range as the program has its descriptors: its board descriptors
// closed as close closes them (their nodes end, the journal says so), the
// emulator's own passed by.
int close_range_of_program(unsigned int first, unsigned int last, int flags) {
    if (first > last) {
        errno = EINVAL;
        return -1;
    }
    if (!(flags & CLOSE_RANGE_CLOEXEC))
        for (const d::HeldDescriptor& h : d::held_descriptors()) {
            const unsigned int fd = static_cast<unsigned int>(h.fd);
            bool handled;
            if (fd >= first && fd <= last) d::close(h.fd, &handled);
        }
    unsigned int from = first;
    for (int own = first > INT_MAX ? -1 : qzsim::next_own_descriptor(static_cast<int>(first));
         own >= 0 && static_cast<unsigned int>(own) <= last; own = qzsim::next_own_descriptor(own + 1)) {
        const unsigned int fd = static_cast<unsigned int>(own);
        if (fd > from && r::next_close_range()(from, fd - 1, flags) != 0) return -1;
        from = fd + 1;
    }
    const int result = from > last ? 0 : r::next_close_range()(from, last, flags);
    if (result == 0 && !(flags & CLOSE_RANGE_CLOEXEC))
        for (unsigned int fd = first; fd <= STDERR_FILENO && fd <= last; ++fd)
            d::standard_descriptor_changed(static_cast<int>(fd));
    return result;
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
    return close_range_of_program(first, last, flags);
}

void closefrom(int lowfd) noexcept {
    if (lowfd < 0) lowfd = 0;
    if (close_range_of_program(static_cast<unsigned int>(lowfd), ~0u, 0) == 0) return;
    // Without close_range, one at a time (through close, which keeps ours).
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = lowfd; fd < limit; ++fd) close(static_cast<int>(fd));
}

}  // extern "C"
