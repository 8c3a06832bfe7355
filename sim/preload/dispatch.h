// The emulator's side of every interposed call (session.cpp, node_calls.cpp,
// descriptor_table.cpp, board_paths.cpp, board_directories.cpp,
// resolve.cpp). Each returns 0 or more, or -errno (as_libc turns it into
// libc's -1 and errno), with *handled set when the call concerned the
// attached board; otherwise the caller passes the call to the system. errno
// is left as it was. The calls that give a pointer (mmap, fopen, fdopen)
// give libc's answer: null or MAP_FAILED with errno set.
#ifndef QZSIM_DISPATCH_H
#define QZSIM_DISPATCH_H

#include <fcntl.h>
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qzsim {
class Board;
}

namespace qzsim::dispatch {

// A result of the emulator's (0 or more, or -errno) as libc gives it.
template <typename T>
T as_libc(T result) {
    if (result >= 0) return result;
    errno = static_cast<int>(-result);
    return -1;
}

bool active();

// Whether a call follows a symbolic link its path ends in (stat and open
// do; lstat, unlink, mkdir, rename and O_NOFOLLOW do not).
enum class Last { Follow, Keep };
// The path a call names as the kernel reaches it, in the board's view:
// absolute, from the working directory or dirfd for a relative name, with
// each symbolic link and magic link of /proc on the way followed
// (resolve.cpp). "" when there is no board, or dirfd names no directory,
// or the links go round (the system then answers ELOOP).
std::string kernel_path(int dirfd, const char* path, Last last);
// A name on the way may have become a link (the program removed, renamed
// or linked something): kernel_path asks the system again.
void forget_resolved();
int open(int dirfd, const char* path, int flags, mode_t mode, bool* handled);
// A descriptor the system just handed out for something else: drop any stale entry.
void forget(int fd);
// newfd now refers to what oldfd does (dup, dup2, dup3, F_DUPFD).
void duplicated(int oldfd, int newfd);
int close(int fd, bool* handled);
ssize_t read(int fd, void* buf, size_t count, bool* handled);
ssize_t write(int fd, const void* buf, size_t count, bool* handled);
ssize_t pread(int fd, void* buf, size_t count, off64_t offset, bool* handled);
ssize_t pwrite(int fd, const void* buf, size_t count, off64_t offset, bool* handled);
off64_t lseek(int fd, off64_t offset, int whence, bool* handled);
int ioctl(int fd, unsigned long request, void* arg, bool* handled);
// fcntl's F_GETFL and F_SETFL on a board descriptor: the open's flags as
// the node keeps them (the placeholder beneath has flags of its own).
int status_flags(int fd, int cmd, long arg, bool* handled);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off64_t offset, bool* handled);
int munmap(void* addr, size_t length, bool* handled);
FILE* fopen(const char* path, const char* mode, bool* handled);
// A stream on a board descriptor of the program, through the model.
FILE* fdopen(int fd, const char* mode, bool* handled);
// Descriptor fd (standard input, output or error) has just become a
// board descriptor, or stopped being one: the standard stream of its name
// follows (standard_streams.cpp).
void standard_descriptor_changed(int fd);
// This is a child that vfork made, sharing its parent's memory until it execs.
bool shares_parents_memory();
// Sleeps of ns nanoseconds of board time; false when not attached.
bool sleep_ns(uint64_t ns);

// What a board path is, as its device answers, without the program holding
// it open: 0 with *info filled, or -errno (ENOENT for what no device
// serves). When the device backs the path with a real file or directory,
// info->backing is a descriptor of it (the caller closes it), else -1.
enum class PathKind { Directory, Device, File };
struct PathInfo {
    std::string path;  // the board path, normalised
    PathKind kind = PathKind::File;
    mode_t perms = 0;
    int backing = -1;
    dev_t rdev = 0;  // a device node's numbers
};
// By name: see host_path_by_name.
int probe(int dirfd, const char* path, bool* handled, PathInfo* info, Last last = Last::Follow, bool by_name = false);
// After the system answered a call on a path that is not the board's by
// name (failed is whether it failed, dev the device of what it found):
// whether a link on the way may have led it past what the board has, so
// the kernel's lookup is to be done here (kernel_path).
bool may_lead_to_board(bool failed, dev_t dev);
// The same for a board path already normalised (board_path's answer).
int probe_board_path(const std::string& path, PathInfo* info);
// The board path a call names (relative to dirfd, which may be a board
// descriptor), where the kernel's lookup leads; false when it is not the
// board's.
bool board_path(int dirfd, const char* path, std::string* out, Last last = Last::Follow);
// A path relative to dirfd as an absolute one, normalised (dirfd is a
// board descriptor, or the kernel names its directory); false when not
// attached or when dirfd's directory has no name.
bool absolute_path(int dirfd, const char* path, std::string* out);
// The board path a descriptor of the program was opened on (and the flags
// it was opened with); false when it is not a board descriptor.
bool node_path(int fd, std::string* out, int* flags = nullptr);
// What stat shows of a board path: its device, one file system for all of
// /sys (sysfs's) whatever backs it and the host's /dev for the device
// nodes; and for a path nothing backs an inode number of its own, the one
// readdir shows.
dev_t board_device(const std::string& path);
uint64_t board_inode(const std::string& path);

// What the board's kernel answers a call that would change, run or mount a
// board path, as sysfs answers for /sys (nothing is created, removed,
// renamed or linked there; modes, owners and times stay the models'), and
// the same for the board's device nodes: -errno (-ENOENT for what
// the board has not), or 0 for a call that succeeds without changing
// anything (truncating a sysfs attribute). `false` in *handled when the
// path is not the board's.
enum class Change { Create, Remove, RemoveDir, Attributes, Truncate, Execute, ReadLink, Mount, Unmount, ChangeRoot, Swap };
// Create, Remove, RemoveDir and ReadLink do not follow a link the path ends in.
int change(int dirfd, const char* path, Change what, bool* handled);
int change(int dirfd, const char* path, Change what, Last last, bool* handled);
// The same for a board path already normalised.
int change_board_path(const std::string& path, Change what);

// The entries of a board directory, or of /dev with the board's nodes in
// place of the host's of the board's device families: 0 with *entries (no
// "." and "..") and, when fd is not null, *fd (a descriptor of the
// directory, for dirfd; close it with close_directory), or -errno.
struct DirEntry {
    std::string name;
    unsigned char type;  // as readdir's d_type
    uint64_t ino;
};
int list_directory(const char* path, bool* handled, std::vector<DirEntry>* entries, int* fd);
// The same for the directory a descriptor of the program is open on (a
// board directory, or /dev).
int list_directory_of(int fd, bool* handled, std::vector<DirEntry>* entries);
int close_directory(int fd);

// The working directory of a program in a board directory: a directory of
// the board directory's own stands for it (DIR/cwd/...), so the kernel's
// lookups never reach the host's /sys. change_directory answers chdir for
// a board path; board_cwd turns the stand-in's name, as the system's
// getcwd gives it, back into the board path (false when cwd is not one).
int change_directory(const std::string& path);
// The stand-in of a board directory, made when missing: 0, or -errno
// (ENOENT, ENOTDIR) when the board has no such directory.
int stand_in_directory(const std::string& path, std::string* dir);
bool board_cwd(const char* cwd, std::string* out);
// A directory or file of the board directory that stands for a board path
// for the kernel's own use (an inotify watch): what backs it, or an empty
// stand-in that never changes.
std::string stand_in(const PathInfo& info);

// Where a path a program names lies on the host: one that leads into the
// board's own directories (its install root and staging directory) under
// the board directory, absolute, any other as it is (relative to dirfd
// still). *storage holds a path made here.
const char* host_path(const char* path, std::string* storage, int dirfd = AT_FDCWD, Last last = Last::Follow);
// The same for the calls that have the system look first (open, stat): a
// path of the board's own directories by its name only; kernel_path is
// asked when the system's answer says a link was on the way.
const char* host_path_by_name(int dirfd, const char* path, std::string* storage);
// realpath's answer for a path of the board's own directories as the
// program names it: the board directory taken off again.
void board_view(std::string* resolved);

// A command line for the shell (system, popen), served by the board's shell
// when attached: its exit status. A reboot ends the calling program too.
int shell(const char* line, bool* handled);

// A call of the board's own system (a shell command, reboot, mount, a
// signal to every process): serve runs with the board held and gives the
// call's result into *result. When it sets *ends_caller (a reboot, a
// power-off) this program ends then, as the board's programs end. false
// when not attached.
bool serve_on_board(const std::function<int(const Board&, bool* ends_caller)>& serve, int* result);
// A program of the board that is itself a system command (started where no
// interposer saw it, as "qz-sim run DIR -- reboot" starts it) is served by
// the board's shell before main and ends with the command's status.
void serve_started_system_command(char* const* argv);

// This program was started on the board through its environment: the
// programs it starts are started on the board it is on too (their
// environment given what it lacks of the emulator's variables), and one
// the emulator cannot be preloaded into is refused; qz-sim itself starts
// as its environment says.
void start_programs_on_board(bool realtime);

// The board descriptors the program holds (one entry a number), as opened.
struct HeldDescriptor {
    int fd;
    int flags;
    std::string path;
};
std::vector<HeldDescriptor> held_descriptors();
// fd, handed over by the image an exec replaced, is a board descriptor on
// path again, as opened with flags (the open's own effects not repeated):
// 0, or -errno (EBADF when fd is not open on what the board gives for path).
int adopt(int fd, const std::string& path, int flags);
// An exec's or spawn's environment that hands the started program the board
// descriptors it inherits (for a spawn: after its file actions); envp
// itself when there are none to hand. *handed: whether there are.
char* const* handing_environment(char* const envp[], bool spawned, const posix_spawn_file_actions_t* actions,
                                 bool* handed);
// A spawn's file action that opens a file of the host onto fd.
void spawn_action_opens(posix_spawn_file_actions_t* actions, int fd);
// In a program an exec or spawn started: the descriptors handed to it
// become its board descriptors.
void adopt_handed_descriptors();
// This process's exec is about to close the nodes whose descriptors are all
// close-on-exec (undone: it failed); false when there was nothing to tell.
bool exec_closes_nodes(bool undone);

// false with the reason when dir is not a board this emulator can use.
bool attach(const char* dir, bool realtime, std::string* error);
void detach();
const char* board_dir();

}  // namespace qzsim::dispatch

#endif
