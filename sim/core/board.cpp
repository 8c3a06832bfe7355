#include "board.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "board_files.h"
#include "board_handle.h"
#include "persist.h"
#include "real.h"
#include "registry.h"
#include "settings.h"
#include "state.h"

namespace qzsim {
namespace {

constexpr char kMarkerFile[] = "board";
constexpr char kMarkerText[] = "quazel emulated board\n";
constexpr char kJournalFile[] = "journal";
// Directories of the board that programs reach by the host's own lookups
// (the install root, the staging directory and their parents, the
// directories programs change into).
constexpr const char* kOwnDirs[] = {"opt", "opt/quazel", "tmp", "tmp/build", "cwd"};

bool file_identity(const std::string& path, dev_t* dev, ino_t* ino) {
    struct stat st;
    if (stat_board_file(path, &st) != 0) return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

// The first of the board's own directories that is a link ("" for none),
// each looked at from the board directory, its parents before it.
std::string linked_own_dir(const std::string& dir) {
    const int fd = real::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string found;
    for (const char* rel : kOwnDirs) {
        struct stat st;
        if (fd >= 0 && found.empty() && real::next_fstatat()(fd, rel, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            found = rel;
    }
    if (fd >= 0) real::close(fd);
    return found;
}

// Guarded by the process lock (free again in a forked child).
std::map<std::string, std::shared_ptr<BoardHandle>>& handles() {
    // Allocated and never deleted, so the table still exists when flush_journals_at_exit walks it,
    // whatever order static objects are destroyed in.
    static auto* m = new std::map<std::string, std::shared_ptr<BoardHandle>>();
    return *m;
}

// Makes "b" and "b/" the same key in the table of handles. The size check leaves "/" as it is
// instead of emptying it.
std::string trimmed(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace

// ---- the process's handle -------------------------------------------------

namespace {

// Maps the region at `path` when it is one this emulator reads: its header
// read first, then one map of the whole. Its identity in *dev and *ino.
bool map_region(const std::string& path, FileMap* out, dev_t* dev, ino_t* ino, std::string* error) {
    const int fd = open_board_file(path, O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 && errno == ELOOP) {
        *error = path + ": " + kPlantedLink + kBoardDamaged;
        return false;
    }
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        if (fd >= 0) real::close(fd);
        return false;
    }
    *dev = st.st_dev;
    *ino = st.st_ino;
    StateHeader header{};
    const ssize_t n = real::pread(fd, &header, sizeof header, 0);
    const size_t size = n == static_cast<ssize_t>(sizeof header) ? static_cast<size_t>(st.st_size) : 0;
    bool ok = check_state(&header, size, path, error);
    if (ok) {
        void* p = real::mmap(nullptr, round_to_pages(state_size()), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ok = p != MAP_FAILED;
        if (ok) *out = FileMap{p, round_to_pages(state_size())};
        else *error = path + ": " + std::strerror(errno);
    }
    real::close(fd);
    return ok;
}

}  // namespace

BoardHandle::BoardHandle(std::string dir)
    : journal(dir + "/" + kJournalFile), dir_(std::move(dir)) {
    ok_ = map_region(dir_ + "/" + kStateFile, &region_, &dev_, &ino_, &error_);
    if (ok_) {
        base_ = static_cast<uint8_t*>(region_.base);
    } else {
        stand_in_.assign(state_size(), 0);
        base_ = stand_in_.data();
    }
    journal.attach(&core()->journal, &core()->journal_book, &core()->journal_lost);
}

bool BoardHandle::ok() const {
    if (!ok_) return false;
    const auto* h = reinterpret_cast<const StateHeader*>(base_);
    return h->magic == kStateMagic && h->layout == state_layout() && h->signature == state_signature() &&
           h->size == state_size();
}

// Pointers handed out by map_window and file end here, so their users must keep a share of the
// handle.
BoardHandle::~BoardHandle() {
    unmap_file(&region_);
    for (auto& m : window_maps_) unmap_file(&m);
    for (auto& [n, m] : files_) unmap_file(&m);
}

// False when the region's path now leads to another file, or to none: the old map still works, but
// it no longer belongs to the board that others will open.
bool BoardHandle::current() const {
    dev_t dev;
    ino_t ino;
    return file_identity(dir_ + "/" + kStateFile, &dev, &ino) && dev == dev_ && ino == ino_;
}

volatile uint32_t* BoardHandle::map_window(int number) {
    const WindowSpec* w = find_window(number);
    if (!w || number >= kMaxWindows) return nullptr;
    ProcessLock lock;
    // Another thread may have mapped this window while we waited for the lock; looking again keeps
    // it to one map per window.
    if (volatile uint32_t* mapped = windows_[number].load(std::memory_order_acquire)) return mapped;
    FileMap m;
    if (!map_file(dir_ + "/fpga/window" + std::to_string(number), w->size, &m, nullptr)) return nullptr;
    window_maps_.push_back(m);
    // The release store pairs with the acquire load, so a thread that sees the pointer also sees
    // the finished map. It comes after the map is recorded for the destructor.
    windows_[number].store(static_cast<volatile uint32_t*>(m.base), std::memory_order_release);
    return static_cast<volatile uint32_t*>(m.base);
}

// Reuses a map that is long enough and replaces a shorter one: with 4096 bytes mapped, a request
// for 100 gets the same pointer, one for 8192 a new map. The replacement ends the pointers given
// out before. It takes no lock itself; Board::map_file calls it under the board lock.
uint8_t* BoardHandle::file(const std::string& rel, size_t size) {
    auto it = files_.find(rel);
    if (it != files_.end() && it->second.length >= size) return static_cast<uint8_t*>(it->second.base);
    FileMap m;
    if (!map_file(dir_ + "/" + rel, size, &m, nullptr)) return nullptr;
    // Dropped only now that the larger map exists, so a failed request leaves the earlier one
    // usable.
    if (it != files_.end()) unmap_file(&it->second);
    files_[rel] = m;
    return static_cast<uint8_t*>(m.base);
}

namespace {

// A process that ends writes out what its boards' journals gathered (one
// that is killed leaves it in the region for the next writer), and ends its
// turn: the process waiting for it (qz-sim run) takes the board at once.
void flush_journals_at_exit() {
    ProcessLock lock;
    for (auto& [dir, handle] : handles()) {
        if (!handle->ok()) continue;
        {
            BoardLock board(*handle);
            handle->journal.flush();
        }
        end_turn(&handle->core()->lock, &handle->lock_turn, journal_pid());
    }
}

}  // namespace

// The key is the directory as spelled, so "b" and "./b" get separate handles, though both map the
// same region.
std::shared_ptr<BoardHandle> board_handle(const std::string& dir) {
    ProcessLock lock;
    // A static initialiser runs once, so the exit handler is registered once per process, with the
    // first handle asked for.
    static const bool flushed_at_exit = std::atexit(flush_journals_at_exit) == 0;
    (void)flushed_at_exit;
    auto& all = handles();
    auto it = all.find(dir);
    if (it != all.end() && it->second->ok() && it->second->current()) return it->second;
    // A handle that was not usable, or maps a region replaced since: a new
    // one. The old stays alive for those that hold it (their maps are valid).
    auto h = std::make_shared<BoardHandle>(dir);
    all[dir] = h;
    return h;
}

// ---- Board ----------------------------------------------------------------

Board::Board(std::string dir) : dir_(trimmed(std::move(dir))) { note_board_dir(dir_); }

std::string Board::path(const std::string& rel) const { return dir_ + "/" + rel; }

std::string Board::window_file(int number) const { return path("fpga/window" + std::to_string(number)); }

bool Board::exists() const {
    struct stat st;
    return stat_board_file(path(kMarkerFile), &st) == 0 && S_ISREG(st.st_mode);
}

bool Board::marked() const {
    struct stat st;
    return stat_board_file(path(kMarkerFile), &st) == 0;
}

// The Board keeps its own share, so its maps stay valid even after board_handle has put a newer
// handle in the table.
BoardHandle& Board::first_handle() const {
    handle_ = board_handle(dir_);
    return *handle_;
}

bool Board::open(std::string* error) const {
    if (!exists()) {
        if (error) *error = dir_ + " is not an emulated board (make one with qz-sim init)";
        return false;
    }
    // The board's own directories, which programs reach by the host's
    // lookups (the install root, the staging directory): no link there.
    const std::string link = linked_own_dir(dir_);
    if (!link.empty()) {
        if (error) *error = damaged_board(path(link), kPlantedLink, dir_);
        return false;
    }
    if (handle_ && !handle_->ok()) handle_.reset();
    if (handle().ok()) return true;
    if (error) *error = handle().error() + make_afresh(dir_);
    return false;
}

bool Board::intact(std::string* error) const {
    for (const Device* d : devices()) {
        if (d->window.number < 0) continue;
        const std::string file = window_file(d->window.number);
        struct stat st;
        std::string why;
        if (stat_board_file(file, &st) != 0)
            why = file + ": " + std::strerror(errno);
        else if (static_cast<uint64_t>(st.st_size) < round_to_pages(d->window.size))
            why = file + ": " + std::to_string(st.st_size) + " bytes, " +
                  std::to_string(round_to_pages(d->window.size)) + " expected" + kBoardDamaged;
        if (why.empty()) continue;
        if (error) *error = why + make_afresh(dir_);
        return false;
    }
    return true;
}

bool Board::has_state() const { return handle().ok(); }

void Board::journal(const std::string& line) const { journal({std::string_view(line)}); }

void Board::journal(std::initializer_list<std::string_view> pieces) const {
    // Taken before the time is read, so no other writer can get in between a line's time stamp and
    // its place in the journal.
    BoardLock lock(*this);
    handle().journal.add(now_ns(), pieces);
}

std::string Board::journal_file() const { return path(kJournalFile); }

uint64_t Board::journal_lines_lost() const {
    BoardLock lock(*this);
    return handle().core()->journal_lost;
}

bool Board::flush_journal() const {
    BoardLock lock(*this);
    return handle().journal.flush();
}

void Board::end_turn() const {
    BoardHandle& h = handle();
    if (h.ok()) qzsim::end_turn(&h.core()->lock, &h.lock_turn, journal_pid());
}

uint64_t Board::journal_lines_dropped() const {
    BoardLock lock(*this);
    return handle().core()->journal_book.dropped;
}

uint64_t Board::journal_limit() const {
    BoardLock lock(*this);
    return qzsim::journal_limit(handle().core()->journal_book);
}

std::string Board::older_journal_file() const { return handle().journal.older_path(); }

bool Board::clear_journal(std::string* error) const {
    BoardLock lock(*this);
    return handle().journal.clear(error);
}

void* Board::state_slot(const Device& device) const {
    return handle().region() + slot_offset(device) + sizeof(SlotHeader);
}

// Raises the device's own counter and the board-wide one, so a reader can compare the board's
// count with one it kept and look at single devices only when it differs.
void Board::note_change(const Device& device) const {
    BoardHandle& h = handle();
    ++reinterpret_cast<SlotHeader*>(h.region() + slot_offset(device))->changes;
    ++h.core()->changes;
}

uint64_t Board::changes(const Device& device) const {
    return reinterpret_cast<const SlotHeader*>(handle().region() + slot_offset(device))->changes;
}

uint64_t Board::settings_changes() const { return handle().core()->settings_changes; }

volatile uint32_t* Board::window(int number) const { return handle().window(number); }

uint8_t* Board::map_file(const std::string& rel, size_t size) const {
    BoardLock lock(*this);
    return handle().file(rel, size);
}

// ---- qz-sim init ----------------------------------------------------------

namespace {

// Never scribble over a directory that is not a board; one that cannot be
// listed is not known to be empty. readdir64: the plain one fails with
// EOVERFLOW for 64-bit directory offsets where off_t is 32-bit.
bool may_become_board(const Board& board, std::string* error) {
    struct stat st;
    if (stat(board.dir().c_str(), &st) != 0) return true;
    if (!S_ISDIR(st.st_mode)) {
        if (error) *error = board.dir() + ": not a directory";
        return false;
    }
    if (board.exists()) return true;
    // Stays false when the directory cannot be opened, so an unreadable one is refused.
    bool empty = false;
    if (DIR* d = opendir(board.dir().c_str())) {
        empty = true;
        // readdir64 returns null both at the end and on an error; only errno tells them apart, so
        // it must be zero before the loop.
        errno = 0;
        while (dirent64* e = readdir64(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
        if (errno != 0) empty = false;
        closedir(d);
    }
    if (!empty && error) *error = board.dir() + ": exists and is not an emulated board";
    return empty;
}

// The region of an earlier board of this layout is powered up in place
// (programs that have it mapped stay with the board); any other is made anew.
bool prepare_state(const Board& board, bool* fresh, std::string* error) {
    *fresh = !board.handle().ok();
    return !*fresh || create_state(board.path(kStateFile), error);
}

// digits is a minimum, filled with zeros: 0x1A2B with 8 digits gives "0x00001A2B". A 64-bit value
// needs at most 16 digits, which fits the buffer with the prefix and the final zero.
std::string upper_hex(uint64_t v, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

bool init_board(const std::string& dir_in, const InitOptions& options, std::string* error) {
    Board board(dir_in);
    bool fresh = false;
    // A board with a link planted in it is not written to at all.
    const std::string damage = board.marked() ? board_damage(board.dir()) : "";
    if (!damage.empty()) {
        if (error) *error = damage;
        return false;
    }
    if (!may_become_board(board, error)) return false;
    if (make_board_dirs(board.path("fpga")) != 0) {
        if (error) *error = board.path("fpga") + ": " + std::strerror(errno);
        return false;
    }
    if (!prepare_state(board, &fresh, error)) return false;
    Board powered(board.dir());  // maps the region just made, if it is new
    if (!powered.handle().ok()) {
        if (error) *error = powered.handle().error();
        return false;
    }
    {
        BoardLock lock(powered);
        // The settings first: when they cannot be stored, the board is as it was.
        if (!reset_settings(powered, {{"hk.id", upper_hex(options.id, 8)}, {"hk.dna", upper_hex(options.dna, 16)}},
                            error))
            return false;
        powered.handle().core()->clock_ns.store(0);
        if (!powered.clear_journal(error) || !power_up_devices(powered, fresh, error)) return false;
    }
    // The marker goes last: a half-made board is not a board.
    return replace_file(powered.path(kMarkerFile), kMarkerText, 0644, error);
}

}  // namespace qzsim
