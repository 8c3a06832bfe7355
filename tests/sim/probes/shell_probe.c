/* Hands command lines to the shell as programs do, through system() and
 * popen(), and prints what comes back:
 *
 *   shell_probe [-w] LINE...   for each LINE "status N" (its exit status,
 *                              or "signal N"); with -w a child that has
 *                              reached the board waits first ("waiting PID").
 *   shell_probe -p LINE        the same through popen(): "read N" (bytes it
 *                              gave) and "status N".
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void print_status(int status) {
    if (WIFEXITED(status))
        printf("status %d\n", WEXITSTATUS(status));
    else
        printf("signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    fflush(stdout);
}

/* A second program of the board: it reaches the board, then waits. */
static int start_waiting_child(void) {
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
    printf("waiting %d\n", (int)pid);
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "-p") == 0) {
        FILE* f = popen(argv[2], "r");
        if (!f) return 1;
        size_t n = 0;
        while (fgetc(f) != EOF) ++n;
        printf("read %zu\n", n);
        print_status(pclose(f));
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "-w") == 0) {
        if (start_waiting_child() != 0) return 1;
        first = 2;
    }
    for (int i = first; i < argc; ++i) print_status(system(argv[i]));
    return 0;
}
