// The board's own system, as far as programs of the board reach it: the
// programs that run on the board, its services (the web server and the
// access point), the mount of its install root, and its reboot. The shell
// commands a program hands to system() or popen() are served here
// (board_shell.cpp), never by the host.
#ifndef QZSIM_BOARD_SYSTEM_H
#define QZSIM_BOARD_SYSTEM_H

#include <sys/types.h>

#include <string>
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

// A command line for the board's shell: its exit status (127 for one the
// board does not know, which runs nothing), with its journal lines. A
// reboot ends every other program of the board, puts the FPGA and the
// front end into their power-up state and sets *ends_caller: the caller
// is to end as well.
int serve_shell_command(const Board& board, const std::string& line, bool* ends_caller);

}  // namespace qzsim

#endif
