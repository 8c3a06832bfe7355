// The emulator's side of every interposed call. Each returns with *handled
// set when the call concerned the attached board, with errno as the call
// leaves it; otherwise the caller passes the call to the system (errno is
// then as it was).
#ifndef QZSIM_DISPATCH_H
#define QZSIM_DISPATCH_H

#include <stdio.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qzsim::dispatch {

bool active();
int open(int dirfd, const char* path, int flags, mode_t mode, bool* handled);
// A descriptor the system just handed out for something else: drop any stale entry.
void forget(int fd);
// newfd now refers to what oldfd does (dup, dup2, dup3, F_DUPFD).
void duplicated(int oldfd, int newfd);
int close(int fd, bool* handled);
ssize_t read(int fd, void* buf, size_t count, bool* handled);
ssize_t write(int fd, const void* buf, size_t count, bool* handled);
ssize_t pread(int fd, void* buf, size_t count, off64_t offset, bool* handled);
ssize_t pwrite(int fd, const void* buf, size_t count, off64_t offset, bool* handled);
off64_t lseek(int fd, off64_t offset, int whence, bool* handled);
int ioctl(int fd, unsigned long request, void* arg, bool* handled);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off64_t offset, bool* handled);
int munmap(void* addr, size_t length, bool* handled);
FILE* fopen(const char* path, const char* mode, bool* handled);
// Sleeps of ns nanoseconds of board time; false when not attached.
bool sleep_ns(uint64_t ns);

// What a board path is, as its device answers, without the program holding
// it open: 0 with *kind set, or -errno (ENOENT for what no device serves).
// When the device backs the path with a real file or directory,
// *backing_fd is a descriptor of it (the caller closes it), else -1.
enum class PathKind { Directory, Device, File };
int probe(int dirfd, const char* path, bool* handled, PathKind* kind, mode_t* perms, int* backing_fd);

// The entries of a board directory, or of /dev with the board's nodes in
// place of the host's of the board's device families: 0 with *entries (no
// "." and "..") and *fd (a descriptor of the directory, for dirfd; the
// caller closes it), or -1 with errno set.
struct DirEntry {
    std::string name;
    unsigned char type;  // as readdir's d_type
    uint64_t ino;
};
int list_directory(const char* path, bool* handled, std::vector<DirEntry>* entries, int* fd);

// Where a path a program names lies on the host: an absolute path in one
// of the board's own directories (its install root and staging directory)
// under the board directory, any other as it is. *storage holds a path
// made here. Relative paths are left as they are.
const char* host_path(const char* path, std::string* storage);
// realpath's answer for a path of the board's own directories as the
// program names it: the board directory taken off again.
void board_view(std::string* resolved);

// A command line for the shell (system, popen), served by the board's shell
// when attached: its exit status. A reboot ends the calling program too.
int shell(const char* line, bool* handled);

// false with the reason when dir is not a board this emulator can use.
bool attach(const char* dir, bool realtime, std::string* error);
void detach();
const char* board_dir();

}  // namespace qzsim::dispatch

#endif
