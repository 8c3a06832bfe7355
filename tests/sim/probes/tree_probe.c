/* A program of the board with a tree of processes, for the tests of what
 * qz-sim run does with them: tree_probe alone|fork|daemon|bare|pulse.
 *   alone   the program only
 *   fork    and a child it forks
 *   daemon  and a grandchild that left it as daemons do (fork, setsid, fork)
 *   bare    and a child that execs this probe with an empty environment
 *           (tree_probe stay FD: it stays and tells the program through FD)
 *   pulse   the program drives the input 2 coupling relay's AC coil
 * Each process that stays prints "pid N" once it has reached the board,
 * then the program prints "ready" and waits. On SIGALRM the program prints
 * "caught SIGALRM" (in pulse mode after finishing its pulse: 10 ms, then
 * the coil released) and exits 0. */
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#define EXPANDER 0x20
#define OUTPUT_PORT_0 0x02
#define AC_COIL_INPUT_2 0x02 /* line P1 */

static volatile sig_atomic_t alarmed;

static void on_alarm(int sig) {
    (void)sig;
    alarmed = 1;
}

static void say(const char* text) {
    if (write(1, text, strlen(text)) < 0) _exit(1);
}

static void say_pid(void) {
    char line[32];
    snprintf(line, sizeof line, "pid %d\n", (int)getpid());
    say(line);
}

/* Reaches the board (so the process is one of its programs), says so and
 * tells the program through `told`, then waits. */
static void stay(int told) {
    close(open("/dev/i2c-0", O_RDWR));
    say_pid();
    if (write(told, "s", 1) != 1) _exit(1);
    close(told);
    for (;;) pause();
}

static int drive_coil(unsigned char lines) {
    const int fd = open("/dev/i2c-0", O_RDWR);
    unsigned char msg[2] = {OUTPUT_PORT_0, lines};
    const int ok = fd >= 0 && ioctl(fd, I2C_SLAVE, EXPANDER) == 0 && write(fd, msg, 2) == 2;
    if (fd >= 0) close(fd);
    return ok;
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "alone";
    if (strcmp(mode, "stay") == 0 && argc > 2) stay(atoi(argv[2]));
    sigset_t alarm_set, waiting;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm_set, &waiting);
    signal(SIGALRM, on_alarm);
    int stayer[2];
    if (pipe(stayer) != 0) return 1;
    char c;
    if (strcmp(mode, "fork") == 0) {
        if (fork() == 0) stay(stayer[1]);
        if (read(stayer[0], &c, 1) != 1) return 1;
    } else if (strcmp(mode, "daemon") == 0) {
        const pid_t child = fork();
        if (child == 0) {
            setsid();
            if (fork() == 0) stay(stayer[1]);
            _exit(0);
        }
        waitpid(child, NULL, 0);
        if (read(stayer[0], &c, 1) != 1) return 1;
    } else if (strcmp(mode, "bare") == 0) {
        if (fork() == 0) {
            char told[16];
            snprintf(told, sizeof told, "%d", stayer[1]);
            char* const stay_argv[] = {argv[0], (char*)"stay", told, NULL};
            char* const no_env[] = {NULL};
            execve("/proc/self/exe", stay_argv, no_env);
            _exit(127);
        }
        if (read(stayer[0], &c, 1) != 1) return 1;
    } else if (strcmp(mode, "pulse") == 0 && !drive_coil(AC_COIL_INPUT_2)) {
        say("cannot drive the coil\n");
        return 1;
    }
    close(open("/dev/i2c-0", O_RDWR));
    say_pid();
    say("ready\n");
    while (!alarmed) sigsuspend(&waiting);
    if (strcmp(mode, "pulse") == 0) {
        usleep(10000);
        if (!drive_coil(0)) return 1;
    }
    say("caught SIGALRM\n");
    return 0;
}
