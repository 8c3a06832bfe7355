// The files of a board directory, reached without following a symbolic
// link. A board directory may come from someone else (shared, unpacked, a
// fixture): a link planted in it (its journal, the EEPROM, a window, one of
// its directories) would send what the emulator writes, often as root, to
// the link's target. Below the board directory itself (whose name, links
// and all, is the user's) no link is followed: each path is resolved from a
// descriptor of the board directory with links refused (openat2's
// RESOLVE_NO_SYMLINKS, else one component at a time with O_NOFOLLOW), so
// no link put in place meanwhile is followed either. A link met answers
// ELOOP. Paths outside every board directory this process uses are opened
// as they are.
#ifndef QZSIM_BOARD_FILES_H
#define QZSIM_BOARD_FILES_H

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace qzsim {

// What a program's device call that meets a link in the board answers:
// the board is damaged, as a file of it cut short is.
constexpr int kDamagedErrno = EIO;

// Makes `dir` a board directory of this process (the Board does).
void note_board_dir(const std::string& dir);

// open(2) of a path: 0 or more, or -1 with errno (ELOOP: a link in the board).
int open_board_file(const std::string& path, int flags, mode_t mode = 0);
// lstat(2) of a path, its directories reached as open_board_file does: 0, or
// -1 with errno.
int stat_board_file(const std::string& path, struct stat* st);
// mkdir(2) of every missing directory from the board directory down to
// `dir`: 0, or -1 with errno (EEXIST for anything but a directory).
int make_board_dirs(const std::string& dir, mode_t mode = 0755);
// rename(2) and unlink(2) within one directory of the board.
int rename_board_file(const std::string& from, const std::string& to);
int unlink_board_file(const std::string& path);

// The message for a board directory holding a link (or anything but files
// and directories), as for any damaged board; empty when there is none.
// The contents of the board's install root and staging directory are its
// programs' own, links included.
std::string board_damage(const std::string& dir);
// "PATH: WHAT (the board is damaged); make the board afresh with qz-sim init DIR"
constexpr char kBoardDamaged[] = " (the board is damaged)";
constexpr char kPlantedLink[] = "a symbolic link, to be removed";
std::string damaged_board(const std::string& path, const std::string& what, const std::string& dir);
// "; make the board afresh with qz-sim init DIR"
std::string make_afresh(const std::string& dir);

}  // namespace qzsim

#endif
