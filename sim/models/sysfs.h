// sysfs: files that exist under DIR/sys are the board's attributes. Nothing
// new can be created there: its directories refuse it (EACCES), as in the
// kernel.
#ifndef QZSIM_SYSFS_H
#define QZSIM_SYSFS_H

#include <sys/types.h>

#include <string>

#include "board.h"
#include "node.h"

namespace qzsim {

struct Device;
// Its change counter moves when a verb changes the board's sysfs files: what
// is open on them shows the new values.
extern const Device kSysfsDevice;

// Opens the file behind an attribute as sysfs lets it be opened: a missing
// one is ENOENT, a write to one without write permission EACCES (for root
// too), O_CREAT|O_EXCL EEXIST. On success r.fd is the backing descriptor
// and *size the file's size; r.node is left to the caller.
OpenResult open_attribute_file(const Board& board, const std::string& path, int flags, off64_t* size);

// A text attribute is a page long to lseek, whatever its value; reads and
// writes of a binary one move at most a page per call.
constexpr off64_t kSysfsPage = 4096;

// The seek of a sysfs file of `size` bytes: SEEK_SET, SEEK_CUR from *pos or
// SEEK_END; the new position, or -EINVAL before the start or for another
// whence.
off64_t sysfs_seek(off64_t* pos, off64_t offset, int whence, off64_t size);

// A read-only text attribute whose value the node holds: a read shows it
// from the position on, and it is a page long to lseek.
class TextValueNode : public Node {
public:
    ssize_t read(void* buf, size_t count) override;
    ssize_t pread(void* buf, size_t count, off64_t offset) override;
    off64_t lseek(off64_t offset, int whence) override;

protected:
    // The value as it is now.
    virtual const std::string& value() = 0;

private:
    off64_t pos_ = 0;
};

// A read-only attribute whose value is fixed at the open.
class FixedTextNode : public TextValueNode {
public:
    explicit FixedTextNode(std::string text) : text_(std::move(text)) {}

private:
    const std::string& value() override { return text_; }
    std::string text_;
};

// Opens a read-only attribute showing text, as sysfs lets it be opened
// (EEXIST, ENOTDIR, EACCES for a write, for root too).
OpenResult open_fixed_attribute(std::string text, int flags);

// A store into a uevent attribute, as the kernel takes it: an action (add,
// remove, change, ...), optionally a UUID and KEY=VALUE pairs; 0 or -EINVAL.
int uevent_store(std::string text);

}  // namespace qzsim

#endif
