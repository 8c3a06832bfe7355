// The system's own entry points, bypassing the emulator's interposers.
#ifndef QZSIM_REAL_H
#define QZSIM_REAL_H

#include <sys/types.h>
#include <time.h>

#include <cstddef>

namespace qzsim::real {

int open(const char* path, int flags, mode_t mode = 0);
int openat(int dirfd, const char* path, int flags, mode_t mode = 0);
int close(int fd);
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
ssize_t pread(int fd, void* buf, size_t count, off64_t offset);
ssize_t pwrite(int fd, const void* buf, size_t count, off64_t offset);
off64_t lseek(int fd, off64_t offset, int whence);
int ioctl(int fd, unsigned long request, void* arg);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off64_t offset);
int munmap(void* addr, size_t length);
int nanosleep(const struct timespec* req, struct timespec* rem);

// Writes the whole buffer (retrying short writes); false on failure.
bool write_all(int fd, const void* buf, size_t count);

}  // namespace qzsim::real

#endif
