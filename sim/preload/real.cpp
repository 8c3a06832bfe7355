/*
 * Looks up libc's own functions with dlsym and hands them out as typed pointers, through one next_
 * accessor for each entry point in the header's list. An accessor calls resolve on its first use
 * and keeps the answer in a static, so later calls cost no lookup. write_all sits on top of the
 * header's write wrapper, which itself goes through next_write.
 */
#include "real.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>

namespace qzsim::real {
namespace {

// RTLD_NEXT skips this library's own definitions; a program that links the
// library (rather than preloading it) finds libc's the same way.
void* resolve(const char* name, bool required) {
    void* sym = dlsym(RTLD_NEXT, name);
    if (!sym) sym = dlsym(RTLD_DEFAULT, name);
    if (!sym && required) {
        std::fprintf(stderr, "qz-sim: cannot resolve %s\n", name);
        std::abort();
    }
    return sym;
}

}  // namespace

// The static is set under C++'s once-only initialisation, so threads racing on the first call
// share one lookup. A null from an optional entry is kept as well and is not looked up again.
#define QZSIM_LIBC_DEFINE(name, ret, params, required)                                                 \
    name##_type next_##name() {                                                                        \
        static const name##_type fn = reinterpret_cast<name##_type>(resolve(#name, required));         \
        return fn;                                                                                     \
    }
QZSIM_LIBC_ENTRY_POINTS(QZSIM_LIBC_DEFINE)
#undef QZSIM_LIBC_DEFINE

bool write_all(int fd, const void* buf, size_t count) {
    const char* p = static_cast<const char*>(buf);
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0) {
            // A signal arrived before any byte went out, so p and count still stand and the same
            // write is repeated.
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace qzsim::real
