#include "board.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "real.h"

namespace qzsim {
namespace {

const WindowInfo kWindows[] = {
    {0, "hk", 0x44},
    {1, "osc", 0x30000},
    {2, "gen", 0x30000},
    {4, "ams", 0x30},
};

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t round_to_page(size_t n) {
    size_t p = page_size();
    return (n + p - 1) / p * p;
}

// Board clocks stay mapped for the life of the process, one per directory.
std::mutex clock_mutex;
std::map<std::string, std::atomic<uint64_t>*>& clocks() {
    static auto* m = new std::map<std::string, std::atomic<uint64_t>*>();
    return *m;
}

std::atomic<uint64_t>* board_clock(const Board& board) {
    std::lock_guard<std::mutex> lock(clock_mutex);
    auto& m = clocks();
    auto it = m.find(board.dir());
    if (it != m.end()) return it->second;
    int fd = real::open(board.path("clock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* p = real::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    real::close(fd);
    if (p == MAP_FAILED) return nullptr;
    auto* c = static_cast<std::atomic<uint64_t>*>(p);
    m[board.dir()] = c;
    return c;
}

struct InitHookEntry {
    const char* name;
    int order;
    InitHook hook;
};
std::vector<InitHookEntry>& init_hooks() {
    static auto* v = new std::vector<InitHookEntry>();
    return *v;
}

bool write_file(const std::string& path, const void* data, size_t size, std::string* error) {
    int fd = real::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !real::write_all(fd, data, size)) {
        if (error) *error = path + ": " + std::strerror(errno);
        if (fd >= 0) real::close(fd);
        return false;
    }
    real::close(fd);
    return true;
}

bool make_dirs(const std::string& path, std::string* error) {
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
            if (error) *error = cur + ": " + std::strerror(errno);
            return false;
        }
        pos = next + 1;
    }
    return true;
}

}  // namespace

const WindowInfo* windows(size_t* count) {
    *count = sizeof(kWindows) / sizeof(kWindows[0]);
    return kWindows;
}

const WindowInfo* find_window(int number) {
    for (const auto& w : kWindows)
        if (w.number == number) return &w;
    return nullptr;
}

const WindowInfo* find_window(const std::string& name) {
    for (const auto& w : kWindows)
        if (name == w.name || name == std::to_string(w.number)) return &w;
    return nullptr;
}

Board::Board(std::string dir) : dir_(std::move(dir)) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

std::string Board::path(const std::string& rel) const { return dir_ + "/" + rel; }

std::string Board::window_file(int number) const {
    return path("fpga/window" + std::to_string(number));
}

bool Board::exists() const {
    struct stat st;
    return stat(path("board").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t Board::now_ns() const {
    auto* c = board_clock(*this);
    return c ? c->load() : 0;
}

void Board::advance_ns(uint64_t ns) const {
    auto* c = board_clock(*this);
    if (c) c->fetch_add(ns);
}

void Board::advance_to_ns(uint64_t t) const {
    auto* c = board_clock(*this);
    if (!c) return;
    uint64_t cur = c->load();
    while (cur < t && !c->compare_exchange_weak(cur, t)) {
    }
}

void Board::journal(const std::string& line) const {
    uint64_t t = now_ns();
    char head[64];
    std::snprintf(head, sizeof head, "%llu.%09llu %d ",
                  static_cast<unsigned long long>(t / 1000000000ull),
                  static_cast<unsigned long long>(t % 1000000000ull), static_cast<int>(getpid()));
    std::string text = head + line + "\n";
    int fd = real::open(path("journal").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write per line keeps lines of concurrent processes whole.
    real::write_all(fd, text.data(), text.size());
    real::close(fd);
}

std::string Board::setting(const std::string& key, const std::string& fallback) const {
    std::ifstream in(path("settings"));
    std::string line;
    std::string value = fallback;
    while (std::getline(in, line)) {
        auto sp = line.find(' ');
        if (line.substr(0, sp) == key) value = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return value;
}

void Board::set_setting(const std::string& key, const std::string& value) const {
    std::string file = path("settings");
    int lock = real::open(path("settings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) flock(lock, LOCK_EX);
    std::vector<std::string> lines;
    {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
            if (line.substr(0, line.find(' ')) != key) lines.push_back(line);
    }
    lines.push_back(key + " " + value);
    std::string tmp = file + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& l : lines) out << l << "\n";
    }
    std::rename(tmp.c_str(), file.c_str());
    if (lock >= 0) real::close(lock);
}

void* map_window(const Board& board, int number, size_t* length) {
    const WindowInfo* w = find_window(number);
    if (!w) return nullptr;
    int fd = real::open(board.window_file(number).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    size_t len = round_to_page(w->size);
    void* p = real::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    real::close(fd);
    if (p == MAP_FAILED) return nullptr;
    if (length) *length = len;
    return p;
}

void unmap_window(void* base, size_t length) {
    if (base) real::munmap(base, length);
}

void register_init_hook(const char* name, int order, InitHook hook) {
    init_hooks().push_back({name, order, hook});
}

bool init_board(const std::string& dir_in, const InitOptions& options, std::string* error) {
    Board board(dir_in);
    const std::string& dir = board.dir();
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            if (error) *error = dir + ": not a directory";
            return false;
        }
        // Never scribble over a directory that is not a board; one that
        // cannot be listed is not known to be empty. readdir64: the plain one
        // fails with EOVERFLOW for 64-bit directory offsets where off_t is 32-bit.
        if (!board.exists()) {
            bool empty = false;
            if (DIR* d = opendir(dir.c_str())) {
                empty = true;
                errno = 0;
                while (dirent64* e = readdir64(d))
                    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
                if (errno != 0) empty = false;
                closedir(d);
            }
            if (!empty) {
                if (error) *error = dir + ": exists and is not an emulated board";
                return false;
            }
        }
    }
    if (!make_dirs(dir + "/fpga", error)) return false;

    uint64_t zero = 0;
    if (!write_file(board.path("clock"), &zero, sizeof zero, error)) return false;
    if (!write_file(board.path("journal"), "", 0, error)) return false;
    if (!write_file(board.path("settings"), "", 0, error)) return false;

    size_t count;
    const WindowInfo* ws = windows(&count);
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> bytes(round_to_page(ws[i].size), 0);
        if (ws[i].number == 0) {
            uint32_t words[3] = {options.id, static_cast<uint32_t>(options.dna),
                                 static_cast<uint32_t>(options.dna >> 32)};
            std::memcpy(bytes.data(), words, sizeof words);
        }
        if (ws[i].number == 2) {
            // The design's reset values: both channels on the internal
            // trigger, outputs held off until a program enables them.
            const uint32_t config = 0x00810081u;
            std::memcpy(bytes.data(), &config, sizeof config);
        }
        if (!write_file(board.window_file(ws[i].number), bytes.data(), bytes.size(), error)) return false;
    }
    char idtext[64];
    std::snprintf(idtext, sizeof idtext, "0x%08X", options.id);
    board.set_setting("hk.id", idtext);
    std::snprintf(idtext, sizeof idtext, "0x%016llX", static_cast<unsigned long long>(options.dna));
    board.set_setting("hk.dna", idtext);

    auto hooks = init_hooks();
    std::stable_sort(hooks.begin(), hooks.end(),
                     [](const InitHookEntry& a, const InitHookEntry& b) { return a.order < b.order; });
    for (const auto& h : hooks)
        if (!h.hook(board, error)) return false;

    // The marker goes last: a half-made board is not a board.
    std::string marker = "quazel emulated board\n";
    return write_file(board.path("board"), marker.data(), marker.size(), error);
}

}  // namespace qzsim
