/* Reaches the board by system-call instructions of its own, outside libc
 * (as inline assembly, a Go program or a library with calls of its own
 * does), and prints what each case got, one line each:
 *
 *   export     writes "906" to /sys/class/gpio/export, reads back
 *              gpio906/direction
 *   i2c        /dev/i2c-0: I2C_SLAVE_FORCE 0x50 (the EEPROM, which its
 *              driver holds), an SMBus byte-data read of 0
 *   staging    creates /tmp/build/inline-made, writes "made"
 *   thread     a pthread reads the GPIO chip's label
 *   ends       detached threads end: libc frees what they leave (their
 *              stacks beyond its cache) with every signal blocked, through
 *              this program's own free, which makes a call of its own (the
 *              sanitizers' free, sanitized)
 *   fork       a forked child (fork by the instruction) reads it
 *   vfork      a vfork child (by the instruction) exports line 907
 *   clone      a child on a stack of its own (clone by the instruction,
 *              sharing the memory) reads it
 *   signal     a signal handler reads it
 *   restorer   a handler installed by the instruction (rt_sigaction) with
 *              a restorer of its own, whose rt_sigreturn is one too, reads
 *              it and returns
 *   sigsys     a SIGSYS handler of its own (by the instruction): a SIGSYS
 *              sent reaches it, rt_sigaction shows it, and calls still reach
 *              the board
 *   mask       SIGSYS and SIGUSR2 blocked by the instruction: calls still
 *              reach the board, and SIGUSR2 is blocked
 *   altstack   a signal stack set by the instruction stays set, a handler
 *              on it reads the label, and one disabled by the instruction
 *              stays disabled
 *   errno      errno after failing and succeeding calls: left as it was
 *
 * x86-64 only: the instruction is `syscall`.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

static long sys(long nr, long a, long b, long c, long d) {
    long r;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall" : "=a"(r) : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return r;
}

static const char kLabel[] = "/sys/class/gpio/gpiochip906/label";

/* A file's first bytes into buf (NUL-ended), or "-ERRNO". */
static void read_file(const char* path, char* buf, long size) {
    const long fd = sys(SYS_openat, AT_FDCWD, (long)path, O_RDONLY, 0);
    if (fd < 0) {
        snprintf(buf, (size_t)size, "open %ld", fd);
        return;
    }
    const long n = sys(SYS_read, fd, (long)buf, size - 1, 0);
    sys(SYS_close, fd, 0, 0, 0);
    if (n < 0) snprintf(buf, (size_t)size, "read %ld", n);
    else buf[n] = '\0';
    char* nl = strchr(buf, '\n');
    if (nl) *nl = '\0';
}

static long write_file(const char* path, const char* text, int flags) {
    const long fd = sys(SYS_openat, AT_FDCWD, (long)path, flags, 0644);
    if (fd < 0) return fd;
    const long n = sys(SYS_write, fd, (long)text, (long)strlen(text), 0);
    sys(SYS_close, fd, 0, 0, 0);
    return n;
}

static void* thread_reads(void* out) {
    read_file(kLabel, out, 64);
    return NULL;
}

#if !defined(SANITIZERS_ALLOCATE)
/* This program's own free, as a program with an allocator of its own has:
 * it makes a call by the instruction. (Sanitized, their runtime is the
 * allocator, and makes calls of its own.) */
void __libc_free(void* p);
void free(void* p) {
    sys(SYS_getpid, 0, 0, 0, 0);
    __libc_free(p);
}
#endif

enum { kEnding = 8 };
static pthread_barrier_t g_all_started;
static void* ends_detached(void* arg) {
    (void)arg;
    pthread_barrier_wait(&g_all_started);
    return NULL;
}

/* The threads of this process, as /proc/self/status counts them. */
static int threads_now(void) {
    FILE* f = fopen("/proc/self/status", "r");
    int n = -1;
    char line[128];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "Threads: %d", &n) == 1) break;
    if (f) fclose(f);
    return n;
}

static int detached_threads_end(void) {
    pthread_barrier_init(&g_all_started, NULL, kEnding + 1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int started = 0;
    for (int i = 0; i < kEnding; ++i) {
        pthread_t t;
        if (pthread_create(&t, &attr, ends_detached, NULL) == 0) ++started;
    }
    if (started == kEnding) pthread_barrier_wait(&g_all_started);
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 500 && threads_now() > 1; ++i) nanosleep(&pause, NULL);
    return threads_now() == 1 ? started : -1;
}

static char g_in_handler[64];
static void on_usr1(int sig) {
    (void)sig;
    read_file(kLabel, g_in_handler, sizeof g_in_handler);
}

static char g_cloned[64];
static int clone_child(void* arg) {
    (void)arg;
    read_file(kLabel, g_cloned, sizeof g_cloned);
    return 0;
}

/* rt_sigaction's structure, as the kernel has it. */
struct kernel_action {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
};
#define RESTORER_FLAG 0x04000000UL /* SA_RESTORER */

void own_restorer(void);
__asm__(".text\n own_restorer:\n movl $15, %eax\n syscall\n hlt\n");

static char g_restored[64];
static void on_usr2(int sig) {
    (void)sig;
    read_file(kLabel, g_restored, sizeof g_restored);
}

static volatile int g_own_sigsys;
static void on_own_sigsys(int sig) {
    (void)sig;
    ++g_own_sigsys;
}

static long set_action(int sig, void (*handler)(int), struct kernel_action* old) {
    struct kernel_action act = {(void*)handler, RESTORER_FLAG, (void*)own_restorer, 0};
    return sys(SYS_rt_sigaction, sig, handler ? (long)&act : 0, (long)old, 8);
}

static long send_self(int sig) { return sys(SYS_tgkill, sys(SYS_getpid, 0, 0, 0, 0), sys(SYS_gettid, 0, 0, 0, 0), sig, 0); }

/* clone(flags, stack) by the instruction: the child calls fn on its stack
 * and exits with its result, all by instructions of its own. */
static long clone_on(unsigned long flags, void* top, int (*fn)(void*), void* arg) {
    long r;
    register long r10 __asm__("r10") = 0;
    register long r8 __asm__("r8") = 0;
    __asm__ volatile(
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xorl %%ebp, %%ebp\n\t"
        "movq %[arg], %%rdi\n\t"
        "callq *%[fn]\n\t"
        "movl %%eax, %%edi\n\t"
        "movl $60, %%eax\n\t"
        "syscall\n\t"
        "1:"
        : "=a"(r)
        : "a"((long)SYS_clone), "D"(flags), "S"(top), "d"(0L), "r"(r10), "r"(r8), [fn] "r"(fn), [arg] "r"(arg)
        : "rcx", "r11", "memory");
    return r;
}

static int reaped(long pid) {
    int status = -1;
    const long r = sys(SYS_wait4, pid, (long)&status, 0, 0);
    return r == pid ? status : -1;
}

int main(void) {
    char buf[64];

    write_file("/sys/class/gpio/export", "906", O_WRONLY);
    read_file("/sys/class/gpio/gpio906/direction", buf, sizeof buf);
    printf("export %s\n", buf);

    const long bus = sys(SYS_openat, AT_FDCWD, (long)"/dev/i2c-0", O_RDWR, 0);
    union i2c_smbus_data data = {0};
    struct i2c_smbus_ioctl_data args = {I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &data};
    const long slave = sys(SYS_ioctl, bus, I2C_SLAVE_FORCE, 0x50, 0);
    const long got = sys(SYS_ioctl, bus, I2C_SMBUS, (long)&args, 0);
    sys(SYS_close, bus, 0, 0, 0);
    printf("i2c %ld %ld %ld 0x%02x\n", bus >= 0 ? 0L : bus, slave, got, data.byte);

    printf("staging %ld\n", write_file("/tmp/build/inline-made", "made", O_WRONLY | O_CREAT | O_TRUNC));

    char from_thread[64] = "";
    pthread_t t;
    pthread_create(&t, NULL, thread_reads, from_thread);
    pthread_join(t, NULL);
    printf("thread %s\n", from_thread);

    printf("ends %d\n", detached_threads_end());

    const long child = sys(SYS_fork, 0, 0, 0, 0);
    if (child == 0) {
        read_file(kLabel, buf, sizeof buf);
        sys(SYS_exit_group, strcmp(buf, "zynq_gpio") == 0 ? 0 : 1, 0, 0, 0);
    }
    printf("fork %ld status %d\n", child > 0 ? 1L : child, reaped(child));

    const long vchild = sys(SYS_vfork, 0, 0, 0, 0);
    if (vchild == 0) sys(SYS_exit_group, write_file("/sys/class/gpio/export", "907", O_WRONLY) == 3 ? 0 : 1, 0, 0, 0);
    read_file("/sys/class/gpio/gpio907/direction", buf, sizeof buf);
    printf("vfork %ld status %d %s\n", vchild > 0 ? 1L : vchild, reaped(vchild), buf);

    static char stack[64 * 1024] __attribute__((aligned(16)));
    const long cloned = clone_on(CLONE_VM | CLONE_VFORK | SIGCHLD, stack + sizeof stack, clone_child, NULL);
    printf("clone %ld status %d %s\n", cloned > 0 ? 1L : cloned, reaped(cloned), g_cloned);

    signal(SIGUSR1, on_usr1);
    raise(SIGUSR1);
    printf("signal %s\n", g_in_handler);

    set_action(SIGUSR2, on_usr2, NULL);
    send_self(SIGUSR2);
    printf("restorer %s\n", g_restored);

    struct kernel_action shown = {0};
    const long own = set_action(SIGSYS, on_own_sigsys, NULL);
    set_action(SIGSYS, NULL, &shown);
    send_self(SIGSYS);
    read_file(kLabel, buf, sizeof buf);
    printf("sigsys %ld %s %d %s\n", own, shown.handler == (void*)on_own_sigsys ? "shown" : "not shown", g_own_sigsys,
           buf);

    unsigned long block = (1UL << (SIGSYS - 1)) | (1UL << (SIGUSR2 - 1)), now = 0;
    sys(SYS_rt_sigprocmask, SIG_BLOCK, (long)&block, 0, 8);
    read_file(kLabel, buf, sizeof buf);
    sys(SYS_rt_sigprocmask, SIG_BLOCK, 0, (long)&now, 8);
    printf("mask %s usr2 %s\n", buf, (now & (1UL << (SIGUSR2 - 1))) ? "blocked" : "not blocked");

    static char alt[64 * 1024];
    stack_t ss = {alt, 0, sizeof alt}, now_stack = {0};
    const long set = sys(SYS_sigaltstack, (long)&ss, 0, 0, 0);
    sigaltstack(NULL, &now_stack);
    const int is_set = now_stack.ss_sp == alt && now_stack.ss_size == sizeof alt;
    struct sigaction on_stack = {0};
    on_stack.sa_handler = on_usr1;
    on_stack.sa_flags = SA_ONSTACK;
    sigaction(SIGUSR1, &on_stack, NULL);
    g_in_handler[0] = '\0';
    raise(SIGUSR1);
    const stack_t off = {NULL, SS_DISABLE, 0};
    const long disabled = sys(SYS_sigaltstack, (long)&off, 0, 0, 0);
    sigaltstack(NULL, &now_stack);
    printf("altstack %ld %s %s %ld %s\n", set, is_set ? "set" : "not set", g_in_handler, disabled,
           now_stack.ss_flags & SS_DISABLE ? "disabled" : "not disabled");

    errno = EDOM;
    const long missing = sys(SYS_openat, AT_FDCWD, (long)"/sys/class/gpio/none", O_RDONLY, 0);
    read_file(kLabel, buf, sizeof buf);
    const long host = sys(SYS_close, 999, 0, 0, 0);
    printf("errno %s %ld %ld\n", errno == EDOM ? "EDOM" : strerrorname_np(errno), missing, host);
    return 0;
}
