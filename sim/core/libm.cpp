/*
 * Forwards each maths call to libm through a pointer looked up by name at that function's first
 * call and kept for later ones.
 */
#include "libm.h"

#include <dlfcn.h>
#include <gnu/lib-names.h>

#include <cstdio>
#include <cstdlib>

namespace qzsim::libm {
namespace {

void* entry(const char* name) {
    // One handle serves every lookup and is never closed, as the kept pointers lead into it.
    static void* const libm = dlopen(LIBM_SO, RTLD_NOW | RTLD_LOCAL);
    void* fn = libm ? dlsym(libm, name) : nullptr;
    if (!fn) {
        std::fprintf(stderr, "qz-sim: cannot find %s in %s\n", name, LIBM_SO);
        std::abort();
    }
    return fn;
}

}  // namespace

// The name doubles as the dlsym symbol, so it must be spelled as libm exports it. The lists carry
// their own parentheses: for atan2, "fn args" becomes fn(y, x).
#define QZSIM_MATH_FUNCTION(name, ret, params, args)                                  \
    ret name params {                                                                 \
        static const auto fn = reinterpret_cast<ret(*) params>(entry(#name));         \
        return fn args;                                                               \
    }
QZSIM_MATH_FUNCTION(sin, double, (double x), (x))
QZSIM_MATH_FUNCTION(cos, double, (double x), (x))
QZSIM_MATH_FUNCTION(asin, double, (double x), (x))
QZSIM_MATH_FUNCTION(atan2, double, (double y, double x), (y, x))
QZSIM_MATH_FUNCTION(round, double, (double x), (x))
QZSIM_MATH_FUNCTION(lround, long, (double x), (x))
QZSIM_MATH_FUNCTION(log10, double, (double x), (x))
QZSIM_MATH_FUNCTION(pow, double, (double x, double y), (x, y))
QZSIM_MATH_FUNCTION(sqrt, double, (double x), (x))
#undef QZSIM_MATH_FUNCTION

}  // namespace qzsim::libm
