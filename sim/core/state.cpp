#include "state.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "board_handle.h"
#include "journal.h"
#include "persist.h"
#include "registry.h"

namespace qzsim {
namespace {

size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Slots are looked up by descriptor at every state access: by address, in
// a small open-addressed table.
constexpr size_t kLookupSize = 64;

struct Layout {
    std::vector<size_t> offsets;  // of each device's slot, by registry index
    size_t size = 0;
    uint32_t layout = 0;
    uint32_t signature = 0;
    uintptr_t key[kLookupSize] = {};
    size_t offset[kLookupSize] = {};
};

size_t lookup_start(uintptr_t key) { return (key >> 4) & (kLookupSize - 1); }

__attribute__((noinline)) Layout make_layout() {
    Layout out;
    size_t at = align_up(sizeof(CoreState), alignof(std::max_align_t));
    constexpr LayoutHash core = [] {
        LayoutHash h;
        h.add(kStateMeaning);
        describe_type<CoreState>(h);
        return h;
    }();
    out.layout = core.value();
    LayoutHash devices_hash;
    static_assert(kLookupSize >= 2 * 16, "room for every device of the registry");
    for (const Device* d : devices()) {
        const size_t align = d->state_align > alignof(SlotHeader) ? d->state_align : alignof(SlotHeader);
        at = align_up(at, align);
        out.offsets.push_back(at);
        at += align_up(sizeof(SlotHeader), align) + d->state_size;
        devices_hash.add(d->name);
        devices_hash.add(d->state_size);
        devices_hash.add(align);
        devices_hash.add(d->state_hash);
    }
    out.signature = devices_hash.value();
    out.size = align_up(at, alignof(std::max_align_t));
    for (size_t i = 0; i < devices().size(); ++i) {
        const uintptr_t key = reinterpret_cast<uintptr_t>(devices()[i]);
        size_t h = lookup_start(key);
        while (out.key[h] != 0) h = (h + 1) & (kLookupSize - 1);
        out.key[h] = key;
        out.offset[h] = out.offsets[i];
    }
    return out;
}

// Every state access looks here: the layout made once, out of the way of
// the look-up itself.
inline const Layout& layout() {
    static const Layout l = make_layout();
    return l;
}

// The process's own lock, taken before the board's: threads of one process
// queue here, and a forked child starts with it as its forking thread held
// it. Re-entrant by this thread's count of its holds.
pthread_mutex_t g_process_lock = PTHREAD_MUTEX_INITIALIZER;
__attribute__((tls_model("initial-exec"))) thread_local int t_process_holds = 0;

// A child that vfork made with a copy of the memory rather than a share of
// it (the system-call trap makes such, and qemu-user makes every vfork
// one) ran no fork handlers: its copy of the lock may be held by a thread
// it does not have, which would never let it go.
bool in_copied_child() {
    return getpid() != journal_pid() && syscall(SYS_kcmp, getpid(), getppid(), KCMP_VM, 0, 0) > 0;
}

void hold_process() {
    if (t_process_holds++ > 0 || pthread_mutex_trylock(&g_process_lock) == 0) return;
    // Its one thread begins the lock afresh.
    if (in_copied_child()) pthread_mutex_init(&g_process_lock, nullptr);
    pthread_mutex_lock(&g_process_lock);
}

void release_process() {
    if (--t_process_holds == 0) pthread_mutex_unlock(&g_process_lock);
}

void lock_process() {
    // Holding the process lock over fork means no other thread is inside
    // the emulator then, so the child holds no board's lock but its own.
    static const bool ready = [] {
        pthread_atfork(hold_process, release_process, [] {
            --t_process_holds;
            pthread_mutex_init(&g_process_lock, nullptr);
            if (t_process_holds > 0) pthread_mutex_lock(&g_process_lock);
        });
        return true;
    }();
    (void)ready;
    hold_process();
}

}  // namespace

size_t state_size() { return layout().size; }
uint32_t state_layout() { return layout().layout; }
uint32_t state_signature() { return layout().signature; }
size_t slot_offset(const Device& device) {
    const Layout& l = layout();
    const uintptr_t key = reinterpret_cast<uintptr_t>(&device);
    for (size_t h = lookup_start(key);; h = (h + 1) & (kLookupSize - 1)) {
        if (l.key[h] == key) return l.offset[h];
        if (l.key[h] == 0) return l.offsets[0];  // not a device of the board: a programming error
    }
}

bool create_state(const std::string& path, std::string* error) {
    std::string bytes(state_size(), '\0');
    auto* core = new (&bytes[0]) CoreState();
    core->header = {kStateMagic, state_layout(), state_signature(), static_cast<uint32_t>(state_size())};
    if (!init_shared_lock(&core->lock)) {
        if (error) *error = path + ": cannot make the board's lock";
        return false;
    }
    return replace_file(path, bytes, 0644, error);
}

bool check_state(const void* base, size_t file_size, const std::string& path, std::string* error) {
    const auto* h = static_cast<const StateHeader*>(base);
    std::string why;
    if (file_size < sizeof(StateHeader) || h->magic != kStateMagic)
        why = "not a board state region";
    else if (h->layout != state_layout())
        why = "made by another version of qz-sim (state layout " + hex_text(h->layout, 8) + ", this one reads " +
              hex_text(state_layout(), 8) + ")";
    else if (h->signature != state_signature() || h->size != state_size())
        why = "made by another version of qz-sim (its devices keep other states)";
    else if (file_size < h->size)
        why = "cut short (" + std::to_string(file_size) + " of " + std::to_string(h->size) + " bytes)";
    if (why.empty()) return true;
    if (error) *error = path + ": " + why;
    return false;
}

namespace {
// The board this thread holds at its outermost BoardLock: a lock of the same
// board inside it (a call's journal line, its ticks) only counts.
__attribute__((tls_model("initial-exec"))) thread_local BoardHandle* t_held = nullptr;
}  // namespace

// A thread that holds a board holds the process lock with it: its process
// locks inside (the descriptor table's, at every open and close) only count.
ProcessLock::ProcessLock() : counted_(t_held != nullptr) {
    if (!counted_) lock_process();
}
ProcessLock::~ProcessLock() {
    if (!counted_) release_process();
}

BoardLock::BoardLock(const Board& board) : BoardLock(board.handle()) {}

BoardLock::BoardLock(BoardHandle& handle) : handle_(handle), nested_(t_held == &handle) {
    if (nested_) return;
    lock_process();
    if (handle_.lock_depth++ > 0) return;
    // A last holder that died inside the emulator left the board's state as it is.
    take_shared_lock(&handle_.core()->lock, &handle_.lock_turn, journal_pid());
    if (!t_held) {
        t_held = &handle_;
        outermost_ = true;
    }
}

BoardLock::~BoardLock() {
    if (nested_) return;
    if (outermost_) t_held = nullptr;
    if (--handle_.lock_depth == 0) release_shared_lock(&handle_.core()->lock, &handle_.lock_turn, journal_pid());
    release_process();
}

}  // namespace qzsim
