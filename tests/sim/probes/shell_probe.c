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

#include "processes.h"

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
        const pid_t child = start_waiting_child();
        if (child < 0) return 1;
        printf("waiting %d\n", (int)child);
        fflush(stdout);
        first = 2;
    }
    for (int i = first; i < argc; ++i) print_status(system(argv[i]));
    return 0;
}
