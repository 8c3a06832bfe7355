/*
 * Board files are written, read and mapped here, and key-value records are turned into text and
 * back. Functions that can fail report it by their return value, with a text naming the path for
 * callers that pass an error string. That text is built from errno, so it is taken before the
 * close or unlink that cleans up, either of which may overwrite errno. No descriptor outlives the
 * public call that opened it; a map does, until unmap_file releases it.
 */
#include "persist.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board_files.h"
#include "real.h"

namespace qzsim {
namespace {

std::string reason(const std::string& path) { return path + ": " + std::strerror(errno); }

// Always false, so a caller reports and leaves in one statement. A null error drops the text, as
// map_program_file relies on.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// A rename changes the directory, so it is the directory that must be flushed for the new name to
// last through a power cut. "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
bool sync_directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = real::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    real::close(fd);
    return ok;
}

}  // namespace

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// With 4096-byte pages, 1 gives 4096, 4096 stays as it is, 4097 gives 8192 and 0 stays 0.
size_t round_to_pages(size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

bool replace_file(const std::string& path, const std::string& bytes, mode_t mode, std::string* error) {
    const std::string tmp = path + ".new";
    const int fd = open_board_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(error, reason(tmp));
    std::string why;
    // The mode holds even where the umask took bits away at creation.
    if (!real::write_all(fd, bytes.data(), bytes.size()) || fsync(fd) != 0 || real::next_fchmod()(fd, mode) != 0)
        why = reason(tmp);
    // Closed whatever happened before, but an earlier reason is kept, as it names the first
    // failure.
    if (real::close(fd) != 0 && why.empty()) why = reason(tmp);
    // Only a file already flushed may take the name; renamed earlier, a crash could leave path
    // with partial contents.
    if (why.empty() && rename_board_file(tmp, path) != 0) why = reason(path);
    if (!why.empty()) {
        unlink_board_file(tmp);
        return fail(error, why);
    }
    sync_directory_of(path);
    return true;
}

// A longer file keeps its tail: 4096 bytes written over 8192 leave the last 4096 as they were.
bool write_in_place(const std::string& path, const void* bytes, size_t size, std::string* error) {
    const int fd = open_board_file(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(error, reason(path));
    bool ok = real::pwrite(fd, bytes, size, 0) == static_cast<ssize_t>(size);
    std::string why = ok ? std::string() : reason(path);
    if (real::close(fd) != 0 && ok) {
        ok = false;
        why = reason(path);
    }
    return ok || fail(error, why);
}

// The inode stays the same, which keeps those descriptors attached; replace_file would leave them
// on the old, unlinked file.
bool empty_file(const std::string& path, std::string* error) {
    const int fd = open_board_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(error, reason(path));
    real::close(fd);
    return true;
}

// Reading stops soon after max is passed, so a huge file costs at most max plus one buffer of
// memory. Exactly max bytes are accepted, and *out is untouched on failure.
bool read_file(const std::string& path, size_t max, std::string* out, std::string* error) {
    const int fd = open_board_file(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error, reason(path));
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = real::read(fd, buf, sizeof buf)) > 0 && text.size() <= max) text.append(buf, static_cast<size_t>(n));
    const bool read_error = n < 0;
    std::string why = read_error ? reason(path) : std::string();
    real::close(fd);
    if (read_error) return fail(error, why);
    if (text.size() > max) return fail(error, path + ": longer than " + std::to_string(max) + " bytes");
    *out = std::move(text);
    return true;
}

namespace {

// The file's descriptor for a map of at least `need` bytes; -1 with
// *error set (and errno: EIO when it is shorter).
int open_for_map(const std::string& path, size_t need, std::string* error) {
    const int fd = open_board_file(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // A link planted in the board is damage, as a file cut short is.
        const int err = errno == ELOOP ? kDamagedErrno : errno;
        fail(error, reason(path));
        errno = err;
        return -1;
    }
    struct stat st;
    std::string why;
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
        why = reason(path);
    } else if (static_cast<uint64_t>(st.st_size) < need) {
        err = EIO;
        why = path + ": " + std::to_string(st.st_size) + " bytes, " + std::to_string(need) +
              " expected" + kBoardDamaged;
    }
    // The caller owns the descriptor from here.
    if (why.empty()) return fd;
    real::close(fd);
    fail(error, why);
    // Set last, since the close and the building of the text may change errno, which
    // map_program_file hands on.
    errno = err;
    return -1;
}

}  // namespace

bool map_file(const std::string& path, size_t size, FileMap* out, std::string* error) {
    const int fd = open_for_map(path, size, error);
    if (fd < 0) return false;
    const size_t length = round_to_pages(size);
    void* p = real::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    std::string why = p == MAP_FAILED ? reason(path) : std::string();
    // The map holds its own reference to the file.
    real::close(fd);
    if (p == MAP_FAILED) return fail(error, why);
    out->base = p;
    out->length = length;
    return true;
}

void* map_program_file(const std::string& path, void* addr, size_t length, int prot, int flags, int* err) {
    const int fd = open_for_map(path, length, nullptr);
    if (fd < 0) {
        *err = errno;
        return MAP_FAILED;
    }
    void* p = real::mmap(addr, length, prot, flags, fd, 0);
    *err = p == MAP_FAILED ? errno : 0;
    real::close(fd);
    return p;
}

// Clearing the fields makes a second call, or one on a map never made, do nothing.
void unmap_file(FileMap* map) {
    if (map->base) real::munmap(map->base, map->length);
    map->base = nullptr;
    map->length = 0;
}

// Lines come out in key order, so equal records give equal text. Nothing is checked: a key with a
// blank would be split elsewhere by parse_record.
std::string record_text(const Record& record) {
    std::string out;
    for (const auto& [key, value] : record) out += key + " " + value + "\n";
    return out;
}

// The first blank splits the line: "gain 2 dB" gives key "gain" and value "2 dB". A repeated key
// keeps its last value, an empty line is refused, and empty text gives an empty record.
bool parse_record(const std::string& text, Record* out, std::string* error) {
    Record record;
    size_t pos = 0;
    int number = 0;
    while (pos < text.size()) {
        ++number;
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        const size_t blank = line.find(' ');
        bool ok = blank != std::string::npos && blank > 0;
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text refused.
        for (char c : line) ok = ok && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
        if (!ok) return fail(error, "line " + std::to_string(number) + " is not 'key value': " + line.substr(0, 64));
        record[line.substr(0, blank)] = line.substr(blank + 1);
    }
    *out = std::move(record);
    return true;
}

}  // namespace qzsim
