// The set of system calls the emulator sees, and syscall(), through which a
// program makes any of them by number. The set is the kernel's table, not
// libc's functions: every call of this machine's table that takes a path or
// a descriptor. What each does on a board path or a board descriptor:
//
//   Emulated  served from the models as the board's kernel answers (the
//             calls that read, write, seek, control, map, look up, list,
//             open, close, duplicate, change directory);
//   Refused   answered as the board's kernel refuses it for root in sysfs
//             and devtmpfs, changing nothing (creating, removing, renaming,
//             linking, modes, owners, times, extended attributes, mounting,
//             running a program there).
//
// Every other call (memory, signals, processes, time, sockets, pipes) is
// passed to the kernel: none takes a board path, and a board descriptor
// reaches it only as a descriptor of its placeholder, on which the kernel
// answers EBADF (node.h). Each entry's route is the libc entry point of
// this library that applies the rule, so a call reaches the same place by
// either way; 64-bit arguments are taken as this machine's convention for
// syscall() passes them (a register pair, aligned, on 32-bit ARM).
#include "system_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/swap.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "real.h"

namespace qzsim::dispatch {
namespace {

// Turns an argument word back into the pointer the caller passed. A long is as wide as a pointer
// on Linux machines, so no address bits are lost and a null stays null. Nothing is read through
// the pointer here; checking the address is left to the function the route calls.
template <typename T>
T* ptr(long v) {
    // A static_cast can't make a pointer from an integer. T carries the const that each wrapper's
    // prototype asks for.
    return reinterpret_cast<T*>(v);
}
// Keeps the low 32 bits, the part that holds an int argument when a word is wider. A directory
// descriptor of AT_FDCWD (-100) may arrive as 4294967196 with an empty upper half; narrowed here
// it is -100 again, where comparing the whole word would miss it.
int i32(long v) { return static_cast<int>(v); }
// The same narrowing for modes, owners, masks and flags. An owner of -1, which tells the chown
// calls to leave that id alone, becomes 4294967295, the value uid_t and gid_t use for it.
unsigned u32(long v) { return static_cast<unsigned>(v); }
// A length has the full width of a word, so nothing is cut. A negative word becomes a very large
// size rather than an error here; judging it is left to the function the route calls.
size_t size(long v) { return static_cast<size_t>(v); }
// Shorthand for ptr<const char>, used for paths, attribute names and the other strings. Only the
// address is converted, so the string must stay valid until the route returns.
const char* text(long v) { return reinterpret_cast<const char*>(v); }

// A 64-bit argument in two words (low first), as 32-bit machines pass it;
// on 64-bit machines the first word holds it whole.
off64_t wide(long low, long high) {
    // The choice is made from the width of long when compiling, but this is not a template, so
    // both branches must still compile on both kinds of machine.
    if constexpr (sizeof(long) == 8) {
        (void)high;
        // The one word already holds all 64 bits, so whatever lies in the high slot is ignored.
        // The preadv family relies on this: its entries pass two words on every machine.
        return low;
    } else {
        // The high word is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. The low word goes through unsigned long so that its top bit is not extended
        // as a sign: low 0x80000000 with high 1 gives 0x180000000, where a signed low word would
        // have set every upper bit. Two words of all ones still give -1, which preadv2 and
        // pwritev2 take to mean the current position.
        return static_cast<off64_t>((static_cast<uint64_t>(static_cast<unsigned long>(high)) << 32) |
                                    static_cast<unsigned long>(low));
    }
}

// Bridges a difference between the libc function and the system call: getcwd() returns a pointer,
// while the call by number returns the length of the path with its closing NUL.
long getcwd_length(char* buf, size_t n) {
    // The path comes from the getcwd() that other callers use, so both ways report the same
    // directory.
    const char* got = ::getcwd(buf, n);
    // For "/sys" this is 4 + 1 = 5. A null from getcwd(), for instance when the buffer is too
    // small, becomes -1, and errno stays as getcwd() left it.
    return got ? static_cast<long>(std::strlen(got) + 1) : -1;
}

// An entry of the set: SYS_name's number and its name without "SYS_".
#define QZ_CALL(nr, takes, rule, expr) \
    {nr, &#nr[4], Takes::takes, Rule::rule, [](const long* a) -> long { return (expr); }}

// True where one word holds a 64-bit offset. The pread64 and pwrite64 entries need it because the
// offset changes place, not just width. Reading at 4096, a 64-bit caller passes it in a[3]; on
// 32-bit ARM the pair must start at an even slot, so a[3] is padding, a[4] is 4096 and a[5] is 0.
// For the same reason the ftruncate64 and truncate64 entries skip a[1] and read a[2] and a[3].
constexpr bool kWide = sizeof(long) == 8;

// Order carries no meaning, as syscall() looks entries up by number. Each route must read its
// arguments in the kernel's order and fill in what only libc's form takes: faccessat and fchmodat
// have no flags by number, so 0 is passed. Conditional entries follow the numbers and structures
// this machine has, so a route's buffer type must match its call, as with stat64. SYS_mmap2 counts
// its offset in units of 4096 bytes: 3 means byte 12288. MAP_FAILED cast to long is -1, so a
// failed map reports like any other call.
const SystemCall kSet[] = {
    // ---- descriptors: data, position, control, maps
    QZ_CALL(SYS_read, Descriptor, Emulated, ::read(i32(a[0]), ptr<void>(a[1]), size(a[2]))),
    QZ_CALL(SYS_write, Descriptor, Emulated, ::write(i32(a[0]), ptr<const void>(a[1]), size(a[2]))),
    QZ_CALL(SYS_pread64, Descriptor, Emulated,
            ::pread64(i32(a[0]), ptr<void>(a[1]), size(a[2]), kWide ? a[3] : wide(a[4], a[5]))),
    QZ_CALL(SYS_pwrite64, Descriptor, Emulated,
            ::pwrite64(i32(a[0]), ptr<const void>(a[1]), size(a[2]), kWide ? a[3] : wide(a[4], a[5]))),
    QZ_CALL(SYS_readv, Descriptor, Emulated, ::readv(i32(a[0]), ptr<const iovec>(a[1]), i32(a[2]))),
    QZ_CALL(SYS_writev, Descriptor, Emulated, ::writev(i32(a[0]), ptr<const iovec>(a[1]), i32(a[2]))),
    QZ_CALL(SYS_preadv, Descriptor, Emulated,
            ::preadv64(i32(a[0]), ptr<const iovec>(a[1]), i32(a[2]), wide(a[3], a[4]))),
    QZ_CALL(SYS_pwritev, Descriptor, Emulated,
            ::pwritev64(i32(a[0]), ptr<const iovec>(a[1]), i32(a[2]), wide(a[3], a[4]))),
    QZ_CALL(SYS_preadv2, Descriptor, Emulated,
            ::preadv64v2(i32(a[0]), ptr<const iovec>(a[1]), i32(a[2]), wide(a[3], a[4]), i32(a[5]))),
    QZ_CALL(SYS_pwritev2, Descriptor, Emulated,
            ::pwritev64v2(i32(a[0]), ptr<const iovec>(a[1]), i32(a[2]), wide(a[3], a[4]), i32(a[5]))),
    QZ_CALL(SYS_lseek, Descriptor, Emulated, ::lseek(i32(a[0]), static_cast<off_t>(a[1]), i32(a[2]))),
#ifdef SYS__llseek
    {SYS__llseek, "_llseek", Takes::Descriptor, Rule::Emulated,
     [](const long* a) -> long {
         // This call passes the high word first, in a[1], so the two are swapped for wide(). High
         // 1 and low 0 seek to 4294967296. The entry is written out without QZ_CALL because its
         // route needs several statements and the macro takes one expression.
         const off64_t at = ::lseek64(i32(a[0]), wide(a[2], a[1]), i32(a[4]));
         // Leaves before the caller's result is written, so a failed seek does not change it;
         // errno is what lseek64() set.
         if (at < 0) return -1;
         *ptr<off64_t>(a[3]) = at;
         // The new position can exceed a 32-bit long, so it travels through the pointer in a[3]
         // and the return value only says that the seek worked.
         return 0;
     }},
#endif
    QZ_CALL(SYS_ioctl, Descriptor, Emulated, ::ioctl(i32(a[0]), static_cast<unsigned long>(a[1]), ptr<void>(a[2]))),
    QZ_CALL(SYS_close, Descriptor, Emulated, ::close(i32(a[0]))),
    QZ_CALL(SYS_dup, Descriptor, Emulated, ::dup(i32(a[0]))),
#ifdef SYS_dup2
    QZ_CALL(SYS_dup2, Descriptor, Emulated, ::dup2(i32(a[0]), i32(a[1]))),
#endif
    QZ_CALL(SYS_dup3, Descriptor, Emulated, ::dup3(i32(a[0]), i32(a[1]), i32(a[2]))),
    QZ_CALL(SYS_fcntl, Descriptor, Emulated, ::fcntl(i32(a[0]), i32(a[1]), ptr<void>(a[2]))),
#ifdef SYS_fcntl64
    QZ_CALL(SYS_fcntl64, Descriptor, Emulated, ::fcntl(i32(a[0]), i32(a[1]), ptr<void>(a[2]))),
#endif
#ifdef SYS_mmap2
    QZ_CALL(SYS_mmap2, Descriptor, Emulated,
            reinterpret_cast<long>(::mmap64(ptr<void>(a[0]), size(a[1]), i32(a[2]), i32(a[3]), i32(a[4]),
                                            static_cast<off64_t>(static_cast<unsigned long>(a[5])) * 4096))),
#else
    QZ_CALL(SYS_mmap, Descriptor, Emulated,
            reinterpret_cast<long>(::mmap(ptr<void>(a[0]), size(a[1]), i32(a[2]), i32(a[3]), i32(a[4]), a[5]))),
#endif
#ifdef SYS_fstat64
    QZ_CALL(SYS_fstat64, Descriptor, Emulated, ::fstat64(i32(a[0]), ptr<struct stat64>(a[1]))),
    QZ_CALL(SYS_fstatfs64, Descriptor, Emulated, ::fstatfs64(i32(a[0]), ptr<struct statfs64>(a[2]))),
    QZ_CALL(SYS_ftruncate64, Descriptor, Emulated, ::ftruncate64(i32(a[0]), wide(a[2], a[3]))),
    QZ_CALL(SYS_fallocate, Descriptor, Refused,
            ::fallocate64(i32(a[0]), i32(a[1]), wide(a[2], a[3]), wide(a[4], a[5]))),
#else
    QZ_CALL(SYS_fstat, Descriptor, Emulated, ::fstat(i32(a[0]), ptr<struct stat>(a[1]))),
    QZ_CALL(SYS_fstatfs, Descriptor, Emulated, ::fstatfs(i32(a[0]), ptr<struct statfs>(a[1]))),
    QZ_CALL(SYS_ftruncate, Descriptor, Emulated, ::ftruncate(i32(a[0]), a[1])),
    QZ_CALL(SYS_fallocate, Descriptor, Refused, ::fallocate(i32(a[0]), i32(a[1]), a[2], a[3])),
#endif
    QZ_CALL(SYS_fchmod, Descriptor, Refused, ::fchmod(i32(a[0]), u32(a[1]))),
#ifdef SYS_fchown32
    QZ_CALL(SYS_fchown32, Descriptor, Refused, ::fchown(i32(a[0]), u32(a[1]), u32(a[2]))),
#else
    QZ_CALL(SYS_fchown, Descriptor, Refused, ::fchown(i32(a[0]), u32(a[1]), u32(a[2]))),
#endif
    QZ_CALL(SYS_fgetxattr, Descriptor, Emulated, ::fgetxattr(i32(a[0]), text(a[1]), ptr<void>(a[2]), size(a[3]))),
    QZ_CALL(SYS_flistxattr, Descriptor, Emulated, ::flistxattr(i32(a[0]), ptr<char>(a[1]), size(a[2]))),
    QZ_CALL(SYS_fsetxattr, Descriptor, Refused,
            ::fsetxattr(i32(a[0]), text(a[1]), ptr<const void>(a[2]), size(a[3]), i32(a[4]))),
    QZ_CALL(SYS_fremovexattr, Descriptor, Refused, ::fremovexattr(i32(a[0]), text(a[1]))),
    QZ_CALL(SYS_fchdir, Descriptor, Emulated, ::fchdir(i32(a[0]))),
    QZ_CALL(SYS_fsync, Descriptor, Emulated, ::fsync(i32(a[0]))),
    QZ_CALL(SYS_fdatasync, Descriptor, Emulated, ::fdatasync(i32(a[0]))),
    QZ_CALL(SYS_syncfs, Descriptor, Emulated, ::syncfs(i32(a[0]))),
#ifdef SYS_sendfile64
    QZ_CALL(SYS_sendfile64, Descriptor, Emulated, ::sendfile64(i32(a[0]), i32(a[1]), ptr<off64_t>(a[2]), size(a[3]))),
#endif
    QZ_CALL(SYS_sendfile, Descriptor, Emulated, ::sendfile(i32(a[0]), i32(a[1]), ptr<off_t>(a[2]), size(a[3]))),
    QZ_CALL(SYS_copy_file_range, Descriptor, Emulated,
            ::copy_file_range(i32(a[0]), ptr<off64_t>(a[1]), i32(a[2]), ptr<off64_t>(a[3]), size(a[4]), u32(a[5]))),
    QZ_CALL(SYS_splice, Descriptor, Emulated,
            ::splice(i32(a[0]), ptr<off64_t>(a[1]), i32(a[2]), ptr<off64_t>(a[3]), size(a[4]), u32(a[5]))),
    QZ_CALL(SYS_close_range, Descriptor, Emulated, ::close_range(u32(a[0]), u32(a[1]), i32(a[2]))),
    QZ_CALL(SYS_epoll_ctl, Descriptor, Emulated, ::epoll_ctl(i32(a[0]), i32(a[1]), i32(a[2]), ptr<epoll_event>(a[3]))),

    // ---- paths: open, look up, list, change directory
#ifdef SYS_open
    QZ_CALL(SYS_open, Path, Emulated, ::open(text(a[0]), i32(a[1]), u32(a[2]))),
    QZ_CALL(SYS_creat, Path, Emulated, ::creat(text(a[0]), u32(a[1]))),
#endif
    QZ_CALL(SYS_openat, PathOrDescriptor, Emulated, ::openat(i32(a[0]), text(a[1]), i32(a[2]), u32(a[3]))),
#ifdef SYS_stat64
    QZ_CALL(SYS_stat64, Path, Emulated, ::stat64(text(a[0]), ptr<struct stat64>(a[1]))),
    QZ_CALL(SYS_lstat64, Path, Emulated, ::lstat64(text(a[0]), ptr<struct stat64>(a[1]))),
    QZ_CALL(SYS_fstatat64, PathOrDescriptor, Emulated,
            ::fstatat64(i32(a[0]), text(a[1]), ptr<struct stat64>(a[2]), i32(a[3]))),
    QZ_CALL(SYS_statfs64, Path, Emulated, ::statfs64(text(a[0]), ptr<struct statfs64>(a[2]))),
    QZ_CALL(SYS_truncate64, Path, Emulated, ::truncate64(text(a[0]), wide(a[2], a[3]))),
#else
    QZ_CALL(SYS_stat, Path, Emulated, ::stat(text(a[0]), ptr<struct stat>(a[1]))),
    QZ_CALL(SYS_lstat, Path, Emulated, ::lstat(text(a[0]), ptr<struct stat>(a[1]))),
    QZ_CALL(SYS_newfstatat, PathOrDescriptor, Emulated,
            ::fstatat(i32(a[0]), text(a[1]), ptr<struct stat>(a[2]), i32(a[3]))),
    QZ_CALL(SYS_statfs, Path, Emulated, ::statfs(text(a[0]), ptr<struct statfs>(a[1]))),
    QZ_CALL(SYS_truncate, Path, Emulated, ::truncate(text(a[0]), a[1])),
#endif
    QZ_CALL(SYS_statx, PathOrDescriptor, Emulated,
            ::statx(i32(a[0]), text(a[1]), i32(a[2]), u32(a[3]), ptr<struct statx>(a[4]))),
#ifdef SYS_access
    QZ_CALL(SYS_access, Path, Emulated, ::access(text(a[0]), i32(a[1]))),
#endif
    QZ_CALL(SYS_faccessat, PathOrDescriptor, Emulated, ::faccessat(i32(a[0]), text(a[1]), i32(a[2]), 0)),
    QZ_CALL(SYS_faccessat2, PathOrDescriptor, Emulated, ::faccessat(i32(a[0]), text(a[1]), i32(a[2]), i32(a[3]))),
#ifdef SYS_readlink
    QZ_CALL(SYS_readlink, Path, Emulated, ::readlink(text(a[0]), ptr<char>(a[1]), size(a[2]))),
#endif
    QZ_CALL(SYS_readlinkat, PathOrDescriptor, Emulated,
            ::readlinkat(i32(a[0]), text(a[1]), ptr<char>(a[2]), size(a[3]))),
    QZ_CALL(SYS_chdir, Path, Emulated, ::chdir(text(a[0]))),
    QZ_CALL(SYS_getcwd, Path, Emulated, getcwd_length(ptr<char>(a[0]), size(a[1]))),
    QZ_CALL(SYS_getxattr, Path, Emulated, ::getxattr(text(a[0]), text(a[1]), ptr<void>(a[2]), size(a[3]))),
    QZ_CALL(SYS_lgetxattr, Path, Emulated, ::lgetxattr(text(a[0]), text(a[1]), ptr<void>(a[2]), size(a[3]))),
    QZ_CALL(SYS_listxattr, Path, Emulated, ::listxattr(text(a[0]), ptr<char>(a[1]), size(a[2]))),
    QZ_CALL(SYS_llistxattr, Path, Emulated, ::llistxattr(text(a[0]), ptr<char>(a[1]), size(a[2]))),
    QZ_CALL(SYS_inotify_add_watch, Path, Emulated, ::inotify_add_watch(i32(a[0]), text(a[1]), u32(a[2]))),

    // ---- paths: what the board's kernel refuses root in sysfs and devtmpfs
#ifdef SYS_mkdir
    QZ_CALL(SYS_mkdir, Path, Refused, ::mkdir(text(a[0]), u32(a[1]))),
    QZ_CALL(SYS_mknod, Path, Refused, ::mknod(text(a[0]), u32(a[1]), static_cast<dev_t>(a[2]))),
    QZ_CALL(SYS_rmdir, Path, Refused, ::rmdir(text(a[0]))),
    QZ_CALL(SYS_unlink, Path, Refused, ::unlink(text(a[0]))),
    QZ_CALL(SYS_rename, Path, Refused, ::rename(text(a[0]), text(a[1]))),
    QZ_CALL(SYS_link, Path, Refused, ::link(text(a[0]), text(a[1]))),
    QZ_CALL(SYS_symlink, Path, Refused, ::symlink(text(a[0]), text(a[1]))),
    QZ_CALL(SYS_chmod, Path, Refused, ::chmod(text(a[0]), u32(a[1]))),
    QZ_CALL(SYS_utimes, Path, Refused, ::utimes(text(a[0]), ptr<const timeval>(a[1]))),
#endif
#ifdef SYS_chown32
    QZ_CALL(SYS_chown32, Path, Refused, ::chown(text(a[0]), u32(a[1]), u32(a[2]))),
    QZ_CALL(SYS_lchown32, Path, Refused, ::lchown(text(a[0]), u32(a[1]), u32(a[2]))),
#else
    QZ_CALL(SYS_chown, Path, Refused, ::chown(text(a[0]), u32(a[1]), u32(a[2]))),
    QZ_CALL(SYS_lchown, Path, Refused, ::lchown(text(a[0]), u32(a[1]), u32(a[2]))),
#endif
    QZ_CALL(SYS_mkdirat, PathOrDescriptor, Refused, ::mkdirat(i32(a[0]), text(a[1]), u32(a[2]))),
    QZ_CALL(SYS_mknodat, PathOrDescriptor, Refused,
            ::mknodat(i32(a[0]), text(a[1]), u32(a[2]), static_cast<dev_t>(static_cast<unsigned long>(a[3])))),
    QZ_CALL(SYS_unlinkat, PathOrDescriptor, Refused, ::unlinkat(i32(a[0]), text(a[1]), i32(a[2]))),
    QZ_CALL(SYS_renameat, PathOrDescriptor, Refused, ::renameat(i32(a[0]), text(a[1]), i32(a[2]), text(a[3]))),
    QZ_CALL(SYS_renameat2, PathOrDescriptor, Refused,
            ::renameat2(i32(a[0]), text(a[1]), i32(a[2]), text(a[3]), u32(a[4]))),
    QZ_CALL(SYS_linkat, PathOrDescriptor, Refused,
            ::linkat(i32(a[0]), text(a[1]), i32(a[2]), text(a[3]), i32(a[4]))),
    QZ_CALL(SYS_symlinkat, PathOrDescriptor, Refused, ::symlinkat(text(a[0]), i32(a[1]), text(a[2]))),
    QZ_CALL(SYS_fchmodat, PathOrDescriptor, Refused, ::fchmodat(i32(a[0]), text(a[1]), u32(a[2]), 0)),
    QZ_CALL(SYS_fchownat, PathOrDescriptor, Refused,
            ::fchownat(i32(a[0]), text(a[1]), u32(a[2]), u32(a[3]), i32(a[4]))),
    QZ_CALL(SYS_utimensat, PathOrDescriptor, Refused,
            ::utimensat(i32(a[0]), text(a[1]), ptr<const timespec>(a[2]), i32(a[3]))),
    QZ_CALL(SYS_setxattr, Path, Refused,
            ::setxattr(text(a[0]), text(a[1]), ptr<const void>(a[2]), size(a[3]), i32(a[4]))),
    QZ_CALL(SYS_lsetxattr, Path, Refused,
            ::lsetxattr(text(a[0]), text(a[1]), ptr<const void>(a[2]), size(a[3]), i32(a[4]))),
    QZ_CALL(SYS_removexattr, Path, Refused, ::removexattr(text(a[0]), text(a[1]))),
    QZ_CALL(SYS_lremovexattr, Path, Refused, ::lremovexattr(text(a[0]), text(a[1]))),
    QZ_CALL(SYS_execve, Path, Refused, ::execve(text(a[0]), ptr<char* const>(a[1]), ptr<char* const>(a[2]))),
    QZ_CALL(SYS_execveat, PathOrDescriptor, Refused,
            ::execveat(i32(a[0]), text(a[1]), ptr<char* const>(a[2]), ptr<char* const>(a[3]), i32(a[4]))),
    QZ_CALL(SYS_mount, Path, Refused,
            ::mount(text(a[0]), text(a[1]), text(a[2]), static_cast<unsigned long>(a[3]), ptr<const void>(a[4]))),
    QZ_CALL(SYS_umount2, Path, Refused, ::umount2(text(a[0]), i32(a[1]))),
    QZ_CALL(SYS_chroot, Path, Refused, ::chroot(text(a[0]))),
    QZ_CALL(SYS_acct, Path, Refused, ::acct(text(a[0]))),
    QZ_CALL(SYS_swapon, Path, Refused, ::swapon(text(a[0]), i32(a[1]))),
    QZ_CALL(SYS_swapoff, Path, Refused, ::swapoff(text(a[0]))),
    QZ_CALL(SYS_name_to_handle_at, PathOrDescriptor, Refused,
            ::name_to_handle_at(i32(a[0]), text(a[1]), ptr<file_handle>(a[2]), ptr<int>(a[3]), i32(a[4]))),
};

#undef QZ_CALL

// libc's exports named after a system call (or its __, _chk, _2, 64 and
// _time64 forms) that this library does not take over, reviewed: each
// group says why the host's is right for it.
const HostCalls kLeftToTheHost[] = {
    {"takes no path nor descriptor: memory, processes, identities, signals, time, limits, scheduling, modules, "
     "System V IPC, and calls that make descriptors of their own kind",
     "adjtimex __adjtimex alarm arch_prctl __arch_prctl brk capget capset clock_adjtime clock_getres clock_gettime "
     "__clock_gettime clock_settime clone __clone create_module delete_module epoll_create epoll_create1 "
     "eventfd exit fanotify_init fork __fork __libc_fork get_kernel_syms getcpu "
     "getegid geteuid getgid getgroups __getgroups_chk getitimer getpgid __getpgid getpgrp getpid __getpid getpmsg "
     "getppid getpriority getrandom getresgid getresuid getrlimit __getrlimit getrlimit64 getrusage getsid gettid "
     "gettimeofday __gettimeofday getuid init_module inotify_init inotify_init1 ioperm iopl madvise __madvise "
     "memfd_create mincore mlock mlock2 mlockall modify_ldt mprotect __mprotect mremap msgctl msgget msgrcv "
     "__libc_msgrcv msgsnd __libc_msgsnd msync munlock munlockall __nanosleep nfsservctl pause "
     "personality pidfd_open pidfd_send_signal pipe __pipe pipe2 pkey_alloc pkey_free pkey_mprotect prctl prlimit "
     "prlimit64 process_madvise process_mrelease process_vm_readv process_vm_writev ptrace putpmsg query_module "
     "remap_file_pages sched_get_priority_max __sched_get_priority_max sched_get_priority_min "
     "__sched_get_priority_min sched_getaffinity sched_getparam __sched_getparam sched_getscheduler "
     "__sched_getscheduler sched_rr_get_interval sched_setaffinity sched_setparam sched_setscheduler "
     "__sched_setscheduler sched_yield __sched_yield semctl semget semop semtimedop setdomainname setfsgid "
     "setfsuid setgid setgroups sethostname setitimer setpgid __setpgid setpriority setregid setresgid setresuid "
     "setreuid setrlimit setrlimit64 setsid settimeofday setuid shmat shmctl shmdt shmget sigaltstack socket "
     "__socket socketpair sync sysinfo syslog __syslog_chk tgkill time timer_create timer_delete timer_getoverrun "
     "timer_gettime timer_settime timerfd_create times umask uname unshare vfork __vfork vhangup wait4 waitid "
     // and 32-bit ARM's: 64-bit time forms, signals, old calls
     "__clock_adjtime64 __clock_getres64 __clock_gettime64 __clock_settime64 __getitimer64 "
     "__getrusage64 __gettimeofday64 __libc_sigaction __msgctl64 __prctl_time64 __sched_rr_get_interval64 "
     "__semctl64 __semtimedop64 __setitimer64 __settimeofday64 __shmctl64 __sigaction __sigsuspend "
     "__timer_gettime64 __timer_settime64 __wait4_time64 bdflush nice sigaction sigpending sigprocmask sigreturn "
     "sigsuspend"},
    {"sockets: no board node is one; on a board descriptor the kernel answers for its placeholder (EBADF)",
     "accept accept4 bind connect __connect getpeername getsockname getsockopt listen recvfrom __recvfrom_chk "
     "recvmmsg recvmsg sendmmsg __sendmmsg sendmsg sendto setsockopt shutdown __getsockopt64 __recv __recv_chk "
     "__recvmmsg64 __recvmsg64 __send __sendmmsg64 __sendmsg64 __setsockopt64 recv send"},
    {"epoll's waits: they wait on what epoll_ctl registered, which for a board node is a descriptor the kernel "
     "polls as the board's kernel polls the node (readiness.cpp)",
     "epoll_pwait epoll_pwait2 epoll_wait __epoll_pwait2_time64"},
    {"locks: a board node's placeholder answers EBADF, and a node backed by a file of the board directory locks "
     "that file",
     "flock"},
    {"32-bit ARM's 64-bit-time ppoll: a node that can wait stands on a descriptor the kernel polls (poll and "
     "select are taken over for the others, readiness.cpp)",
     "__ppoll64"},
    {"hints to the page cache: the placeholder's EBADF, or what backs the node",
     "readahead sync_file_range"},
    {"the kernel's listing of what stands behind a board descriptor; readdir, fdopendir and the walkers list the "
     "board", "getdents64"},
    {"descriptors of their own kind (pipes, inotify, signalfd, timerfd, pidfd, namespaces), never a board node",
     "tee vmsplice inotify_rm_watch signalfd timerfd_gettime timerfd_settime __timerfd_gettime64 "
     "__timerfd_settime64 pidfd_getfd setns"},
    {"names of the host's own file systems (message queues, block devices, a device number, the loader's "
     "libraries), never a board path",
     "mq_open __mq_open_2 mq_unlink mq_notify mq_timedreceive mq_timedsend __mq_timedreceive_time64 "
     "__mq_timedsend_time64 quotactl ustat uselib"},
    {"handles and the mount API beyond mount(): a board path has no handle (name_to_handle_at is refused), and "
     "they need CAP_SYS_ADMIN in the host's namespace, where a program of the board mounts with mount(), which "
     "is served",
     "open_by_handle_at open_tree fsopen fspick fsmount fsconfig move_mount mount_setattr pivot_root fanotify_mark"},
    {"libc's private forms (GLIBC_PRIVATE), which only its own modules call, on files of the host's system",
     "__open_nocancel __open64_nocancel __read_nocancel __write_nocancel __close_nocancel __pread64_nocancel "
     "__libc_pread __libc_pwrite __libc_fcntl64"},
};

// The set by number, for syscall(): every number of the set is below this.
constexpr long kHighest = 512;
// Index from a call's number to its entry in kSet, so that syscall() finds a route in one step
// instead of searching the set on each call. A null slot means the number is not in the set.
const std::array<const SystemCall*, kHighest>& by_number() {
    // Filled on the first call and kept for the life of the process, so callers need not set
    // anything up beforehand.
    static const std::array<const SystemCall*, kHighest> table = [] {
        // The braces set every slot to null. Without them, numbers outside the set would hold
        // indeterminate pointers and system_call() would hand them out as entries.
        std::array<const SystemCall*, kHighest> t{};
        // Taken by reference, because the table stores the address of the element in kSet itself;
        // a copy would leave pointers to a variable that is gone. A number outside 0 to 511 is
        // passed over here and would go to the kernel, so kHighest must grow before such a call is
        // added. If two entries shared a number, the later one would win.
        for (const SystemCall& c : kSet)
            if (c.number >= 0 && c.number < kHighest) t[static_cast<size_t>(c.number)] = &c;
        // The finished array is returned by value and becomes the static; later calls only read
        // it.
        return t;
    }();
    // Returned by reference to spare each system call a copy of 512 pointers.
    return table;
}

}  // namespace

// Gives the whole set for walking through. The count follows from the array, so it differs between
// machines with the conditional entries and needs no upkeep when one is added. The count pointer
// is written without a check and must not be null.
const SystemCall* system_calls(size_t* count) {
    *count = sizeof kSet / sizeof kSet[0];
    // The array is static and constant: the caller neither frees it nor changes it, and may keep
    // the pointer.
    return kSet;
}

// Finds the entry for a number, or null if it is not in the set. Null is an ordinary answer, not
// an error: syscall() takes it as the sign to pass the call on, and errno is not touched.
const SystemCall* system_call(long number) {
    // A reference again; plain auto would copy the whole table.
    const auto& table = by_number();
    // Both bounds are tested before the cast, which would turn -1 into a huge index. So -1 and 512
    // give null, while 511 is the last number looked up.
    return number >= 0 && number < kHighest ? table[static_cast<size_t>(number)] : nullptr;
}

// Gives the groups of names with their reasons. The count is of groups, not of names: each group
// holds its names in one string, separated by spaces, which a reader has to split. syscall() does
// not consult this list; it goes by kSet alone.
const HostCalls* calls_left_to_the_host(size_t* count) {
    *count = sizeof kLeftToTheHost / sizeof kLeftToTheHost[0];
    // Static and constant like the set, so the pointer stays valid and nothing is to be freed.
    return kLeftToTheHost;
}

}  // namespace qzsim::dispatch

extern "C" {

// A call of the set by number goes where libc's wrapper goes; any other is the kernel's.
long syscall(long number, ...) noexcept {
    // The number of arguments depends on the call, and the prototype does not say it, so they are
    // read as plain words and given their types later by the route.
    va_list ap;
    va_start(ap, number);
    // Six is the most a Linux system call takes, also where a 64-bit value uses two words.
    long a[6];
    // The loop variable is a reference so that each word lands in the array, in the order passed.
    // That order is what the a[n] in the routes counts on, padding words included.
    for (long& arg : a) arg = va_arg(ap, long);
    // Closed before the dispatch, since from here on only the array is used.
    va_end(ap);
    // The route calls a libc-named function, so its result has the form syscall() must give: -1
    // with errno set on failure. This also sets a rule for those functions: one that made its own
    // call through syscall() with the same number would come back here and never end, so it has to
    // reach the kernel another way, such as next_syscall().
    if (const qzsim::dispatch::SystemCall* call = qzsim::dispatch::system_call(number)) return call->route(a);
    // Calling syscall() by name here would enter this function again, hence the pointer that
    // next_syscall() returns. All six words are passed because the count is unknown; the kernel
    // reads only those its call takes. A number that no kernel call has also goes this way, so the
    // caller gets the kernel's own answer, ENOSYS.
    return qzsim::real::next_syscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
