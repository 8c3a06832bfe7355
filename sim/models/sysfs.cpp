// Text attributes and directories under /sys: every file of DIR/sys that no
// device serves on its own. A text attribute takes each write as its new
// value, as a sysfs store does; one opened for reading only shows the value
// as it is when read, read from its file when opened and again whenever a
// qz-sim verb changed the board's sysfs files.
#include "sysfs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "board_files.h"
#include "persist.h"
#include "real.h"
#include "registry.h"

namespace qzsim {

// Serves the board's files under /sys with the rules of sysfs. open_sysfs sorts a path into
// directory, writable attribute or read-only attribute: a writable one works on the file itself,
// while a read-only one answers from a copy in memory, refreshed when the device's change counter
// moves. The permission and flag checks, the seek rule and the fixed-text attribute do not depend
// on open_sysfs, so other devices can use them for attributes of their own.
extern const Device kSysfsDevice;

namespace {

// An attribute's value is a page at the most.
constexpr size_t kMaxValue = static_cast<size_t>(kSysfsPage);

class ShownNode : public TextValueNode {
public:
    ShownNode(Board board, std::string host) : board_(std::move(board)), host_(std::move(host)) {}

    // The value as the file held it at the open.
    bool load(int backing_fd) {
        char buf[kMaxValue];
        // Read at offset 0 whatever the descriptor's position. On failure errno must reach
        // open_sysfs unchanged, which reports it as the error of the open.
        const ssize_t n = real::pread(backing_fd, buf, sizeof buf, 0);
        if (n < 0) return false;
        value_.assign(buf, static_cast<size_t>(n));
        seen_ = board_.changes(kSysfsDevice);
        return true;
    }

private:
    // A file gone since keeps showing what it held.
    const std::string& value() override {
        // Taken before the file is read, so a change that arrives during the read makes the
        // counter differ again and the next call reads once more.
        const uint64_t now = board_.changes(kSysfsDevice);
        // Read into a separate string, so that a failed read leaves value_ intact. seen_ moves on
        // even then, and the next attempt waits for another change.
        std::string text;
        if (now != seen_ && read_file(host_, kMaxValue, &text, nullptr)) value_ = std::move(text);
        seen_ = now;
        return value_;
    }

    Board board_;
    std::string host_;
    std::string value_;
    uint64_t seen_ = 0;
};

class TextNode : public FileNode {
public:
    ssize_t write(const void* buf, size_t count) override {
        // Each write starts from an empty file. Without the truncation, writing "5" over "100"
        // would leave "500".
        if (real::lseek(fd, 0, SEEK_SET) < 0 || ftruncate(fd, 0) != 0) return -errno;
        return FileNode::write(buf, count);
    }
    // The offset is ignored, since a store replaces the whole value.
    ssize_t pwrite(const void* buf, size_t count, off64_t) override { return write(buf, count); }
    off64_t lseek(off64_t offset, int whence) override {
        off64_t pos = real::lseek(fd, 0, SEEK_CUR);
        if (pos < 0) return -errno;
        // Computed against the page size instead of the file's real length, so SEEK_END with
        // offset 0 gives 4096 even for a three-byte value. A refused seek returns before the
        // descriptor moves.
        const off64_t r = sysfs_seek(&pos, offset, whence, kSysfsPage);
        return r < 0 || real::lseek(fd, r, SEEK_SET) >= 0 ? r : -errno;
    }
};

// The slash in the prefix keeps out names such as "/sysfoo".
bool serves(const std::string& path) { return path == "/sys" || path.compare(0, 5, "/sys/") == 0; }

OpenResult open_directory(const std::string& host, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY) return open_failure(EISDIR);
    OpenResult r;
    // Of the caller's flags only O_CLOEXEC is passed on; O_CREAT, for one, has no effect on a
    // directory that exists.
    r.fd = open_backing(host, O_RDONLY | O_DIRECTORY | (flags & O_CLOEXEC));
    if (r.fd >= 0) r.node = std::make_unique<FileNode>();
    return r;
}

// A new name in an existing directory: sysfs directories cannot create.
int missing_file_error(const std::string& host, int flags) {
    struct stat st;
    const std::string dir = host.substr(0, host.rfind('/'));
    return (flags & O_CREAT) && stat_board_file(dir, &st) == 0 && S_ISDIR(st.st_mode) ? EACCES : ENOENT;
}

OpenResult open_sysfs(const Board& board, const std::string& path, int flags) {
    const std::string host = board.host_path(path);
    struct stat st;
    if (stat_board_file(host, &st) != 0)
        return open_failure(errno == ELOOP ? kDamagedErrno : missing_file_error(host, flags));
    if (S_ISLNK(st.st_mode)) return open_failure(kDamagedErrno);
    if (S_ISDIR(st.st_mode)) return open_directory(host, flags);
    off64_t size = 0;
    OpenResult r = open_attribute_file(board, path, flags, &size);
    if (r.fd < 0) return r;
    // O_RDWR counts as writing, so its reads come from the file and see what was just stored.
    if ((flags & O_ACCMODE) != O_RDONLY) {
        r.node = std::make_unique<TextNode>();
        return r;
    }
    auto shown = std::make_unique<ShownNode>(board, host);
    if (!shown->load(r.fd)) {
        // Saved first because close may overwrite errno. No node owns the descriptor yet, so it
        // has to be closed here.
        const int err = errno;
        real::close(r.fd);
        return open_failure(err);
    }
    r.node = std::move(shown);
    return r;
}

}  // namespace

ssize_t TextValueNode::read(void* buf, size_t count) {
    const ssize_t n = pread(buf, count, pos_);
    // The position moves only by what was delivered; end of file and errors leave it alone.
    if (n > 0) pos_ += n;
    return n;
}

ssize_t TextValueNode::pread(void* buf, size_t count, off64_t offset) {
    if (offset < 0) return -EINVAL;
    // Asked once per call, so a single read never mixes two values. If the value has become
    // shorter than the position, the read gives 0, as at end of file.
    const std::string& v = value();
    if (offset >= static_cast<off64_t>(v.size())) return 0;
    // With the value "on" plus a newline, offset 2 and count 10, one byte is left to copy.
    const size_t n = std::min(count, v.size() - static_cast<size_t>(offset));
    std::memcpy(buf, v.data() + offset, n);
    return static_cast<ssize_t>(n);
}

off64_t TextValueNode::lseek(off64_t offset, int whence) { return sysfs_seek(&pos_, offset, whence, kSysfsPage); }

OpenResult open_attribute_file(const Board& board, const std::string& path, int flags, off64_t* size) {
    const std::string host = board.host_path(path);
    struct stat st;
    if (stat_board_file(host, &st) != 0) return open_failure(errno == ELOOP ? kDamagedErrno : ENOENT);
    if (S_ISLNK(st.st_mode)) return open_failure(kDamagedErrno);
    if (S_ISDIR(st.st_mode)) return open_failure(EISDIR);
    if (flags & O_DIRECTORY) return open_failure(ENOTDIR);
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return open_failure(EEXIST);
    // Attribute permissions hold even for root: no store method, no write.
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    // Decided from the mode bits, because the host's own check would let root through.
    if (writing && !(st.st_mode & S_IWUSR)) return open_failure(EACCES);
    if ((flags & O_ACCMODE) != O_WRONLY && !(st.st_mode & S_IRUSR)) return open_failure(EACCES);
    *size = st.st_size;
    OpenResult r;
    // The other flags are dropped. O_TRUNC in particular does not empty the attribute: the old
    // value stays until something is written.
    r.fd = open_backing(host, flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK));
    return r;
}

namespace {

// Accepts the 8-4-4-4-12 form with hex digits of either case. The cast is needed because isxdigit
// is undefined for negative char values.
bool is_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

}  // namespace

int uevent_store(std::string text) {
    // Takes off one final newline or zero byte, so "change" and "change" with a newline are the
    // same; a second one would stay and spoil the match.
    if (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    const size_t blank = text.find(' ');
    const std::string action = text.substr(0, blank);
    static const char* const actions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};
    if (std::none_of(std::begin(actions), std::end(actions), [&](const char* a) { return action == a; })) return -EINVAL;
    if (blank == std::string::npos) return 0;
    const std::string args = text.substr(blank + 1);
    // A shorter argument gives a shorter substring, which is_uuid refuses, so the loop below can
    // start at 36.
    if (!is_uuid(args.substr(0, 36))) return -EINVAL;
    // Each round expects a blank at position at and takes the text up to the next blank. For a
    // UUID followed by " A=1 B=2", at goes from 36 to 40 to 44 and the loop ends. A double or
    // trailing blank yields an empty pair, which is refused for lack of an equals sign.
    for (size_t at = 36; at < args.size();) {
        if (args[at] != ' ') return -EINVAL;
        const size_t end = std::min(args.find(' ', at + 1), args.size());
        const std::string pair = args.substr(at + 1, end - at - 1);
        const size_t eq = pair.find('=');
        // The key must be non-empty and alphanumeric. The value is not checked: it may be empty or
        // contain further equals signs.
        if (eq == 0 || eq == std::string::npos ||
            !std::all_of(pair.begin(), pair.begin() + static_cast<long>(eq),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            return -EINVAL;
        at = end;
    }
    return 0;
}

OpenResult open_fixed_attribute(std::string text, int flags) {
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return open_failure(EEXIST);
    if (flags & O_DIRECTORY) return open_failure(ENOTDIR);
    // Checked last, so an exclusive create reports EEXIST even when it also asks to write.
    if ((flags & O_ACCMODE) != O_RDONLY) return open_failure(EACCES);  // no store, for root too
    OpenResult r;
    r.fd = open_placeholder(flags);
    if (r.fd >= 0) r.node = std::make_unique<FixedTextNode>(std::move(text));
    return r;
}

off64_t sysfs_seek(off64_t* pos, off64_t offset, int whence, off64_t size) {
    // An unknown whence gives -1, which the next test refuses. On refusal *pos keeps its value.
    // Going past the end is allowed: with size 4096, SEEK_END and 10 give 4106, where a read
    // returns 0.
    const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? *pos : whence == SEEK_END ? size : -1;
    if (base < 0 || base + offset < 0) return -EINVAL;
    *pos = base + offset;
    return *pos;
}

extern const Device kSysfsDevice = Device("sysfs").with_paths(serves, open_sysfs);

}  // namespace qzsim
