#include "program_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "real.h"

extern "C" void* __libc_stack_end;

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

// The main thread, noted as the library is loaded: at a program's start,
// on the main stack, close below where the process started. (Loaded later
// by another thread, it notes none.)
pthread_t g_main_thread;
bool g_main_known = false;
constexpr uintptr_t kStartFrames = 1u << 20;

__attribute__((constructor)) void note_main_thread() {
    const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const auto start = reinterpret_cast<uintptr_t>(__libc_stack_end);
    if (frame < start && start - frame < kStartFrames) {
        g_main_thread = pthread_self();
        g_main_known = true;
    }
}

// The top of the calling thread's stack, or 0. The main thread's is where
// the process started (glibc keeps it; asking pthread_getattr_np for it
// would read /proc/self/maps, some 40 us at a program's first device call);
// what lies above it (arguments, environment) is mapped too, but is left
// to the checked copy. A child forked by another thread is on that
// thread's stack, and asks.
uintptr_t stack_top() {
    if (g_main_known && pthread_equal(pthread_self(), g_main_thread))
        return reinterpret_cast<uintptr_t>(__libc_stack_end);
    pthread_attr_t attr;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    const bool ok = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    return ok ? reinterpret_cast<uintptr_t>(low) + size : 0;
}

// Programs pass their arguments mostly on their own stack. The calling
// thread's stack from this frame up is certainly mapped, so a copy from or
// to it needs no check by the kernel.
bool on_own_stack(const void* p, size_t n) {
    __attribute__((tls_model("initial-exec"))) static thread_local uintptr_t top = 0;
    if (top == 0) top = stack_top();
    if (top == 0) return false;
    const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= sp && a + n >= a && a + n <= top;
}

}  // namespace

bool read_program_memory(void* to, const void* from, size_t n) {
    if (n == 0) return true;
    if (!from) return false;
    if (on_own_stack(from, n)) {
        std::memcpy(to, from, n);
        return true;
    }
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
    if (on_own_stack(to, n)) {
        std::memcpy(to, from, n);
        return true;
    }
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
