// Copying the staged tree. The staging directory sits in a world-writable
// place, so the walk never follows a link on the way down: directories are
// opened one component at a time with O_NOFOLLOW, and a staged link is only
// followed when every step of its resolution stays inside the staged tree.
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

// Opens the staging root and every directory of relPath, none of them
// through a link. On success *chain holds the descriptors, root first.
bool openChain(const char* srcRoot, const char* relPath, std::vector<int>* chain) {
    int fd = open(srcRoot, kDirFlags);
    if (fd < 0) return false;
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

// Resolves the link `name` in the last directory of `chain` (root first) one
// component at a time. Returns a descriptor of the regular file reached, or
// -1 when the resolution leaves the tree, dangles, loops or ends anywhere
// but at a regular file. The chain's descriptors stay the caller's.
int openLinkInTree(const std::vector<int>& chain, const char* srcRoot, const char* name) {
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

    std::deque<std::string> pending{name};
    int links = 0;
    while (!pending.empty()) {
        const std::string part = pending.front();
        pending.pop_front();
        if (part == "..") {
            if (dirs.size() == 1) return fail(-1);  // above the staging root
            popDir();
            continue;
        }
        int fd = openat(dirs.back(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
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
                if (!underRoot(text, srcRoot, &parts)) return fail(-1);
                while (dirs.size() > 1) popDir();
            } else {
                parts = split(text);
            }
            pending.insert(pending.begin(), parts.begin(), parts.end());
        } else if (S_ISDIR(st.st_mode) && !pending.empty()) {
            dirs.push_back(fd);
        } else if (S_ISREG(st.st_mode) && pending.empty()) {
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
    return fail(-1);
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
    int fd = openLinkInTree(chain, srcRoot, name);
    closeAll(&chain);
    return fd;
}

}  // namespace

void createDir(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) mkdir(path.c_str(), 0777);
}

void copyFile(int srcFd, const std::string& destination) {
    int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out >= 0) {
        char buf[65536];
        for (;;) {
            ssize_t got = read(srcFd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            ssize_t done = 0;
            while (done < got) {
                ssize_t put = write(out, buf + done, static_cast<size_t>(got - done));
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) break;
                done += put;
            }
            if (done < got) break;
        }
        close(out);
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
    DIR* dir = fdopendir(listFd);
    if (dir == nullptr) {
        close(listFd);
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
            createDir(std::string(DST_ROOT) + subPath);
            listdir(srcRoot, subPath, depth + 1);
        } else if (type == DT_REG || type == DT_LNK) {
            // The destination is only opened (and truncated) once the source
            // is open: an unreadable staged file leaves the installed one be.
            int fd = openEntry(listFd, srcRoot, relPath, name, type == DT_LNK);
            if (fd >= 0) copyFile(fd, std::string(DST_ROOT) + relPath + "/" + name);
        }
        // FIFOs, sockets and devices are not files to install: reading one
        // could block the daemon before it ever reboots.
    }
    closedir(dir);
}
