// The standard streams on board descriptors. stdio's own reads and writes
// reach the kernel beneath the interposers, so a stream over a descriptor
// that becomes a board descriptor (a shell's `echo 906 > export` makes
// the file standard output with dup2, then writes through stdout) would
// write to what stands behind it. While standard input, output or error
// is a board descriptor, the stream of that name is one through the model
// instead, and the program's own stream is set aside; it is put back,
// holding what it held, when the descriptor is the host's again.
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "dispatch.h"
#include "node.h"
#include "real.h"

namespace qzsim::dispatch {
namespace {

struct Standard {
    FILE* set_aside = nullptr;  // the program's stream
    FILE* ours = nullptr;       // the one through the model, while it stands in
};
Standard g_standard[3];

int descriptor_of(void* cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)); }

// The board's node while the descriptor is one, else the host's file (a
// flush after the descriptor went back goes where stdio's would).
ssize_t stream_read(void* cookie, char* buf, size_t size) {
    const int fd = descriptor_of(cookie);
    bool handled;
    const ssize_t r = read(fd, buf, size, &handled);
    return handled ? as_libc(r) : real::read(fd, buf, size);
}
ssize_t stream_write(void* cookie, const char* buf, size_t size) {
    const int fd = descriptor_of(cookie);
    bool handled;
    ssize_t r = write(fd, buf, size, &handled);
    r = handled ? as_libc(r) : real::write(fd, buf, size);
    return r < 0 ? 0 : r;  // stdio takes 0 as the error, errno says which
}
int stream_seek(void* cookie, off64_t* pos, int whence) {
    const int fd = descriptor_of(cookie);
    bool handled;
    off64_t r = lseek(fd, *pos, whence, &handled);
    r = handled ? as_libc(r) : real::lseek(fd, *pos, whence);
    if (r < 0) return -1;
    *pos = r;
    return 0;
}
int stream_close(void*) { return 0; }  // the descriptor is the program's

}  // namespace

void standard_descriptor_changed(int fd) {
    if (fd < 0 || fd > STDERR_FILENO || !active() || shares_parents_memory()) return;
    FILE** const streams[] = {&stdin, &stdout, &stderr};
    std::string path;
    const bool board = node_path(fd, &path);
    Standard& s = g_standard[fd];
    if (board == (s.ours != nullptr)) return;
    if (board) {
        cookie_io_functions_t io{stream_read, stream_write, stream_seek, stream_close};
        FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), fd == STDIN_FILENO ? "r" : "w", io);
        if (!f) return;
        f->_fileno = fd;  // fileno() names the descriptor, as for the program's stream
        if (fd == STDERR_FILENO) setvbuf(f, nullptr, _IONBF, 0);
        s.set_aside = *streams[fd];
        s.ours = f;
        *streams[fd] = f;
        return;
    }
    FILE* ours = s.ours;
    s.ours = nullptr;
    // Unless the program put a stream of its own there meanwhile.
    if (*streams[fd] == ours) *streams[fd] = s.set_aside;
    fclose(ours);
}

}  // namespace qzsim::dispatch
