// The GPIO controller's lines as the board's state region keeps them, shared
// by the two ways the kernel lends a line out: sysfs (gpio.cpp) and the
// character device /dev/gpiochip0 (gpio_chardev.cpp). A line is lent to one
// of them at a time; what the lender set (active low, edge detection,
// bias) is cleared when the line is freed, while the direction and level
// stay, as the controller keeps them.
#ifndef QZSIM_GPIO_LINES_H
#define QZSIM_GPIO_LINES_H

#include <cstdint>
#include <string>

#include "board.h"
#include "gpio.h"
#include "own_descriptors.h"
#include "state_fields.h"

namespace qzsim {

struct Device;
extern const Device kGpioDevice;

// The chip as the character device names it, and its node's numbers.
constexpr char kGpioChipName[] = "gpiochip0";
constexpr char kGpioChipPath[] = "/dev/gpiochip0";
constexpr char kGpioChipLabel[] = "zynq_gpio";
constexpr unsigned kGpioChipMajor = 254;
constexpr unsigned kGpioChipMinor = 0;
// The bus device directory of the chip, which a line's "device" is.
constexpr char kGpioBusDevice[] = "/sys/bus/gpio/devices/gpiochip0";

// Edges a line has seen, kept per line for every reader that waits on them.
constexpr int kGpioEdgeRing = 16;
struct GpioEdge {
    uint64_t ns;      // board time
    uint32_t seq;     // the line's edge count after this one
    uint8_t rising;   // of the level on the pin
    uint8_t pad[3];
};
QZSIM_STATE_FIELDS(GpioEdge, ns, seq, rising, pad)

enum class GpioOwner : uint8_t { None, Sysfs, Chardev };

// The processes that hold one line request at once: its maker and the
// children that inherited it by fork (the kernel's open file is shared).
// Children past these do not hold it: it goes with the last that does.
constexpr int kGpioHolders = 16;

struct LineState {
    uint8_t touched;   // shown by qz-sim; every line untouched is in its reset state
    uint8_t exported;  // lent to sysfs
    uint8_t output;
    uint8_t out_value;
    uint8_t in_level;
    uint8_t active_low;
    uint8_t sysfs_edge;      // bit 0 rising, bit 1 falling: the interrupt sysfs asked for
    GpioOwner owner;
    int32_t holders[kGpioHolders];  // the processes whose line request holds it (character device); 0 unused
    uint32_t request_flags;  // the request's line flags (v2 numbering), as line info shows them
    uint32_t debounce_us;
    char consumer[32];
    uint32_t edges;          // edges seen so far
    GpioEdge ring[kGpioEdgeRing];
};
QZSIM_STATE_FIELDS(LineState, touched, exported, output, out_value, in_level, active_low, sysfs_edge, owner, holders, request_flags, debounce_us, consumer, edges, ring)

struct GpioState {
    LineState line[kGpioCount];
    uint32_t info_changes;   // bumped when a line is requested, freed or reconfigured
};
QZSIM_STATE_FIELDS(GpioState, line, info_changes)

inline GpioState& gpio_state(const Board& board) { return board.state<GpioState>(kGpioDevice); }
inline LineState& line_state(const Board& board, int line) { return gpio_state(board).line[line - kGpioBase]; }

// The level the pin is at, and what a reader sees of it.
inline int pin_level(const LineState& l) { return l.output ? l.out_value : l.in_level; }
inline int logical_level(const LineState& l) { return pin_level(l) ^ (l.active_low ? 1 : 0); }

// A line held by a request whose holders have all ended is free again (the
// kernel frees it when the last descriptor of the request closes).
bool gpio_line_free(const Board& board, int line);
// Holders of the request that holds line are processes, and forks of one
// in progress (-pid, until its child takes the place). One more holder;
// false when no more are kept.
bool gpio_hold(const Board& board, int line, int32_t holder);
// One holder takes the place of another; false when from holds none.
bool gpio_hand_over(const Board& board, int line, int32_t from, int32_t to);
// One holder (0: none) lets go, and holders that have ended are forgotten:
// true when none is left (the line is the caller's to free).
bool gpio_let_go(const Board& board, int line, int32_t holder);
// Frees a line: what its lender set is forgotten.
void gpio_release(const Board& board, int line);
// The pin of an input moves to level (0 or 1): an edge when it changes.
void gpio_set_input_level(const Board& board, int line, int level);

// A descriptor that poll and select see ready while its node has something
// for the program (poll and select are the system's): a thread of the
// library looks at each watched node every millisecond while one is open,
// and the node's own calls update it too. All with the board held.
class GpioReady {
public:
    virtual ~GpioReady();
    virtual bool pending() = 0;
    void update();
    OwnDescriptor notify_fd;  // the emulator's end of the program's descriptor
    bool signalled = false;

protected:
    // Makes the program's descriptor ready or not; false when it could not.
    // By default notify_fd is an eventfd that holds a count while ready, and
    // the program's an epoll instance watching it (ready_descriptor).
    virtual bool signal(bool ready);
};
void watch_ready(const Board& board, GpioReady* node);
void unwatch_ready(GpioReady* node);
// Ends this process's thread that looks at the nodes, once it has let go of
// the board: for a detach, after which nothing of the library holds it.
void stop_watching_ready();
// The same before this process exits, for a moment at most: ended by the
// exit inside the board, the thread would leave it held where a dead
// holder's lock is not taken back (qemu-user).
void let_go_before_exit();
// The program's descriptor of such a node (O_CLOEXEC, O_NONBLOCK as flags
// say), or -errno; *notify_fd the emulator's end of it. The kernel polls it
// as it polls the kernel's GPIO descriptors (POLLIN | POLLRDNORM while
// ready), but answers any read or write that reaches it instead of the
// emulator EINVAL: an epoll instance that watches an eventfd of the
// emulator's, so that such a call never takes, or makes, a readiness.
int ready_descriptor(int flags, OwnDescriptor* notify_fd);

struct OpenResult;
// The character device's node, opened.
OpenResult open_gpio_chip(const Board& board, int flags);

}  // namespace qzsim

#endif
