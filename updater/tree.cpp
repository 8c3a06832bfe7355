// Copying the staged tree. The staging directory sits in a world-writable
// place, so the walk never follows a link on the way down: directories are
// opened one component at a time with O_NOFOLLOW, and a staged link is only
// followed when every step of its resolution stays inside the staged tree.
// Trust is decided once, for the staging root: only root (or the updater's
// own user) can have put anything in it, so what it holds is installed
// whole, whoever owns the entries (umask 002, tar keeping the archive's
// owners). The walk checks the root again each time it opens it.
//
// The install root is written the same careful way: a link in it is
// followed only while its resolution stays beneath the root, and a file is
// written to a temporary file beside its destination, synced, and renamed
// over it only when whole, so a failed copy leaves the installed file be.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "updater.h"

namespace {

constexpr size_t kPathBuf = 1024;  // 1023 characters and the terminating zero
constexpr int kMaxLinks = 40;      // as the kernel's own limit for one lookup
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A path that does not fit its buffer is skipped rather than used truncated.
template <typename... Args>
bool formatFits(char (&buf)[kPathBuf], const char* format, Args... args) {
    int n = std::snprintf(buf, sizeof buf, format, args...);
    return n >= 0 && static_cast<size_t>(n) < sizeof buf;
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

void closeAll(std::vector<int>* fds) {
    for (int fd : *fds) close(fd);
    fds->clear();
}

// Why nobody but root (or the updater's own user) could have filled the
// staging root; "" when so. Root's own group may write it.
std::string refusal(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "is owned by user " + std::to_string(st.st_uid) + ", not root";
    if (st.st_mode & S_IWOTH) return "is writable by others";
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return "is writable by group " + std::to_string(st.st_gid);
    return "";
}

// Opens the staging root, when it is still one to trust, and every directory
// of relPath, none of them through a link. On success *chain holds the
// descriptors, root first.
bool openChain(const char* srcRoot, const char* relPath, std::vector<int>* chain) {
    int fd = open(srcRoot, kDirFlags);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !refusal(st).empty()) {
        close(fd);
        return false;
    }
    chain->push_back(fd);
    for (const std::string& part : split(relPath)) {
        if (part == "..") {
            closeAll(chain);
            return false;
        }
        fd = openat(chain->back(), part.c_str(), kDirFlags);
        if (fd < 0) {
            closeAll(chain);
            return false;
        }
        chain->push_back(fd);
    }
    return true;
}

// An absolute link target inside the tree names the staging root (as given
// or resolved) followed by the rest; *rest gets those remaining components.
bool underRoot(const std::string& target, const char* srcRoot, std::vector<std::string>* rest) {
    std::vector<std::string> forms{srcRoot};
    if (char* real = realpath(srcRoot, nullptr)) {
        forms.emplace_back(real);
        std::free(real);
    }
    const std::vector<std::string> parts = split(target);
    for (const std::string& form : forms) {
        const std::vector<std::string> root = split(form);
        if (root.size() > parts.size()) continue;
        bool match = true;
        for (size_t i = 0; i < root.size() && match; ++i) match = parts[i] == root[i];
        if (!match) continue;
        rest->assign(parts.begin() + static_cast<std::ptrdiff_t>(root.size()), parts.end());
        return true;
    }
    return false;
}

enum class Want { File, Directory };

// Walks `pending` from the last directory of `chain` (root first; its
// descriptors stay the caller's), one component at a time, following a link
// only while its resolution stays beneath rootPath. Returns a descriptor of
// what it ends at, opened for reading: for Want::File a regular file, for
// Want::Directory a directory, a missing one made on the way (mode 0777,
// umask applies). -1 when the walk leaves the root, dangles, loops or ends
// at anything else.
int resolveBeneath(const std::vector<int>& chain, const char* rootPath, std::deque<std::string> pending,
                   Want want) {
    std::vector<int> dirs = chain;
    size_t borrowed = dirs.size();
    auto popDir = [&] {
        if (dirs.size() > borrowed) {
            close(dirs.back());
        } else {
            borrowed = dirs.size() - 1;
        }
        dirs.pop_back();
    };
    auto release = [&] {
        while (dirs.size() > borrowed) popDir();
    };
    auto fail = [&](int fd) {
        if (fd >= 0) close(fd);
        release();
        return -1;
    };
    auto openHere = [&](const std::string& part) {
        int fd = openat(dirs.back(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && want == Want::Directory &&
            (mkdirat(dirs.back(), part.c_str(), 0777) == 0 || errno == EEXIST)) {
            fd = openat(dirs.back(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        return fd;
    };

    int links = 0;
    while (!pending.empty()) {
        const std::string part = pending.front();
        pending.pop_front();
        if (part == "..") {
            if (dirs.size() == 1) return fail(-1);  // above the root
            popDir();
            continue;
        }
        int fd = openHere(part);
        if (fd < 0) return fail(-1);
        struct stat st;
        if (fstat(fd, &st) != 0) return fail(fd);

        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return fail(fd);
            char target[PATH_MAX];
            ssize_t len = readlinkat(fd, "", target, sizeof target);
            close(fd);
            if (len <= 0 || static_cast<size_t>(len) >= sizeof target) return fail(-1);
            const std::string text(target, static_cast<size_t>(len));
            std::vector<std::string> parts;
            if (text[0] == '/') {
                if (!underRoot(text, rootPath, &parts)) return fail(-1);
                while (dirs.size() > 1) popDir();
            } else {
                parts = split(text);
            }
            pending.insert(pending.begin(), parts.begin(), parts.end());
        } else if (S_ISDIR(st.st_mode) && (!pending.empty() || want == Want::Directory)) {
            dirs.push_back(fd);
        } else if (S_ISREG(st.st_mode) && pending.empty() && want == Want::File) {
            // Reopen for reading; the inode must be the one just checked.
            int file = openat(dirs.back(), part.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat opened;
            bool same = file >= 0 && fstat(file, &opened) == 0 && opened.st_dev == st.st_dev &&
                        opened.st_ino == st.st_ino;
            close(fd);
            if (!same) return fail(file);
            release();
            return file;
        } else {
            return fail(fd);  // a directory, device, FIFO or socket, or a file used as a directory
        }
    }
    if (want != Want::Directory) return fail(-1);
    int dir = openat(dirs.back(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    release();
    return dir;
}

// A regular file entry of the listed directory; one swapped for a link since
// the listing goes through the link check.
int openEntry(int dirFd, const char* srcRoot, const char* relPath, const char* name, bool isLink) {
    if (!isLink) {
        int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
            close(fd);
            return -1;
        }
        if (errno != ELOOP) return -1;
    }
    std::vector<int> chain;
    if (!openChain(srcRoot, relPath, &chain)) return -1;
    int fd = resolveBeneath(chain, srcRoot, {name}, Want::File);
    closeAll(&chain);
    return fd;
}

// The directory relPath of the install root, made where missing.
int openInstallDir(const char* relPath) {
    int root = open(DST_ROOT, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return -1;
    const std::vector<std::string> parts = split(relPath);
    int dir = resolveBeneath({root}, DST_ROOT, std::deque<std::string>(parts.begin(), parts.end()), Want::Directory);
    close(root);
    return dir;
}

// A new file beside the destination, with a name no staged file shares.
int createTemporary(int dirFd, std::string* name) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = ".updater-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        int fd = openat(dirFd, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool stream(int srcFd, int out) {
    char buf[65536];
    for (;;) {
        ssize_t got = read(srcFd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return true;
        if (got < 0) return false;
        ssize_t done = 0;
        while (done < got) {
            ssize_t put = write(out, buf + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
}

// The file replaced keeps its owner and mode, as it did when it was
// overwritten in place; set-id bits only where the owner could be kept.
void keepOwnerAndMode(int out, const struct stat& old) {
    struct stat now;
    bool sameOwner = fstat(out, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid;
    if (!sameOwner) sameOwner = fchown(out, old.st_uid, old.st_gid) == 0;
    fchmod(out, old.st_mode & (sameOwner ? 07777 : 0777));
}

}  // namespace

std::string stagingRootRefusal(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? "" : std::string("cannot be examined: ") + std::strerror(errno);
    return refusal(st);
}

void createDir(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) mkdir(path.c_str(), 0777);
}

void copyFile(int srcFd, int dirFd, const char* name) {
    struct stat old;
    const bool replacing = fstatat(dirFd, name, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    std::string temporary;
    int out = createTemporary(dirFd, &temporary);
    if (out >= 0) {
        bool whole = stream(srcFd, out);
        if (whole && replacing) keepOwnerAndMode(out, old);
        whole = whole && fsync(out) == 0;
        whole = close(out) == 0 && whole;
        // A link or a directory of that name is replaced, never written through.
        if (!whole || renameat(dirFd, temporary.c_str(), dirFd, name) != 0) unlinkat(dirFd, temporary.c_str(), 0);
    }
    close(srcFd);
}

void listdir(const char* srcRoot, const char* relPath, int depth) {
    char dirPath[kPathBuf];
    if (!formatFits(dirPath, "%s%s", srcRoot, relPath)) return;

    std::vector<int> chain;
    if (!openChain(srcRoot, relPath, &chain)) return;
    // Only the listed directory stays open while the subtrees are copied.
    int listFd = chain.back();
    chain.pop_back();
    closeAll(&chain);
    int destFd = openInstallDir(relPath);
    DIR* dir = destFd >= 0 ? fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        close(listFd);
        if (destFd >= 0) close(destFd);
        return;
    }

    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        unsigned char type = entry->d_type;
        // Without entry types from the file system, look: a directory is
        // walked, never copied as an empty file.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(listFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = static_cast<unsigned char>(IFTODT(st.st_mode));
        }
        if (type == DT_DIR) {
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            char subPath[kPathBuf];
            if (!formatFits(subPath, "%s/%s", relPath, name)) continue;
            listdir(srcRoot, subPath, depth + 1);
        } else if (type == DT_REG || type == DT_LNK) {
            int fd = openEntry(listFd, srcRoot, relPath, name, type == DT_LNK);
            if (fd >= 0) copyFile(fd, destFd, name);
        }
        // FIFOs, sockets and devices are not files to install: reading one
        // could block the daemon before it ever reboots.
    }
    closedir(dir);
    // The renames reach the disk before the reboot.
    fsync(destFd);
    close(destFd);
}
