/* Starts programs, and makes the calls that act on the whole machine, as
 * programs of the board do, and prints what comes back:
 *
 *   start_probe execlp FILE [ARG]    execlp(FILE, FILE, ARG); "-1 ERRNO" if
 *                                    it returns
 *   start_probe spawnp LINE...       each LINE's words through posix_spawnp,
 *                                    the child's standard error on standard
 *                                    output: "status N" (or "signal N")
 *   start_probe start HOW FILE ARG...
 *                                    starts FILE with ARGs: HOW is execv,
 *                                    execve-empty (execve with an empty
 *                                    environment), spawn (posix_spawn and a
 *                                    wait), spawnp (posix_spawnp) or system
 *                                    (the words as one line): "HOW -> -1
 *                                    ERRNO", "HOW ERRNO" (a spawn's result),
 *                                    "status N" or "signal N"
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
 *   start_probe hand exec|spawn|spawn-dup2 FILE TEXT
 *                                    opens FILE for writing twice, the
 *                                    second close-on-exec ("fd N, close-on-exec
 *                                    fd M"), and starts itself (execv, or
 *                                    posix_spawn and a wait) to write TEXT
 *                                    to the first; spawn-dup2: to M made
 *                                    its standard output by the spawn's
 *                                    file actions, which close N. The
 *                                    writer says on standard error
 *                                    "write FD -> COUNT" or "... -> -1 ERRNO"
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

static int start(const char* how, char** argv) {
    if (strcmp(how, "execv") == 0 || strcmp(how, "execve-empty") == 0) {
        char* empty[] = {NULL};
        if (how[4] == 'v')
            execv(argv[0], argv);
        else
            execve(argv[0], argv, empty);
        print_result(how, -1);
        return 0;
    }
    int status = 0;
    if (strcmp(how, "system") == 0) {
        char line[1024] = "";
        for (char** a = argv; *a; ++a) {
            const size_t n = strlen(line);
            snprintf(line + n, sizeof line - n, "%s%s", a == argv ? "" : " ", *a);
        }
        status = system(line);
    } else if (strcmp(how, "spawn") == 0 || strcmp(how, "spawnp") == 0) {
        pid_t pid;
        const int err = how[5] ? posix_spawnp(&pid, argv[0], NULL, NULL, argv, environ)
                               : posix_spawn(&pid, argv[0], NULL, NULL, argv, environ);
        if (err != 0) {
            printf("%s %s\n", how, strerrorname_np(err));
            return 0;
        }
        if (waitpid(pid, &status, 0) != pid) return 1;
    } else {
        return 2;
    }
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

static int hand(const char* self, const char* how, const char* file, const char* text) {
    const int fd = open(file, O_WRONLY);
    const int kept = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || kept < 0) {
        printf("open %s\n", strerrorname_np(errno));
        return 1;
    }
    printf("fd %d, close-on-exec fd %d\n", fd, kept);
    fflush(stdout);
    const int onto_stdout = strcmp(how, "spawn-dup2") == 0;
    char number[16];
    snprintf(number, sizeof number, "%d", onto_stdout ? STDOUT_FILENO : fd);
    char* const args[] = {(char*)self, (char*)"write", number, (char*)text, NULL};
    if (strcmp(how, "exec") == 0) {
        execv(self, args);
        print_result("execv", -1);
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (onto_stdout) {
        posix_spawn_file_actions_adddup2(&actions, kept, STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    pid_t pid;
    const int err = posix_spawn(&pid, self, &actions, NULL, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        printf("spawn %s\n", strerrorname_np(err));
        return 1;
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

static int write_text(const char* fd_text, const char* text) {
    const int fd = atoi(fd_text);
    const ssize_t n = write(fd, text, strlen(text));
    if (n < 0)
        fprintf(stderr, "write %d -> -1 %s\n", fd, strerrorname_np(errno));
    else
        fprintf(stderr, "write %d -> %zd\n", fd, n);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "execfn") == 0) {
        puts((const char*)getauxval(AT_EXECFN));
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "hand") == 0) return hand(argv[0], argv[2], argv[3], argv[4]);
    if (argc == 4 && strcmp(argv[1], "write") == 0) return write_text(argv[2], argv[3]);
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
    if (argc > 3 && strcmp(argv[1], "start") == 0) return start(argv[2], argv + 3);
    if (argc > 2 && strcmp(argv[1], "calls") == 0) {
        for (int i = 2; i < argc; ++i)
            if (call(argv[i]) != 0) return 2;
        return 0;
    }
    return 2;
}
