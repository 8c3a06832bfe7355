// glibc's tree walkers, nftw, ftw and the fts family, and glob, over the interposed
// directory and stat calls: libc's own read directories beneath the
// interposers, so a walk of /sys, of /dev or of / would see the host's.
// These walk what the calls show, the board's tree where it is the board's.
// Like board_stat.h, everything is in an unnamed namespace: each file
// instantiates the walkers for its own layouts (struct stat, FTSENT).
//
// They walk as glibc's do, in the order readdir gives, with one difference:
// fts never changes the working directory (as with FTS_NOCHDIR), so
// fts_accpath is always the whole path.
#ifndef QZSIM_WALK_H
#define QZSIM_WALK_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.h"
#include "state.h"

namespace qzsim {
namespace {

template <typename Stat>
struct StatCalls {
    int (*stat)(const char*, Stat*);
    int (*lstat)(const char*, Stat*);
};

inline bool is_dot(const char* name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }

// The names of a directory stream but "." and "..", in readdir's order.
inline std::vector<std::string> names_of(DIR* dir) {
    std::vector<std::string> names;
    while (const struct dirent64* e = readdir64(dir))
        if (!is_dot(e->d_name)) names.emplace_back(e->d_name);
    return names;
}

// ---- nftw and ftw ---------------------------------------------------------------

// What a walk reports of each kind of entry: nftw's types, or ftw's, which
// fold links into files and leave directories once.
struct WalkTypes {
    int file, directory, unreadable, unstatable, link, directory_after, dangling_link;
};
constexpr WalkTypes kNftwTypes{FTW_F, FTW_D, FTW_DNR, FTW_NS, FTW_SL, FTW_DP, FTW_SLN};
constexpr WalkTypes kFtwTypes{FTW_F, FTW_D, FTW_DNR, FTW_NS, FTW_F, FTW_D, FTW_NS};

// One nftw walk. Visit is called as nftw's function is: (path, stat, type, FTW*).
template <typename Stat, typename Visit>
class TreeWalk {
public:
    TreeWalk(Visit visit, int flags, const WalkTypes& types, StatCalls<Stat> calls)
        : visit_(visit), flags_(flags), types_(types), calls_(calls) {}

    int run(const char* root) {
        if (!*root) {
            errno = ENOENT;
            return -1;
        }
        path_ = root;
        while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
        ftw_.base = static_cast<int>(path_.rfind('/') + 1);
        ftw_.level = 0;
        if ((flags_ & FTW_CHDIR) && !enter_parent_of_root()) return -1;
        int result = root_entry();
        if (has(FTW_ACTIONRETVAL) && (result == FTW_SKIP_SUBTREE || result == FTW_SKIP_SIBLINGS)) result = 0;
        if (start_cwd_ >= 0) {
            const int saved = errno;
            fchdir(start_cwd_);
            close(start_cwd_);
            errno = saved;
        }
        return result;
    }

private:
    bool has(int flag) const { return (flags_ & flag) != 0; }
    // With FTW_CHDIR the walk stands in each directory it reads, and names
    // entries relative to it.
    const char* name() const { return has(FTW_CHDIR) ? path_.c_str() + ftw_.base : path_.c_str(); }
    int report(const Stat& st, int type) { return visit_(path_.c_str(), &st, type, &ftw_); }
    int stat_entry(Stat* st) { return has(FTW_PHYS) ? calls_.lstat(name(), st) : calls_.stat(name(), st); }
    bool first_visit(const Stat& st) {
        return has(FTW_PHYS) || seen_.insert({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}).second;
    }

    bool enter_parent_of_root() {
        start_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (start_cwd_ < 0) return false;
        if (ftw_.base == 0) return true;
        const std::string parent = ftw_.base == 1 ? "/" : path_.substr(0, static_cast<size_t>(ftw_.base) - 1);
        return chdir(parent.c_str()) == 0;
    }

    int root_entry() {
        Stat st{};
        if (stat_entry(&st) < 0) {
            if (!has(FTW_PHYS) && errno == ENOENT && calls_.lstat(name(), &st) == 0 && S_ISLNK(st.st_mode))
                return report(st, types_.dangling_link);
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) return report(st, S_ISLNK(st.st_mode) ? types_.link : types_.file);
        dev_ = st.st_dev;
        first_visit(st);
        return directory(st);
    }

    // A name read in a directory: path_ holds its path, ftw_.base where its name begins.
    int entry() {
        Stat st{};
        int type;
        bool is_directory = false;
        if (stat_entry(&st) < 0) {
            if (errno != EACCES && errno != ENOENT) return -1;
            const bool dangling = !has(FTW_PHYS) && calls_.lstat(name(), &st) == 0 && S_ISLNK(st.st_mode);
            type = dangling ? types_.dangling_link : types_.unstatable;
        } else {
            is_directory = S_ISDIR(st.st_mode);
            type = S_ISLNK(st.st_mode) ? types_.link : types_.file;
            if (has(FTW_MOUNT) && st.st_dev != dev_) return 0;
        }
        int result = 0;
        if (!is_directory) result = report(st, type);
        else if (first_visit(st)) result = directory(st);
        return has(FTW_ACTIONRETVAL) && result == FTW_SKIP_SUBTREE ? 0 : result;
    }

    // A directory: reported before its entries (after them with FTW_DEPTH).
    int directory(const Stat& st) {
        DIR* dir = opendir(name());
        if (!dir) return errno == EACCES ? report(st, types_.unreadable) : -1;
        int result = has(FTW_DEPTH) ? 0 : report(st, types_.directory);
        if (result == 0 && has(FTW_CHDIR) && fchdir(dirfd(dir)) < 0) result = -1;
        if (result != 0) {
            const int saved = errno;
            closedir(dir);
            errno = saved;
            return result;
        }
        const std::vector<std::string> names = names_of(dir);
        const int saved = errno;
        closedir(dir);
        errno = saved;

        const size_t length = path_.size();
        const int base = ftw_.base;
        if (path_.back() != '/') path_ += '/';
        ftw_.base = static_cast<int>(path_.size());
        ++ftw_.level;
        for (const std::string& n : names) {
            path_.resize(static_cast<size_t>(ftw_.base));
            path_ += n;
            if ((result = entry()) != 0) break;
        }
        path_.resize(length);
        ftw_.base = base;
        --ftw_.level;
        if (has(FTW_ACTIONRETVAL) && result == FTW_SKIP_SIBLINGS) result = 0;
        if (result == 0 && has(FTW_DEPTH)) result = report(st, types_.directory_after);
        // Back where the directory's own entry is named from.
        if (has(FTW_CHDIR) && (result == 0 || (has(FTW_ACTIONRETVAL) && result != -1 && result != FTW_STOP))) {
            if (chdir("..") < 0) result = -1;
        }
        return result;
    }

    Visit visit_;
    int flags_;
    WalkTypes types_;
    StatCalls<Stat> calls_;
    std::string path_;
    struct FTW ftw_ {};
    dev_t dev_ = 0;
    std::set<std::pair<uint64_t, uint64_t>> seen_;  // directories walked, by device and inode
    int start_cwd_ = -1;
};

template <typename Stat, typename Fn>
int walk_nftw(const char* root, Fn fn, int flags, StatCalls<Stat> calls) {
    auto visit = [fn](const char* path, const Stat* st, int type, struct FTW* ftw) { return fn(path, st, type, ftw); };
    return TreeWalk<Stat, decltype(visit)>(visit, flags, kNftwTypes, calls).run(root);
}

template <typename Stat, typename Fn>
int walk_ftw(const char* root, Fn fn, StatCalls<Stat> calls) {
    auto visit = [fn](const char* path, const Stat* st, int type, struct FTW*) { return fn(path, st, type); };
    return TreeWalk<Stat, decltype(visit)>(visit, 0, kFtwTypes, calls).run(root);
}

// ---- glob ---------------------------------------------------------------------------

// glob's directory and metadata calls: the interposed ones, unless the
// program gave its own.
inline void* glob_opendir(const char* path) { return opendir(path); }
inline void glob_closedir(void* dir) { closedir(static_cast<DIR*>(dir)); }
inline struct dirent* glob_readdir(void* dir) { return readdir(static_cast<DIR*>(dir)); }
inline struct dirent64* glob_readdir64(void* dir) { return readdir64(static_cast<DIR*>(dir)); }

template <typename Glob, typename Dirent, typename Stat>
int board_glob(int (*system)(const char*, int, int (*)(const char*, int), Glob*), Dirent* (*read)(void*),
               int (*stat_fn)(const char*, Stat*), int (*lstat_fn)(const char*, Stat*), const char* pattern,
               int flags, int (*errfunc)(const char*, int), Glob* pglob) {
    if (dispatch::active() && !(flags & GLOB_ALTDIRFUNC)) {
        pglob->gl_opendir = glob_opendir;
        pglob->gl_closedir = glob_closedir;
        pglob->gl_readdir = read;
        pglob->gl_stat = stat_fn;
        pglob->gl_lstat = lstat_fn;
        flags |= GLOB_ALTDIRFUNC;
    }
    return system(pattern, flags, errfunc, pglob);
}

// ---- fts ----------------------------------------------------------------------------

// One fts walk. Fts is what the program holds (FTS or FTS64), Ent its
// entries (FTSENT or FTSENT64).
template <typename Fts, typename Ent, typename Stat>
class FtsWalk {
public:
    using Compare = int (*)(const Ent**, const Ent**);

    static Fts* open(char* const* argv, int options, Compare compare, StatCalls<Stat> calls) {
        if (options & ~FTS_OPTIONMASK) {
            errno = EINVAL;
            return nullptr;
        }
        auto* walk = new FtsWalk(options | FTS_NOCHDIR, compare, calls);
        std::vector<Ent*> roots;
        for (; argv && *argv; ++argv) {
            if (!**argv) {
                walk->free_all(roots);
                delete walk;
                errno = ENOENT;
                return nullptr;
            }
            Ent* e = walk->make(root_name(*argv), *argv, walk->root_parent_);
            e->fts_info = static_cast<unsigned short>(walk->stat_entry(e, walk->has(FTS_COMFOLLOW)));
            roots.push_back(e);
        }
        walk->sort_and_link(&roots);
        walk->levels_.push_back({walk->root_parent_, std::move(roots), 0});
        registry().add(walk);
        return &walk->fts_;
    }

    // The walk behind a handle, if it is one of these.
    static FtsWalk* of(Fts* handle) { return registry().find(handle); }

    Ent* read() {
        if (done_) return nullptr;
        Ent* p = fts_.fts_cur;
        if (p) {
            const int instr = p->fts_instr;
            p->fts_instr = FTS_NOINSTR;
            if (instr == FTS_AGAIN || (instr == FTS_FOLLOW && (p->fts_info == FTS_SL || p->fts_info == FTS_SLNONE))) {
                p->fts_info = static_cast<unsigned short>(stat_entry(p, instr == FTS_FOLLOW));
                return p;
            }
            if (p->fts_info == FTS_D && descend(p, instr == FTS_SKIP)) return p;
        }
        return next();
    }

    Ent* children(int instr) {
        if (instr != 0 && instr != FTS_NAMEONLY) {
            errno = EINVAL;
            return nullptr;
        }
        errno = 0;
        Ent* p = fts_.fts_cur;
        if (done_) return nullptr;
        if (!p) return levels_[0].entries.empty() ? nullptr : levels_[0].entries[0];
        if (p->fts_info != FTS_D) return nullptr;
        free_all(pending_);
        pending_ = build(p, instr == FTS_NAMEONLY ? Build::NamesOnly : Build::Children);
        pending_of_ = p;
        pending_names_only_ = instr == FTS_NAMEONLY;
        return pending_.empty() ? nullptr : pending_[0];
    }

    static int set(Ent* e, int instr) {
        if (instr != 0 && instr != FTS_AGAIN && instr != FTS_FOLLOW && instr != FTS_NOINSTR && instr != FTS_SKIP) {
            errno = EINVAL;
            return 1;
        }
        e->fts_instr = static_cast<unsigned short>(instr);
        return 0;
    }

    int close() {
        registry().remove(this);
        for (Level& level : levels_) free_all(level.entries);
        free_all(pending_);
        std::free(root_parent_);
        delete this;
        return 0;
    }

private:
    struct Level {
        Ent* directory;
        std::vector<Ent*> entries;
        size_t next;
    };
    enum class Build { Read, Children, NamesOnly };

    // The open walks, so that a handle libc made is told from one of these.
    class Registry {
    public:
        void add(FtsWalk* w) {
            ProcessLock lock;
            walks_.insert(w);
            count_.fetch_add(1, std::memory_order_release);
        }
        void remove(FtsWalk* w) {
            ProcessLock lock;
            walks_.erase(w);
            count_.fetch_sub(1, std::memory_order_release);
        }
        FtsWalk* find(Fts* handle) {
            if (count_.load(std::memory_order_acquire) == 0 || !handle) return nullptr;
            ProcessLock lock;
            for (FtsWalk* w : walks_)
                if (&w->fts_ == handle) return w;
            return nullptr;
        }

    private:
        std::set<FtsWalk*> walks_;
        std::atomic<int> count_{0};
    };
    static Registry& registry() {
        static auto* r = new Registry();
        return *r;
    }

    FtsWalk(int options, Compare compare, StatCalls<Stat> calls) : calls_(calls) {
        std::memset(&fts_, 0, sizeof fts_);
        fts_.fts_options = options;
        fts_.fts_compar = reinterpret_cast<decltype(fts_.fts_compar)>(compare);
        fts_.fts_rfd = -1;
        compare_ = compare;
        root_parent_ = make("", "", nullptr);
        root_parent_->fts_level = FTS_ROOTPARENTLEVEL;
    }

    bool has(int option) const { return (fts_.fts_options & option) != 0; }

    // A root's name is its last component ("/" for "/"), as libc's gives it.
    static std::string root_name(const std::string& path) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || (slash == 0 && path.size() == 1)) return path;
        return path.substr(slash + 1);
    }

    // An entry, its name, stat buffer and path in one block, as the
    // program frees none of them.
    Ent* make(const std::string& name, const std::string& path, Ent* parent) {
        const size_t name_end = offsetof(Ent, fts_name) + name.size() + 1;
        const size_t stat_at = (name_end + alignof(Stat) - 1) / alignof(Stat) * alignof(Stat);
        char* block = static_cast<char*>(std::calloc(1, stat_at + sizeof(Stat) + path.size() + 1));
        if (!block) throw std::bad_alloc();
        Ent* e = reinterpret_cast<Ent*>(block);
        std::memcpy(block + offsetof(Ent, fts_name), name.c_str(), name.size() + 1);
        e->fts_statp = reinterpret_cast<Stat*>(block + stat_at);
        e->fts_path = block + stat_at + sizeof(Stat);
        std::memcpy(e->fts_path, path.c_str(), path.size() + 1);
        e->fts_accpath = e->fts_path;
        e->fts_pathlen = static_cast<unsigned short>(path.size());
        e->fts_namelen = static_cast<unsigned short>(name.size());
        e->fts_parent = parent;
        e->fts_level = static_cast<short>(parent ? parent->fts_level + 1 : 0);
        e->fts_instr = FTS_NOINSTR;
        e->fts_symfd = -1;
        return e;
    }

    static void free_all(std::vector<Ent*>& entries) {
        for (Ent* e : entries) std::free(e);
        entries.clear();
    }

    int stat_entry(Ent* p, bool follow) {
        Stat* st = p->fts_statp;
        if (has(FTS_LOGICAL) || follow) {
            if (calls_.stat(p->fts_accpath, st) != 0) {
                const int saved = errno;
                if (calls_.lstat(p->fts_accpath, st) == 0) {
                    errno = 0;
                    return FTS_SLNONE;
                }
                p->fts_errno = saved;
                std::memset(st, 0, sizeof *st);
                return FTS_NS;
            }
        } else if (calls_.lstat(p->fts_accpath, st) != 0) {
            p->fts_errno = errno;
            std::memset(st, 0, sizeof *st);
            return FTS_NS;
        }
        if (S_ISLNK(st->st_mode)) return FTS_SL;
        if (S_ISREG(st->st_mode)) return FTS_F;
        if (!S_ISDIR(st->st_mode)) return FTS_DEFAULT;
        p->fts_dev = st->st_dev;
        p->fts_ino = st->st_ino;
        p->fts_nlink = st->st_nlink;
        if (is_dot(p->fts_name)) return FTS_DOT;
        for (Ent* t = p->fts_parent; t && t->fts_level >= FTS_ROOTLEVEL; t = t->fts_parent) {
            if (t->fts_ino == p->fts_ino && t->fts_dev == p->fts_dev) {
                p->fts_cycle = t;
                return FTS_DC;
            }
        }
        return FTS_D;
    }

    // The entries of a directory; reading it for the walk (Build::Read),
    // a directory that cannot be read is FTS_DNR and an empty one is done.
    std::vector<Ent*> build(Ent* dir, Build how) {
        std::vector<Ent*> entries;
        DIR* stream = opendir(dir->fts_accpath);
        if (!stream) {
            if (how == Build::Read) {
                dir->fts_info = FTS_DNR;
                dir->fts_errno = errno;
            }
            return entries;
        }
        std::string base = dir->fts_path;
        if (base.empty() || base.back() != '/') base += '/';
        while (const struct dirent64* d = readdir64(stream)) {
            if (!has(FTS_SEEDOT) && is_dot(d->d_name)) continue;
            Ent* e = make(d->d_name, base + d->d_name, dir);
            const bool typed = d->d_type != DT_UNKNOWN && d->d_type != DT_DIR;
            if (how == Build::NamesOnly || (has(FTS_NOSTAT) && typed)) e->fts_info = FTS_NSOK;
            else e->fts_info = static_cast<unsigned short>(stat_entry(e, false));
            entries.push_back(e);
        }
        const int saved = errno;
        closedir(stream);
        errno = saved;
        if (entries.empty() && how == Build::Read) dir->fts_info = FTS_DP;
        sort_and_link(&entries);
        return entries;
    }

    void sort_and_link(std::vector<Ent*>* entries) {
        if (compare_) {
            std::stable_sort(entries->begin(), entries->end(), [this](Ent* a, Ent* b) {
                return compare_(const_cast<const Ent**>(&a), const_cast<const Ent**>(&b)) < 0;
            });
        }
        for (size_t i = 0; i < entries->size(); ++i)
            (*entries)[i]->fts_link = i + 1 < entries->size() ? (*entries)[i + 1] : nullptr;
    }

    // Into the directory p just returned: true when p is to be returned
    // again (skipped, on another device with FTS_XDEV, unreadable or empty).
    bool descend(Ent* p, bool skip) {
        std::vector<Ent*> entries;
        const bool have_pending = pending_of_ == p && !pending_names_only_;
        if (have_pending) entries.swap(pending_);
        free_all(pending_);
        pending_of_ = nullptr;
        if (skip || (has(FTS_XDEV) && p->fts_dev != fts_.fts_dev)) {
            free_all(entries);
            p->fts_info = FTS_DP;
            return true;
        }
        if (!have_pending) entries = build(p, Build::Read);
        if (entries.empty()) return true;
        levels_.push_back({p, std::move(entries), 0});
        return false;
    }

    // The next entry in the walk: a sibling, or the directory when its
    // entries are all visited; null at the end (errno 0).
    Ent* next() {
        for (;;) {
            Level& level = levels_.back();
            if (level.next < level.entries.size()) {
                Ent* e = level.entries[level.next++];
                if (e->fts_instr == FTS_SKIP) continue;
                if (e->fts_instr == FTS_FOLLOW) {
                    e->fts_instr = FTS_NOINSTR;
                    e->fts_info = static_cast<unsigned short>(stat_entry(e, true));
                }
                if (e->fts_level == FTS_ROOTLEVEL) fts_.fts_dev = e->fts_dev;
                return current(e);
            }
            if (levels_.size() == 1) {
                done_ = true;
                current(nullptr);
                errno = 0;
                return nullptr;
            }
            Ent* dir = level.directory;
            free_all(level.entries);
            levels_.pop_back();
            dir->fts_info = dir->fts_errno ? FTS_ERR : FTS_DP;
            return current(dir);
        }
    }

    Ent* current(Ent* e) {
        fts_.fts_cur = e;
        fts_.fts_path = e ? e->fts_path : nullptr;
        fts_.fts_pathlen = e ? e->fts_pathlen : 0;
        return e;
    }

    Fts fts_;  // first, so the program's handle is this walk's address
    StatCalls<Stat> calls_;
    Compare compare_ = nullptr;
    Ent* root_parent_ = nullptr;
    std::vector<Level> levels_;  // [0]: the roots
    std::vector<Ent*> pending_;  // fts_children's, for the directory pending_of_
    Ent* pending_of_ = nullptr;
    bool pending_names_only_ = false;
    bool done_ = false;
};

}  // namespace
}  // namespace qzsim

#endif
