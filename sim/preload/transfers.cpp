// The calls that move data in more than one piece or between two
// descriptors: the vectored reads and writes (readv, writev and their
// positioned forms) and the kernel's copies (sendfile, copy_file_range,
// splice). On a board descriptor each is made of the node's own reads and
// writes, as the kernel makes them of the driver's: a sysfs attribute takes
// the pieces of a vectored call as one store (kernfs gathers them) and
// gives one show, a device node one call a piece, ending at the first
// short one.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dispatch.h"
#include "real.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

constexpr size_t kCopyChunk = 65536;  // what one step of a copy moves at most

int fail(int err) {
    errno = err;
    return -1;
}

bool is_board(int fd, std::string* path = nullptr) {
    std::string p;
    return d::node_path(fd, path ? path : &p);
}

// One read or write on fd, at *at or at its position; a board descriptor's
// through the model, anything else the system's.
ssize_t move(int fd, void* buf, size_t n, const off64_t* at, bool writing) {
    bool handled;
    ssize_t got;
    if (writing)
        got = at ? d::pwrite(fd, buf, n, *at, &handled) : d::write(fd, buf, n, &handled);
    else
        got = at ? d::pread(fd, buf, n, *at, &handled) : d::read(fd, buf, n, &handled);
    if (handled) return d::as_libc(got);
    if (writing) return at ? r::pwrite(fd, buf, n, *at) : r::write(fd, buf, n);
    return at ? r::pread(fd, buf, n, *at) : r::read(fd, buf, n);
}

ssize_t vectored(int fd, const struct iovec* iov, int count, const off64_t* at, bool writing) {
    if (count < 0 || count > IOV_MAX) return fail(EINVAL);
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len > static_cast<size_t>(SSIZE_MAX) - total) return fail(EINVAL);
        total += iov[i].iov_len;
    }
    std::string path;
    is_board(fd, &path);
    if (path.compare(0, 5, "/sys/") == 0) {
        std::vector<char> whole(total);
        size_t off = 0;
        if (writing)
            for (int i = 0; i < count; off += iov[i].iov_len, ++i)
                std::memcpy(whole.data() + off, iov[i].iov_base, iov[i].iov_len);
        const ssize_t n = move(fd, whole.data(), total, at, writing);
        if (!writing && n > 0)
            for (int i = 0, left = static_cast<int>(n); i < count && left > 0; ++i) {
                const size_t part = std::min(iov[i].iov_len, static_cast<size_t>(left));
                std::memcpy(iov[i].iov_base, whole.data() + (n - left), part);
                left -= static_cast<int>(part);
            }
        return n;
    }
    ssize_t done = 0;
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len == 0) continue;
        const off64_t here = at ? *at + done : 0;
        const ssize_t n = move(fd, iov[i].iov_base, iov[i].iov_len, at ? &here : nullptr, writing);
        if (n < 0) return done > 0 ? done : -1;
        done += n;
        if (static_cast<size_t>(n) < iov[i].iov_len) break;
    }
    return done;
}

// Up to count bytes from in (at *in_at, moved on, or at its position) to
// out (likewise), in steps; what moved, or -1 when nothing did.
ssize_t copy(int in, off64_t* in_at, int out, off64_t* out_at, size_t count, bool one_step) {
    std::vector<char> buf(std::min(count, kCopyChunk));
    size_t done = 0;
    while (done < count) {
        const size_t step = std::min(count - done, buf.size());
        const ssize_t got = move(in, buf.data(), step, in_at, false);
        if (got <= 0) return done > 0 ? static_cast<ssize_t>(done) : got;
        const ssize_t put = move(out, buf.data(), static_cast<size_t>(got), out_at, true);
        if (put < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (in_at) *in_at += put;
        if (out_at) *out_at += put;
        done += static_cast<size_t>(put);
        if (put < got || one_step) break;
    }
    return static_cast<ssize_t>(done);
}

// preadv2 and pwritev2: an offset of -1 is the descriptor's position.
const off64_t* position_or(const off64_t* at) { return *at == -1 ? nullptr : at; }

}  // namespace

extern "C" {

ssize_t readv(int fd, const struct iovec* iov, int count) {
    return is_board(fd) ? vectored(fd, iov, count, nullptr, false) : r::next_readv()(fd, iov, count);
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
    return is_board(fd) ? vectored(fd, iov, count, nullptr, true) : r::next_writev()(fd, iov, count);
}
ssize_t preadv(int fd, const struct iovec* iov, int count, off_t offset) {
    const off64_t at = offset;
    return is_board(fd) ? vectored(fd, iov, count, &at, false) : r::next_preadv()(fd, iov, count, offset);
}
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
    const off64_t at = offset;
    return is_board(fd) ? vectored(fd, iov, count, &at, true) : r::next_pwritev()(fd, iov, count, offset);
}
ssize_t preadv64(int fd, const struct iovec* iov, int count, off64_t offset) {
    return is_board(fd) ? vectored(fd, iov, count, &offset, false) : r::next_preadv64()(fd, iov, count, offset);
}
ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset) {
    return is_board(fd) ? vectored(fd, iov, count, &offset, true) : r::next_pwritev64()(fd, iov, count, offset);
}
ssize_t preadv2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
    const off64_t at = offset;
    if (!is_board(fd)) return r::next_preadv2()(fd, iov, count, offset, flags);
    return vectored(fd, iov, count, position_or(&at), false);
}
ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
    const off64_t at = offset;
    if (!is_board(fd)) return r::next_pwritev2()(fd, iov, count, offset, flags);
    return vectored(fd, iov, count, position_or(&at), true);
}
ssize_t preadv64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {
    if (!is_board(fd)) return r::next_preadv64v2()(fd, iov, count, offset, flags);
    return vectored(fd, iov, count, position_or(&offset), false);
}
ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {
    if (!is_board(fd)) return r::next_pwritev64v2()(fd, iov, count, offset, flags);
    return vectored(fd, iov, count, position_or(&offset), true);
}

ssize_t sendfile(int out, int in, off_t* offset, size_t count) noexcept {
    if (!is_board(out) && !is_board(in)) return r::next_sendfile()(out, in, offset, count);
    off64_t at = offset ? *offset : 0;
    const ssize_t n = copy(in, offset ? &at : nullptr, out, nullptr, count, false);
    if (offset) *offset = static_cast<off_t>(at);
    return n;
}
ssize_t sendfile64(int out, int in, off64_t* offset, size_t count) noexcept {
    if (!is_board(out) && !is_board(in)) return r::next_sendfile64()(out, in, offset, count);
    return copy(in, offset, out, nullptr, count, false);
}

// A device node is no regular file to copy from or to (EINVAL).
ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t count, unsigned int flags) {
    std::string from, to;
    const bool in_board = is_board(in, &from), out_board = is_board(out, &to);
    if (!in_board && !out_board) return r::next_copy_file_range()(in, in_at, out, out_at, count, flags);
    if (flags != 0) return fail(EINVAL);
    if (from.compare(0, 5, "/dev/") == 0 || to.compare(0, 5, "/dev/") == 0) return fail(EINVAL);
    return copy(in, in_at, out, out_at, count, false);
}

// One side is a pipe, the other here a board descriptor: one step.
ssize_t splice(int in, off64_t* in_at, int out, off64_t* out_at, size_t count, unsigned int flags) {
    if (!is_board(in) && !is_board(out)) return r::next_splice()(in, in_at, out, out_at, count, flags);
    return copy(in, in_at, out, out_at, count, true);
}

}  // extern "C"
