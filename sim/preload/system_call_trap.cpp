// System calls made by an instruction outside libc (inline assembly, a Go
// program, a library that makes its own, the loader's dlopen): trapped with
// Syscall User Dispatch where the kernel offers it (x86-64 kernels from
// 5.11; not qemu-user, not Debian's 32-bit ARM kernel, not where a seccomp
// profile refuses the prctl: there nothing changes). libc's executable
// segment is the region the kernel always lets through, so libc's own calls,
// the emulator's and a host file's cost nothing more; a call made anywhere
// else raises SIGSYS here instead of reaching the kernel. A call of the set
// on a board path or a board descriptor is served by the set's route, as
// libc's wrapper is; any other is made again through libc's syscall() and
// its result goes back in the caller's registers as the instruction gives
// it (-errno), the caller's errno untouched.
//
// The handler runs inside whatever made the call: a program's own malloc,
// the loader with its locks held, a signal handler. Whether a call is the
// board's is decided with no lock and no allocation (a descriptor's flag, a
// path's name and one lookup of the kernel's without links); only a call
// that is the board's goes into the emulator.
//
// The kernel keeps the trap per thread and ends it at clone, fork and exec:
// each thread, child and program starts it again (pthread_create's
// threads, fork's children, a clone made outside libc, this library at a
// program's start). A trap raised while SIGSYS is blocked kills the
// process, so SIGSYS is never blocked while the trap is on (a mask that
// blocks it is applied without it), and a program's own SIGSYS handler is
// kept here and called for the SIGSYS that are not the trap's (a seccomp
// trap, a kill).
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "real.h"
#include "session.h"
#include "system_calls.h"

#if defined(__x86_64__) && defined(PR_SET_SYSCALL_USER_DISPATCH)
#include <linux/sched.h>
#define QZSIM_TRAPS_SYSTEM_CALLS 1
#endif

namespace qzsim::dispatch {

#if defined(QZSIM_TRAPS_SYSTEM_CALLS)

extern "C" {
// Read by the first instructions of a child on a stack of its own (below).
__attribute__((visibility("hidden"))) unsigned long qzsim_trap_region_start = 0;
__attribute__((visibility("hidden"))) unsigned long qzsim_trap_region_length = 0;
__attribute__((visibility("hidden"))) void* qzsim_signal_return = nullptr;  // libc's restorer
__attribute__((visibility("hidden"))) void qzsim_child_on_its_stack();
}

// A child that a clone made outside libc starts on a stack of its own, with
// no trap yet (the kernel does not carry it over): it returns from libc's
// syscall() into this, starts the trap by the instruction itself (nothing
// traps yet, and its thread pointer may be the program's own, so no C),
// and has libc's restorer take it to the clone's next instruction with the
// registers laid below the top of its stack (child_frame).
asm(R"(
    .pushsection .text
    .p2align 4
    .type qzsim_child_on_its_stack, @function
qzsim_child_on_its_stack:
    # prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, start, length, 0)
    movl $157, %eax
    movl $59, %edi
    movl $1, %esi
    movq qzsim_trap_region_start(%rip), %rdx
    movq qzsim_trap_region_length(%rip), %r10
    xorl %r8d, %r8d
    syscall
    jmp *qzsim_signal_return(%rip)
    .size qzsim_child_on_its_stack, .-qzsim_child_on_its_stack
    .popsection
)");

namespace {

constexpr int kUserDispatch = 2;               // si_code of a trapped call (SYS_USER_DISPATCH)
constexpr char kSwitch[] = "QZ_SIM_TRAP";      // "0": no trap, for a debugger's sake
constexpr uint64_t kSigsys = 1ull << (SIGSYS - 1);
constexpr size_t kKernelSigsetSize = 8;
// Where a clone's child starts on its own stack: libc's syscall() returns
// right after the instruction (cmp $-4095,%rax; jae; ret), so the child's
// first word of stack is where it goes.
constexpr unsigned char kSyscallReturn[] = {0x48, 0x3d, 0x01, 0xf0, 0xff, 0xff, 0x73, 0x01, 0xc3};
constexpr uint32_t kXstateMagic = 0x46505853;  // FP_XSTATE_MAGIC1: an xsave area follows the fxsave one
constexpr size_t kFxsaveSize = 512;
constexpr size_t kSwBytesAt = 464;             // the fxsave area's software-reserved bytes
constexpr unsigned long kRestorer = 0x04000000;  // SA_RESTORER: the kernel's flag, not in libc's headers

std::atomic<bool> g_trapping{false};
bool g_clones_on_new_stacks = false;

// The program's own SIGSYS disposition, kept here while the trap is on.
struct sigaction g_program_sigsys = {};

// rt_sigaction's structure, as the kernel has it.
struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    uint64_t mask;
};

long reissue(long nr, const long* a) {
    const long r = real::next_syscall()(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
    return r == -1 ? -errno : r;
}

// A new thread starts it before the sanitizers' runtime has cleared the
// marks a thread before it left on a reused stack: nothing here is checked
// against them (the kernel's mask, made by hand, is on no stack of libc's).
__attribute__((no_sanitize_address)) bool trap_this_thread() {
    if (prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, qzsim_trap_region_start, qzsim_trap_region_length,
              0UL) != 0)
        return false;
    const uint64_t sys = uint64_t{1} << (SIGSYS - 1);
    real::next_syscall()(SYS_rt_sigprocmask, SIG_UNBLOCK, &sys, nullptr, sizeof sys);
    return true;
}

void untrap_this_thread() { prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_OFF, 0UL, 0UL, 0UL); }

// ---- which calls may be the board's: no lock, no allocation

bool is_path_board(long v) { return may_reach_board_path(reinterpret_cast<const char*>(v)); }
// A board descriptor, or one of the emulator's own, which the program's
// calls on it must not reach (own_descriptors.h).
bool is_node(long v) { return maybe_node(static_cast<int>(v)) || is_own_descriptor(static_cast<int>(v)); }

bool may_name_the_board(const SystemCall& call, const long* a) {
    if (!active()) return false;
    switch (call.number) {
    // They change or show the working directory, or start a program with
    // the emulator in it: always the wrapper's way.
    case SYS_execve:
    case SYS_execveat:
    case SYS_getcwd:
    case SYS_chdir:
    case SYS_fchdir: return true;
    case SYS_mmap: return is_node(a[4]);
    case SYS_sendfile:
    case SYS_dup2:
    case SYS_dup3: return is_node(a[0]) || is_node(a[1]);
    case SYS_copy_file_range:
    case SYS_splice:
    case SYS_epoll_ctl: return is_node(a[0]) || is_node(a[2]);
    case SYS_close_range: return true;  // it passes the emulator's own by
    case SYS_rename:
    case SYS_link: return is_path_board(a[0]) || is_path_board(a[1]);
    case SYS_symlink: return is_path_board(a[1]);
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_linkat: return is_node(a[0]) || is_path_board(a[1]) || is_node(a[2]) || is_path_board(a[3]);
    case SYS_symlinkat: return is_node(a[1]) || is_path_board(a[2]);
    case SYS_inotify_add_watch: return is_path_board(a[1]);
    case SYS_mount: return is_path_board(a[0]) || is_path_board(a[1]);
    default: break;
    }
    switch (call.takes) {
    case Takes::Descriptor: return is_node(a[0]);
    case Takes::Path: return is_path_board(a[0]);
    case Takes::PathOrDescriptor: return is_node(a[0]) || is_path_board(a[1]);
    }
    return true;
}

// ---- calls that cannot simply be made again from here

// A child made from inside the handler (no stack of its own given) comes
// back through it with a copy of the memory, and out to the instruction
// after the call with 0.
long fork_here(long nr, const long* a) {
    const long r = reissue(nr, a);
    if (r == 0) trap_this_thread();
    return r;
}

// A vfork's child would run on its parent's stack, over this handler's
// frames: it gets a copy of the memory instead, its parent still waiting
// for its exec or exit. Two tasks on one stack at once cannot be served.
bool child_copies_memory(unsigned long* flags) {
    if (!(*flags & CLONE_VM)) return true;
    if (!(*flags & CLONE_VFORK) || (*flags & (CLONE_THREAD | CLONE_SIGHAND))) return false;
    *flags &= ~static_cast<unsigned long>(CLONE_VM);
    return true;
}

// The caller's registers and vector state, laid below *at as the kernel's
// signal return takes them (*at moved below them).
ucontext_t* lay_registers(unsigned long* at, const ucontext_t* uc) {
    const auto* fp = reinterpret_cast<const unsigned char*>(uc->uc_mcontext.fpregs);
    unsigned long fp_at = 0;
    if (fp) {
        size_t size = kFxsaveSize;
        uint32_t magic, extended;
        memcpy(&magic, fp + kSwBytesAt, sizeof magic);
        memcpy(&extended, fp + kSwBytesAt + sizeof magic, sizeof extended);
        if (magic == kXstateMagic && extended > kFxsaveSize) size = extended;
        *at = (*at - size) & ~63ul;  // xrstor's alignment
        memcpy(reinterpret_cast<void*>(*at), fp, size);
        fp_at = *at;
    }
    const size_t uc_size = offsetof(ucontext_t, uc_sigmask) + kKernelSigsetSize;
    *at = (*at - uc_size) & ~15ul;
    auto* laid = reinterpret_cast<ucontext_t*>(*at);
    memcpy(laid, uc, uc_size);
    laid->uc_mcontext.fpregs = reinterpret_cast<fpregset_t>(fp_at);
    return laid;
}

// The registers a child on a stack of its own starts with (the call's,
// with 0 for its result and its own stack), laid below the top of that
// stack, and under them the word libc's syscall() returns to. The new
// stack pointer to give the kernel.
unsigned long child_frame(unsigned long top, unsigned long flags, const ucontext_t* uc) {
    unsigned long at = top;
    ucontext_t* child = lay_registers(&at, uc);
    child->uc_mcontext.gregs[REG_RAX] = 0;
    child->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(top);
    if (flags & CLONE_VM) {
        // The kernel gives such a child no signal stack; a vfork's keeps its
        // parent's, where the parent's handler waits: the child's traps
        // would run over it.
        child->uc_stack.ss_sp = nullptr;
        child->uc_stack.ss_size = 0;
        child->uc_stack.ss_flags = SS_DISABLE;
    }
    at -= sizeof(unsigned long);
    *reinterpret_cast<unsigned long*>(at) = reinterpret_cast<unsigned long>(&qzsim_child_on_its_stack);
    return at;
}

long serve_clone(const long* a, const ucontext_t* uc) {
    unsigned long flags = static_cast<unsigned long>(a[0]);
    const unsigned long stack = static_cast<unsigned long>(a[1]);
    long b[6] = {a[0], a[1], a[2], a[3], a[4], a[5]};
    if (stack) {
        if (!g_clones_on_new_stacks) return -ENOSYS;
        b[1] = static_cast<long>(child_frame(stack, flags, uc));
        return reissue(SYS_clone, b);
    }
    if (!child_copies_memory(&flags)) return -EINVAL;
    b[0] = static_cast<long>(flags);
    return fork_here(SYS_clone, b);
}

long serve_clone3(const long* a, const ucontext_t* uc) {
    clone_args args = {};
    const size_t size = static_cast<size_t>(a[1]);
    if (!a[0] || size < CLONE_ARGS_SIZE_VER0 || size > sizeof args) return reissue(SYS_clone3, a);
    memcpy(&args, reinterpret_cast<const void*>(a[0]), size);
    const long b[6] = {reinterpret_cast<long>(&args), a[1], 0, 0, 0, 0};
    if (args.stack) {
        if (!g_clones_on_new_stacks) return -ENOSYS;
        const unsigned long top = child_frame(args.stack + args.stack_size, args.flags, uc);
        args.stack_size = top - args.stack;
        return reissue(SYS_clone3, b);
    }
    unsigned long flags = args.flags;
    if (!child_copies_memory(&flags)) return -EINVAL;
    args.flags = flags;
    return fork_here(SYS_clone3, b);
}

// A signal handler's return through a restorer of the program's own (a Go
// program's): libc's restorer makes it from the same stack, in the region.
long return_from_signal(ucontext_t* uc) {
    if (!qzsim_signal_return) return -ENOSYS;
    uc->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(qzsim_signal_return);
    return uc->uc_mcontext.gregs[REG_RAX];
}

// The caller's mask is the one the signal return restores: the call is made
// on it here, checked by the kernel, and what it leaves goes back there,
// without SIGSYS.
long mask_signals(const long* a, ucontext_t* uc) {
    if (static_cast<size_t>(a[3]) != kKernelSigsetSize) return reissue(SYS_rt_sigprocmask, a);
    uint64_t mask;
    memcpy(&mask, &uc->uc_sigmask, sizeof mask);
    const long as_caller[6] = {SIG_SETMASK, reinterpret_cast<long>(&mask), 0, kKernelSigsetSize, 0, 0};
    reissue(SYS_rt_sigprocmask, as_caller);
    const long r = reissue(SYS_rt_sigprocmask, a);
    uint64_t sys = kSigsys, now = mask;
    const long unblock[6] = {SIG_UNBLOCK, reinterpret_cast<long>(&sys), reinterpret_cast<long>(&now),
                             kKernelSigsetSize, 0, 0};
    reissue(SYS_rt_sigprocmask, unblock);
    now &= ~kSigsys;
    memcpy(&uc->uc_sigmask, &now, sizeof now);
    return r;
}

void kernel_form(const struct sigaction& in, KernelSigaction* out) {
    out->handler = reinterpret_cast<void*>(in.sa_handler);
    out->flags = static_cast<unsigned long>(in.sa_flags);
    out->restorer = reinterpret_cast<void*>(in.sa_restorer);
    memcpy(&out->mask, &in.sa_mask, sizeof out->mask);
}

void libc_form(const KernelSigaction& in, struct sigaction* out) {
    *out = {};
    out->sa_handler = reinterpret_cast<__sighandler_t>(in.handler);
    out->sa_flags = static_cast<int>(in.flags);
    out->sa_restorer = reinterpret_cast<void (*)()>(in.restorer);
    memcpy(&out->sa_mask, &in.mask, sizeof in.mask);
}

// SIGSYS's disposition is the program's own, kept here; no handler's mask
// blocks SIGSYS.
long set_signal_action(const long* a) {
    if (static_cast<size_t>(a[3]) != kKernelSigsetSize || !a[1]) return reissue(SYS_rt_sigaction, a);
    KernelSigaction act;
    memcpy(&act, reinterpret_cast<const void*>(a[1]), sizeof act);
    if (a[0] == SIGSYS) {
        if (a[2]) kernel_form(g_program_sigsys, reinterpret_cast<KernelSigaction*>(a[2]));
        libc_form(act, &g_program_sigsys);
        return 0;
    }
    act.mask &= ~kSigsys;
    const long b[6] = {a[0], reinterpret_cast<long>(&act), a[2], a[3], 0, 0};
    return reissue(SYS_rt_sigaction, b);
}

long show_signal_action(const long* a) {
    if (a[0] != SIGSYS || static_cast<size_t>(a[3]) != kKernelSigsetSize) return reissue(SYS_rt_sigaction, a);
    if (a[2]) kernel_form(g_program_sigsys, reinterpret_cast<KernelSigaction*>(a[2]));
    return 0;
}

// The signal return restores the signal stack the caller had: one the call
// sets goes there. The handler runs on the stack the caller was on, so the
// kernel answers the call here as it would there.
long set_signal_stack(const long* a, ucontext_t* uc) {
    const long r = reissue(SYS_sigaltstack, a);
    stack_t now;
    if (r == 0 && a[0] && sigaltstack(nullptr, &now) == 0) uc->uc_stack = now;
    return r;
}

long serve(long nr, const long* a, ucontext_t* uc) {
    switch (nr) {
    case SYS_rt_sigreturn: return return_from_signal(uc);
    case SYS_fork: return fork_here(SYS_fork, a);
    case SYS_vfork: {
        const long b[6] = {CLONE_VFORK | SIGCHLD, 0, 0, 0, 0, 0};
        return fork_here(SYS_clone, b);
    }
    case SYS_clone: return serve_clone(a, uc);
    case SYS_clone3: return serve_clone3(a, uc);
    case SYS_rt_sigprocmask: return mask_signals(a, uc);
    case SYS_rt_sigaction: return a[1] ? set_signal_action(a) : show_signal_action(a);
    case SYS_sigaltstack: return set_signal_stack(a, uc);
    default: break;
    }
    if (const SystemCall* call = system_call(nr); call && may_name_the_board(*call, a)) {
        const long r = call->route(a);
        return r == -1 ? -errno : r;
    }
    return reissue(nr, a);
}

// A SIGSYS that is not the trap's, as the program's disposition says.
void to_program(int sig, siginfo_t* info, void* context) {
    const struct sigaction act = g_program_sigsys;
    const bool sent = info->si_code <= 0;  // by kill, tgkill, sigqueue
    if (act.sa_handler == SIG_IGN && sent) return;
    if (act.sa_handler == SIG_DFL || act.sa_handler == SIG_IGN) {
        // The default: the process ends by SIGSYS, as it would have.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        real::next_sigaction()(SIGSYS, &dfl, nullptr);
        real::syscall(SYS_tgkill, static_cast<long>(getpid()), static_cast<long>(gettid()), static_cast<long>(SIGSYS));
        return;
    }
    if (act.sa_flags & SA_RESETHAND) g_program_sigsys.sa_handler = SIG_DFL;
    sigset_t mask = act.sa_mask, old;
    sigdelset(&mask, SIGSYS);
    real::next_pthread_sigmask()(SIG_BLOCK, &mask, &old);
    if (act.sa_flags & SA_SIGINFO)
        act.sa_sigaction(sig, info, context);
    else
        act.sa_handler(sig);
    real::next_pthread_sigmask()(SIG_SETMASK, &old, nullptr);
}

void on_sigsys(int sig, siginfo_t* info, void* context) {
    if (info->si_code != kUserDispatch) return to_program(sig, info, context);
    auto* uc = static_cast<ucontext_t*>(context);
    const int saved = errno;
    greg_t* g = uc->uc_mcontext.gregs;
    const long a[6] = {g[REG_RDI], g[REG_RSI], g[REG_RDX], g[REG_R10], g[REG_R8], g[REG_R9]};
    g[REG_RAX] = serve(info->si_syscall, a, uc);
    errno = saved;
}

// libc's executable segment: the one holding its syscall().
bool find_libc(unsigned long* start, unsigned long* length) {
    struct Found {
        unsigned long at, start = 0, length = 0;
    } found{reinterpret_cast<unsigned long>(real::next_syscall())};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* f = static_cast<Found*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                const unsigned long from = info->dlpi_addr + ph.p_vaddr;
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && f->at >= from && f->at < from + ph.p_memsz) {
                    f->start = from;
                    f->length = ph.p_memsz;
                    return 1;
                }
            }
            return 0;
        },
        &found);
    *start = found.start;
    *length = found.length;
    return found.length != 0;
}

// Whether libc's syscall() returns as a child on a new stack needs.
bool syscall_returns_plainly() {
    const auto* code = reinterpret_cast<const unsigned char*>(real::next_syscall());
    constexpr size_t kSearched = 32;
    for (size_t i = 0; i + 1 < kSearched; ++i)
        if (code[i] == 0x0f && code[i + 1] == 0x05)
            return memcmp(code + i + 2, kSyscallReturn, sizeof kSyscallReturn) == 0;
    return false;
}

// Everything the handler uses, made before the first trap: the table, the
// entry points of libc, the devices a link may reach.
void prepare() {
    system_call(0);
    real::next_syscall();
    real::next_pthread_sigmask();
    real::next_sigaction();
    real::next_fstat();
    real::next_close();
    know_devices_links_reach();
}

bool start_trap() {
    const char* off = getenv(kSwitch);
    if (off && strcmp(off, "0") == 0) return false;
    prepare();
    if (!find_libc(&qzsim_trap_region_start, &qzsim_trap_region_length)) return false;
    struct sigaction act = {};
    act.sa_sigaction = on_sigsys;
    // On the stack the call was made on, as the caller's own handlers run
    // (without SA_ONSTACK): a thread's signal stack may be too small for the
    // handler (8 KiB is common, and the kernel's frame alone is 3.4 KiB here).
    act.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
    sigemptyset(&act.sa_mask);
    if (real::next_sigaction()(SIGSYS, &act, &g_program_sigsys) != 0) return false;
    KernelSigaction installed = {};
    if (real::syscall(SYS_rt_sigaction, static_cast<long>(SIGSYS), nullptr, &installed, kKernelSigsetSize) == 0 &&
        (installed.flags & kRestorer) && reinterpret_cast<unsigned long>(installed.restorer) - qzsim_trap_region_start < qzsim_trap_region_length)
        qzsim_signal_return = installed.restorer;
    g_clones_on_new_stacks = qzsim_signal_return && syscall_returns_plainly();
    if (!trap_this_thread()) {
        real::next_sigaction()(SIGSYS, &g_program_sigsys, nullptr);
        return false;
    }
    pthread_atfork(nullptr, nullptr, [] { trap_this_thread(); });
    g_trapping.store(true, std::memory_order_release);
    return true;
}

bool trapping() { return g_trapping.load(std::memory_order_acquire); }

// A new thread of the program starts the trap before its own code.
struct ThreadStart {
    void* (*routine)(void*);
    void* arg;
};

// Until its routine ends (it returns, pthread_exit or a cancellation):
// libc ends a thread with every signal blocked, and what it calls then
// (free, a program's own malloc, the sanitizers' runtime) may make calls of
// its own, whose trap would end the process.
struct TrappedWhileItRuns {
    TrappedWhileItRuns() { trap_this_thread(); }
    ~TrappedWhileItRuns() { untrap_this_thread(); }
    TrappedWhileItRuns(const TrappedWhileItRuns&) = delete;
    TrappedWhileItRuns& operator=(const TrappedWhileItRuns&) = delete;
};

// The routines of threads being started, handed over without allocating:
// a child that fork made from a process with threads may hold an
// allocator's lock that a thread which is not there took (the sanitizers'
// runtime's does), and the new thread would wait on it for ever.
struct StartSlot {
    std::atomic<bool> taken{false};
    ThreadStart start;
};
constexpr size_t kStartSlots = 64;
StartSlot g_starting[kStartSlots];

// A slot for start, or null when every one is taken (then one is allocated).
StartSlot* hand_over(const ThreadStart& start) {
    for (StartSlot& slot : g_starting) {
        bool free = false;
        if (slot.taken.compare_exchange_strong(free, true, std::memory_order_acquire)) {
            slot.start = start;
            return &slot;
        }
    }
    return nullptr;
}

bool is_slot(const void* data) { return data >= g_starting && data < g_starting + kStartSlots; }

void release(void* data) {
    if (is_slot(data))
        static_cast<StartSlot*>(data)->taken.store(false, std::memory_order_release);
    else
        delete static_cast<ThreadStart*>(data);
}

__attribute__((no_sanitize_address)) void* begins_trapped(void* data) {
    const ThreadStart start = is_slot(data) ? static_cast<StartSlot*>(data)->start : *static_cast<ThreadStart*>(data);
    release(data);
    const TrappedWhileItRuns trapped;
    return start.routine(start.arg);
}

sigset_t without_sigsys(const sigset_t* set) {
    sigset_t copy = *set;
    sigdelset(&copy, SIGSYS);
    return copy;
}

}  // namespace

void trap_system_calls() {
    static const bool started = start_trap();
    if (started) trap_this_thread();
}

void stop_trapping_system_calls() {
    if (trapping()) untrap_this_thread();
}

}  // namespace qzsim::dispatch

namespace d = qzsim::dispatch;

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) noexcept {
    if (!d::trapping()) return qzsim::real::next_pthread_create()(thread, attr, routine, arg);
    const d::ThreadStart start{routine, arg};
    void* data = d::hand_over(start);
    if (!data) data = new (std::nothrow) d::ThreadStart(start);
    if (!data) return EAGAIN;
    const int r = qzsim::real::next_pthread_create()(thread, attr, d::begins_trapped, data);
    if (r != 0) d::release(data);
    return r;
}

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) noexcept {
    if (!d::trapping()) return qzsim::real::next_sigaction()(sig, act, old);
    if (sig == SIGSYS) {
        if (old) *old = d::g_program_sigsys;
        if (act) d::g_program_sigsys = *act;
        return 0;
    }
    if (!act || !sigismember(&act->sa_mask, SIGSYS)) return qzsim::real::next_sigaction()(sig, act, old);
    struct sigaction copy = *act;
    sigdelset(&copy.sa_mask, SIGSYS);
    return qzsim::real::next_sigaction()(sig, &copy, old);
}

__sighandler_t signal(int sig, __sighandler_t handler) noexcept {
    if (sig != SIGSYS || !d::trapping()) return qzsim::real::next_signal()(sig, handler);
    const __sighandler_t previous = d::g_program_sigsys.sa_handler;
    struct sigaction act = {};
    act.sa_handler = handler;
    act.sa_flags = SA_RESTART;
    d::g_program_sigsys = act;
    return previous;
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept {
    if (!d::trapping() || !set || how == SIG_UNBLOCK || !sigismember(set, SIGSYS))
        return qzsim::real::next_sigprocmask()(how, set, old);
    const sigset_t copy = d::without_sigsys(set);
    return qzsim::real::next_sigprocmask()(how, &copy, old);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
    if (!d::trapping() || !set || how == SIG_UNBLOCK || !sigismember(set, SIGSYS))
        return qzsim::real::next_pthread_sigmask()(how, set, old);
    const sigset_t copy = d::without_sigsys(set);
    return qzsim::real::next_pthread_sigmask()(how, &copy, old);
}

}  // extern "C"

#else

void trap_system_calls() {}
void stop_trapping_system_calls() {}

}  // namespace qzsim::dispatch

#endif
