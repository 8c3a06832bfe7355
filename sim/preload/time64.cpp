// The entry points that programs of 32-bit boards built with 64-bit time
// (_TIME_BITS=64) call in place of the plain ones. This file is compiled
// with _TIME_BITS=64 and _FILE_OFFSET_BITS=64 (sim/CMakeLists.txt), so that
// struct stat, FTSENT and glob_t here are those programs' layouts and the
// names the headers declare (stat, nftw, fts_open, glob, utimensat, ...) are
// the symbols such programs call (__stat64_time64, __nftw64_time64, ...).
// The libc table is reached only through its void-typed time64 entries:
// its other types are the plain layouts'. Where time is 64-bit anyway, the
// file is empty.
#include <features.h>

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32

#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <utime.h>

#include <string>

#include "board_stat.h"
#include "dispatch.h"
#include "real.h"
#include "walk.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

// Nothing checks Fn against the libc symbol behind the entry: a wrong signature still compiles and
// goes wrong only when called, so each use must spell out the exact time64 prototype.
template <typename Fn, typename Real>
Fn as(Real real) {
    return reinterpret_cast<Fn>(real);
}

using StatFn = int (*)(const char*, struct stat*);
using FstatFn = int (*)(int, struct stat*);
using FstatatFn = int (*)(int, const char*, struct stat*, int);

// path_stat and at_stat take this beside their own system call, fd_stat takes it alone. It has to
// be the time64 form, as it fills the same struct stat the caller passed.
FstatFn system_fstat() { return as<FstatFn>(r::next___fstat64_time64()); }

using Fts = qzsim::FtsWalk<FTS, FTSENT, struct stat>;

// The walkers stat through this file's own stat and lstat (below).
constexpr qzsim::StatCalls<struct stat> kStat{::stat, ::lstat};

// Times and modes of a board path stay the models'.
bool refused(int dirfd, const char* path, int* result) {
    bool handled;
    *result = d::change(dirfd, path, d::Change::Attributes, &handled);
    // Converted only when handled. On false the callers ignore *result and make the host call
    // instead.
    if (handled) *result = d::as_libc(*result);
    return handled;
}

// For calls that have a descriptor and no path to give to refused(). Only whether a node path
// exists matters; the path itself is dropped.
bool on_board(int fd) {
    std::string p;
    return d::node_path(fd, &p);
}

int fail(int err) {
    errno = err;
    return -1;
}

// The pointer returned may lie in storage, so callers keep that string in a local that outlives
// the libc call.
const char* host(const char* path, std::string* storage) { return d::host_path(path, storage); }

}  // namespace

extern "C" {

// ---- stat ----------------------------------------------------------------------

int stat(const char* path, struct stat* st) noexcept {
    // Follow looks through a link in the last component, where lstat passes Keep. The walkers come
    // back through both by way of kStat.
    return qzsim::path_stat(as<StatFn>(r::next___stat64_time64()), system_fstat(), path, st, d::Last::Follow);
}
int lstat(const char* path, struct stat* st) noexcept {
    return qzsim::path_stat(as<StatFn>(r::next___lstat64_time64()), system_fstat(), path, st, d::Last::Keep);
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
    return qzsim::at_stat(as<FstatatFn>(r::next___fstatat64_time64()), system_fstat(), dirfd, path, st, flags);
}
int fstat(int fd, struct stat* st) noexcept { return qzsim::fd_stat(system_fstat(), fd, st); }

// ---- walkers and glob -------------------------------------------------------------

int nftw(const char* dir, __nftw_func_t fn, int nopenfd, int flags) {
    using Real = int (*)(const char*, __nftw_func_t, int, int);
    // nopenfd is not passed on: the walk reads all names of a directory and closes its stream
    // before going into the entries, so depth costs no descriptors.
    if (!d::active()) return as<Real>(r::next___nftw64_time64())(dir, fn, nopenfd, flags);
    return qzsim::walk_nftw(dir, fn, flags, kStat);
}

int ftw(const char* dir, __ftw_func_t fn, int nopenfd) {
    using Real = int (*)(const char*, __ftw_func_t, int);
    // This walk runs with flags 0, so links are followed and directories remembered by device and
    // inode. A link back to a directory already walked is passed over without a report, which ends
    // loops.
    if (!d::active()) return as<Real>(r::next___ftw64_time64())(dir, fn, nopenfd);
    return qzsim::walk_ftw(dir, fn, kStat);
}

FTS* fts_open(char* const* argv, int options, int (*compar)(const FTSENT**, const FTSENT**)) {
    using Real = FTS* (*)(char* const*, int, int (*)(const FTSENT**, const FTSENT**));
    // The choice made here holds for the handle's whole life: the other fts calls ask Fts::of(),
    // not active(), so a handle from libc goes back to libc.
    if (!d::active()) return as<Real>(r::next___fts64_open_time64())(argv, options, compar);
    return Fts::open(argv, options, compar, kStat);
}

FTSENT* fts_read(FTS* fts) {
    if (Fts* walk = Fts::of(fts)) return walk->read();
    return as<FTSENT* (*)(FTS*)>(r::next___fts64_read_time64())(fts);
}

FTSENT* fts_children(FTS* fts, int instr) {
    if (Fts* walk = Fts::of(fts)) return walk->children(instr);
    return as<FTSENT* (*)(FTS*, int)>(r::next___fts64_children_time64())(fts, instr);
}

int fts_set(FTS* fts, FTSENT* e, int instr) noexcept {
    // The walk is needed only to tell whose handle this is. The instruction is stored in the entry
    // and takes effect at a later fts_read.
    if (Fts::of(fts)) return Fts::set(e, instr);
    return as<int (*)(FTS*, FTSENT*, int)>(r::next___fts64_set_time64())(fts, e, instr);
}

int fts_close(FTS* fts) {
    // Frees the walk and all its entries, so no FTSENT obtained from it may be used afterwards.
    if (Fts* walk = Fts::of(fts)) return walk->close();
    return as<int (*)(FTS*)>(r::next___fts64_close_time64())(fts);
}

int glob(const char* pattern, int flags, int (*errfunc)(const char*, int), glob_t* pglob) noexcept {
    using Real = int (*)(const char*, int, int (*)(const char*, int), glob_t*);
    // libc still does the matching. While the board is active its directory and stat callbacks are
    // replaced by these, unless the program set GLOB_ALTDIRFUNC itself. stat and lstat must be
    // this file's, to fill the layout this glob expects.
    return qzsim::board_glob(as<Real>(r::next___glob64_time64()), qzsim::glob_readdir, stat, lstat, pattern, flags,
                             errfunc, pglob);
}

// ---- times ---------------------------------------------------------------------------

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) noexcept {
    int result;
    std::string h;
    // The board check comes first and sees the path as the program gave it; only a path it leaves
    // alone is translated by host() and reaches libc.
    if (refused(dirfd, path, &result)) return result;
    using Real = int (*)(int, const char*, const struct timespec*, int);
    return as<Real>(r::next___utimensat64())(dirfd, host(path, &h), times, flags);
}
int futimens(int fd, const struct timespec times[2]) noexcept {
    // Refused before times is looked at, so a board descriptor gives EPERM whatever the times are.
    if (on_board(fd)) return fail(EPERM);
    return as<int (*)(int, const struct timespec*)>(r::next___futimens64())(fd, times);
}
int utime(const char* path, const struct utimbuf* times) noexcept {
    int result;
    std::string h;
    // utime has no directory argument, so a relative path is taken from the working directory,
    // hence AT_FDCWD.
    if (refused(AT_FDCWD, path, &result)) return result;
    return as<int (*)(const char*, const struct utimbuf*)>(r::next___utime64())(host(path, &h), times);
}
int utimes(const char* path, const struct timeval times[2]) noexcept {
    int result;
    std::string h;
    if (refused(AT_FDCWD, path, &result)) return result;
    return as<int (*)(const char*, const struct timeval*)>(r::next___utimes64())(host(path, &h), times);
}
int lutimes(const char* path, const struct timeval times[2]) noexcept {
    int result;
    std::string h;
    if (refused(AT_FDCWD, path, &result)) return result;
    return as<int (*)(const char*, const struct timeval*)>(r::next___lutimes64())(host(path, &h), times);
}
int futimes(int fd, const struct timeval times[2]) noexcept {
    if (on_board(fd)) return fail(EPERM);
    return as<int (*)(int, const struct timeval*)>(r::next___futimes64())(fd, times);
}
int futimesat(int dirfd, const char* path, const struct timeval times[2]) noexcept {
    int result;
    std::string h;
    if (refused(dirfd, path, &result)) return result;
    // dirfd goes on unchanged beside the translated path, so a path still relative keeps its
    // starting directory.
    return as<int (*)(int, const char*, const struct timeval*)>(r::next___futimesat64())(dirfd, host(path, &h), times);
}

}  // extern "C"

#endif
