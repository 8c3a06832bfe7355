// sysfs: files that exist under DIR/sys are the board's attributes. A text
// attribute takes each write as a new value; a binary attribute (the EEPROM)
// has a fixed size. Nothing new can be created, as in the kernel.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "model.h"
#include "real.h"

namespace qzsim {
namespace {

bool is_binary_attribute(const std::string& path) {
    return path == "/sys/bus/i2c/devices/0-0050/eeprom";
}

// Kernel sysfs binary attribute: reads stop at the end, writes are cut at
// the end and fail with EFBIG at or past it; the file never changes size.
class BinaryNode : public FileNode {
public:
    explicit BinaryNode(off64_t size) : size_(size) {}
    ssize_t read(void* buf, size_t count) override {
        ssize_t r = pread(buf, count, pos_);
        if (r > 0) pos_ += r;
        return r;
    }
    ssize_t write(const void* buf, size_t count) override {
        ssize_t r = pwrite(buf, count, pos_);
        if (r > 0) pos_ += r;
        return r;
    }
    ssize_t pread(void* buf, size_t count, off64_t offset) override {
        if (offset < 0) return -EINVAL;
        if (offset >= size_) return 0;
        size_t n = static_cast<size_t>(std::min<off64_t>(static_cast<off64_t>(count), size_ - offset));
        return FileNode::pread(buf, n, offset);
    }
    ssize_t pwrite(const void* buf, size_t count, off64_t offset) override {
        if (offset < 0) return -EINVAL;
        if (count == 0) return 0;
        if (offset >= size_) return -EFBIG;
        size_t n = static_cast<size_t>(std::min<off64_t>(static_cast<off64_t>(count), size_ - offset));
        return FileNode::pwrite(buf, n, offset);
    }
    off64_t lseek(off64_t offset, int whence) override {
        off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : whence == SEEK_END ? size_ : -1;
        if (base < 0 || base + offset < 0) return -EINVAL;
        pos_ = base + offset;
        return pos_;
    }

private:
    off64_t size_;
    off64_t pos_ = 0;
};

// Kernel sysfs text attribute: a write stores the buffer as the new value.
class TextNode : public FileNode {
public:
    ssize_t write(const void* buf, size_t count) override {
        if (real::lseek(fd, 0, SEEK_SET) < 0 || ftruncate(fd, 0) != 0) return -errno;
        return FileNode::write(buf, count);
    }
    ssize_t pwrite(const void* buf, size_t count, off64_t) override { return write(buf, count); }
};

class SysfsAttributeModel : public Model {
public:
    const char* name() const override { return "sysfs"; }
    int priority() const override { return -100; }
    bool matches(const std::string& path) const override {
        return path == "/sys" || path.compare(0, 5, "/sys/") == 0;
    }
    OpenResult open(const Board& board, const std::string& path, int flags, mode_t) override {
        OpenResult r;
        std::string host = board.host_path(path);
        struct stat st;
        if (stat(host.c_str(), &st) != 0) {
            r.fd = -ENOENT;
            return r;
        }
        bool writing = (flags & O_ACCMODE) != O_RDONLY;
        if (S_ISDIR(st.st_mode)) {
            if (writing) {
                r.fd = -EISDIR;
                return r;
            }
            r.fd = open_backing(host, O_RDONLY | O_DIRECTORY | (flags & O_CLOEXEC));
            if (r.fd >= 0) r.node.reset(new FileNode());
            return r;
        }
        if (flags & O_DIRECTORY) {
            r.fd = -ENOTDIR;
            return r;
        }
        if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
            r.fd = -EEXIST;
            return r;
        }
        // Attribute permissions hold even for root: no store method, no write.
        if (writing && !(st.st_mode & S_IWUSR)) {
            r.fd = -EACCES;
            return r;
        }
        if ((flags & O_ACCMODE) != O_WRONLY && !(st.st_mode & S_IRUSR)) {
            r.fd = -EACCES;
            return r;
        }
        int backing_flags = (flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK));
        r.fd = open_backing(host, backing_flags);
        if (r.fd < 0) return r;
        if (is_binary_attribute(path))
            r.node.reset(new BinaryNode(st.st_size));
        else
            r.node.reset(new TextNode());
        return r;
    }
};

}  // namespace
}  // namespace qzsim

using qzsim::SysfsAttributeModel;
QZSIM_REGISTER_MODEL(SysfsAttributeModel)
