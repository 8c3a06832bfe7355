/* What the probes that start processes share. */
#ifndef QZ_PROBE_PROCESSES_H
#define QZ_PROBE_PROCESSES_H

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

/* A wait status: "status N" (or "signal N"). */
static void print_status(int status) {
    if (WIFEXITED(status))
        printf("status %d\n", WEXITSTATUS(status));
    else
        printf("signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    fflush(stdout);
}

/* A second program of the board, which reaches the board (opens one of its
 * devices) and then waits until it is signalled: its process id, or -1. */
static pid_t start_waiting_child(void) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(open("/dev/i2c-0", O_RDWR));
        if (write(ready[1], "w", 1) != 1) _exit(1);
        for (;;) pause();
    }
    char c;
    if (pid < 0 || read(ready[0], &c, 1) != 1) return -1;
    close(ready[0]);
    close(ready[1]);
    return pid;
}

#endif
