// What a program of the board reaches of the board's own system rather than
// the host's: the board's install root and staging directory (/opt/quazel,
// /tmp/build) under the board directory, for every call that names a path;
// the shell of system() and popen(), which the board serves; and the
// emulator's own descriptors, which a program that closes everything
// (a daemon) leaves open.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "dispatch.h"
#include "node.h"
#include "real.h"
#include "state.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

// A path argument as the host names it.
class Host {
public:
    explicit Host(const char* path) : p_(d::host_path(path, &storage_)) {}
    operator const char*() const { return p_; }

private:
    std::string storage_;
    const char* p_;
};

char* resolved_path(const char* path, char* resolved, size_t size) {
    char* got = r::next_realpath()(Host(path), nullptr);
    if (!got) return nullptr;
    std::string text = got;
    std::free(got);
    d::board_view(&text);
    if (!resolved) return strdup(text.c_str());
    if (text.size() >= size) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(resolved, text.c_str(), text.size() + 1);
    return resolved;
}

// The path an exec runs, kept where the exec can read it.
const char* exec_path(const char* path) {
    static thread_local std::string storage;
    return d::host_path(path, &storage);
}

// Streams popen handed out for lines the board's shell served: their status.
std::map<FILE*, int>& served_streams() {
    static auto* m = new std::map<FILE*, int>();
    return *m;
}

// close_range without the emulator's own descriptors.
int close_range_keeping(unsigned int first, unsigned int last, int flags) {
    int kept[8];
    const int n = qzsim::kept_descriptors(kept, 8);
    unsigned int from = first;
    for (int i = 0; i < n; ++i) {
        const unsigned int fd = static_cast<unsigned int>(kept[i]);
        if (fd < from || fd > last) continue;
        if (fd > from && r::next_close_range()(from, fd - 1, flags) != 0) return -1;
        from = fd + 1;
    }
    return from > last ? 0 : r::next_close_range()(from, last, flags);
}

}  // namespace

extern "C" {

// ---- the board's own directories ---------------------------------------------

int mkdir(const char* path, mode_t mode) { return r::next_mkdir()(Host(path), mode); }
int mkdirat(int dirfd, const char* path, mode_t mode) { return r::next_mkdirat()(dirfd, Host(path), mode); }
int rmdir(const char* path) noexcept { return r::next_rmdir()(Host(path)); }
int unlink(const char* path) noexcept { return r::next_unlink()(Host(path)); }
int unlinkat(int dirfd, const char* path, int flags) noexcept { return r::next_unlinkat()(dirfd, Host(path), flags); }
int rename(const char* from, const char* to) noexcept { return r::next_rename()(Host(from), Host(to)); }
int renameat(int fromfd, const char* from, int tofd, const char* to) noexcept {
    return r::next_renameat()(fromfd, Host(from), tofd, Host(to));
}
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) noexcept {
    if (!r::next_renameat2()) {
        errno = ENOSYS;
        return -1;
    }
    return r::next_renameat2()(fromfd, Host(from), tofd, Host(to), flags);
}
int link(const char* from, const char* to) noexcept { return r::next_link()(Host(from), Host(to)); }
int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) noexcept {
    return r::next_linkat()(fromfd, Host(from), tofd, Host(to), flags);
}
// The link's text is kept as the program wrote it.
int symlink(const char* target, const char* path) noexcept { return r::next_symlink()(target, Host(path)); }
int symlinkat(const char* target, int dirfd, const char* path) noexcept {
    return r::next_symlinkat()(target, dirfd, Host(path));
}
ssize_t readlink(const char* path, char* buf, size_t size) noexcept { return r::next_readlink()(Host(path), buf, size); }
ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) noexcept {
    return r::next_readlinkat()(dirfd, Host(path), buf, size);
}
ssize_t __readlink_chk(const char* path, char* buf, size_t size, size_t buflen) {
    if (size > buflen) return r::next___readlink_chk()(path, buf, size, buflen);  // reports the overflow
    return readlink(path, buf, size);
}
ssize_t __readlinkat_chk(int dirfd, const char* path, char* buf, size_t size, size_t buflen) {
    if (size > buflen) return r::next___readlinkat_chk()(dirfd, path, buf, size, buflen);
    return readlinkat(dirfd, path, buf, size);
}
int chmod(const char* path, mode_t mode) noexcept { return r::next_chmod()(Host(path), mode); }
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) noexcept {
    return r::next_fchmodat()(dirfd, Host(path), mode, flags);
}
int chown(const char* path, uid_t uid, gid_t gid) noexcept { return r::next_chown()(Host(path), uid, gid); }
int lchown(const char* path, uid_t uid, gid_t gid) noexcept { return r::next_lchown()(Host(path), uid, gid); }
int fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) noexcept {
    return r::next_fchownat()(dirfd, Host(path), uid, gid, flags);
}
int truncate(const char* path, off_t length) noexcept { return r::next_truncate()(Host(path), length); }
int truncate64(const char* path, off64_t length) noexcept {
    if (!r::next_truncate64()) return r::next_truncate()(Host(path), static_cast<off_t>(length));
    return r::next_truncate64()(Host(path), length);
}
int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) noexcept {
    return r::next_utimensat()(dirfd, Host(path), times, flags);
}
int chdir(const char* path) noexcept { return r::next_chdir()(Host(path)); }
char* realpath(const char* path, char* resolved) noexcept { return resolved_path(path, resolved, PATH_MAX); }
char* __realpath_chk(const char* path, char* resolved, size_t resolvedlen) {
    if (resolvedlen < PATH_MAX && r::next___realpath_chk()) return r::next___realpath_chk()(path, resolved, resolvedlen);
    return resolved_path(path, resolved, PATH_MAX);
}
// A child that vfork made runs on its parent's stack until the exec: the
// frames of a call that does not return must leave nothing on it (no
// locals; the address sanitizer's marks left out).
__attribute__((no_sanitize_address)) int execve(const char* path, char* const argv[],
                                                char* const envp[]) noexcept {
    return r::next_execve()(exec_path(path), argv, envp);
}
__attribute__((no_sanitize_address)) int execv(const char* path, char* const argv[]) noexcept {
    return r::next_execv()(exec_path(path), argv);
}

// ---- the board's shell ------------------------------------------------------------

int system(const char* line) {
    if (!line) return d::active() ? 1 : r::next_system()(line);  // a shell is there
    bool handled;
    const int status = d::shell(line, &handled);
    return handled ? W_EXITCODE(status, 0) : r::next_system()(line);
}

// A served line's stream reads nothing and takes whatever is written.
FILE* popen(const char* line, const char* mode) {
    bool handled;
    if (!line || !mode || (mode[0] != 'r' && mode[0] != 'w') || !d::active()) return r::next_popen()(line, mode);
    const int status = d::shell(line, &handled);
    if (!handled) return r::next_popen()(line, mode);
    FILE* f = r::next_fopen()("/dev/null", mode[0] == 'r' ? "re" : "we");
    if (!f) return nullptr;
    qzsim::ProcessLock lock;
    served_streams()[f] = W_EXITCODE(status, 0);
    return f;
}

int pclose(FILE* f) {
    int status = -1;
    {
        qzsim::ProcessLock lock;
        auto it = served_streams().find(f);
        if (it != served_streams().end()) {
            status = it->second;
            served_streams().erase(it);
        }
    }
    if (status < 0) return r::next_pclose()(f);
    fclose(f);
    return status;
}

// ---- descriptors a program closes in bulk -------------------------------------

int close_range(unsigned int first, unsigned int last, int flags) noexcept {
    if (!r::next_close_range()) {
        errno = ENOSYS;
        return -1;
    }
    return close_range_keeping(first, last, flags);
}

void closefrom(int lowfd) noexcept {
    if (lowfd < 0) lowfd = 0;
    if (close_range_keeping(static_cast<unsigned int>(lowfd), ~0u, 0) == 0) return;
    // Without close_range, one at a time (through close, which keeps ours).
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = lowfd; fd < limit; ++fd) close(static_cast<int>(fd));
}

}  // extern "C"
