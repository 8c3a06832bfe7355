// sysfs GPIO with the kernel's semantics: "export" and "unexport" take a
// line number (kstrtol, base 0), an exported line shows gpioN/direction
// ("in", "out"; "high" and "low" make it an output at that level) and
// gpioN/value ("0\n" or "1\n"; writable only on an output). A line keeps
// its direction and level when it is unexported, as the controller does.
#include "gpio.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "node.h"
#include "state.h"
#include "registry.h"
#include "report.h"
#include "sysfs.h"

namespace qzsim {

// Serves the GPIO class directory out of line records kept in the board's state. A path is parsed
// into a Target, open_gpio checks that it exists and may be opened as asked, and an AttributeNode
// then turns reads into text and writes into changes of a LineState. Nodes look the state up on
// each access, so an unexport shows on files already open. Outside the file tree, gpio_lines takes
// a snapshot for reports and gpio_drive sets the level fed into an input. The device is declared
// here because line_state needs it long before its definition.
extern const Device kGpioDevice;

namespace {

constexpr char kClassDir[] = "/sys/class/gpio";
constexpr size_t kClassDirLength = sizeof kClassDir - 1;
constexpr char kChipName[] = "gpiochip906";  // gpiochip<base>
// The name is a literal and cannot follow kGpioBase by itself, so changing the base stops the
// build until the name is changed too.
static_assert(kGpioBase == 906, "the chip's name holds its base");
const char kChipLabel[] = "zynq_gpio";
constexpr size_t kStoreMax = 4095;  // sysfs hands a store at most a page less one

enum class Kind { ClassDir, ChipDir, LineDir, Export, Unexport, Direction, Value, Base, Ngpio, Label };

// line stays -1 for targets that belong to no line, and exists() relies on that. Only LineDir,
// Direction and Value carry a line number.
struct Target {
    Kind kind = Kind::ClassDir;
    int line = -1;
    bool directory() const { return kind == Kind::ClassDir || kind == Kind::ChipDir || kind == Kind::LineDir; }
};

// "gpioN" exactly as the kernel names it: decimal, no leading zeros.
bool parse_line_name(const std::string& name, int* line) {
    // Five to nine characters leave one to five digits, so the stoi below can neither fail on an
    // empty string nor overflow.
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
    if (path.compare(0, kClassDirLength, kClassDir) != 0 || path.size() <= kClassDirLength ||
        path[kClassDirLength] != '/')
        return false;
    std::string rest = path.substr(kClassDirLength + 1);
    size_t slash = rest.find('/');
    std::string first = rest.substr(0, slash);
    std::string second = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // A second slash would mean a third level, which this tree does not have.
    if (second.find('/') != std::string::npos) return false;
    bool leaf = slash == std::string::npos;
    // The leaf test keeps "export/x" from passing as the store itself.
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
    // For example "906\n", "0x38a" and "01612" all give 906. A lone "0" stays decimal, "08" fails
    // on a digit outside octal, and spaces are not skipped.
    std::string s = text;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int base = 10;
    if (s.size() - i > 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (s.size() - i > 1 && s[i] == '0') {
        base = 8;
        ++i;
    }
    // Catches empty text, a bare sign and a bare "0x", which have no digit left at this point.
    if (i >= s.size()) return -EINVAL;
    unsigned long long magnitude = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : 99;
        if (digit >= base) return -EINVAL;
        // Tests before multiplying, since an unsigned overflow would wrap silently and leave a
        // plausible small number.
        if (magnitude > (~0ull - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) return -ERANGE;
        magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    // The negative range reaches one further than the positive one. Negating in unsigned
    // arithmetic below lets exactly -2^63 through without signed overflow.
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
    // Control characters and bytes above ASCII become '?', so a rejected store cannot break up the
    // journal's lines.
    for (char c : text.substr(0, 32)) out += c >= 0x20 && c < 0x7F ? c : '?';
    return "'" + out + "'";
}

// One line as the controller holds it.
struct LineState {
    uint8_t touched;   // shown by qz-sim; every line untouched is in its reset state
    uint8_t exported;
    uint8_t output;
    uint8_t out_value;
    uint8_t in_level;
};

struct GpioState {
    LineState line[kGpioCount];
};

// Does no range check of its own: the line must have passed gpio_line_exists, or the index falls
// outside the array. The result refers to the board's state itself, so writing through it changes
// the line.
LineState& line_state(const Board& board, int line) {
    return board.state<GpioState>(kGpioDevice).line[line - kGpioBase];
}

GpioLine line_view(const LineState& l) {
    GpioLine g;
    g.exported = l.exported != 0;
    g.output = l.output != 0;
    g.out_value = l.out_value;
    g.in_level = l.in_level;
    return g;
}

bool exported(const Board& board, int line) { return line_state(board, line).exported != 0; }

// An open attribute file. Calls return a byte count or a negative errno, while the open functions
// further down use positive ones.
class AttributeNode : public Node {
public:
    AttributeNode(const Board& board, Target target) : board_(board), target_(target) {}

    ssize_t read(void* buf, size_t count) override {
        // The text is made at position 0 and kept for the reads that follow, so a reader taking
        // "out\n" in pieces never gets a mix of two states. To see a new value through read, a
        // program must seek back to 0 first.
        if (pos_ == 0) {
            int err = show(&text_);
            if (err) return err;
        }
        ssize_t n = slice(text_, buf, count, pos_);
        pos_ += n;
        return n;
    }
    // Makes its text afresh at any offset and leaves both the file position and the text kept by
    // read alone.
    ssize_t pread(void* buf, size_t count, off64_t offset) override {
        if (offset < 0) return -EINVAL;
        std::string text;
        int err = show(&text);
        return err ? err : slice(text, buf, count, offset);
    }
    ssize_t write(const void* buf, size_t count) override {
        // An empty write never reaches store, so it changes nothing and leaves no journal entry
        // instead of failing as an invalid number.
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
    off64_t lseek(off64_t offset, int whence) override { return sysfs_seek(&pos_, offset, whence, kSysfsPage); }

private:
    static ssize_t slice(const std::string& text, void* buf, size_t count, off64_t offset) {
        // Past the end there are 0 bytes, which ends the file for a reader. The test also keeps
        // the unsigned subtraction below from wrapping; negative offsets must be refused
        // beforehand, as pread does.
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
            const GpioLine l = line_view(line_state(board_, target_.line));
            if (!l.exported) return -ENODEV;  // unexported while this file was open
            if (target_.kind == Kind::Direction) *text = l.output ? "out\n" : "in\n";
            else *text = l.level() ? "1\n" : "0\n";
            return 0;
        }
        // The two export stores have no text to show, and directories are served by another node
        // class.
        default: return -EIO;
        }
    }

    // Errors are held negative here, but strerrorname_np wants the positive number, hence the sign
    // change. A refused second export ends in "-> EBUSY".
    void note(const std::string& what, int err) {
        board_.journal("gpio " + what + (err ? std::string(" -> ") + strerrorname_np(-err) : std::string()));
    }

    // Export and unexport must be sorted out first: their target has line -1, which the exported()
    // test would use as an index. The other two need a line that is still exported, since it can
    // be unexported while the file is open. Failures are journaled as well, but only a success is
    // noted as a change.
    int store(const std::string& text) {
        std::string what;
        int err;
        if (target_.kind == Kind::Export || target_.kind == Kind::Unexport)
            err = store_export(text, &what);
        else if (!exported(board_, target_.line))
            err = -ENODEV, what = (target_.kind == Kind::Direction ? "direction " : "value ") + std::to_string(target_.line);
        else if (target_.kind == Kind::Direction)
            err = store_direction(text, &what);
        else
            err = store_value(text, &what);
        if (err == 0) board_.note_change(kGpioDevice);
        note(what, err);
        return err;
    }

    int store_export(const std::string& text, std::string* what) {
        const bool exporting = target_.kind == Kind::Export;
        *what = exporting ? "export " : "unexport ";
        long long n = 0;
        int err = kstrtol(text, &n);
        if (err == 0 && !gpio_line_exists(n >= INT32_MIN && n <= INT32_MAX ? static_cast<int>(n) : -1)) err = -EINVAL;
        if (err) {
            *what += quoted(text);
            return err;
        }
        *what += std::to_string(n);
        LineState& l = line_state(board_, static_cast<int>(n));
        // Both sides equal means the line is already in the state asked for: a second export gives
        // EBUSY, an unexport of an unexported line EINVAL. Neither touches the record.
        if (exporting == (l.exported != 0)) return exporting ? -EBUSY : -EINVAL;
        l.exported = exporting;
        l.touched = 1;
        return 0;
    }

    int store_direction(const std::string& text, std::string* what) {
        LineState& l = line_state(board_, target_.line);
        *what = "direction " + std::to_string(target_.line) + " ";
        if (sysfs_streq(text, "in")) {
            // Only the direction changes; out_value is left as it was, though a later switch to
            // output sets it anew.
            l.output = 0;
            *what += "in";
        } else if (sysfs_streq(text, "out") || sysfs_streq(text, "low") || sysfs_streq(text, "high")) {
            l.output = 1;
            // Plain "out" drives 0 just like "low". Writing "out" to an output that stands at 1
            // therefore pulls it to 0.
            l.out_value = sysfs_streq(text, "high");
            *what += sysfs_streq(text, "out") ? "out" : l.out_value ? "high" : "low";
        } else {
            *what += quoted(text);
            return -EINVAL;
        }
        return 0;
    }

    int store_value(const std::string& text, std::string* what) {
        LineState& l = line_state(board_, target_.line);
        *what = "value " + std::to_string(target_.line) + " ";
        long long v = 0;
        // The direction is tested before the number is parsed, so even unreadable text gives EPERM
        // on an input.
        if (!l.output) {
            *what += quoted(text);
            return -EPERM;
        }
        if (const int err = kstrtol(text, &v)) {
            *what += quoted(text);
            return err;
        }
        // Any nonzero number counts as 1, so "2" and "-1" both set the line high, and the journal
        // shows the stored 1.
        l.out_value = v != 0;
        *what += std::to_string(l.out_value);
        return 0;
    }

    // A Board object of its own rather than a reference, because the node lives on after open_gpio
    // has returned.
    Board board_;
    Target target_;
    off64_t pos_ = 0;
    std::string text_;
};

// Requires the end of the path or a slash after the prefix, so a sibling such as
// "/sys/class/gpiofoo" is not claimed.
bool serves(const std::string& path) {
    return path.compare(0, kClassDirLength, kClassDir) == 0 &&
           (path.size() == kClassDirLength || path[kClassDirLength] == '/');
}

// How the kernel refuses an open of a target; 0 when it opens.
int open_error(const Target& t, int flags) {
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    const bool reading = (flags & O_ACCMODE) != O_WRONLY;
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return EEXIST;
    if (t.directory()) return writing ? EISDIR : 0;
    if (flags & O_DIRECTORY) return ENOTDIR;
    if (reading && (t.kind == Kind::Export || t.kind == Kind::Unexport)) return EACCES;  // write-only, for root too
    if (writing && (t.kind == Kind::Base || t.kind == Kind::Ngpio || t.kind == Kind::Label)) return EACCES;
    return 0;
}

// Targets without a line are there at all times; a line's directory and files come and go with its
// export.
bool exists(const Board& board, const Target& t) { return t.line < 0 || exported(board, t.line); }

// A name that is not there: a new one in one of its directories cannot be
// created (EACCES), anything else does not exist.
int missing_error(const Board& board, const std::string& path, int flags) {
    Target dir;
    const bool in_directory =
        parse_target(path.substr(0, path.rfind('/')), &dir) && dir.directory() && exists(board, dir);
    return (flags & O_CREAT) && in_directory ? EACCES : ENOENT;
}

OpenResult open_gpio(const Board& board, const std::string& path, int flags) {
    Target t;
    // A line's directory and files exist only while it is exported.
    if (!parse_target(path, &t) || !exists(board, t)) return open_failure(missing_error(board, path, flags));
    if (const int err = open_error(t, flags)) return open_failure(err);
    OpenResult r;
    // The descriptor comes first: if none can be had, the result goes back with the failed fd and
    // no node is built.
    r.fd = open_placeholder(flags);
    if (r.fd < 0) return r;
    if (t.directory()) r.node = std::make_unique<DirectoryNode>();
    else r.node = std::make_unique<AttributeNode>(board, t);
    return r;
}

// The class directory: the two stores, the chip and every exported line.
void list(const Board& board, const std::string& dir, std::vector<std::string>* names) {
    Target t;
    // The two levels above the class directory are answered as well, so a walk down from /sys
    // finds the way to it.
    if (dir == "/sys" || dir == "/sys/class") {
        names->push_back(dir == "/sys" ? "class" : "gpio");
    } else if (parse_target(dir, &t) && exists(board, t)) {
        if (t.kind == Kind::ClassDir) {
            names->insert(names->end(), {"export", "unexport", kChipName});
            for (int line = kGpioBase; line < kGpioBase + kGpioCount; ++line)
                if (exported(board, line)) names->push_back("gpio" + std::to_string(line));
        } else if (t.kind == Kind::ChipDir) {
            names->insert(names->end(), {"base", "label", "ngpio"});
        } else if (t.kind == Kind::LineDir) {
            names->insert(names->end(), {"direction", "value"});
        }
    }
}

// Power-up: every line an input at 0, none exported.
bool power_up(const Board& board, bool, std::string*) {
    // Overwrites the whole record, touched included, so after power-up the report lists no lines
    // until one is used again.
    board.state<GpioState>(kGpioDevice) = GpioState{};
    return true;
}

void show(const Board& board, Report& report) {
    report.begin("gpio");
    report.field("chip", std::string(kChipName) + " " + kChipLabel + ", lines " + std::to_string(kGpioBase) + "-" +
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

// Defined last because it takes the functions above, while they refer to it only through the
// declaration near the top.
extern const Device kGpioDevice =
    Device("gpio").with_state<GpioState>(power_up).with_show(show).with_paths(serves, open_gpio).with_listing(list);

}  // namespace qzsim

bool gpio_line_exists(int line) { return line >= kGpioBase && line < kGpioBase + kGpioCount; }

// Returns only touched lines, copied out so that the caller can use them after the lock is
// released. If the board cannot be opened the result is false and the map keeps its old contents.
bool gpio_lines(const qzsim::Board& board, std::map<int, GpioLine>* out) {
    if (!board.open()) return false;
    qzsim::BoardLock lock(board);
    out->clear();
    for (int n = kGpioBase; n < kGpioBase + kGpioCount; ++n) {
        const qzsim::LineState& l = qzsim::line_state(board, n);
        if (l.touched) (*out)[n] = qzsim::line_view(l);
    }
    return true;
}

// Sets the level an input is fed from outside; direction, output level and export state stay as
// they are. The line number is checked before line_state uses it as an index, and error must point
// to a string, since each refusal made here writes to it.
bool gpio_drive(const qzsim::Board& board, int line, int level, std::string* error) {
    if (!gpio_line_exists(line)) {
        *error = "the board has no GPIO line " + std::to_string(line) + " (lines " + std::to_string(kGpioBase) +
                 "-" + std::to_string(kGpioBase + kGpioCount - 1) + ")";
        return false;
    }
    if (!board.open(error)) return false;
    qzsim::BoardLock lock(board);
    qzsim::LineState& l = qzsim::line_state(board, line);
    // Tested under the lock, together with the change below, as the direction is shared state.
    if (l.output) {
        *error = "GPIO line " + std::to_string(line) + " is an output; it drives itself";
        return false;
    }
    l.in_level = level != 0;
    // Makes the line appear in reports even if it was never exported.
    l.touched = 1;
    board.note_change(qzsim::kGpioDevice);
    board.journal("gpio drive " + std::to_string(line) + " " + std::to_string(l.in_level));
    return true;
}
