#include "program_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "real.h"

namespace qzsim {
namespace {

// process_vm_readv/writev is missing under qemu-user (ENOSYS) and may be
// refused by a seccomp filter (EPERM); then we go through a pipe, whose
// read and write check the addresses the same way.
std::atomic<bool> g_no_process_vm{false};

bool process_vm_unavailable(int err) { return err == ENOSYS || err == EPERM; }

// One page always fits into an empty pipe, so a write never blocks.
const size_t kChunk = 4096;

bool copy_through_pipe(void* to, const void* from, size_t n) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    bool ok = true;
    auto* dst = static_cast<char*>(to);
    auto* src = static_cast<const char*>(from);
    while (ok && n > 0) {
        size_t chunk = std::min(n, kChunk);
        ok = real::write(p[1], src, chunk) == static_cast<ssize_t>(chunk) &&
             real::read(p[0], dst, chunk) == static_cast<ssize_t>(chunk);
        src += chunk;
        dst += chunk;
        n -= chunk;
    }
    real::close(p[0]);
    real::close(p[1]);
    return ok;
}

}  // namespace

bool read_program_memory(void* to, const void* from, size_t n) {
    if (n == 0) return true;
    if (!from) return false;
    if (!g_no_process_vm.load(std::memory_order_relaxed)) {
        struct iovec local = {to, n};
        struct iovec remote = {const_cast<void*>(from), n};
        errno = 0;
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n)) return true;
        if (!process_vm_unavailable(errno)) return false;
        g_no_process_vm.store(true, std::memory_order_relaxed);
    }
    return copy_through_pipe(to, from, n);
}

bool write_program_memory(void* to, const void* from, size_t n) {
    if (n == 0) return true;
    if (!to) return false;
    if (!g_no_process_vm.load(std::memory_order_relaxed)) {
        struct iovec local = {const_cast<void*>(from), n};
        struct iovec remote = {to, n};
        errno = 0;
        if (process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n)) return true;
        if (!process_vm_unavailable(errno)) return false;
        g_no_process_vm.store(true, std::memory_order_relaxed);
    }
    return copy_through_pipe(to, from, n);
}

}  // namespace qzsim
