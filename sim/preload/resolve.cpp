// Paths as the kernel resolves them. A path reaches the board by where it
// leads, not by how it is written: a relative name from the working
// directory, a name relative to a directory descriptor, each symbolic link
// on the way (the last one too for the calls that follow it) and the
// process's magic links in /proc (root, cwd, fd/N) are followed here, one
// component at a time, before the path is mapped. The board's trees have no
// links (a sysfs attribute is a file, a device node a node), so a walk that
// enters /sys or a device family of /dev goes on by name; one that enters
// the board's install root or staging directory goes on in the board
// directory, where the links are the program's own.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "dispatch.h"
#include "node.h"
#include "state.h"
#include "real.h"
#include "../models/board_system.h"

namespace qzsim::dispatch {
namespace {

// The kernel's limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// The board view of a name the system gave (getcwd, a descriptor's link):
// a stand-in of a board directory or a file of the board directory's own
// directories by the board path its programs use.
std::string board_view_of(std::string host) {
    std::string board;
    if (board_cwd(host.c_str(), &board)) return board;
    board_view(&host);
    return host;
}

// The board view of the directory a relative name starts from, or "".
std::string start_of(int dirfd) {
    if (dirfd == AT_FDCWD) {
        char cwd[PATH_MAX];
        if (!real::next_getcwd()(cwd, sizeof cwd)) return "";
        return board_view_of(cwd);
    }
    std::string p;
    if (node_path(dirfd, &p)) return p;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    char dir[PATH_MAX];
    const ssize_t n = real::next_readlink()(link, dir, sizeof dir - 1);
    if (n <= 0 || dir[0] != '/') return "";
    return board_view_of(std::string(dir, static_cast<size_t>(n)));
}

// Names found to be no link, so that a walk through the same directories
// asks the system once. A program's own calls that could make one a link
// (unlink, rmdir, rename, symlink, mount) empty it; another process's
// change is seen when the name is next asked, after forget_resolved.
constexpr size_t kKnownPlain = 4096;
std::unordered_set<std::string>& known_plain() {
    static auto* s = new std::unordered_set<std::string>();
    return *s;
}

bool is_known_plain(const std::string& p) {
    ProcessLock lock;
    return known_plain().count(p) != 0;
}

void know_plain(const std::string& p) {
    ProcessLock lock;
    auto& s = known_plain();
    if (s.size() >= kKnownPlain) s.clear();
    s.insert(p);
}

// The descriptor number a path of this process's own /proc/PID/fd (or
// /proc/PID/task/TID/fd) names, or -1.
int own_descriptor(const std::string& p) {
    if (p.compare(0, 6, "/proc/") != 0) return -1;
    const std::string proc = "/proc/" + std::to_string(getpid()) + "/";
    if (p.compare(0, proc.size(), proc) != 0) return -1;
    size_t at = proc.size();
    if (p.compare(at, 5, "task/") == 0) {
        at = p.find('/', at + 5);
        if (at == std::string::npos) return -1;
        ++at;
    }
    if (p.compare(at, 3, "fd/") != 0 || at + 3 >= p.size()) return -1;
    int fd = 0;
    for (size_t i = at + 3; i < p.size(); ++i) {
        if (p[i] < '0' || p[i] > '9' || fd > 1 << 24) return -1;
        fd = fd * 10 + (p[i] - '0');
    }
    return fd;
}

// The text of the link at board-view path p, or false when p is no link
// (or is not there). A process's descriptor link names what the board
// descriptor is open on; one of a pipe or socket names no path, so the walk
// ends on it.
bool link_text(const std::string& p, std::string* text) {
    const int fd = own_descriptor(p);
    if (fd >= 0 && node_path(fd, text)) return true;
    const bool local = !board_local_part(p).empty();
    if (!local && fd < 0 && is_known_plain(p)) return false;
    const std::string host = local ? std::string(board_dir()) + p : p;
    char buf[PATH_MAX];
    const ssize_t n = real::next_readlink()(host.c_str(), buf, sizeof buf);
    if (n < 0 && errno == EINVAL && !local && fd < 0 && p.compare(0, 6, "/proc/") != 0) know_plain(p);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
    text->assign(buf, static_cast<size_t>(n));
    if (fd >= 0 && (*text)[0] != '/') return false;  // "pipe:[N]", "anon_inode:..."
    if ((*text)[0] == '/') *text = board_view_of(*text);
    return true;
}

// The components of path, last first (so the next is at the back).
void push_components(const std::string& path, std::vector<std::string>* pending) {
    size_t end = path.size();
    while (end > 0) {
        const size_t slash = path.rfind('/', end - 1);
        const size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin) pending->push_back(path.substr(begin, end - begin));
        if (slash == std::string::npos) break;
        end = slash;
    }
}

void parent_of(std::string* p) {
    const size_t slash = p->rfind('/');
    p->resize(slash == std::string::npos ? 0 : slash);
}

}  // namespace

void forget_resolved() {
    ProcessLock lock;
    known_plain().clear();
}

std::string kernel_path(int dirfd, const char* path, Last last) {
    if (!path || !*path || !active()) return "";
    const int saved = errno;
    std::string at;  // resolved so far, "" for the root
    if (path[0] != '/') {
        at = start_of(dirfd);
        if (at.empty()) {
            errno = saved;
            return "";
        }
        if (at == "/") at.clear();
    }
    std::vector<std::string> pending;
    push_components(path, &pending);
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            parent_of(&at);
            continue;
        }
        std::string next = at + "/" + name;
        const bool follow = !pending.empty() || last == Last::Follow;
        std::string text;
        if (!follow || is_board_path(next) || !link_text(next, &text)) {
            at = std::move(next);
            continue;
        }
        if (++links > kMaxLinks) {
            errno = saved;
            return "";  // the system answers ELOOP
        }
        if (text[0] == '/') at.clear();
        push_components(text, &pending);
    }
    errno = saved;
    return at.empty() ? "/" : at;
}

}  // namespace qzsim::dispatch
