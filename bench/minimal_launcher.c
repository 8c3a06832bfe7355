/* The least a runner can do that starts its program as a child: posix_spawn
   and wait, nothing else (statically linked, so it has no loading of its
   own). emulator_bench times /bin/true started through it beside qz-sim run,
   as the floor of any runner that keeps its program as a child. */
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
    pid_t pid;
    int status;
    if (argc < 2 || posix_spawn(&pid, argv[1], 0, 0, argv + 1, environ) != 0) return 127;
    if (waitpid(pid, &status, 0) < 0) return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
