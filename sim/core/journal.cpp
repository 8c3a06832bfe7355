#include "journal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "board_files.h"
#include "node.h"
#include "persist.h"
#include "real.h"

namespace qzsim {
namespace {

std::atomic<int> g_pid{0};

void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr int kMostHexDigits = 16;
constexpr size_t kHexRoom = 2 + kMostHexDigits;

// "0x" and the hex digits, written backwards to end; where they begin.
char* put_hex(char* end, uint64_t value, int digits) {
    char* at = end;
    do {
        *--at = kHexDigits[value & 0xF];
        value >>= 4;
    } while (value != 0 && end - at < kMostHexDigits);
    while (end - at < digits && end - at < kMostHexDigits) *--at = '0';
    *--at = 'x';
    *--at = '0';
    return at;
}

}  // namespace

void append_hex(std::string* out, uint64_t value, int digits) {
    char text[kHexRoom];
    const char* at = put_hex(text + kHexRoom, value, digits);
    out->append(at, static_cast<size_t>(text + kHexRoom - at));
}

std::string hex_text(uint64_t value, int digits) {
    std::string out;
    append_hex(&out, value, digits);
    return out;
}

std::string hex_bytes(const uint8_t* bytes, size_t n) {
    std::string out;
    out.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        if (i) out.push_back(':');
        out.push_back(kHexDigits[bytes[i] >> 4]);
        out.push_back(kHexDigits[bytes[i] & 0xF]);
    }
    return out;
}

LineText& LineText::spill(std::string_view text) {
    if (!spilled_) long_.assign(room_, size_);
    spilled_ = true;
    long_.append(text);
    return *this;
}

void LineText::hex(uint64_t value, int digits) {
    char text[kHexRoom];
    const char* at = put_hex(text + kHexRoom, value, digits);
    *this += std::string_view(at, static_cast<size_t>(text + kHexRoom - at));
}

void LineText::hex_bytes(const uint8_t* bytes, size_t n) {
    // A few bytes' text at a time.
    constexpr size_t kChunk = 32;
    char text[kChunk * 3];
    for (size_t i = 0; i < n;) {
        size_t k = 0;
        for (size_t end = std::min(n, i + kChunk); i < end; ++i) {
            if (i) text[k++] = ':';
            text[k++] = kHexDigits[bytes[i] >> 4];
            text[k++] = kHexDigits[bytes[i] & 0xF];
        }
        *this += std::string_view(text, k);
    }
}

void LineText::decimal(uint64_t value) {
    char text[20];
    size_t n = sizeof text;
    do {
        text[--n] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    *this += std::string_view(text + n, sizeof text - n);
}

int journal_pid() {
    int pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool registered = (pthread_atfork(nullptr, nullptr, forget_pid), true);
        (void)registered;
        pid = static_cast<int>(getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

uint64_t journal_limit(const JournalBook& book) { return book.limit == 0 ? kDefaultJournalLimit : book.limit; }

Journal::~Journal() { close_current(); }

bool Journal::open_current() {
    fd_.take(open_board_file(path_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    fd_generation_ = book_ ? book_->generation : 0;
    return fd_ >= 0;
}

void Journal::close_current() {
    fd_.reset();
}

void Journal::turn_over_if_full(size_t adding) {
    const uint64_t limit = journal_limit(*book_);
    struct stat st;
    if (limit == kNoJournalLimit || fstat(fd_, &st) != 0) return;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size == 0) book_->lines = 0;  // emptied by someone else
    if (size == 0 || size + adding <= limit / 2) return;
    if (rename_board_file(path_, older_path()) != 0) return;
    book_->dropped += book_->older_lines;
    book_->older_lines = book_->lines;
    book_->lines = 0;
    ++book_->generation;
    close_current();
    open_current();
}

namespace {

// Two digits at a time: a stamp is three numbers on every journal line.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Decimal digits of v, at least `width` of them, at out; their count.
size_t put_decimal(char* out, uint64_t v, int width) {
    char digits[24];
    int n = 24;
    while (v >= 100) {
        const unsigned pair = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        digits[--n] = kPairs[pair + 1];
        digits[--n] = kPairs[pair];
    }
    if (v >= 10) {
        digits[--n] = kPairs[v * 2 + 1];
        digits[--n] = kPairs[v * 2];
    } else {
        digits[--n] = static_cast<char>('0' + v);
    }
    while (24 - n < width) digits[--n] = '0';
    const size_t count = static_cast<size_t>(24 - n);
    std::memcpy(out, digits + n, count);
    return count;
}

// The nine digits of a second's nanoseconds, at out (constant divisors only).
void put_nanoseconds(char* out, uint32_t ns) {
    out[0] = static_cast<char>('0' + ns / 100000000u);
    const uint32_t pairs[4] = {ns / 1000000u % 100u, ns / 10000u % 100u, ns / 100u % 100u, ns % 100u};
    for (int i = 0; i < 4; ++i) {
        out[1 + 2 * i] = kPairs[pairs[i] * 2];
        out[2 + 2 * i] = kPairs[pairs[i] * 2 + 1];
    }
}

// "SECONDS.NANOSECONDS PID " at out (room for kStampRoom bytes); its
// length. The pid's digits are kept until the process is another (a fork).
constexpr size_t kStampRoom = 64;
size_t stamp(char* out, uint64_t now_ns) {
    // The pid's text, and the second's with its '.', kept while they stay.
    constexpr size_t kTextRoom = 24;
    __attribute__((tls_model("initial-exec"))) static thread_local int pid = 0;
    __attribute__((tls_model("initial-exec"))) static thread_local char pid_text[kTextRoom];
    __attribute__((tls_model("initial-exec"))) static thread_local size_t pid_len = 0;
    __attribute__((tls_model("initial-exec"))) static thread_local uint64_t second = ~0ull;
    __attribute__((tls_model("initial-exec"))) static thread_local char second_text[kTextRoom];
    __attribute__((tls_model("initial-exec"))) static thread_local size_t second_len = 0;
    const uint64_t now_second = now_ns / 1000000000ull;
    if (now_second != second) {
        second = now_second;
        second_len = put_decimal(second_text, now_second, 1);
        second_text[second_len++] = '.';
    }
    const int now_pid = journal_pid();
    if (pid != now_pid) {
        pid = now_pid;
        pid_len = put_decimal(pid_text, static_cast<uint64_t>(pid), 1);
    }
    // Whole rooms copied (the caller's kStampRoom holds them): no copy of a
    // counted length. The second's text is at most 20 digits and its '.'.
    static_assert(21 + 9 + 1 + kTextRoom <= kStampRoom, "a stamp's copies fit its room");
    std::memcpy(out, second_text, kTextRoom);
    size_t n = second_len;
    put_nanoseconds(out + n, static_cast<uint32_t>(now_ns - now_second * 1000000000ull));
    n += 9;
    out[n++] = ' ';
    std::memcpy(out + n, pid_text, kTextRoom);
    n += pid_len;
    out[n++] = ' ';
    return n;
}

}  // namespace

void Journal::add(uint64_t now_ns, std::initializer_list<std::string_view> operation) {
    size_t n = 1;
    for (std::string_view piece : operation) n += piece.size();
    const bool fits = buffer_ && n <= JournalBuffer::kBytes - kStampRoom;
    if (fits && (buffer_->used > JournalBuffer::kBytes || n + kStampRoom > JournalBuffer::kBytes - buffer_->used))
        flush();
    if (!fits) {
        // No region to gather in (or a line larger than it): straight to the file.
        char head[kStampRoom];
        std::string line(head, stamp(head, now_ns));
        for (std::string_view piece : operation) line += piece;
        line.push_back('\n');
        if (buffer_) flush();
        write_out(line.data(), line.size(), 1);
        return;
    }
    // Made where it is kept: the stamp and the pieces go straight into the region.
    char* const start = buffer_->bytes + buffer_->used;
    char* at = start + stamp(start, now_ns);
    for (std::string_view piece : operation) {
        std::memcpy(at, piece.data(), piece.size());
        at += piece.size();
    }
    *at++ = '\n';
    buffer_->used += static_cast<uint32_t>(at - start);
    ++buffer_->lines;
}

bool Journal::flush() {
    if (!buffer_ || buffer_->used == 0) return true;
    // A count beyond the buffer (a damaged region) writes nothing wild.
    const size_t n = buffer_->used <= JournalBuffer::kBytes ? buffer_->used : 0;
    const bool ok = write_out(buffer_->bytes, n, buffer_->lines);
    discard();
    return ok;
}

void Journal::discard() {
    if (!buffer_) return;
    buffer_->used = 0;
    buffer_->lines = 0;
}

namespace {

// The emulator's own write must not end the program: past a file-size limit
// (ulimit -f) it fails with EFBIG, the lines counted lost, and the SIGXFSZ
// it raised is taken back (one that was pending before stays).
class NoFileSizeSignal {
public:
    NoFileSizeSignal() {
        sigemptyset(&xfsz_);
        sigaddset(&xfsz_, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &xfsz_, &old_);
        sigset_t pending;
        was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
    }
    ~NoFileSizeSignal() {
        sigset_t pending;
        if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
            const struct timespec now = {0, 0};
            sigtimedwait(&xfsz_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoFileSizeSignal(const NoFileSizeSignal&) = delete;
    NoFileSizeSignal& operator=(const NoFileSizeSignal&) = delete;

private:
    sigset_t xfsz_, old_;
    bool was_pending_ = false;
};

}  // namespace

bool Journal::write_out(const char* bytes, size_t n, uint32_t lines) {
    const int saved = errno;
    // Another process turned the files over: this descriptor is the older file's.
    if (fd_ >= 0 && book_ && fd_generation_ != book_->generation) close_current();
    bool ok = fd_ >= 0 || open_current();
    if (ok && book_) turn_over_if_full(n);
    ok = fd_ >= 0;
    if (ok) {
        NoFileSizeSignal quiet;
        ok = real::write_all(fd_, bytes, n);
    }
    if (!ok && lost_) *lost_ += lines;
    if (ok && book_) book_->lines += lines;
    errno = saved;
    return ok;
}

bool Journal::clear(std::string* error) {
    discard();
    if (!empty_file(path_, error)) return false;
    if (unlink_board_file(older_path()) != 0 && errno != ENOENT) {
        if (error) *error = older_path() + ": " + std::strerror(errno);
        return false;
    }
    if (lost_) *lost_ = 0;
    if (book_) {
        book_->lines = book_->older_lines = book_->dropped = 0;
        ++book_->generation;
    }
    return true;
}

}  // namespace qzsim
