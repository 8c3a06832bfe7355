// The working directory. A program of the board that changes into a board
// directory stands in a directory of the board directory's own that stands
// for it (dispatch::change_directory), never in the host's /sys; getcwd
// names it by its board path, in this process and in the programs it runs,
// and relative paths resolve against that name.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "dispatch.h"
#include "real.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

int result_of(int r) {
    if (r == 0) return 0;
    errno = -r;
    return -1;
}

// The system's getcwd with the board path in place of a stand-in's name,
// in buf or (buf null) in a string allocated for the caller.
char* board_getcwd(char* buf, size_t size) {
    char cwd[PATH_MAX];
    if (!d::active() || !r::next_getcwd()(cwd, sizeof cwd)) return r::next_getcwd()(buf, size);
    std::string board;
    const char* name = d::board_cwd(cwd, &board) ? board.c_str() : cwd;
    const size_t length = std::strlen(name);
    if (buf && size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (size != 0 && size <= length) {
        errno = ERANGE;
        return nullptr;
    }
    if (!buf) return strdup(name);
    std::memcpy(buf, name, length + 1);
    return buf;
}

}  // namespace

extern "C" {

int chdir(const char* path) noexcept {
    std::string p;
    if (d::board_path(AT_FDCWD, path, &p)) return result_of(d::change_directory(p));
    std::string host;
    return r::next_chdir()(d::host_path(path, &host));
}

int fchdir(int fd) noexcept {
    std::string p;
    if (d::node_path(fd, &p)) return result_of(d::change_directory(p));
    return r::next_fchdir()(fd);
}

char* getcwd(char* buf, size_t size) noexcept { return board_getcwd(buf, size); }

char* __getcwd_chk(char* buf, size_t size, size_t buflen) {
    if (size > buflen && r::next___getcwd_chk()) return r::next___getcwd_chk()(buf, size, buflen);  // reports it
    return board_getcwd(buf, size);
}

char* getwd(char* buf) noexcept { return board_getcwd(buf, PATH_MAX); }

char* __getwd_chk(char* buf, size_t buflen) {
    if (buflen < PATH_MAX && r::next___getcwd_chk()) return r::next___getcwd_chk()(buf, PATH_MAX, buflen);
    return board_getcwd(buf, PATH_MAX);
}

// $PWD when it names the working directory (a name through a link kept),
// else getcwd's; libc's own compares them beneath the interposers.
char* get_current_dir_name() noexcept {
    const char* pwd = getenv("PWD");
    struct stat here, named;
    if (pwd && pwd[0] == '/' && stat(".", &here) == 0 && stat(pwd, &named) == 0 && here.st_dev == named.st_dev &&
        here.st_ino == named.st_ino)
        return strdup(pwd);
    return board_getcwd(nullptr, 0);
}

}  // extern "C"
