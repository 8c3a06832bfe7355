// The libc calls that act on the whole machine: reboot, mount, umount and a
// signal to every process (kill(-1), killpg(1)) or to init. A program of
// the board reaches the board's with them, never the host's (the board's
// answers: models/board_calls.cpp). mount by number (syscall()) comes here
// too (system_calls.cpp); reboot and kill by number, or made inline, are
// not seen.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <string>

#include "dispatch.h"
#include "node.h"
#include "real.h"
#include "../models/board_system.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

// A board path (sysfs, the board's device nodes) answers as sysfs does.
bool on_board_path(const char* path, d::Change what, int* result) {
    bool handled;
    *result = d::change(AT_FDCWD, path, what, &handled);
    if (handled) *result = d::as_libc(*result);
    return handled;
}

// A mount point as the board names it: absolute, normalised, and in the
// board's own directories by their board names.
std::string board_target(const char* target) {
    std::string path = target ? target : "";
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
    }
    path = qzsim::normalise_path(path.c_str());
    d::board_view(&path);
    return path;
}

int signal_every_process_or_init(pid_t pid, int sig) {
    int result = 0;
    const int saved = errno;
    if (!d::serve_on_board([&](const qzsim::Board& b, bool*) { return qzsim::board_kill_call(b, pid, sig); },
                           &result))
        return r::next_kill()(pid, sig);
    errno = saved;
    return d::as_libc(result);
}

}  // namespace

extern "C" {

int reboot(int command) noexcept {
    int result = 0;
    const int saved = errno;
    if (!d::serve_on_board(
            [command](const qzsim::Board& b, bool* ends) { return qzsim::board_reboot_call(b, command, ends); },
            &result))
        return r::next_reboot()(command);
    errno = saved;
    return d::as_libc(result);
}

int mount(const char* source, const char* target, const char* type, unsigned long flags,
          const void* data) noexcept {
    d::forget_resolved();
    if (!d::active()) return r::next_mount()(source, target, type, flags, data);
    int refused;
    if (on_board_path(target, d::Change::Mount, &refused)) return refused;
    if (source && source[0] == '/' && on_board_path(source, d::Change::Mount, &refused)) return refused;
    const int saved = errno;
    const std::string at = board_target(target);
    int result = 0;
    d::serve_on_board(
        [&](const qzsim::Board& b, bool*) { return qzsim::board_mount_call(b, source, at, type, flags); }, &result);
    errno = saved;
    return d::as_libc(result);
}

int umount2(const char* target, int flags) noexcept {
    if (!d::active()) return r::next_umount2()(target, flags);
    int refused;
    if (on_board_path(target, d::Change::Unmount, &refused)) return refused;
    const int saved = errno;
    const std::string at = board_target(target);
    int result = 0;
    d::serve_on_board([&](const qzsim::Board& b, bool*) { return qzsim::board_umount_call(b, at, flags); },
                      &result);
    errno = saved;
    return d::as_libc(result);
}

int umount(const char* target) noexcept {
    if (!d::active()) return r::next_umount()(target);
    return umount2(target, 0);
}

int kill(pid_t pid, int sig) noexcept {
    if (pid != qzsim::kEveryProcess && pid != qzsim::kInitProcess) return r::next_kill()(pid, sig);
    return signal_every_process_or_init(pid, sig);
}

// glibc's killpg(1) is kill(-1) beneath the interposers.
int killpg(pid_t group, int sig) noexcept {
    if (group != qzsim::kInitProcess) return r::next_killpg()(group, sig);
    return signal_every_process_or_init(qzsim::kEveryProcess, sig);
}

}  // extern "C"
