// sysfs GPIO with the kernel's semantics: "export" and "unexport" take a
// line number (kstrtol, base 0), an exported line shows gpioN/direction
// ("in", "out"; "high" and "low" make it an output at that level),
// gpioN/value ("0\n" or "1\n"; writable only on an output), active_low
// (inverts what value shows and takes), edge (the line's interrupt: none,
// rising, falling, both; refused on an output), uevent, and device (the
// chip's device, as /sys/bus/gpio lists it). A line keeps its direction and
// level when it is unexported, as the controller does.
#include "gpio.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>


#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "gpio_lines.h"
#include "node.h"
#include "real.h"
#include "state.h"
#include "registry.h"
#include "report.h"
#include "sysfs.h"

namespace qzsim {

namespace {

constexpr char kClassDir[] = "/sys/class/gpio";
constexpr char kBusDir[] = "/sys/bus/gpio";
constexpr char kChipName[] = "gpiochip906";  // gpiochip<base>
static_assert(kGpioBase == 906, "the chip's name holds its base");
constexpr size_t kStoreMax = 4095;  // sysfs hands a store at most a page less one

enum class Kind {
    ClassDir, ChipDir, LineDir, BusDir, BusDevicesDir, DeviceDir,  // directories
    Export, Unexport, Direction, Value, ActiveLow, Edge, Uevent, Base, Ngpio, Label, DeviceNumbers, DeviceUevent
};

struct Target {
    Kind kind = Kind::ClassDir;
    int line = -1;
    bool directory() const { return kind <= Kind::DeviceDir; }
    bool read_only() const {
        return kind == Kind::Base || kind == Kind::Ngpio || kind == Kind::Label || kind == Kind::DeviceNumbers;
    }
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

// The path below dir split into its components; false when it is not below dir.
bool components(const std::string& path, const char* dir, std::vector<std::string>* parts) {
    const size_t n = std::strlen(dir);
    if (path.compare(0, n, dir) != 0 || (path.size() > n && path[n] != '/')) return false;
    parts->clear();
    for (size_t at = n; at < path.size();) {
        const size_t next = std::min(path.find('/', at + 1), path.size());
        parts->push_back(path.substr(at + 1, next - at - 1));
        at = next;
    }
    return true;
}

// The chip's device directory: its node's numbers and its uevent.
bool parse_device(const std::vector<std::string>& parts, size_t at, Target* t) {
    if (parts.size() == at) t->kind = Kind::DeviceDir;
    else if (parts.size() > at + 1) return false;
    else if (parts[at] == "dev") t->kind = Kind::DeviceNumbers;
    else if (parts[at] == "uevent") t->kind = Kind::DeviceUevent;
    else return false;
    return true;
}

bool parse_line(const std::vector<std::string>& parts, Target* t) {
    if (parts.size() == 1) {
        t->kind = Kind::LineDir;
        return true;
    }
    if (parts[1] == "device") return parse_device(parts, 2, t);
    if (parts.size() != 2) return false;
    static const struct { const char* name; Kind kind; } files[] = {
        {"direction", Kind::Direction}, {"value", Kind::Value}, {"active_low", Kind::ActiveLow},
        {"edge", Kind::Edge},           {"uevent", Kind::Uevent},
    };
    for (const auto& f : files)
        if (parts[1] == f.name) {
            t->kind = f.kind;
            return true;
        }
    return false;
}

bool parse_class(const std::vector<std::string>& parts, Target* t) {
    if (parts.empty()) {
        t->kind = Kind::ClassDir;
        return true;
    }
    const std::string& first = parts[0];
    if (parts.size() == 1 && first == "export") t->kind = Kind::Export;
    else if (parts.size() == 1 && first == "unexport") t->kind = Kind::Unexport;
    else if (first == kChipName) {
        if (parts.size() == 1) t->kind = Kind::ChipDir;
        else if (parts.size() > 2) return false;
        else if (parts[1] == "base") t->kind = Kind::Base;
        else if (parts[1] == "ngpio") t->kind = Kind::Ngpio;
        else if (parts[1] == "label") t->kind = Kind::Label;
        else if (parts[1] == "uevent") t->kind = Kind::Uevent;
        else return false;
    } else if (parse_line_name(first, &t->line)) {
        return parse_line(parts, t);
    } else {
        return false;
    }
    return true;
}

bool parse_target(const std::string& path, Target* t) {
    std::vector<std::string> parts;
    if (components(path, kClassDir, &parts)) return parse_class(parts, t);
    if (!components(path, kBusDir, &parts)) return false;
    if (parts.empty()) t->kind = Kind::BusDir;
    else if (parts[0] != "devices") return false;
    else if (parts.size() == 1) t->kind = Kind::BusDevicesDir;
    else if (parts[1] != kGpioChipName) return false;
    else return parse_device(parts, 2, t);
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

GpioLine line_view(const LineState& l) {
    GpioLine g;
    g.exported = l.exported != 0;
    g.output = l.output != 0;
    g.out_value = l.out_value;
    g.in_level = l.in_level;
    if (l.owner == GpioOwner::Chardev) g.requested_by = std::string(l.consumer, strnlen(l.consumer, sizeof l.consumer));
    return g;
}

bool exported(const Board& board, int line) { return line_state(board, line).exported != 0; }

const char* const kEdgeNames[] = {"none", "rising", "falling", "both"};

std::string device_numbers() { return std::to_string(kGpioChipMajor) + ":" + std::to_string(kGpioChipMinor) + "\n"; }

// The chip's device as the device tree describes the controller.
std::string device_uevent() {
    return "MAJOR=" + std::to_string(kGpioChipMajor) + "\nMINOR=" + std::to_string(kGpioChipMinor) +
           "\nDEVNAME=" + kGpioChipName +
           "\nOF_NAME=gpio\nOF_FULLNAME=/axi/gpio@e000a000\nOF_COMPATIBLE_0=xlnx,zynq-gpio-1.0\nOF_COMPATIBLE_N=1\n";
}

class AttributeNode;
// This process's open value files, with the board held.
std::vector<AttributeNode*>& value_nodes() {
    static auto* v = new std::vector<AttributeNode*>();
    return *v;
}

class AttributeNode : public Node, public GpioReady {
public:
    AttributeNode(const Board& board, Target target) : board_(board), target_(target) {}
    ~AttributeNode() override {
        if (notify_fd < 0) return;
        BoardLock lock(board_);
        unwatch_ready(this);
        auto& nodes = value_nodes();
        nodes.erase(std::remove(nodes.begin(), nodes.end(), this), nodes.end());
    }

    // A value file: the program's end of a socket pair, which the kernel's
    // sysfs_notify stands for: while the line has an edge, one of the kind
    // asked for sends out-of-band data (POLLPRI) until the file is read
    // again; a byte never read keeps it readable, as sysfs files are. The
    // edge may be set after the open, as the kernel's. drain is the
    // emulator's own descriptor of the program's end, which takes the data
    // back: the program's number may be another file by then.
    void notify_edges(int notify, int drain) {
        notify_fd.take(notify);
        drain_fd_.take(drain);
        seen_ = line_state(board_, target_.line).edges;
        value_nodes().push_back(this);
        watch_if_edged();
    }

    // The library's thread looks at a value file while its line has an edge
    // (at a file of a line without one it would look, with the board held,
    // every millisecond for nothing). An edge set by this program takes
    // effect at once; one set by another program, at this one's next read
    // of the file.
    void watch_if_edged() {
        if (watched_ || !line_state(board_, target_.line).sysfs_edge) return;
        watch_ready(board_, this);
        watched_ = true;
    }
    static void edge_set(int line) {
        for (AttributeNode* n : value_nodes())
            if (n->target_.line == line) n->watch_if_edged();
    }

    // The edges so far are no news: those of a line without an edge.
    static void edges_seen(int line) {
        for (AttributeNode* n : value_nodes())
            if (n->target_.line == line) n->seen_ = line_state(n->board_, line).edges;
    }

    bool pending() override {
        const LineState& l = line_state(board_, target_.line);
        if (!l.sysfs_edge) seen_ = l.edges;  // no interrupt: no edge is news
        if (!l.exported || !l.sysfs_edge) return false;
        if (l.edges - seen_ > kGpioEdgeRing) seen_ = l.edges - kGpioEdgeRing;
        for (uint32_t at = seen_; at != l.edges; ++at) {
            const bool rising = (l.ring[at % kGpioEdgeRing].rising != 0) != (l.active_low != 0);
            if (l.sysfs_edge & (rising ? 1 : 2)) return true;
        }
        seen_ = l.edges;
        return false;
    }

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

    bool line_attribute() const { return target_.line >= 0 && target_.kind != Kind::DeviceNumbers && target_.kind != Kind::DeviceUevent; }

    int show(std::string* text) {
        if (line_attribute() && !exported(board_, target_.line)) return -ENODEV;  // unexported while open
        const LineState* l = target_.line >= 0 ? &line_state(board_, target_.line) : nullptr;
        if (notify_fd >= 0) {
            seen_ = l->edges;  // read: the edges so far are seen
            watch_if_edged();
            update();
        }
        switch (target_.kind) {
        case Kind::Base: *text = std::to_string(kGpioBase) + "\n"; return 0;
        case Kind::Ngpio: *text = std::to_string(kGpioCount) + "\n"; return 0;
        case Kind::Label: *text = std::string(kGpioChipLabel) + "\n"; return 0;
        case Kind::Uevent: text->clear(); return 0;  // a class device with no node of its own
        case Kind::DeviceNumbers: *text = device_numbers(); return 0;
        case Kind::DeviceUevent: *text = device_uevent(); return 0;
        case Kind::Direction: *text = l->output ? "out\n" : "in\n"; return 0;
        case Kind::Value: *text = logical_level(*l) ? "1\n" : "0\n"; return 0;
        case Kind::ActiveLow: *text = l->active_low ? "1\n" : "0\n"; return 0;
        case Kind::Edge: *text = std::string(kEdgeNames[l->sysfs_edge & 3]) + "\n"; return 0;
        default: return -EIO;
        }
    }

    // Errors are held negative here, but strerrorname_np wants the positive number, hence the sign
    // change. A refused second export ends in "-> EBUSY".
    void note(const std::string& what, int err) {
        board_.journal("gpio " + what + (err ? std::string(" -> ") + strerrorname_np(-err) : std::string()));
    }

    int store(const std::string& text) {
        if (target_.kind == Kind::Uevent || target_.kind == Kind::DeviceUevent) return uevent_store(text);
        std::string what;
        int err;
        if (target_.kind == Kind::Export || target_.kind == Kind::Unexport) {
            err = store_export(text, &what);
        } else if (!exported(board_, target_.line)) {
            static const char* const names[] = {"direction ", "value ", "active_low ", "edge "};
            const int at = static_cast<int>(target_.kind) - static_cast<int>(Kind::Direction);
            err = -ENODEV, what = names[at] + std::to_string(target_.line);
        } else {
            LineState& l = line_state(board_, target_.line);
            what = std::string(target_.kind == Kind::Direction ? "direction "
                               : target_.kind == Kind::Value   ? "value "
                               : target_.kind == Kind::Edge    ? "edge "
                                                               : "active_low ") +
                   std::to_string(target_.line) + " ";
            if (target_.kind == Kind::Edge && l.sysfs_edge == 0) edges_seen(target_.line);
            err = target_.kind == Kind::Direction ? store_direction(l, text, &what)
                  : target_.kind == Kind::Value   ? store_value(l, text, &what)
                  : target_.kind == Kind::Edge    ? store_edge(l, text, &what)
                                                  : store_active_low(l, text, &what);
            if (target_.kind == Kind::Edge && err == 0) edge_set(target_.line);
        }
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
        const int line = static_cast<int>(n);
        *what += std::to_string(n);
        LineState& l = line_state(board_, line);
        if (!exporting) {
            if (!l.exported) return -EINVAL;
            gpio_release(board_, line);
            return 0;
        }
        // A line lent to sysfs already, or to a line request, is busy.
        if (!gpio_line_free(board_, line)) return -EBUSY;
        l.exported = 1;
        l.owner = GpioOwner::Sysfs;
        std::snprintf(l.consumer, sizeof l.consumer, "sysfs");
        l.touched = 1;
        ++gpio_state(board_).info_changes;
        return 0;
    }

    static int store_direction(LineState& l, const std::string& text, std::string* what) {
        if (sysfs_streq(text, "in")) {
            l.output = 0;
            *what += "in";
        } else if (sysfs_streq(text, "out") || sysfs_streq(text, "low") || sysfs_streq(text, "high")) {
            // The level is the pin's, whatever active_low says.
            l.output = 1;
            l.out_value = sysfs_streq(text, "high");
            *what += sysfs_streq(text, "out") ? "out" : l.out_value ? "high" : "low";
        } else {
            *what += quoted(text);
            return -EINVAL;
        }
        return 0;
    }

    static int store_value(LineState& l, const std::string& text, std::string* what) {
        long long v = 0;
        if (!l.output) {
            *what += quoted(text);
            return -EPERM;
        }
        if (const int err = kstrtol(text, &v)) {
            *what += quoted(text);
            return err;
        }
        l.out_value = (v != 0) ^ (l.active_low != 0);
        *what += std::to_string(v != 0);
        return 0;
    }

    static int store_active_low(LineState& l, const std::string& text, std::string* what) {
        long long v = 0;
        if (const int err = kstrtol(text, &v)) {
            *what += quoted(text);
            return err;
        }
        l.active_low = v != 0;
        *what += std::to_string(l.active_low);
        return 0;
    }

    // The line's interrupt: an output has none to give (EIO).
    static int store_edge(LineState& l, const std::string& text, std::string* what) {
        int edge = -1;
        for (int i = 0; i < 4; ++i)
            if (sysfs_streq(text, kEdgeNames[i])) edge = i;
        if (edge < 0) {
            *what += quoted(text);
            return -EINVAL;
        }
        *what += kEdgeNames[edge];
        if (edge == l.sysfs_edge) return 0;
        if (edge != 0 && l.output) return -EIO;
        l.sysfs_edge = static_cast<uint8_t>(edge);
        return 0;
    }

    bool signal(bool ready) override {
        char c = '!';
        if (ready) return send(notify_fd, &c, 1, MSG_OOB | MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
        recv(drain_fd_, &c, 1, MSG_OOB | MSG_DONTWAIT);
        return true;
    }

    Board board_;
    Target target_;
    off64_t pos_ = 0;
    std::string text_;
    uint32_t seen_ = 0;
    bool watched_ = false;
    OwnDescriptor drain_fd_;
};

// The descriptor of a value file: a socket pair, so that poll sees its
// line's edges (AttributeNode::notify_edges); -errno. *drain_fd is a
// duplicate of the program's end.
int edge_descriptor(int flags, int* notify_fd, int* drain_fd) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
    const char always = 0;
    const int drain = real::next_fcntl()(sv[0], F_DUPFD_CLOEXEC, 0);
    if (drain < 0 || send(sv[1], &always, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1 ||
        (!(flags & O_CLOEXEC) && real::next_fcntl()(sv[0], F_SETFD, 0) != 0)) {
        const int err = errno;
        for (const int fd : {sv[0], sv[1], drain})
            if (fd >= 0) real::close(fd);
        return -err;
    }
    *notify_fd = sv[1];
    *drain_fd = drain;
    return sv[0];
}

bool serves(const std::string& path) {
    std::vector<std::string> parts;
    return path == kGpioChipPath || components(path, kClassDir, &parts) || components(path, kBusDir, &parts);
}

// How the kernel refuses an open of a target; 0 when it opens.
int open_error(const Target& t, int flags) {
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    const bool reading = (flags & O_ACCMODE) != O_WRONLY;
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return EEXIST;
    if (t.directory()) return writing ? EISDIR : 0;
    if (flags & O_DIRECTORY) return ENOTDIR;
    if (reading && (t.kind == Kind::Export || t.kind == Kind::Unexport)) return EACCES;  // write-only, for root too
    if (writing && t.read_only()) return EACCES;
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
    if (path == kGpioChipPath) return open_gpio_chip(board, flags);
    Target t;
    // A line's directory and files exist only while it is exported.
    if (!parse_target(path, &t) || !exists(board, t)) return open_failure(missing_error(board, path, flags));
    if (const int err = open_error(t, flags)) return open_failure(err);
    OpenResult r;
    if (t.kind == Kind::Value) {
        int notify = -1, drain = -1;
        r.fd = edge_descriptor(flags, &notify, &drain);
        if (r.fd < 0) return r;
        auto node = std::make_shared<AttributeNode>(board, t);
        node->notify_edges(notify, drain);
        r.node = std::move(node);
        return r;
    }
    r.fd = open_placeholder(flags);
    if (r.fd < 0) return r;
    if (t.directory()) r.node = std::make_unique<DirectoryNode>();
    else r.node = std::make_unique<AttributeNode>(board, t);
    return r;
}

// The class directory (the two stores, the chip and every exported line),
// the bus directory with the chip's device, and what is in each.
void list(const Board& board, const std::string& dir, std::vector<std::string>* names) {
    Target t;
    if (dir == "/dev") {
        names->push_back(kGpioChipPath + 5);
    } else if (dir == "/sys") {
        names->insert(names->end(), {"bus", "class"});
    } else if (dir == "/sys/class" || dir == "/sys/bus") {
        names->push_back("gpio");
    } else if (parse_target(dir, &t) && exists(board, t)) {
        switch (t.kind) {
        case Kind::ClassDir:
            names->insert(names->end(), {"export", "unexport", kChipName});
            for (int line = kGpioBase; line < kGpioBase + kGpioCount; ++line)
                if (exported(board, line)) names->push_back("gpio" + std::to_string(line));
            break;
        case Kind::ChipDir: names->insert(names->end(), {"base", "label", "ngpio", "uevent"}); break;
        case Kind::LineDir:
            names->insert(names->end(), {"active_low", "device", "direction", "edge", "uevent", "value"});
            break;
        case Kind::BusDir: names->push_back("devices"); break;
        case Kind::BusDevicesDir: names->push_back(kGpioChipName); break;
        case Kind::DeviceDir: names->insert(names->end(), {"dev", "uevent"}); break;
        default: break;
        }
    }
}

// Power-up: every line an input at 0, none exported.
bool power_up(const Board& board, bool, std::string*) {
    gpio_state(board) = GpioState{};
    return true;
}

void show(const Board& board, Report& report) {
    report.begin("gpio");
    report.field("chip", std::string(kChipName) + " " + kGpioChipLabel + ", lines " + std::to_string(kGpioBase) + "-" +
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
        if (!l.requested_by.empty()) report.field("requested by", l.requested_by);
        report.end();
    }
    report.end();
}

}  // namespace

bool gpio_line_free(const Board& board, int line) {
    if (line_state(board, line).owner == GpioOwner::Chardev && gpio_let_go(board, line, 0)) gpio_release(board, line);
    return line_state(board, line).owner == GpioOwner::None;
}

namespace {

// A holder that has ended: a process, or a fork of one (-pid) whose child
// has not yet taken its place.
bool holder_ended(int32_t h) { return kill(h < 0 ? -h : h, 0) != 0 && errno == ESRCH; }

}  // namespace

bool gpio_hold(const Board& board, int line, int32_t holder) {
    for (int32_t& h : line_state(board, line).holders)
        if (h == 0) {
            h = holder;
            return true;
        }
    return false;
}

bool gpio_hand_over(const Board& board, int line, int32_t from, int32_t to) {
    for (int32_t& h : line_state(board, line).holders)
        if (h == from) {
            h = to;
            return true;
        }
    return false;
}

bool gpio_let_go(const Board& board, int line, int32_t holder) {
    const int saved = errno;
    bool gone = holder == 0, any = false;
    for (int32_t& h : line_state(board, line).holders) {
        if (h == 0) continue;
        if ((!gone && h == holder) || holder_ended(h)) {
            gone = gone || h == holder;
            h = 0;
        }
        any = any || h != 0;
    }
    errno = saved;
    return !any;
}

void gpio_release(const Board& board, int line) {
    LineState& l = line_state(board, line);
    l.exported = 0;
    l.owner = GpioOwner::None;
    std::memset(l.holders, 0, sizeof l.holders);
    l.active_low = 0;
    l.sysfs_edge = 0;
    l.request_flags = 0;
    l.debounce_us = 0;
    std::memset(l.consumer, 0, sizeof l.consumer);
    ++gpio_state(board).info_changes;
}

void gpio_set_input_level(const Board& board, int line, int level) {
    LineState& l = line_state(board, line);
    level = level != 0;
    if (l.in_level == level) return;
    l.in_level = static_cast<uint8_t>(level);
    if (l.output) return;
    GpioEdge& e = l.ring[l.edges % kGpioEdgeRing];
    e.ns = board.now_ns();
    e.rising = static_cast<uint8_t>(level);
    e.seq = ++l.edges;
}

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

bool gpio_drive(const qzsim::Board& board, int line, int level, std::string* error) {
    if (!gpio_line_exists(line)) {
        *error = "the board has no GPIO line " + std::to_string(line) + " (lines " + std::to_string(kGpioBase) +
                 "-" + std::to_string(kGpioBase + kGpioCount - 1) + ")";
        return false;
    }
    if (!board.open(error)) return false;
    qzsim::BoardLock lock(board);
    qzsim::LineState& l = qzsim::line_state(board, line);
    if (l.output) {
        *error = "GPIO line " + std::to_string(line) + " is an output; it drives itself";
        return false;
    }
    qzsim::gpio_set_input_level(board, line, level);
    l.touched = 1;
    board.note_change(qzsim::kGpioDevice);
    board.journal("gpio drive " + std::to_string(line) + " " + std::to_string(l.in_level));
    return true;
}
