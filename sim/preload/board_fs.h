// What statfs and statvfs show of a board path: the file systems the board
// mounts, sysfs on /sys and devtmpfs on /dev. In an unnamed namespace, as
// board_stat.h is, for each file's own layouts.
#ifndef QZSIM_BOARD_FS_H
#define QZSIM_BOARD_FS_H

#include <linux/magic.h>
#include <sys/statvfs.h>

#include <cstring>
#include <string>

namespace qzsim {
namespace {

constexpr unsigned long kSysfsMountFlags = ST_NOSUID | ST_NODEV | ST_NOEXEC | ST_RELATIME;
constexpr unsigned long kDevMountFlags = ST_NOSUID | ST_RELATIME;
constexpr unsigned long kStatfsFlagsValid = 0x20;  // the kernel's ST_VALID: f_flags is filled
constexpr long kFsBlockSize = 4096;
constexpr long kFsNameMax = 255;

inline bool on_devtmpfs(const std::string& p) { return p.compare(0, 5, "/dev/") == 0; }

template <typename Statfs>
void fill_statfs(const std::string& p, Statfs* f) {
    std::memset(f, 0, sizeof *f);
    f->f_type = on_devtmpfs(p) ? TMPFS_MAGIC : SYSFS_MAGIC;
    f->f_bsize = kFsBlockSize;
    f->f_frsize = kFsBlockSize;
    f->f_namelen = kFsNameMax;
    f->f_flags = kStatfsFlagsValid | (on_devtmpfs(p) ? kDevMountFlags : kSysfsMountFlags);
}

template <typename Statvfs>
void fill_statvfs(const std::string& p, Statvfs* f) {
    std::memset(f, 0, sizeof *f);
    f->f_bsize = kFsBlockSize;
    f->f_frsize = kFsBlockSize;
    f->f_namemax = kFsNameMax;
    f->f_flag = on_devtmpfs(p) ? kDevMountFlags : kSysfsMountFlags;
}

}  // namespace
}  // namespace qzsim

#endif
