// qz-sim run and the processes of its program: signals sent to the runner
// reach the program, and no process of the program's tree outlives it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.h"

namespace {

constexpr int kWaitMs = 10000;

// A runner started in the background on the tree probe, with what the
// probe said up to "ready": the pids of its processes that stay.
// A runner the test has not reaped is killed with its group when the test
// ends, however it ends, so that a failed test leaves no tree holding the
// suite's output (the runner's end makes it end its program's tree).
struct TreeRun {
    pid_t runner = -1;
    int out = -1;
    std::vector<pid_t> tree;
    std::string said;
    bool ready = false;

    TreeRun() = default;
    TreeRun(TreeRun&& from) noexcept
        : runner(std::exchange(from.runner, -1)), out(from.out), tree(std::move(from.tree)),
          said(std::move(from.said)), ready(from.ready) {}
    TreeRun& operator=(TreeRun&&) = delete;
    ~TreeRun() {
        if (runner <= 0) return;
        kill(-runner, SIGKILL);
        kill(runner, SIGKILL);
        waitpid(runner, nullptr, 0);
    }
};

// Reads from fd until `until` is in *text, EOF or the time is up.
void read_until(int fd, const std::string& until, std::string* text) {
    struct pollfd pfd{fd, POLLIN, 0};
    char buf[256];
    while ((until.empty() || text->find(until) == std::string::npos) && poll(&pfd, 1, kWaitMs) == 1) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        text->append(buf, static_cast<size_t>(n));
    }
}

TreeRun start_tree(const std::string& board, const char* mode) {
    TreeRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    run.runner = fork();
    if (run.runner == 0) {
        // A group of its own within the test's session, never an orphaned
        // one (whose processes the kernel does not stop with SIGTSTP).
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        // SIGQUIT's default action dumps core: none is wanted here.
        const struct rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        execl(QZSIM_CLI, QZSIM_CLI, "run", board.c_str(), "--", TREE_PROBE, mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    run.out = out[0];
    read_until(run.out, "ready\n", &run.said);
    run.ready = run.said.find("ready\n") != std::string::npos;
    for (size_t at = 0; (at = run.said.find("pid ", at)) != std::string::npos; at += 4)
        run.tree.push_back(std::atoi(run.said.c_str() + at + 4));
    return run;
}

// The runner's wait status, or -1 when it does not end in time (then killed).
int wait_runner(TreeRun* run) {
    const pid_t pid = std::exchange(run->runner, -1);
    for (int waited = 0; waited < kWaitMs; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The process's state letter in /proc (R, S, T for stopped, Z ended, ...),
// '?' when it is gone. Read with read(): a process reaped between the open
// and the read makes that read fail with ESRCH, which a C++ stream turns
// into an exception.
char state_of(pid_t pid) {
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return '?';
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    const std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    const size_t end_of_name = text.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= text.size() ? '?' : text[end_of_name + 2];
}

// Gone: no such process, or one that has ended and waits to be reaped by
// whoever inherited it.
bool gone(pid_t pid) { return kill(pid, 0) != 0 ? errno == ESRCH : state_of(pid) == 'Z'; }

// Whether every process is gone within the time; those that are not are killed.
bool all_gone(const std::vector<pid_t>& pids) {
    for (int waited = 0; waited < kWaitMs; waited += 10) {
        bool all = true;
        for (pid_t p : pids) all = all && gone(p);
        if (all) return true;
        usleep(10000);
    }
    for (pid_t p : pids) kill(p, SIGKILL);
    return false;
}

std::string programs_listed(const std::string& board) {
    const std::string show = qztest::qzsim({"show", board, "--section", "system"}).out;
    const size_t at = show.find("programs: ");
    return at == std::string::npos ? "?" : show.substr(at + 10, show.find('\n', at) - at - 10);
}

TEST(RunProcesses, NoProcessOfTheTreeOutlivesItsRunner) {
    qztest::TempBoard board;
    // bare: a process started with an environment of its own making is of the tree too.
    for (const char* mode : {"fork", "daemon", "bare"}) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGKILL}) {
            const std::string what = std::string(mode) + ", " + strsignal(sig);
            TreeRun run = start_tree(board.dir(), mode);
            ASSERT_TRUE(run.ready) << what << ": " << run.said;
            ASSERT_EQ(run.tree.size(), 2u) << what << ": " << run.said;
            const std::string before = programs_listed(board.dir());
            for (pid_t p : run.tree)
                EXPECT_NE(before.find(std::to_string(p)), std::string::npos) << what << ": " << before;
            kill(run.runner, sig);
            const int status = wait_runner(&run);
            if (sig == SIGKILL)
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what << ": " << status;
            else  // the runner ends as its program did: by the signal passed on
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << what << ": " << status;
            EXPECT_TRUE(all_gone(run.tree)) << what << ": a process outlived its runner";
            EXPECT_EQ(programs_listed(board.dir()), "none") << what;
            close(run.out);
        }
    }
}

TEST(RunProcesses, ASignalTheProgramCatchesReachesItAndWhatItLeavesIsWaitedFor) {
    // SIGALRM's default action would end qz-sim run and so the program; it
    // is passed on like any signal another process sends. The program then
    // exits; what it left running (its child, a daemon it started) is waited
    // for, and takes the signals sent to the runner from then on.
    qztest::TempBoard board;
    for (const char* mode : {"alone", "fork", "daemon"}) {
        TreeRun run = start_tree(board.dir(), mode);
        ASSERT_TRUE(run.ready) << mode << ": " << run.said;
        kill(run.runner, SIGALRM);
        read_until(run.out, "caught SIGALRM\n", &run.said);
        EXPECT_NE(run.said.find("caught SIGALRM"), std::string::npos) << mode << ": " << run.said;
        if (run.tree.size() > 1) {
            EXPECT_TRUE(all_gone({run.tree.back()})) << mode << ": the program did not end";
            usleep(100000);
            EXPECT_FALSE(gone(run.tree.front())) << mode << ": what the program left was not waited for";
            EXPECT_EQ(waitpid(run.runner, nullptr, WNOHANG), 0) << mode << ": the runner did not wait";
            kill(run.runner, SIGTERM);
        }
        const int status = wait_runner(&run);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << ": " << status;
        EXPECT_TRUE(all_gone(run.tree)) << mode;
        close(run.out);
    }
}

bool becomes(pid_t pid, char state) {
    for (int waited = 0; waited < kWaitMs && state_of(pid) != state; waited += 10) usleep(10000);
    return state_of(pid) == state;
}

// The wait status of a runner that stops or ends in time, or -1.
int wait_stopped(pid_t pid) {
    for (int waited = 0; waited < kWaitMs; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG | WUNTRACED) == pid) return status;
        usleep(10000);
    }
    return -1;
}

TEST(RunProcesses, AStopSignalStopsTheRunnerAsAJobsProcessAndContinueReachesTheProgram) {
    // Stop signals are not passed on: they stop qz-sim run as they stop any
    // process of a job (the terminal's reach the program directly). SIGCONT
    // continues the runner and is passed on.
    qztest::TempBoard board;
    TreeRun run = start_tree(board.dir(), "alone");
    ASSERT_TRUE(run.ready) << run.said;
    ASSERT_EQ(run.tree.size(), 1u);
    kill(run.tree[0], SIGSTOP);
    EXPECT_TRUE(becomes(run.tree[0], 'T')) << state_of(run.tree[0]);
    kill(run.runner, SIGTSTP);
    const int status = wait_stopped(run.runner);
    EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTSTP) << status;
    kill(run.runner, SIGCONT);
    EXPECT_TRUE(becomes(run.tree[0], 'S')) << "SIGCONT did not reach the program: " << state_of(run.tree[0]);
    kill(run.runner, SIGALRM);
    read_until(run.out, "", &run.said);
    const int end = wait_runner(&run);
    EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == 0) << end;
    EXPECT_NE(run.said.find("caught SIGALRM"), std::string::npos) << run.said;
    close(run.out);
}

TEST(RunProcesses, AProgramMidPulseFinishesItOnASignalOrLeavesTheCoilDriven) {
    // The probe drives input 2's AC coil and waits. Told by a signal it
    // handles, it ends the pulse (10 ms, then the coil off) and the relay
    // has moved; killed, it leaves the coil driven, as a real board's would
    // stay until the next program drives the lines.
    struct Case {
        int sig;
        const char* coupling;
        const char* coils;
    };
    for (const Case& c : {Case{SIGALRM, "input 2 coupling: AC", "coil lines driven: none"},
                          Case{SIGKILL, "input 2 coupling: DC", "coil lines driven: P1"}}) {
        qztest::TempBoard board;  // a new board's relays: DC coupling
        TreeRun run = start_tree(board.dir(), "pulse");
        ASSERT_TRUE(run.ready) << run.said;
        kill(run.runner, c.sig);
        wait_runner(&run);
        EXPECT_TRUE(all_gone(run.tree)) << strsignal(c.sig);
        const std::string show = qztest::qzsim({"show", board.dir(), "--section", "front end"}).out;
        EXPECT_NE(show.find(c.coupling), std::string::npos) << strsignal(c.sig) << ": " << show;
        EXPECT_NE(show.find(c.coils), std::string::npos) << strsignal(c.sig) << ": " << show;
        close(run.out);
    }
}

}  // namespace
