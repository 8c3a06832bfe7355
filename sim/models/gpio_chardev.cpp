// The GPIO character device /dev/gpiochip0 with the kernel's v1 and v2
// uAPI (linux/gpio.h): chip info, line info (and watches of it), line
// requests and their values, configuration and edge events. A request is a
// descriptor of its own, as the kernel's anonymous inode is: the emulator
// hands it out and serves it. A line lent to sysfs is busy here (EBUSY)
// and a requested line is busy for sysfs's export. Edge events are the
// input level changes `qz-sim gpio` drives, stamped with board time.
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "gpio_lines.h"
#include "node.h"
#include "real.h"
#include "state.h"

namespace qzsim {

namespace {

// HTE is listed as known though no request may use it: validate_flags must get past this mask to
// answer EOPNOTSUPP for it, while an unknown bit is EINVAL.
constexpr uint64_t kV2ValidFlags =
    GPIO_V2_LINE_FLAG_ACTIVE_LOW | GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT |
    GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING | GPIO_V2_LINE_FLAG_OPEN_DRAIN |
    GPIO_V2_LINE_FLAG_OPEN_SOURCE | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
    GPIO_V2_LINE_FLAG_BIAS_DISABLED | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;
constexpr uint64_t kEdgeFlags = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
// At most one of these may be set on a line, and the same holds for the drive flags;
// validate_flags counts the bits to enforce it.
constexpr uint64_t kBiasFlags =
    GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr uint64_t kDriveFlags = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr uint64_t kDirectionFlags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint32_t kV1ValidFlags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT |
                                   GPIOHANDLE_REQUEST_ACTIVE_LOW | GPIOHANDLE_REQUEST_OPEN_DRAIN |
                                   GPIOHANDLE_REQUEST_OPEN_SOURCE | GPIOHANDLE_REQUEST_BIAS_PULL_UP |
                                   GPIOHANDLE_REQUEST_BIAS_PULL_DOWN | GPIOHANDLE_REQUEST_BIAS_DISABLE;

// Turns a chip offset, as the uAPI counts, into the global number the line state is kept under:
// offset 0 is 906 and offset 117 is 1023. Check with valid_offset first; nothing is checked here.
int line_of(uint32_t offset) { return kGpioBase + static_cast<int>(offset); }
bool valid_offset(uint32_t offset) { return offset < static_cast<uint32_t>(kGpioCount); }

// The kernel's checks of one line's v2 flags.
int validate_flags(uint64_t f) {
    if (f & ~kV2ValidFlags) return -EINVAL;
    if ((f & GPIO_V2_LINE_FLAG_INPUT) && (f & GPIO_V2_LINE_FLAG_OUTPUT)) return -EINVAL;
    if ((f & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME) && (f & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE)) return -EINVAL;
    if ((f & kEdgeFlags) && !(f & GPIO_V2_LINE_FLAG_INPUT)) return -EINVAL;  // edges need an input
    if ((f & kDriveFlags) && !(f & GPIO_V2_LINE_FLAG_OUTPUT)) return -EINVAL;
    if ((f & kBiasFlags) && !(f & kDirectionFlags)) return -EINVAL;
    // The direction checks above let several bias or drive bits through together, so they are
    // counted here. Pull-up with pull-down on an input counts 2 and is refused.
    if (__builtin_popcountll(f & kBiasFlags) > 1 || __builtin_popcountll(f & kDriveFlags) > 1) return -EINVAL;
    // Comes last so that a set of flags that is also malformed gets EINVAL, not EOPNOTSUPP.
    if (f & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE) return -EOPNOTSUPP;  // no hardware timestamping engine
    return 0;
}

// v1 request flags in v2 terms, after the kernel's v1 checks.
int v1_to_v2_flags(uint32_t f, uint64_t* out) {
    if (f & ~kV1ValidFlags) return -EINVAL;
    if ((f & GPIOHANDLE_REQUEST_INPUT) && (f & GPIOHANDLE_REQUEST_OUTPUT)) return -EINVAL;
    if ((f & (GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE)) && !(f & GPIOHANDLE_REQUEST_OUTPUT))
        return -EINVAL;
    if ((f & GPIOHANDLE_REQUEST_OPEN_DRAIN) && (f & GPIOHANDLE_REQUEST_OPEN_SOURCE)) return -EINVAL;
    const uint32_t bias = f & (GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN |
                               GPIOHANDLE_REQUEST_BIAS_DISABLE);
    if (bias && !(f & (GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT))) return -EINVAL;
    if (__builtin_popcount(bias) > 1) return -EINVAL;
    uint64_t v = 0;
    if (f & GPIOHANDLE_REQUEST_INPUT) v |= GPIO_V2_LINE_FLAG_INPUT;
    if (f & GPIOHANDLE_REQUEST_OUTPUT) v |= GPIO_V2_LINE_FLAG_OUTPUT;
    if (f & GPIOHANDLE_REQUEST_ACTIVE_LOW) v |= GPIO_V2_LINE_FLAG_ACTIVE_LOW;
    if (f & GPIOHANDLE_REQUEST_OPEN_DRAIN) v |= GPIO_V2_LINE_FLAG_OPEN_DRAIN;
    if (f & GPIOHANDLE_REQUEST_OPEN_SOURCE) v |= GPIO_V2_LINE_FLAG_OPEN_SOURCE;
    if (f & GPIOHANDLE_REQUEST_BIAS_PULL_UP) v |= GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
    if (f & GPIOHANDLE_REQUEST_BIAS_PULL_DOWN) v |= GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
    if (f & GPIOHANDLE_REQUEST_BIAS_DISABLE) v |= GPIO_V2_LINE_FLAG_BIAS_DISABLED;
    *out = v;
    return 0;
}

// Builds the line's info from the board's shared state, so a line requested by another process
// shows up too. The chip's watches are built on it: they compare two of these results to find a
// change.
gpio_v2_line_info line_info(const Board& board, uint32_t offset) {
    const LineState& l = line_state(board, line_of(offset));
    gpio_v2_line_info info;
    // Zeroes the padding as well as the fields. ChipNode compares these structs with memcmp, and
    // stray bytes would look like a change of the line.
    std::memset(&info, 0, sizeof info);
    info.offset = offset;
    if (l.owner != GpioOwner::None) {
        info.flags |= GPIO_V2_LINE_FLAG_USED;
        // The last byte stays zero from the memset, so the name is terminated however long it is.
        std::memcpy(info.consumer, l.consumer, sizeof info.consumer - 1);
    }
    info.flags |= l.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
    if (l.active_low) info.flags |= GPIO_V2_LINE_FLAG_ACTIVE_LOW;
    // The request flags count only while a chardev request owns the line. Direction and active low
    // come from the line itself above, since they also hold for a line with another owner or none.
    if (l.owner == GpioOwner::Chardev)
        info.flags |= l.request_flags & (kEdgeFlags | kBiasFlags | kDriveFlags | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME);
    if (l.debounce_us) {
        info.num_attrs = 1;
        info.attrs[0].id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
        info.attrs[0].debounce_period_us = l.debounce_us;
    }
    return info;
}

// Flags without a v1 counterpart, such as the edges and the realtime clock, are dropped. An input
// shows as the absence of GPIOLINE_FLAG_IS_OUT.
gpioline_info v1_info(const gpio_v2_line_info& v2) {
    gpioline_info v1;
    std::memset(&v1, 0, sizeof v1);
    v1.line_offset = v2.offset;
    std::memcpy(v1.name, v2.name, sizeof v1.name);
    std::memcpy(v1.consumer, v2.consumer, sizeof v1.consumer);
    const struct { uint64_t v2; uint32_t v1; } map[] = {
        {GPIO_V2_LINE_FLAG_USED, GPIOLINE_FLAG_KERNEL},
        {GPIO_V2_LINE_FLAG_OUTPUT, GPIOLINE_FLAG_IS_OUT},
        {GPIO_V2_LINE_FLAG_ACTIVE_LOW, GPIOLINE_FLAG_ACTIVE_LOW},
        {GPIO_V2_LINE_FLAG_OPEN_DRAIN, GPIOLINE_FLAG_OPEN_DRAIN},
        {GPIO_V2_LINE_FLAG_OPEN_SOURCE, GPIOLINE_FLAG_OPEN_SOURCE},
        {GPIO_V2_LINE_FLAG_BIAS_PULL_UP, GPIOLINE_FLAG_BIAS_PULL_UP},
        {GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, GPIOLINE_FLAG_BIAS_PULL_DOWN},
        {GPIO_V2_LINE_FLAG_BIAS_DISABLED, GPIOLINE_FLAG_BIAS_DISABLE},
    };
    for (const auto& m : map)
        if (v2.flags & m.v2) v1.flags |= m.v1;
    return v1;
}

// Asks the descriptor at the time of the read, so an O_NONBLOCK the program set or cleared after
// the open counts.
bool nonblocking(int fd) { return (real::next_fcntl()(fd, F_GETFL) & O_NONBLOCK) != 0; }

}  // namespace

// Makes a descriptor the program can poll but that the model controls: an epoll instance with an
// eventfd inside, readable while the eventfd's count is not zero. The program gets the epoll
// descriptor and the node keeps the eventfd, which GpioReady::signal fills and empties. Returns
// the descriptor or a negative errno.
int ready_descriptor(int flags, OwnDescriptor* notify_fd) {
    // Registered at the number it keeps.
    notify_fd->take(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (*notify_fd < 0) return -errno;
    // epoll_create1 takes only the close-on-exec flag, so O_NONBLOCK is set with fcntl below.
    const int fd = epoll_create1((flags & O_CLOEXEC) ? EPOLL_CLOEXEC : 0);
    epoll_event readable{};
    readable.events = EPOLLIN;
    if (fd < 0 || real::next_epoll_ctl()(fd, EPOLL_CTL_ADD, *notify_fd, &readable) != 0 ||
        ((flags & O_NONBLOCK) && real::next_fcntl()(fd, F_SETFL, O_NONBLOCK) != 0)) {
        // Kept before the clean-up, whose own calls may change errno.
        const int err = errno;
        if (fd >= 0) real::close(fd);
        notify_fd->reset();
        return -err;
    }
    return fd;
}

GpioReady::~GpioReady() = default;

// Brings the descriptor's readiness in line with pending(). It writes or reads only when the
// answer changes, so the eventfd's count stays at 0 or 1 and one read empties it.
void GpioReady::update() {
    const bool now = pending();
    if (now == signalled) return;
    // When the write or read fails, the old state is kept and the next update tries again.
    if (signal(now)) signalled = now;
}

bool GpioReady::signal(bool ready) {
    uint64_t count = 1;
    if (ready) return real::write(notify_fd, &count, sizeof count) == sizeof count;
    // Reading an eventfd resets its count to zero. EAGAIN means it was zero already, which is the
    // state wanted, so it counts as done.
    return real::read(notify_fd, &count, sizeof count) == sizeof count || errno == EAGAIN;
}

namespace {

// The nodes the thread looks at; changed and read with the board held, and
// under this lock too.
struct Watched {
    std::mutex lock;
    std::vector<GpioReady*> nodes;
    Board board;
    pid_t thread_pid = 0;  // the process the thread runs in (a fork's child has none)
    bool stop = false;
    // Threads of live_pid's that have not let go of the board yet.
    pid_t live_pid = 0;
    // A count, not a flag: a thread that has decided to end clears thread_pid first and leaves
    // this count later. A watch_ready in between starts a second thread, and the count is 2 until
    // the first is gone.
    int live = 0;
    std::condition_variable let_go;
};
Watched& watched() {
    // Never destroyed, so the detached thread and the exit handler can still use it while the
    // program's statics are being torn down.
    static auto* w = new Watched();
    return *w;
}

// How long an exiting program waits for the thread to let go of the board:
// ended inside it by the exit, it would leave the board held where a dead
// holder's lock is not taken back (qemu-user).
constexpr auto kExitWait = std::chrono::seconds(1);

// One pass over the nodes; false ends the thread. The board is declared first and so released
// last, after the list's lock and before look counts the thread out.
bool look_once(Watched& w) {
    BoardLock board(w.board);
    std::lock_guard<std::mutex> lock(w.lock);
    if (w.stop || w.nodes.empty() || w.thread_pid != getpid()) {
        // Cleared under the lock watch_ready adds nodes with. A node added just before is seen by
        // this pass, and one added just after finds no thread and starts one, so none is left
        // unwatched.
        if (w.thread_pid == getpid()) w.thread_pid = 0;
        return false;
    }
    for (GpioReady* r : w.nodes) r->update();
    return true;
}

void* look(void*) {
    Watched& w = watched();
    // The wait comes before each pass and outside it, so neither the board nor the list is locked
    // while the thread sleeps.
    do {
        ::poll(nullptr, 0, 1);  // a millisecond of the wall's
    } while (look_once(w));
    // By now look_once has returned and its board lock is gone, so a count of 0 tells the waiters
    // that no thread of this process holds the board.
    std::lock_guard<std::mutex> lock(w.lock);
    if (w.live_pid == getpid()) --w.live;
    w.let_go.notify_all();
    return nullptr;
}

// Stops the thread and waits, as `wait` does, until it has let go of the
// board.
template <typename Wait>
void end_looking(Wait wait) {
    // `wait` gets the held lock and the condition, and has to release the lock while it waits,
    // since the thread needs it to see `stop` and to count itself out. In a fork's child the
    // condition is true at once, as the parent's threads do not exist there. `stop` stays set
    // afterwards; the caller decides whether to clear it.
    Watched& w = watched();
    std::unique_lock<std::mutex> lock(w.lock);
    w.stop = true;
    wait(lock, [&w] { return w.live_pid != getpid() || w.live == 0; });
}

void stop_looking() { let_go_before_exit(); }

}  // namespace

// Adds the node and starts the thread if this process has none. The pointer is not owned: the node
// must call unwatch_ready before it is destroyed.
void watch_ready(const Board& board, GpioReady* r) {
    Watched& w = watched();
    std::lock_guard<std::mutex> lock(w.lock);
    w.nodes.push_back(r);
    // While `stop` is set the node is only listed; no thread is started for it.
    if (w.thread_pid == getpid() || w.stop) return;
    // The static's initialiser runs once, so the handler is registered once however often the
    // thread is started again.
    static const bool at_exit = (atexit(stop_looking), true);
    (void)at_exit;
    w.board = board;
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so all signals are blocked around pthread_create
    // and the caller's mask is put back at the end.
    pthread_sigmask(SIG_SETMASK, &all, &old);  // signals are the program's
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // Failure is not reported: thread_pid stays as it was, and the next watch_ready tries again.
    if (pthread_create(&thread, &attr, look, nullptr) == 0) {
        w.thread_pid = getpid();
        // A fork's child inherits the parent's count but not its threads. With live 1 copied from
        // the parent, the child starts from 0 and ends at 1 for its own thread.
        if (w.live_pid != getpid()) w.live = 0;
        w.live_pid = getpid();
        ++w.live;
    }
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void let_go_before_exit() {
    Watched& w = watched();
    // Not in a child that shares this memory, nor where the exit interrupted
    // a holder of the lock for good.
    const auto until = std::chrono::steady_clock::now() + kExitWait;
    // Tried in a loop rather than locked, because the exit may come from a signal handler that
    // interrupted this very thread while it held the lock; a plain lock would then hang the exit.
    std::unique_lock<std::mutex> lock(w.lock, std::defer_lock);
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) return;
        ::poll(nullptr, 0, 1);
    }
    if (w.live_pid != getpid() || w.live == 0) return;
    // Stays set, so a watch_ready later in the exit starts no new thread.
    w.stop = true;
    // Shares its deadline with the loop above, so both waits together are bounded by kExitWait and
    // not by twice that.
    w.let_go.wait_until(lock, until, [&w] { return w.live == 0; });
}

void stop_watching_ready() {
    // Waits without a limit, unlike the exit. The thread takes the board before it looks at
    // `stop`, so a caller that keeps other threads off the board would wait for good.
    end_looking([](std::unique_lock<std::mutex>& lock, auto gone) { watched().let_go.wait(lock, gone); });
    std::lock_guard<std::mutex> lock(watched().lock);
    // The nodes stay listed while no thread runs. The next watch_ready starts one, and it looks at
    // the old nodes as well.
    watched().stop = false;
}

// A node that was never listed is no error, as with a v1 line handle. All entries of it go, since
// a chip that dropped its last watch and then took another is listed more than once. The thread
// updates nodes under this same lock, so it does not use r after the return.
void unwatch_ready(GpioReady* r) {
    Watched& w = watched();
    std::lock_guard<std::mutex> lock(w.lock);
    w.nodes.erase(std::remove(w.nodes.begin(), w.nodes.end(), r), w.nodes.end());
}

namespace {

// A line request: v1's line handle and line event, v2's line request.
class RequestNode : public Node, public GpioReady {
public:
    enum class Abi { Handle, Event, V2 };

    RequestNode(Board board, Abi abi) : board_(std::move(board)), abi_(abi) {}
    // The lines are freed by the request's last holder, in whichever process.
    ~RequestNode() override {
        BoardLock lock(board_);
        // Has to come before the members go, because the thread calls pending(), which reads
        // lines_.
        unwatch_ready(this);
        auto& live = live_requests();
        live.erase(std::remove(live.begin(), live.end(), this), live.end());
        // A request that failed has no lines, so it counts as no last holder and releases and
        // journals nothing.
        bool last = !lines_.empty();
        // The call stands left of the && so that this process lets go of every line, even after
        // one of them turned out to have another holder.
        for (const Line& l : lines_) last = gpio_let_go(board_, line_of(l.offset), getpid()) && last;
        if (!last) return;
        for (const Line& l : lines_) gpio_release(board_, line_of(l.offset));
        board_.note_change(kGpioDevice);
        board_.journal("gpio release " + offsets_text());
    }

    // The reader's place in a line's edges. It lives in this process's memory, while the edges
    // themselves are in the board's state.
    struct Line {
        uint32_t offset;
        uint64_t flags;
        uint32_t seen;      // edges of the line taken so far
        uint32_t line_seq;  // events given for this line
    };

    // Takes the lines, or answers as the kernel (EINVAL, EBUSY); nothing is
    // taken on failure.
    int request(const uint32_t* offsets, uint32_t count, const char* consumer, const std::vector<uint64_t>& flags,
                const std::vector<int>& values, uint32_t debounce_us) {
        // Every line is checked before the second loop takes the first one, which is what makes a
        // failure leave all lines alone. Offsets 5, 7, 5 fail at the third entry with EBUSY,
        // before 5 is taken. The count must be at least 1, as the journal entry below uses
        // offsets[0]; the callers check that.
        for (uint32_t i = 0; i < count; ++i) {
            if (!valid_offset(offsets[i])) return -EINVAL;
            for (uint32_t j = 0; j < i; ++j)
                if (offsets[j] == offsets[i]) return -EBUSY;
            if (!gpio_line_free(board_, line_of(offsets[i]))) return -EBUSY;
        }
        for (uint32_t i = 0; i < count; ++i) {
            LineState& l = line_state(board_, line_of(offsets[i]));
            l.owner = GpioOwner::Chardev;
            // Clears what an earlier owner left and makes this process the first holder. Forks add
            // theirs later.
            std::memset(l.holders, 0, sizeof l.holders);
            l.holders[0] = static_cast<int32_t>(getpid());
            const char* name = consumer && *consumer ? consumer : "?";
            std::memset(l.consumer, 0, sizeof l.consumer);
            std::memcpy(l.consumer, name, strnlen(name, sizeof l.consumer - 1));
            l.touched = 1;
            // Starts at the line's present edge count, so edges from before the request are not
            // given. With 40 edges so far, the first one it can give is the 41st.
            lines_.push_back({offsets[i], 0, l.edges, 0});
            configure(lines_.back(), flags[i], values[i], debounce_us);
        }
        board_.note_change(kGpioDevice);
        board_.journal("gpio request " + offsets_text() + " '" + line_state(board_, line_of(offsets[0])).consumer + "'");
        // Fork handlers cannot be taken back, so they are registered once, with the first request
        // that succeeds. A fork's child inherits them.
        static const bool fork_handled = (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child), true);
        (void)fork_handled;
        // Only now, with all lines taken, do the fork handlers get to see the request.
        live_requests().push_back(this);
        return 0;
    }

    ssize_t read(void* buf, size_t count) override {
        if (abi_ == Abi::Handle) return -EINVAL;  // a v1 line handle has no events
        const size_t size = abi_ == Abi::V2 ? sizeof(gpio_v2_line_event) : sizeof(gpioevent_data);
        // A buffer too small for one event is an error, and a larger one is filled with whole
        // events only. A v2 event is 48 bytes, so a read of 100 bytes gives at most two.
        if (count < size) return -EINVAL;
        size_t n = 0;
        while (n + size <= count && next_event(static_cast<char*>(buf) + n)) n += size;
        // Done here rather than left to the thread, so a poll right after the last event was read
        // does not find the descriptor still readable.
        update();
        if (n) return static_cast<ssize_t>(n);
        return nonblocking(fd) ? -EAGAIN : kReadWaits;
    }

    // An event waits to be read (the request's own state left as it is).
    bool pending() override {
        if (abi_ == Abi::Handle) return false;
        // next_event moves the lines' places and the sequence numbers as it goes. Both are put
        // back, or a mere look would consume the event and leave a gap in the numbering.
        const std::vector<Line> saved = lines_;
        const uint32_t seqno = seqno_;
        char event[sizeof(gpio_v2_line_event)];
        const bool any = next_event(event);
        lines_ = saved;
        seqno_ = seqno;
        return any;
    }

    // What a request of its ABI does not know is EINVAL, as the kernel answers.
    int ioctl(unsigned long request, void* arg) override {
        // Reading values is common to both v1 kinds; setting values and the configuration belongs
        // to the line handle alone. The unknown request is refused before the null argument, so it
        // gets EINVAL whatever arg is.
        const bool v1 = abi_ != Abi::V2, handle = abi_ == Abi::Handle;
        const bool known = (v1 && request == GPIOHANDLE_GET_LINE_VALUES_IOCTL) ||
                           (handle && (request == GPIOHANDLE_SET_LINE_VALUES_IOCTL || request == GPIOHANDLE_SET_CONFIG_IOCTL)) ||
                           (!v1 && (request == GPIO_V2_LINE_GET_VALUES_IOCTL || request == GPIO_V2_LINE_SET_VALUES_IOCTL ||
                                    request == GPIO_V2_LINE_SET_CONFIG_IOCTL));
        if (!known) return -EINVAL;
        if (!arg) return -EFAULT;
        switch (request) {
        case GPIOHANDLE_GET_LINE_VALUES_IOCTL: return v1_get(arg);
        case GPIOHANDLE_SET_LINE_VALUES_IOCTL: return v1_set(arg);
        case GPIOHANDLE_SET_CONFIG_IOCTL: return v1_config(arg);
        case GPIO_V2_LINE_GET_VALUES_IOCTL: return v2_get(arg);
        case GPIO_V2_LINE_SET_VALUES_IOCTL: return v2_set(arg);
        default: return v2_config(arg);
        }
    }

    off64_t lseek(off64_t, int) override { return -ESPIPE; }
    bool journal_io() const override { return false; }

    // An exec lets go of the request; its lines are freed once no other
    // holder is left (at the next request or export of one).
    void exec_closes(bool undone) override {
        BoardLock lock(board_);
        for (const Line& l : lines_) {
            const int line = line_of(l.offset);
            if (!undone) gpio_let_go(board_, line, getpid());
            else if (line_state(board_, line).owner == GpioOwner::Chardev) gpio_hold(board_, line, getpid());
        }
    }

    // The lines of a v2 config, flags and output values for each.
    static int config_lines(const gpio_v2_line_config& c, uint32_t count, std::vector<uint64_t>* flags,
                            std::vector<int>* values, uint32_t* debounce_us) {
        for (uint32_t p : c.padding)
            if (p) return -EINVAL;
        if (c.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX) return -EINVAL;
        flags->assign(count, c.flags);
        values->assign(count, 0);
        *debounce_us = 0;
        for (uint32_t a = 0; a < c.num_attrs; ++a) {
            const gpio_v2_line_config_attribute& at = c.attrs[a];
            for (uint32_t i = 0; i < count; ++i) {
                // Bit i stands for the i-th line of the request, not for chip offset i.
                if (!(at.mask & (1ull << i))) continue;
                if (at.attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS) (*flags)[i] = at.attr.flags;
                // The values are indexed like the mask. Mask 0b101 with values 0b100 sets the
                // first line to 0 and the third to 1, and the second keeps its default of 0.
                if (at.attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES) (*values)[i] = (at.attr.values >> i) & 1;
                if (at.attr.id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE) *debounce_us = at.attr.debounce_period_us;
            }
        }
        // Checked after the attributes are applied, because a line's flags may come from an
        // attribute in place of the common ones.
        for (uint64_t f : *flags)
            if (const int err = validate_flags(f)) return err;
        return 0;
    }

private:
    // A line as a request sets it: direction, level, active low, edges.
    void configure(Line& line, uint64_t flags, int value, uint32_t debounce_us) {
        LineState& l = line_state(board_, line_of(line.offset));
        line.flags = flags;
        l.request_flags = static_cast<uint32_t>(flags);
        l.active_low = (flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0;
        l.debounce_us = (flags & GPIO_V2_LINE_FLAG_INPUT) ? debounce_us : 0;
        // With neither direction flag the line keeps its direction and its output value.
        if (flags & GPIO_V2_LINE_FLAG_OUTPUT) {
            l.output = 1;
            // Turns the program's logical value into the driven level: value 1 on an active-low
            // line drives 0. The XOR relies on active_low being 0 or 1, as set above.
            l.out_value = static_cast<uint8_t>((value != 0) ^ l.active_low);
        } else if (flags & GPIO_V2_LINE_FLAG_INPUT) {
            l.output = 0;
        }
        ++gpio_state(board_).info_changes;
    }

    // Uses the global line numbers: offsets 0 and 10 give "906,916".
    std::string offsets_text() const {
        std::string s;
        for (const Line& l : lines_) s += (s.empty() ? "" : ",") + std::to_string(line_of(l.offset));
        return s;
    }

    // The oldest edge not yet given on any line that watches for it, as the
    // request's event layout; false when there is none.
    bool next_event(char* out) {
        Line* best = nullptr;
        const GpioEdge* best_edge = nullptr;
        for (Line& line : lines_) {
            const LineState& l = line_state(board_, line_of(line.offset));
            // Edges beyond the ring's length have been overwritten, so a slow reader jumps ahead.
            // Were the ring 16 long, a place of 10 with 40 edges would become 24. The unsigned
            // difference stays right when the counter wraps.
            if (l.edges - line.seen > kGpioEdgeRing) line.seen = l.edges - kGpioEdgeRing;  // the oldest are gone
            while (line.seen != l.edges) {
                const GpioEdge& e = l.ring[line.seen % kGpioEdgeRing];
                // The ring holds physical edges and the program asks for logical ones, so active
                // low swaps them: a physical fall on an active-low line is a rising edge.
                const bool rising = (e.rising != 0) != (l.active_low != 0);
                if (line.flags & (rising ? GPIO_V2_LINE_FLAG_EDGE_RISING : GPIO_V2_LINE_FLAG_EDGE_FALLING)) {
                    // The strict comparison gives two edges of the same time in the order the
                    // lines were requested. The break leaves `seen` at the edge, which is not
                    // consumed yet.
                    if (!best_edge || e.ns < best_edge->ns) best = &line, best_edge = &e;
                    break;
                }
                ++line.seen;
            }
        }
        if (!best) return false;
        const LineState& l = line_state(board_, line_of(best->offset));
        const bool rising = (best_edge->rising != 0) != (l.active_low != 0);
        ++best->seen;
        // One number counts within the line, the other over the whole request, both from 1. Edges
        // on lines A, B, A give seqno 1, 2, 3 and line_seqno 1, 1, 2.
        ++best->line_seq;
        ++seqno_;
        if (abi_ == Abi::V2) {
            gpio_v2_line_event ev;
            // Clears the padding too, so no leftover stack bytes reach the program. The event is
            // then copied out bytewise, as the program's buffer may have any alignment.
            std::memset(&ev, 0, sizeof ev);
            ev.timestamp_ns = best_edge->ns;
            ev.id = rising ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
            ev.offset = best->offset;
            ev.seqno = seqno_;
            ev.line_seqno = best->line_seq;
            std::memcpy(out, &ev, sizeof ev);
        } else {
            gpioevent_data ev;
            std::memset(&ev, 0, sizeof ev);
            ev.timestamp = best_edge->ns;
            ev.id = rising ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
            std::memcpy(out, &ev, sizeof ev);
        }
        return true;
    }

    int value_of(const Line& line) const { return logical_level(line_state(board_, line_of(line.offset))); }
    // Takes the logical value and stores the driven level, as configure does. It does not look at
    // the direction; the callers check that first.
    void set_value(const Line& line, int v) {
        LineState& l = line_state(board_, line_of(line.offset));
        l.out_value = static_cast<uint8_t>((v != 0) ^ (l.active_low != 0));
    }

    int v1_get(void* arg) {
        gpiohandle_data d;
        // Values beyond the request's lines read as 0. The array has room for GPIOHANDLES_MAX
        // lines, the limit line_handle enforces.
        std::memset(&d, 0, sizeof d);
        for (size_t i = 0; i < lines_.size(); ++i) d.values[i] = static_cast<uint8_t>(value_of(lines_[i]));
        std::memcpy(arg, &d, sizeof d);
        return 0;
    }
    int v1_set(void* arg) {
        gpiohandle_data d;
        std::memcpy(&d, arg, sizeof d);
        if (!line_state(board_, line_of(lines_[0].offset)).output) return -EPERM;
        for (size_t i = 0; i < lines_.size(); ++i) set_value(lines_[i], d.values[i]);
        board_.note_change(kGpioDevice);
        return 0;
    }
    int v1_config(void* arg) {
        gpiohandle_config c;
        std::memcpy(&c, arg, sizeof c);
        for (uint32_t p : c.padding)
            if (p) return -EINVAL;
        uint64_t flags = 0;
        // Checked before any line is changed, so refused flags leave the whole handle as it was.
        // The flags apply to all lines alike; only the default values differ by line.
        if (const int err = v1_to_v2_flags(c.flags, &flags)) return err;
        for (size_t i = 0; i < lines_.size(); ++i) configure(lines_[i], flags, c.default_values[i], 0);
        board_.note_change(kGpioDevice);
        return 0;
    }
    // Reads the lines the mask names. With three lines, mask 0b110 and only the second one active,
    // bits becomes 0b010. Mask bits beyond the lines are ignored, but a mask that names no line is
    // EINVAL.
    int v2_get(void* arg) {
        gpio_v2_line_values v;
        std::memcpy(&v, arg, sizeof v);
        uint64_t bits = 0;
        bool any = false;
        for (size_t i = 0; i < lines_.size(); ++i)
            if (v.mask & (1ull << i)) {
                any = true;
                if (value_of(lines_[i])) bits |= 1ull << i;
            }
        if (!any) return -EINVAL;
        v.bits = bits;
        std::memcpy(arg, &v, sizeof v);
        return 0;
    }
    int v2_set(void* arg) {
        gpio_v2_line_values v;
        std::memcpy(&v, arg, sizeof v);
        bool any = false;
        // A first pass only checks, so one input among the named lines refuses the call before any
        // output has changed.
        for (size_t i = 0; i < lines_.size(); ++i)
            if (v.mask & (1ull << i)) {
                any = true;
                if (!line_state(board_, line_of(lines_[i].offset)).output) return -EPERM;
            }
        if (!any) return -EINVAL;
        for (size_t i = 0; i < lines_.size(); ++i)
            if (v.mask & (1ull << i)) set_value(lines_[i], (v.bits >> i) & 1);
        board_.note_change(kGpioDevice);
        return 0;
    }
    int v2_config(void* arg) {
        gpio_v2_line_config c;
        std::memcpy(&c, arg, sizeof c);
        std::vector<uint64_t> flags;
        std::vector<int> values;
        uint32_t debounce = 0;
        // Starts from the new configuration alone: an output that no attribute gives a value is
        // set to 0, not left at its present value.
        if (const int err = config_lines(c, static_cast<uint32_t>(lines_.size()), &flags, &values, &debounce))
            return err;
        for (size_t i = 0; i < lines_.size(); ++i) configure(lines_[i], flags[i], values[i], debounce);
        board_.note_change(kGpioDevice);
        return 0;
    }

    // This process's requests that hold lines, with the board held.
    static std::vector<RequestNode*>& live_requests() {
        static auto* v = new std::vector<RequestNode*>();
        return *v;
    }

    // A fork's child holds its parent's requests too, from the moment the
    // fork returns in the parent (which may close its own at once): the
    // fork holds them until the child takes its place. A failed fork lets
    // go; it is known by the errno it leaves, which the program's own fork
    // handlers could blur.
    struct Forking {
        bool holds = false;
        int saved_errno = 0;
    };
    static Forking& forking() {
        static thread_local Forking f;
        return f;
    }
    static void for_each_line(void (*each)(const Board&, int)) {
        // Taken before the board's lock. Callers must not rely on errno surviving this, so the
        // handlers save it around the call.
        ProcessLock lock;  // the other threads' requests stay as they are
        for (RequestNode* r : live_requests()) {
            BoardLock lock(r->board_);
            for (const Line& l : r->lines_) each(r->board_, line_of(l.offset));
        }
    }
    static void before_fork() {
        Forking& f = forking();
        f.saved_errno = errno;
        {
            ProcessLock lock;
            f.holds = !live_requests().empty();
        }
        if (!f.holds) return;
        // The negative pid marks the fork's own hold beside the process's positive one. Process
        // 1200 adds -1200, and its child 1201 later turns that into 1201, so the lines have a
        // holder throughout.
        for_each_line([](const Board& board, int line) { gpio_hold(board, line, -static_cast<int32_t>(getpid())); });
        // Cleared so that any other value in the parent's handler means the fork failed.
        errno = 0;
    }
    static void after_fork_in_parent() {
        Forking& f = forking();
        if (!f.holds) return;
        f.holds = false;
        // The fork succeeded: the marker stays for the child to take over, and the program gets
        // back the errno it had before.
        if (errno == 0) {
            errno = f.saved_errno;
            return;
        }
        // The fork failed and no child will take the marker, so it is removed here. The fork's own
        // errno is kept for the program.
        const int err = errno;
        for_each_line([](const Board& board, int line) { gpio_let_go(board, line, -static_cast<int32_t>(getpid())); });
        errno = err;
    }
    static void after_fork_in_child() {
        Forking& f = forking();
        if (!f.holds) return;
        f.holds = false;
        // The parent's pid names the marker before_fork left, and the child's own pid replaces it.
        for_each_line([](const Board& board, int line) {
            gpio_hand_over(board, line, -static_cast<int32_t>(getppid()), static_cast<int32_t>(getpid()));
        });
        errno = f.saved_errno;
    }

    Board board_;
    Abi abi_;
    std::vector<Line> lines_;
    uint32_t seqno_ = 0;
};

// The chip: its info, its lines' info and watches of it, and requests.
class ChipNode : public Node, public GpioReady {
public:
    explicit ChipNode(Board board) : board_(std::move(board)) {}
    ~ChipNode() override {
        BoardLock lock(board_);
        unwatch_ready(this);
    }
    bool pending() override {
        return std::any_of(watched_.begin(), watched_.end(), [&](const Watch& w) {
            const gpio_v2_line_info now = line_info(board_, w.offset);
            return std::memcmp(&now, &w.info, sizeof now) != 0;
        });
    }
    dev_t device_number() const override { return makedev(kGpioChipMajor, kGpioChipMinor); }

    int ioctl(unsigned long request, void* arg) override {
        static const unsigned long known[] = {
            GPIO_GET_CHIPINFO_IOCTL,       GPIO_GET_LINEINFO_IOCTL,         GPIO_GET_LINEINFO_WATCH_IOCTL,
            GPIO_V2_GET_LINEINFO_IOCTL,    GPIO_V2_GET_LINEINFO_WATCH_IOCTL, GPIO_GET_LINEINFO_UNWATCH_IOCTL,
            GPIO_GET_LINEHANDLE_IOCTL,     GPIO_GET_LINEEVENT_IOCTL,        GPIO_V2_GET_LINE_IOCTL,
        };
        // Tested before the null argument, so an unknown request is EINVAL even without one. This
        // also leaves GPIO_V2_GET_LINE_IOCTL as the only request that can reach the default below.
        if (std::find(std::begin(known), std::end(known), request) == std::end(known)) return -EINVAL;
        if (!arg) return -EFAULT;
        switch (request) {
        case GPIO_GET_CHIPINFO_IOCTL: {
            gpiochip_info info;
            std::memset(&info, 0, sizeof info);
            std::strncpy(info.name, kGpioChipName, sizeof info.name - 1);
            std::strncpy(info.label, kGpioChipLabel, sizeof info.label - 1);
            info.lines = kGpioCount;
            std::memcpy(arg, &info, sizeof info);
            return 0;
        }
        case GPIO_GET_LINEINFO_IOCTL:
        case GPIO_GET_LINEINFO_WATCH_IOCTL: return v1_line_info(arg, request == GPIO_GET_LINEINFO_WATCH_IOCTL);
        case GPIO_V2_GET_LINEINFO_IOCTL:
        case GPIO_V2_GET_LINEINFO_WATCH_IOCTL: return v2_line_info(arg, request == GPIO_V2_GET_LINEINFO_WATCH_IOCTL);
        // Takes a bare offset and serves the watches of both ABIs. Once the last watch is gone,
        // the next one may choose the other ABI.
        case GPIO_GET_LINEINFO_UNWATCH_IOCTL: {
            uint32_t offset;
            std::memcpy(&offset, arg, sizeof offset);
            if (!valid_offset(offset)) return -EINVAL;
            auto it = std::find_if(watched_.begin(), watched_.end(), [&](const Watch& w) { return w.offset == offset; });
            if (it == watched_.end()) return -EBUSY;
            watched_.erase(it);
            return 0;
        }
        case GPIO_GET_LINEHANDLE_IOCTL: return line_handle(arg);
        case GPIO_GET_LINEEVENT_IOCTL: return line_event(arg);
        default: return line_request(arg);
        }
    }

    // Line info changes of the watched lines.
    ssize_t read(void* buf, size_t count) override {
        // The watches' ABI sets the event size. A chip that has had no watch uses the v1 size.
        const size_t size = watch_v2_ ? sizeof(gpio_v2_line_info_changed) : sizeof(gpioline_info_changed);
        if (count < size) return -EINVAL;
        size_t n = 0;
        for (Watch& w : watched_) {
            // Lines that no longer fit keep their old info, so their changes are still found by
            // the next read.
            if (n + size > count) break;
            const gpio_v2_line_info now = line_info(board_, w.offset);
            if (std::memcmp(&now, &w.info, sizeof now) == 0) continue;
            const bool was_used = w.info.flags & GPIO_V2_LINE_FLAG_USED, used = now.flags & GPIO_V2_LINE_FLAG_USED;
            // A change of the used flag decides the type, and any other difference is a
            // configuration change. The v1 and v2 type constants have the same numbers, so the
            // value serves both layouts.
            const uint32_t type = used && !was_used   ? GPIO_V2_LINE_CHANGED_REQUESTED
                                  : !used && was_used ? GPIO_V2_LINE_CHANGED_RELEASED
                                                      : GPIO_V2_LINE_CHANGED_CONFIG;
            // Makes this the state later changes are measured against; without it the same change
            // would be given again at every read.
            w.info = now;
            char* out = static_cast<char*>(buf) + n;
            if (watch_v2_) {
                gpio_v2_line_info_changed c;
                std::memset(&c, 0, sizeof c);
                c.info = now;
                c.timestamp_ns = board_.now_ns();
                c.event_type = type;
                std::memcpy(out, &c, sizeof c);
            } else {
                gpioline_info_changed c;
                std::memset(&c, 0, sizeof c);
                c.info = v1_info(now);
                c.timestamp = board_.now_ns();
                c.event_type = type;
                std::memcpy(out, &c, sizeof c);
            }
            n += size;
        }
        update();
        if (n) return static_cast<ssize_t>(n);
        return nonblocking(fd) ? -EAGAIN : kReadWaits;
    }

    off64_t lseek(off64_t, int) override { return -ESPIPE; }
    bool journal_io() const override { return false; }

private:
    struct Watch {
        uint32_t offset;
        gpio_v2_line_info info;  // as last given
    };

    // A watch, for the ABI the chip's first watch chose (the other: EPERM).
    int watch(uint32_t offset, bool v2) {
        if (!watched_.empty() && watch_v2_ != v2) return -EPERM;
        if (std::any_of(watched_.begin(), watched_.end(), [&](const Watch& w) { return w.offset == offset; }))
            return -EBUSY;
        watch_v2_ = v2;
        // The chip is looked at only from its first watch on, since without one it has nothing to
        // report.
        if (watched_.empty()) watch_ready(board_, this);
        // The info at this moment is the starting point, so nothing that happened before the watch
        // is reported.
        watched_.push_back({offset, line_info(board_, offset)});
        return 0;
    }

    int v1_line_info(void* arg, bool watching) {
        gpioline_info info;
        std::memcpy(&info, arg, sizeof info);
        if (!valid_offset(info.line_offset)) return -EINVAL;
        if (watching)
            if (const int err = watch(info.line_offset, false)) return err;
        // The offset is all that is read from the program's struct; everything else in it is
        // replaced.
        info = v1_info(line_info(board_, info.line_offset));
        std::memcpy(arg, &info, sizeof info);
        return 0;
    }

    int v2_line_info(void* arg, bool watching) {
        gpio_v2_line_info info;
        std::memcpy(&info, arg, sizeof info);
        for (uint32_t p : info.padding)
            if (p) return -EINVAL;
        if (!valid_offset(info.offset)) return -EINVAL;
        if (watching)
            if (const int err = watch(info.offset, true)) return err;
        info = line_info(board_, info.offset);
        std::memcpy(arg, &info, sizeof info);
        return 0;
    }

    // A new request's descriptor, handed to the program; 0 or -errno. A
    // v1 line handle has no events and the kernel no poll for it: a
    // placeholder, as the nodes whose data is all modelled have.
    int hand_out(const std::shared_ptr<RequestNode>& node, bool has_events, int32_t* fd_out) {
        const int fd = has_events ? ready_descriptor(O_CLOEXEC, &node->notify_fd) : open_placeholder(O_CLOEXEC);
        if (fd < 0) return fd;
        node->path = "anon_inode:gpio-line";
        node->fd = fd;
        node->flags = O_RDONLY | O_CLOEXEC;
        install_descriptor(node);
        if (has_events) {
            watch_ready(board_, node.get());
            // Sets the readiness at once instead of leaving it to the thread's next pass.
            node->update();
        }
        *fd_out = fd;
        return 0;
    }

    int line_handle(void* arg) {
        gpiohandle_request r;
        std::memcpy(&r, arg, sizeof r);
        // Has to come before the loop and request(), which index the struct's fixed arrays by this
        // count.
        if (r.lines == 0 || r.lines > GPIOHANDLES_MAX) return -EINVAL;
        uint64_t flags = 0;
        if (const int err = v1_to_v2_flags(r.flags, &flags)) return err;
        std::vector<int> values(r.lines);
        for (uint32_t i = 0; i < r.lines; ++i) values[i] = r.default_values[i];
        auto node = std::make_shared<RequestNode>(board_, RequestNode::Abi::Handle);
        // One byte longer than the field, as the program may fill all of it without a terminating
        // zero.
        char label[GPIO_MAX_NAME_SIZE + 1] = {};
        std::memcpy(label, r.consumer_label, GPIO_MAX_NAME_SIZE);
        if (const int err = node->request(r.lineoffsets, r.lines, label, std::vector<uint64_t>(r.lines, flags), values, 0))
            return err;
        if (const int err = hand_out(node, false, &r.fd)) return err;
        // Copied back only when everything succeeded, so a failed call leaves the program's struct
        // untouched.
        std::memcpy(arg, &r, sizeof r);
        return 0;
    }

    int line_event(void* arg) {
        gpioevent_request r;
        std::memcpy(&r, arg, sizeof r);
        if (!valid_offset(r.lineoffset)) return -EINVAL;
        if ((r.handleflags & ~kV1ValidFlags) || (r.eventflags & ~GPIOEVENT_REQUEST_BOTH_EDGES)) return -EINVAL;
        // Events are looked for on inputs only.
        if (r.handleflags & (GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE))
            return -EINVAL;
        uint64_t flags = 0;
        // The input flag is added here because the edge flags below are valid only with it, and
        // the program need not give it. With no edge chosen the request is still made, but gives
        // no events.
        if (const int err = v1_to_v2_flags(r.handleflags | GPIOHANDLE_REQUEST_INPUT, &flags)) return err;
        if (r.eventflags & GPIOEVENT_REQUEST_RISING_EDGE) flags |= GPIO_V2_LINE_FLAG_EDGE_RISING;
        if (r.eventflags & GPIOEVENT_REQUEST_FALLING_EDGE) flags |= GPIO_V2_LINE_FLAG_EDGE_FALLING;
        auto node = std::make_shared<RequestNode>(board_, RequestNode::Abi::Event);
        char label[GPIO_MAX_NAME_SIZE + 1] = {};
        std::memcpy(label, r.consumer_label, GPIO_MAX_NAME_SIZE);
        if (const int err = node->request(&r.lineoffset, 1, label, {flags}, {0}, 0)) return err;
        if (const int err = hand_out(node, true, &r.fd)) return err;
        std::memcpy(arg, &r, sizeof r);
        return 0;
    }

    int line_request(void* arg) {
        gpio_v2_line_request r;
        std::memcpy(&r, arg, sizeof r);
        if (r.num_lines == 0 || r.num_lines > GPIO_V2_LINES_MAX) return -EINVAL;
        for (uint32_t p : r.padding)
            if (p) return -EINVAL;
        std::vector<uint64_t> flags;
        std::vector<int> values;
        uint32_t debounce = 0;
        // Checks the configuration before a node exists. The offsets are checked afterwards by
        // request(), so a bad configuration is reported ahead of a busy line.
        if (const int err = RequestNode::config_lines(r.config, r.num_lines, &flags, &values, &debounce)) return err;
        auto node = std::make_shared<RequestNode>(board_, RequestNode::Abi::V2);
        char label[GPIO_MAX_NAME_SIZE + 1] = {};
        std::memcpy(label, r.consumer, GPIO_MAX_NAME_SIZE);
        if (const int err = node->request(r.offsets, r.num_lines, label, flags, values, debounce)) return err;
        if (const int err = hand_out(node, true, &r.fd)) return err;
        std::memcpy(arg, &r, sizeof r);
        return 0;
    }

    Board board_;
    std::vector<Watch> watched_;
    bool watch_v2_ = false;
};

}  // namespace

OpenResult open_gpio_chip(const Board& board, int flags) {
    if (flags & O_DIRECTORY) return open_failure(ENOTDIR);
    OpenResult r;
    auto node = std::make_shared<ChipNode>(board);
    // A negative errno lands in r.fd and is returned without a node. The chip is not handed to the
    // watching thread here; its first watch does that.
    r.fd = ready_descriptor(flags, &node->notify_fd);
    if (r.fd < 0) return r;
    r.node = std::move(node);
    return r;
}

}  // namespace qzsim
