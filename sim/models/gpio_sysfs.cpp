// sysfs GPIO with the kernel's semantics: "export" and "unexport" take a
// line number (kstrtol, base 0), an exported line shows gpioN/direction
// ("in", "out"; "high" and "low" make it an output at that level) and
// gpioN/value ("0\n" or "1\n"; writable only on an output). A line keeps
// its direction and level when it is unexported, as the controller does.
#include "gpio_sysfs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "model.h"
#include "real.h"
#include "report.h"

namespace qzsim {
namespace {

// Answers opens, reads and writes under /sys/class/gpio from one text file of line states.
// GpioModel::open turns a path into a Target and returns a node; AttributeNode then serves reads
// through show and writes through store. For anything that depends on a line they load the file
// afresh through a LineFile, so processes sharing the board see one another's changes. A change is
// made in the LineFile's map and reaches the file only when LineFile::store rewrites it.
// gpio_lines and gpio_drive take the same route, and init_gpio resets the lines by deleting the
// file.
const std::string kClassDir = "/sys/class/gpio";
const std::string kChipName = "gpiochip" + std::to_string(kGpioBase);
const char kChipLabel[] = "zynq_gpio";
constexpr size_t kStoreMax = 4095;  // sysfs hands a store at most a page less one

enum class Kind { ClassDir, ChipDir, LineDir, Export, Unexport, Direction, Value, Base, Ngpio, Label };

// What a path names. line stays -1 for kinds that belong to no single line, and GpioModel::open
// tests it to decide whether the export check applies.
struct Target {
    Kind kind = Kind::ClassDir;
    int line = -1;
    bool directory() const { return kind == Kind::ClassDir || kind == Kind::ChipDir || kind == Kind::LineDir; }
};

// "gpioN" exactly as the kernel names it: decimal, no leading zeros.
bool parse_line_name(const std::string& name, int* line) {
    // Allows one to five digits after "gpio", so the largest number that reaches std::stoi is
    // 99999 and it cannot overflow an int.
    if (name.size() < 5 || name.size() > 9 || name.compare(0, 4, "gpio") != 0) return false;
    const std::string digits = name.substr(4);
    if (digits[0] == '0' && digits.size() > 1) return false;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    *line = std::stoi(digits);
    return gpio_line_exists(*line);
}

bool parse_target(const std::string& path, Target* t) {
    if (path == kClassDir) {
        t->kind = Kind::ClassDir;
        return true;
    }
    if (path.compare(0, kClassDir.size() + 1, kClassDir + "/") != 0) return false;
    std::string rest = path.substr(kClassDir.size() + 1);
    size_t slash = rest.find('/');
    std::string first = rest.substr(0, slash);
    std::string second = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (second.find('/') != std::string::npos) return false;
    // Tells "gpio906" from "gpio906/": second is empty for both, but the latter has a slash and
    // matches no attribute.
    bool leaf = slash == std::string::npos;
    if (leaf && first == "export") t->kind = Kind::Export;
    else if (leaf && first == "unexport") t->kind = Kind::Unexport;
    else if (first == kChipName) {
        if (leaf) t->kind = Kind::ChipDir;
        else if (second == "base") t->kind = Kind::Base;
        else if (second == "ngpio") t->kind = Kind::Ngpio;
        else if (second == "label") t->kind = Kind::Label;
        else return false;
    } else if (parse_line_name(first, &t->line)) {
        if (leaf) t->kind = Kind::LineDir;
        else if (second == "direction") t->kind = Kind::Direction;
        else if (second == "value") t->kind = Kind::Value;
        else return false;
    } else {
        return false;
    }
    return true;
}

// kstrtol with base 0: optional sign, 0x hex, leading 0 octal, one trailing
// newline; 0 or -EINVAL / -ERANGE.
int kstrtol(const std::string& text, long long* value) {
    std::string s = text;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int base = 10;
    // "0x38A" and "01612" both give 906. A lone "0" fails both length tests and stays decimal.
    if (s.size() - i > 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (s.size() - i > 1 && s[i] == '0') {
        base = 8;
        ++i;
    }
    if (i >= s.size()) return -EINVAL;
    unsigned long long magnitude = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        // 99 is above each base, so other characters fail the test below, as does the 9 in "09",
        // which is read as octal.
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : 99;
        if (digit >= base) return -EINVAL;
        // Tested before multiplying, because unsigned arithmetic wraps silently. In base 10, after
        // 1844674407370955161 a digit 5 still fits in 64 bits and a 6 gives -ERANGE.
        if (magnitude > (~0ull - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) return -ERANGE;
        magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    const unsigned long long limit = negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
    if (magnitude > limit) return -ERANGE;
    *value = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
    return 0;
}

// Equal apart from one trailing newline, as sysfs_streq.
bool sysfs_streq(const std::string& text, const char* word) {
    std::string s = text;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s == word;
}

// What the journal shows of a rejected store: printable and short.
std::string quoted(const std::string& text) {
    std::string out;
    // Turning control bytes into '?' keeps a rejected store on one journal line: "abc" with a
    // newline shows as 'abc?'.
    for (char c : text.substr(0, 32)) out += c >= 0x20 && c < 0x7F ? c : '?';
    return "'" + out + "'";
}

std::string state_path(const Board& board) { return board.path("gpio/lines"); }

// DIR/gpio/lines, one touched line a row, locked against the board's other processes.
class LineFile {
public:
    // Keeps a reference, so the board must outlive this object.
    explicit LineFile(const Board& board) : board_(board) {}
    ~LineFile() {
        if (fd_ >= 0) real::close(fd_);
    }
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;

    // Loads the file into lines under a lock held until the destructor closes the descriptor:
    // shared to read, exclusive to change. flock treats separately opened descriptors as rivals,
    // so opening a second LineFile on the same board while a writable one is alive would block,
    // even within one thread.
    bool open(bool writable) {
        if (writable) mkdir(board_.path("gpio").c_str(), 0755);
        fd_ = real::open(state_path(board_).c_str(),
                         writable ? O_RDWR | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0644);
        // For a reader a missing file means an untouched board: the result is true with an empty
        // map, and fd_ stays -1, which store() refuses.
        if (fd_ < 0) return !writable && errno == ENOENT;  // nothing touched yet
        flock(fd_, writable ? LOCK_EX : LOCK_SH);
        std::string text;
        char buf[1024];
        ssize_t n;
        off64_t at = 0;
        while ((n = real::pread(fd_, buf, sizeof buf, at)) > 0) {
            text.append(buf, static_cast<size_t>(n));
            at += n;
        }
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            int line, out_value, in_level;
            char exported[16], direction[8];
            // A row reads "910 exported out 1 0": number, export state, direction, driven level,
            // outside level. The widths leave room for the terminating zero in both arrays. Rows
            // that do not parse or name no line of the chip are skipped, and so vanish at the next
            // store().
            if (std::sscanf(text.substr(start, end - start).c_str(), "%d %15s %7s %d %d", &line, exported, direction,
                            &out_value, &in_level) == 5 &&
                gpio_line_exists(line)) {
                GpioLine& l = lines[line];
                l.exported = std::strcmp(exported, "exported") == 0;
                l.output = std::strcmp(direction, "out") == 0;
                l.out_value = out_value != 0;
                l.in_level = in_level != 0;
            }
            start = end + 1;
        }
        return true;
    }

    // Rewrites the whole file from lines, and needs a successful open(true) first. The file is
    // empty between the truncation and the write, so both must happen under the exclusive lock. A
    // short write counts as failure.
    bool store() {
        std::string text;
        for (const auto& [n, l] : lines)
            text += std::to_string(n) + (l.exported ? " exported " : " unexported ") + (l.output ? "out " : "in ") +
                    std::to_string(l.out_value) + " " + std::to_string(l.in_level) + "\n";
        return fd_ >= 0 && ftruncate(fd_, 0) == 0 &&
               real::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    }

    // Indexing an absent line adds a default entry, an unexported input at 0, which reaches the
    // file only through store().
    std::map<int, GpioLine> lines;

private:
    const Board& board_;
    int fd_ = -1;
};

// A line without a row counts as unexported, and so does any line when the state cannot be read.
bool exported(const Board& board, int line) {
    LineFile file(board);
    if (!file.open(false)) return false;
    auto it = file.lines.find(line);
    return it != file.lines.end() && it->second.exported;
}

class DirectoryNode : public Node {
public:
    ssize_t read(void*, size_t) override { return -EISDIR; }
    ssize_t write(const void*, size_t) override { return -EISDIR; }
    ssize_t pread(void*, size_t, off64_t) override { return -EISDIR; }
    ssize_t pwrite(const void*, size_t, off64_t) override { return -EISDIR; }
    off64_t lseek(off64_t, int) override { return 0; }
};

class AttributeNode : public Node {
public:
    AttributeNode(const Board& board, Target target) : board_(board), target_(target) {}

    ssize_t read(void* buf, size_t count) override {
        // The text is fetched at position 0 and later reads continue through that copy, so a value
        // read byte by byte stays consistent if the line changes meanwhile. A program polling
        // through one descriptor must seek back to 0 to see a new level.
        if (pos_ == 0) {
            int err = show(&text_);
            if (err) return err;
        }
        ssize_t n = slice(text_, buf, count, pos_);
        pos_ += n;
        return n;
    }
    ssize_t pread(void* buf, size_t count, off64_t offset) override {
        if (offset < 0) return -EINVAL;
        // Unlike read, this fetches the text at each call and leaves pos_ and text_ alone.
        std::string text;
        int err = show(&text);
        return err ? err : slice(text, buf, count, offset);
    }
    ssize_t write(const void* buf, size_t count) override {
        // An empty write succeeds without reaching store, so it leaves no journal entry.
        if (count == 0) return 0;
        size_t n = std::min(count, kStoreMax);
        int err = store(std::string(static_cast<const char*>(buf), n));
        return err ? err : static_cast<ssize_t>(count);
    }
    // A store sees the buffer whatever the offset.
    ssize_t pwrite(const void* buf, size_t count, off64_t offset) override {
        if (offset < 0) return -EINVAL;
        return write(buf, count);
    }
    off64_t lseek(off64_t offset, int whence) override {
        // SEEK_END and unknown whence values become -1 and so give -EINVAL.
        off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : -1;
        if (base < 0 || base + offset < 0) return -EINVAL;
        pos_ = base + offset;
        return pos_;
    }

private:
    // offset must not be negative; pread and lseek check that beforehand. With "in" and its
    // newline, offset 2 and count 16 copy one byte, and offset 3 returns 0, the end of the file.
    static ssize_t slice(const std::string& text, void* buf, size_t count, off64_t offset) {
        if (offset >= static_cast<off64_t>(text.size())) return 0;
        size_t n = std::min(count, text.size() - static_cast<size_t>(offset));
        std::memcpy(buf, text.data() + offset, n);
        return static_cast<ssize_t>(n);
    }

    int show(std::string* text) {
        switch (target_.kind) {
        case Kind::Base: *text = std::to_string(kGpioBase) + "\n"; return 0;
        case Kind::Ngpio: *text = std::to_string(kGpioCount) + "\n"; return 0;
        case Kind::Label: *text = std::string(kChipLabel) + "\n"; return 0;
        case Kind::Direction:
        case Kind::Value: {
            LineFile file(board_);
            if (!file.open(false)) return -EIO;
            // An absent line gets a default, unexported entry in this local map, so the test below
            // covers it too; nothing is written back.
            const GpioLine& l = file.lines[target_.line];
            if (!l.exported) return -ENODEV;  // unexported while this file was open
            if (target_.kind == Kind::Direction) *text = l.output ? "out\n" : "in\n";
            else *text = l.level() ? "1\n" : "0\n";
            return 0;
        }
        default: return -EIO;
        }
    }

    // A failure carries its errno name, as in "gpio value 910 '1?' -> EPERM".
    void note(const std::string& what, int err) {
        board_.journal("gpio " + what + (err ? std::string(" -> ") + strerrorname_np(-err) : std::string()));
    }

    // Carries out one write as a single read-modify-write under the exclusive lock, which ends
    // when file is destroyed. A refused request leaves the rows alone, because the map is written
    // back only while err is 0. The journal entry is made before the lock goes, so entries follow
    // the order of the changes.
    int store(const std::string& text) {
        LineFile file(board_);
        if (!file.open(true)) return -EIO;
        int err = 0;
        std::string what;
        if (target_.kind == Kind::Export || target_.kind == Kind::Unexport) {
            bool exporting = target_.kind == Kind::Export;
            what = exporting ? "export " : "unexport ";
            long long n = 0;
            err = kstrtol(text, &n);
            // Compared as long long, before the cast below: as an int, 4294968202 would wrap to
            // 906 and pass.
            if (err == 0 && (n < kGpioBase || n >= kGpioBase + kGpioCount)) err = -EINVAL;
            if (err) {
                note(what + quoted(text), err);
                return err;
            }
            int line = static_cast<int>(n);
            what += std::to_string(line);
            GpioLine& l = file.lines[line];
            if (exporting && l.exported) err = -EBUSY;
            else if (!exporting && !l.exported) err = -EINVAL;
            else l.exported = exporting;
        } else {
            GpioLine& l = file.lines[target_.line];
            const std::string line = std::to_string(target_.line);
            // The export check at open is not enough, since the line may have been unexported
            // through another descriptor since then.
            if (!l.exported) {
                err = -ENODEV;
                what = (target_.kind == Kind::Direction ? "direction " : "value ") + line;
            } else if (target_.kind == Kind::Direction) {
                what = "direction " + line + " ";
                if (sysfs_streq(text, "in")) {
                    l.output = false;
                    what += "in";
                } else if (sysfs_streq(text, "out") || sysfs_streq(text, "low") || sysfs_streq(text, "high")) {
                    l.output = true;
                    // "out" and "low" both give level 0, so either one drops a high level driven
                    // before.
                    l.out_value = sysfs_streq(text, "high");
                    what += sysfs_streq(text, "out") ? "out" : l.out_value ? "high" : "low";
                } else {
                    err = -EINVAL;
                    what += quoted(text);
                }
            } else {
                what = "value " + line + " ";
                long long v = 0;
                // Direction is checked before the text, so a malformed value written to an input
                // gives -EPERM, not -EINVAL.
                if (!l.output) {
                    err = -EPERM;
                    what += quoted(text);
                } else if ((err = kstrtol(text, &v)) != 0) {
                    what += quoted(text);
                } else {
                    // Any non-zero number means high: "5" is stored and journalled as 1.
                    l.out_value = v != 0;
                    what += std::to_string(l.out_value);
                }
            }
        }
        if (err == 0 && !file.store()) err = -EIO;
        note(what, err);
        return err;
    }

    // A copy rather than a reference, since the node lives on after GpioModel::open returns.
    Board board_;
    Target target_;
    off64_t pos_ = 0;
    std::string text_;
};

class GpioModel : public Model {
public:
    const char* name() const override { return "gpio"; }
    bool matches(const std::string& path) const override {
        return path == kClassDir || path.compare(0, kClassDir.size() + 1, kClassDir + "/") == 0;
    }
    // Existence is checked first, so a missing path gives ENOENT whatever the flags. Errors travel
    // as a negative errno in r.fd with no node; on success r.fd is the placeholder descriptor and
    // r.node answers for it.
    OpenResult open(const Board& board, const std::string& path, int flags, mode_t) override {
        OpenResult r;
        Target t;
        // A line's directory and files exist only while it is exported.
        if (!parse_target(path, &t) || (t.line >= 0 && !exported(board, t.line))) {
            r.fd = -ENOENT;
            return r;
        }
        bool writing = (flags & O_ACCMODE) != O_RDONLY;
        bool reading = (flags & O_ACCMODE) != O_WRONLY;
        int err = 0;
        if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
            err = EEXIST;
        } else if (t.directory()) {
            if (writing) err = EISDIR;
        } else if (flags & O_DIRECTORY) {
            err = ENOTDIR;
        } else if (reading && (t.kind == Kind::Export || t.kind == Kind::Unexport)) {
            err = EACCES;  // write-only attributes, for root too
        } else if (writing && (t.kind == Kind::Base || t.kind == Kind::Ngpio || t.kind == Kind::Label)) {
            err = EACCES;
        }
        if (err) {
            r.fd = -err;
            return r;
        }
        r.fd = open_placeholder(flags);
        if (r.fd < 0) return r;
        if (t.directory()) r.node.reset(new DirectoryNode());
        else r.node.reset(new AttributeNode(board, t));
        return r;
    }
};

// Accepts a state directory that is already there. Removing the file is a full reset, because
// LineFile reads an absent file as an empty map.
bool init_gpio(const Board& board, std::string* error) {
    if (mkdir(board.path("gpio").c_str(), 0755) != 0 && errno != EEXIST) {
        if (error) *error = board.path("gpio") + ": " + std::strerror(errno);
        return false;
    }
    // Power-up: every line an input at 0, none exported.
    if (unlink(state_path(board).c_str()) != 0 && errno != ENOENT) {
        if (error) *error = state_path(board) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Lists touched lines, unexported ones included; a line without a section is an input at 0. When
// the state is unreadable the map stays empty and the loop does nothing.
void show_gpio(const Board& board, Report& report) {
    report.begin("gpio");
    report.field("chip", kChipName + " " + kChipLabel + ", lines " + std::to_string(kGpioBase) + "-" +
                             std::to_string(kGpioBase + kGpioCount - 1));
    std::map<int, GpioLine> lines;
    if (!gpio_lines(board, &lines)) {
        report.field("lines", "state unreadable");
    } else if (lines.empty()) {
        report.field("lines", "all inputs, none exported");
    }
    for (const auto& [n, l] : lines) {
        report.begin("gpio" + std::to_string(n));
        report.field("exported", l.exported);
        report.field("direction", l.output ? "out" : "in");
        report.field("value", static_cast<int64_t>(l.level()));
        report.end();
    }
    report.end();
}

}  // namespace
}  // namespace qzsim

// Valid numbers run from 906 to 1023, that is 906 + 118 - 1.
bool gpio_line_exists(int line) { return line >= kGpioBase && line < kGpioBase + kGpioCount; }

bool gpio_lines(const qzsim::Board& board, std::map<int, GpioLine>* out) {
    qzsim::LineFile file(board);
    if (!file.open(false)) return false;
    *out = file.lines;
    return true;
}

// Changes in_level alone, and needs a non-null error, since each failure path writes through it.
bool gpio_drive(const qzsim::Board& board, int line, int level, std::string* error) {
    if (!gpio_line_exists(line)) {
        *error = "the board has no GPIO line " + std::to_string(line) + " (lines " + std::to_string(kGpioBase) +
                 "-" + std::to_string(kGpioBase + kGpioCount - 1) + ")";
        return false;
    }
    qzsim::LineFile file(board);
    if (!file.open(true)) {
        *error = qzsim::state_path(board) + ": " + std::strerror(errno);
        return false;
    }
    // A line without a row gets a default entry, which is an input, so it can be driven before any
    // program has exported it.
    GpioLine& l = file.lines[line];
    if (l.output) {
        *error = "GPIO line " + std::to_string(line) + " is an output; it drives itself";
        return false;
    }
    l.in_level = level != 0;
    if (!file.store()) {
        *error = qzsim::state_path(board) + ": cannot store the line state";
        return false;
    }
    board.journal("gpio drive " + std::to_string(line) + " " + std::to_string(l.in_level));
    return true;
}

using qzsim::GpioModel;
QZSIM_REGISTER_MODEL(GpioModel)
QZSIM_REGISTER_INIT(Gpio, "gpio", 30, qzsim::init_gpio)
QZSIM_REGISTER_SHOW(Gpio, "gpio", 75, qzsim::show_gpio)
