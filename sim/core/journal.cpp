#include "journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "real.h"

namespace qzsim {
namespace {

std::atomic<int> g_pid{0};

void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }

// Decimal digits of v, at least `width` of them (leading zeros).
void append_decimal(std::string* out, uint64_t v, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width) digits[n++] = '0';
    while (n > 0) out->push_back(digits[--n]);
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void append_hex(std::string* out, uint64_t value, int digits) {
    char text[16];
    int n = 0;
    do {
        text[n++] = kHexDigits[value & 0xF];
        value >>= 4;
    } while (value != 0 && n < 16);
    while (n < digits && n < 16) text[n++] = '0';
    out->append("0x");
    while (n > 0) out->push_back(text[--n]);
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

Journal::~Journal() {
    if (fd_ >= 0) real::close(fd_);
}

void Journal::add(uint64_t now_ns, const std::string& operation) {
    append_decimal(&pending_, now_ns / 1000000000ull, 1);
    pending_.push_back('.');
    append_decimal(&pending_, now_ns % 1000000000ull, 9);
    pending_.push_back(' ');
    append_decimal(&pending_, static_cast<uint64_t>(journal_pid()), 1);
    pending_.push_back(' ');
    pending_ += operation;
    pending_.push_back('\n');
    ++pending_lines_;
}

bool Journal::flush(uint64_t* lost) {
    if (pending_.empty()) return true;
    if (fd_ < 0) fd_ = real::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const bool ok = fd_ >= 0 && real::write_all(fd_, pending_.data(), pending_.size());
    if (!ok && lost) *lost += pending_lines_;
    pending_.clear();
    pending_lines_ = 0;
    return ok;
}

}  // namespace qzsim
