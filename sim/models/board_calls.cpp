// The board's answers to the system calls that act on the whole machine
// (reboot, mount, umount, a signal to every process or to init) for its
// programs: the board's reboot, power-off and install-root remount are
// modelled; what the board's system does not model is refused with EPERM,
// as the kernel answers a caller without the privilege, and journalled.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "board_system.h"
#include "real.h"

namespace qzsim {
namespace {

constexpr char kNotModelled[] = " -> EPERM (not modelled)";

struct Named {
    unsigned long value;
    const char* name;
};

constexpr Named kRebootCommands[] = {
    {RB_AUTOBOOT, "RB_AUTOBOOT"},       {RB_HALT_SYSTEM, "RB_HALT_SYSTEM"}, {RB_POWER_OFF, "RB_POWER_OFF"},
    {RB_ENABLE_CAD, "RB_ENABLE_CAD"},   {RB_DISABLE_CAD, "RB_DISABLE_CAD"}, {RB_SW_SUSPEND, "RB_SW_SUSPEND"},
    {RB_KEXEC, "RB_KEXEC"},
};

constexpr Named kMountFlags[] = {
    {MS_RDONLY, "MS_RDONLY"}, {MS_NOSUID, "MS_NOSUID"},     {MS_NODEV, "MS_NODEV"},   {MS_NOEXEC, "MS_NOEXEC"},
    {MS_REMOUNT, "MS_REMOUNT"}, {MS_BIND, "MS_BIND"},       {MS_MOVE, "MS_MOVE"},     {MS_REC, "MS_REC"},
    {MS_PRIVATE, "MS_PRIVATE"}, {MS_SHARED, "MS_SHARED"},   {MS_NOATIME, "MS_NOATIME"},
    {MS_RELATIME, "MS_RELATIME"},
};

std::string hex(unsigned long v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%lX", v);
    return b;
}

std::string reboot_name(int command) {
    for (const Named& c : kRebootCommands)
        if (static_cast<unsigned int>(command) == c.value) return c.name;
    return hex(static_cast<unsigned int>(command));
}

// "MS_REMOUNT|MS_RDONLY", the bits without a name in hex; "0" for none.
std::string flags_text(unsigned long flags) {
    std::string out;
    for (const Named& f : kMountFlags)
        if (flags & f.value) {
            out += (out.empty() ? "" : "|") + std::string(f.name);
            flags &= ~f.value;
        }
    if (flags) out += (out.empty() ? "" : "|") + hex(flags);
    return out.empty() ? "0" : out;
}

std::string signal_name(int sig) {
    const char* abbrev = sig > 0 ? sigabbrev_np(sig) : nullptr;
    return abbrev ? std::string("SIG") + abbrev : std::to_string(sig);
}

std::string or_dash(const char* s) { return s ? s : "-"; }

// Every program of the board but the caller: "pid=N (NAME) ...", or "" for none.
std::string signal_programs(const Board& board, int sig) {
    std::string reached;
    for (const BoardProgram& p : board_programs(board))
        if (p.pid != getpid() && real::next_kill()(p.pid, sig) == 0)
            reached += (reached.empty() ? "" : " ") + ("pid=" + std::to_string(p.pid)) + " (" + p.name + ")";
    return reached;
}

}  // namespace

int board_reboot_call(const Board& board, int command, bool* ends_caller) {
    *ends_caller = false;
    const std::string line = "reboot " + reboot_name(command);
    if (command == static_cast<int>(RB_AUTOBOOT)) {
        board.journal(line);
        reboot_board(board);
    } else if (command == static_cast<int>(RB_POWER_OFF) || command == static_cast<int>(RB_HALT_SYSTEM)) {
        board.journal(line);
        power_off_board(board);
    } else {
        board.journal(line + kNotModelled);
        return -EPERM;
    }
    *ends_caller = true;
    return 0;
}

int board_mount_call(const Board& board, const char* source, const std::string& target, const char* type,
                     unsigned long flags) {
    // Callers of old still put the magic number in the high bits.
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL) flags &= ~MS_MGC_MSK;
    const std::string line = "mount " + or_dash(source) + " " + target + " " + or_dash(type) + " " + flags_text(flags);
    if (!(flags & MS_REMOUNT) || !is_install_root(target)) {
        board.journal(line + kNotModelled);
        return -EPERM;
    }
    remount_install_root(board, !(flags & MS_RDONLY));
    board.journal(line + " -> 0");
    return 0;
}

int board_umount_call(const Board& board, const std::string& target, int flags) {
    board.journal("umount " + target + " " + hex(static_cast<unsigned int>(flags)) + kNotModelled);
    return -EPERM;
}

int board_kill_call(const Board& board, pid_t pid, int sig) {
    const std::string line = "kill " + std::to_string(pid) + " " + signal_name(sig);
    if (sig < 0 || sig >= NSIG) {
        board.journal(line + " -> EINVAL");
        return -EINVAL;
    }
    if (pid == kEveryProcess) {
        const std::string reached = signal_programs(board, sig);
        board.journal(line + " -> " + (reached.empty() ? "ESRCH (no other program)" : reached));
        return reached.empty() ? -ESRCH : 0;
    }
    if (pid == kInitProcess && is_board_program(board, kInitProcess))
        return real::next_kill()(kInitProcess, sig) == 0 ? 0 : -errno;
    // init is there; it takes no signal from the board's programs.
    if (sig == 0) return 0;
    board.journal(line + " -> EPERM (the board's init is not modelled)");
    return -EPERM;
}

}  // namespace qzsim
