/* Starts programs, and makes the calls that act on the whole machine, as
 * programs of the board do, and prints what comes back:
 *
 *   start_probe execlp FILE [ARG]    execlp(FILE, FILE, ARG); "-1 ERRNO" if
 *                                    it returns
 *   start_probe spawnp LINE...       each LINE's words through posix_spawnp,
 *                                    the child's standard error on standard
 *                                    output: "status N" (or "signal N")
 *   start_probe calls CALL...        each: "CALL -> 0" or "CALL -> -1 ERRNO"
 *       remount-rw, remount-ro       mount(2) remounting /opt/quazel
 *       mount-tmpfs                  mount(2) of a tmpfs on /tmp
 *       umount                       umount2(2) of /opt/quazel
 *       kill-init                    kill(1, SIGTERM)
 *       kill-all                     kill(-1, SIGTERM) while a second program
 *                                    of the board waits ("child signal N")
 *       reboot-kexec, reboot-poweroff, reboot   reboot(2)
 *   start_probe execfn [ARG...]      the name the system says it started
 *                                    (AT_EXECFN): a script's, when it is
 *                                    the script's interpreter
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/auxv.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include "processes.h"

extern char** environ;

static void print_result(const char* what, int r) {
    if (r == 0)
        printf("%s -> 0\n", what);
    else
        printf("%s -> -1 %s\n", what, strerrorname_np(errno));
    fflush(stdout);
}

static int spawn_line(const char* line) {
    char* words = strdup(line);
    char* argv[16];
    int n = 0;
    for (char* w = strtok(words, " "); w && n < 15; w = strtok(NULL, " ")) argv[n++] = w;
    argv[n] = NULL;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid;
    const int err = posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    free(words);
    if (err != 0) {
        printf("spawn %s\n", strerrorname_np(err));
        return 0;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 1;
    print_status(status);
    return 0;
}

static int kill_all(void) {
    const pid_t child = start_waiting_child();
    if (child < 0) return -1;
    const int r = kill(-1, SIGTERM);
    const int err = errno;
    int status = 0;
    if (r != 0) kill(child, SIGKILL);
    waitpid(child, &status, 0);
    print_result("kill-all", r == 0 ? 0 : (errno = err, -1));
    printf("child signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    fflush(stdout);
    return 0;
}

static int call(const char* what) {
    if (strcmp(what, "kill-all") == 0) return kill_all();
    int r;
    if (strcmp(what, "remount-rw") == 0)
        r = mount("none", "/opt/quazel", NULL, MS_REMOUNT, NULL);
    else if (strcmp(what, "remount-ro") == 0)
        r = mount("none", "/opt/quazel", NULL, MS_REMOUNT | MS_RDONLY, NULL);
    else if (strcmp(what, "mount-tmpfs") == 0)
        r = mount("none", "/tmp", "tmpfs", 0, NULL);
    else if (strcmp(what, "umount") == 0)
        r = umount2("/opt/quazel", MNT_DETACH);
    else if (strcmp(what, "kill-init") == 0)
        r = kill(1, SIGTERM);
    else if (strcmp(what, "reboot-kexec") == 0)
        r = reboot(RB_KEXEC);
    else if (strcmp(what, "reboot-poweroff") == 0)
        r = reboot(RB_POWER_OFF);
    else if (strcmp(what, "reboot") == 0)
        r = reboot(RB_AUTOBOOT);
    else
        return 2;
    print_result(what, r);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "execfn") == 0) {
        puts((const char*)getauxval(AT_EXECFN));
        return 0;
    }
    if (argc > 2 && strcmp(argv[1], "execlp") == 0) {
        execlp(argv[2], argv[2], argv[3], (char*)NULL);
        print_result(argv[2], -1);
        return 0;
    }
    if (argc > 2 && strcmp(argv[1], "spawnp") == 0) {
        for (int i = 2; i < argc; ++i)
            if (spawn_line(argv[i]) != 0) return 1;
        return 0;
    }
    if (argc > 2 && strcmp(argv[1], "calls") == 0) {
        for (int i = 2; i < argc; ++i)
            if (call(argv[i]) != 0) return 2;
        return 0;
    }
    return 2;
}
