// Text attributes and directories under /sys: every file of DIR/sys that no
// device serves on its own. A text attribute takes each write as its new
// value, as a sysfs store does.
#include "sysfs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "real.h"
#include "registry.h"

namespace qzsim {
namespace {

class TextNode : public FileNode {
public:
    ssize_t write(const void* buf, size_t count) override {
        if (real::lseek(fd, 0, SEEK_SET) < 0 || ftruncate(fd, 0) != 0) return -errno;
        return FileNode::write(buf, count);
    }
    ssize_t pwrite(const void* buf, size_t count, off64_t) override { return write(buf, count); }
};

bool serves(const std::string& path) { return path == "/sys" || path.compare(0, 5, "/sys/") == 0; }

OpenResult open_directory(const std::string& host, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY) return open_failure(EISDIR);
    OpenResult r;
    r.fd = open_backing(host, O_RDONLY | O_DIRECTORY | (flags & O_CLOEXEC));
    if (r.fd >= 0) r.node = std::make_unique<FileNode>();
    return r;
}

OpenResult open_sysfs(const Board& board, const std::string& path, int flags) {
    const std::string host = board.host_path(path);
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return open_failure(ENOENT);
    if (S_ISDIR(st.st_mode)) return open_directory(host, flags);
    off64_t size = 0;
    OpenResult r = open_attribute_file(board, path, flags, &size);
    if (r.fd >= 0) r.node = std::make_unique<TextNode>();
    return r;
}

}  // namespace

OpenResult open_attribute_file(const Board& board, const std::string& path, int flags, off64_t* size) {
    const std::string host = board.host_path(path);
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return open_failure(ENOENT);
    if (S_ISDIR(st.st_mode)) return open_failure(EISDIR);
    if (flags & O_DIRECTORY) return open_failure(ENOTDIR);
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return open_failure(EEXIST);
    // Attribute permissions hold even for root: no store method, no write.
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    if (writing && !(st.st_mode & S_IWUSR)) return open_failure(EACCES);
    if ((flags & O_ACCMODE) != O_WRONLY && !(st.st_mode & S_IRUSR)) return open_failure(EACCES);
    *size = st.st_size;
    OpenResult r;
    r.fd = open_backing(host, flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK));
    return r;
}

extern const Device kSysfsDevice = Device("sysfs").with_paths(serves, open_sysfs);

}  // namespace qzsim
