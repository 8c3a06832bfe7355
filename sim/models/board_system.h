// The board's own system, as far as programs of the board reach it: the
// programs that run on the board, its services (the web server and the
// access point), the mount of its install root, and its reboot. The shell
// commands a program hands to system() or popen() are served here
// (board_shell.cpp), never by the host.
#ifndef QZSIM_BOARD_SYSTEM_H
#define QZSIM_BOARD_SYSTEM_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "board.h"

namespace qzsim {

// The directories of the board's file system that are the board's own, as
// a program of the board names them: its install root and its staging
// directory. They live under DIR (DIR/opt/quazel, DIR/tmp/build).
extern const char* const kBoardLocalDirs[2];
// The part under DIR of a normalised absolute path that is board-local
// ("/opt/quazel/bin" gives itself), or "" when the path is the host's.
std::string board_local_part(const std::string& normalised);

// The board's programs: this process joins the board when it attaches (or
// first reaches it as a forked child) and leaves it when it detaches or
// ends.
void join_board(const Board& board, pid_t pid, const char* name);
void leave_board(const Board& board, pid_t pid);
struct BoardProgram {
    pid_t pid;
    std::string name;
};
// The programs that are still there: a process that ended without leaving
// (killed) is taken off, and a process id now of a process that does not
// have the board mapped is never taken for one of its programs.
std::vector<BoardProgram> board_programs(const Board& board);

// What the shell's commands do. killall NAME: stops the service of that
// name and sends SIGTERM to the board's programs of that name; 0 when it
// found one, else 1.
int stop_by_name(const Board& board, const std::string& name);
// The mount point of the install root, which the board mounts read-only.
bool is_install_root(const std::string& path);
void remount_install_root(const Board& board, bool writable);
// Ends every program of the board but the caller (SIGKILL), then powers the
// board up again as a reboot does: FPGA, front end, services, mounts.
void reboot_board(const Board& board);
// Ends every program of the board but the caller; the board stays powered
// down until a program next joins it, which powers it up as a reboot does.
void power_off_board(const Board& board);
// A process of this id is one of the board's programs now.
bool is_board_program(const Board& board, pid_t pid);

// A command line for the board's shell: its exit status (127 for one the
// board does not know, which runs nothing), with its journal lines. A
// reboot ends every other program of the board, puts the FPGA and the
// front end into their power-up state and sets *ends_caller: the caller
// is to end as well; so does a power-off.
int serve_shell_command(const Board& board, const std::string& line, bool* ends_caller);
// One command given as its words (a started program's arguments): served
// as the line of those words is. A word the shell could not take as one
// word (blanks, operators, quoting) refuses the command.
int serve_shell_words(const Board& board, const std::vector<std::string>& words, bool* ends_caller);

// The system commands: programs that act on the machine beyond the board
// directory (its reboot, services, mounts, processes). A program of the
// board never starts one; the board's shell serves it instead.
bool is_system_command(std::string_view name);
// The words of the system command that a program start runs, or none. link
// is the path of the file as it is started, file the path that leads to
// ("" when not known), argv the start's arguments; their names count. A
// multi-call program (busybox) runs the command its argv[0], or for
// "busybox NAME" its argv[1], names.
std::vector<std::string> system_command_words(std::string_view link, std::string_view file, const char* const* argv);

// The system calls that act on the whole machine, as the board answers
// them: 0 or a result, or -errno. reboot(2): a restart reboots the board, a
// halt or power-off powers it down (both set *ends_caller); other commands
// are refused with EPERM.
int board_reboot_call(const Board& board, int command, bool* ends_caller);
// mount(2) remounting the install root read-only or read-write is
// modelled; any other mount, and every umount, is refused with EPERM.
// target is normalised and absolute.
int board_mount_call(const Board& board, const char* source, const std::string& target, const char* type,
                     unsigned long flags);
int board_umount_call(const Board& board, const std::string& target, int flags);
// kill(2)'s process ids beyond one program: every process, and init.
constexpr pid_t kEveryProcess = -1;
constexpr pid_t kInitProcess = 1;
// kill(2) of every process (-1) reaches the board's programs but the caller;
// of init (1) is refused with EPERM unless init is a program of the board.
int board_kill_call(const Board& board, pid_t pid, int sig);

}  // namespace qzsim

#endif
