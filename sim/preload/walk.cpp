// nftw, ftw and fts, in their plain and 64-bit-offset forms: on a board,
// the walkers of walk.h, over the interposed calls; without one, libc's.
#include "walk.h"

#include "dispatch.h"
#include "real.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

// walk_nftw and walk_ftw take their stat type from this table, so each entry point must pass the
// one whose layout its callback expects: kStat for the plain names, kStat64 for the 64 ones.
constexpr qzsim::StatCalls<struct stat> kStat{::stat, ::lstat};
constexpr qzsim::StatCalls<struct stat64> kStat64{::stat64, ::lstat64};

using Fts = qzsim::FtsWalk<FTS, FTSENT, struct stat>;
using Fts64 = qzsim::FtsWalk<FTS64, FTSENT64, struct stat64>;

}  // namespace

extern "C" {

int nftw(const char* dir, __nftw_func_t fn, int nopenfd, int flags) {
    if (!d::active()) return r::next_nftw()(dir, fn, nopenfd, flags);
    return qzsim::walk_nftw(dir, fn, flags, kStat);
}

int nftw64(const char* dir, __nftw64_func_t fn, int nopenfd, int flags) {
    if (!d::active()) return r::next_nftw64()(dir, fn, nopenfd, flags);
    return qzsim::walk_nftw(dir, fn, flags, kStat64);
}

int ftw(const char* dir, __ftw_func_t fn, int nopenfd) {
    if (!d::active()) return r::next_ftw()(dir, fn, nopenfd);
    return qzsim::walk_ftw(dir, fn, kStat);
}

int ftw64(const char* dir, __ftw64_func_t fn, int nopenfd) {
    if (!d::active()) return r::next_ftw64()(dir, fn, nopenfd);
    return qzsim::walk_ftw(dir, fn, kStat64);
}

FTS* fts_open(char* const* argv, int options, int (*compar)(const FTSENT**, const FTSENT**)) {
    if (!d::active()) return r::next_fts_open()(argv, options, compar);
    return Fts::open(argv, options, compar, kStat);
}

FTSENT* fts_read(FTS* fts) {
    // of takes no lock while no board walk of this type is open, so a program with only libc walks
    // pays one atomic load here.
    if (Fts* walk = Fts::of(fts)) return walk->read();
    return r::next_fts_read()(fts);
}

FTSENT* fts_children(FTS* fts, int instr) {
    // A full list is kept for the read that enters the directory; a names-only one is dropped
    // there and the directory read again, since its entries were not stat'ed.
    if (Fts* walk = Fts::of(fts)) return walk->children(instr);
    return r::next_fts_children()(fts, instr);
}

int fts_set(FTS* fts, FTSENT* e, int instr) noexcept {
    if (Fts::of(fts)) return Fts::set(e, instr);
    return r::next_fts_set()(fts, e, instr);
}

int fts_close(FTS* fts) {
    // Frees the walk with its remaining entries, so neither fts nor an FTSENT from it may be used
    // afterwards.
    if (Fts* walk = Fts::of(fts)) return walk->close();
    return r::next_fts_close()(fts);
}

FTS64* fts64_open(char* const* argv, int options, int (*compar)(const FTSENT64**, const FTSENT64**)) {
    if (!d::active()) return r::next_fts64_open()(argv, options, compar);
    return Fts64::open(argv, options, compar, kStat64);
}

FTSENT64* fts64_read(FTS64* fts) {
    // Fts64 has a registry of its own, so a handle from fts_open is not found here: a walk must
    // stay within the family that opened it.
    if (Fts64* walk = Fts64::of(fts)) return walk->read();
    return r::next_fts64_read()(fts);
}

FTSENT64* fts64_children(FTS64* fts, int instr) {
    if (Fts64* walk = Fts64::of(fts)) return walk->children(instr);
    return r::next_fts64_children()(fts, instr);
}

int fts64_set(FTS64* fts, FTSENT64* e, int instr) noexcept {
    if (Fts64::of(fts)) return Fts64::set(e, instr);
    return r::next_fts64_set()(fts, e, instr);
}

int fts64_close(FTS64* fts) {
    if (Fts64* walk = Fts64::of(fts)) return walk->close();
    return r::next_fts64_close()(fts);
}

}  // extern "C"
