// Whole-process wall time of `generate 1 0.5 1000 sine x5` on an emulated
// board, as a user starts it: qz-sim run, the preload, the program's start,
// its two table rebuilds and the front-end pulse, and exit. The 50 ms pulse
// is a sleep on the board's virtual clock, so it costs no wall time here.
// `qz-sim run DIR -- /bin/true` alone is the emulator's own start-up cost,
// to be subtracted from the first figure to see what generate itself costs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string scratch_dir;
std::string board_dir;
int output_fd = -1;  // the children's stdout and stderr, kept for a failure message

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
void remove_scratch() {
    if (output_fd >= 0) ::close(output_fd);
    if (!scratch_dir.empty()) nftw(scratch_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Runs argv to its end with its output in output_fd; the exit status, or
// -1 when it could not be started or did not exit normally.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (ftruncate(output_fd, 0) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(output_fd, 1);
        dup2(output_fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string last_output() {
    char buf[512] = {0};
    ssize_t n = pread(output_fd, buf, sizeof buf - 1, 0);
    std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return s.substr(0, s.find('\n'));
}

// One board for the whole run, made by qz-sim init as a user would.
bool ensure_board(benchmark::State& state) {
    static bool ready = false;
    if (ready) return true;
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qz-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp failed");
        return false;
    }
    scratch_dir = tmpl;
    std::atexit(remove_scratch);
    board_dir = scratch_dir + "/board";
    output_fd = ::open((scratch_dir + "/output").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (output_fd < 0) {
        state.SkipWithError("cannot create the output file");
        return false;
    }
    if (run({QZSIM_CLI, "init", board_dir}) != 0) {
        state.SkipWithError(("qz-sim init failed: " + last_output()).c_str());
        return false;
    }
    ready = true;
    return true;
}

void run_each_iteration(benchmark::State& state, const std::vector<std::string>& program) {
    if (!ensure_board(state)) return;
    std::vector<std::string> args = {QZSIM_CLI, "run", board_dir, "--"};
    args.insert(args.end(), program.begin(), program.end());
    for (auto _ : state) {
        int rc = run(args);
        if (rc != 0) {
            state.SkipWithError(("exit status " + std::to_string(rc) + ": " + last_output()).c_str());
            break;
        }
    }
}

void BM_GenerateSine(benchmark::State& state) {
    run_each_iteration(state, {QZ_GENERATE_BIN, "1", "0.5", "1000", "sine", "x5"});
}
BENCHMARK(BM_GenerateSine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmulatorStartup(benchmark::State& state) { run_each_iteration(state, {"/bin/true"}); }
BENCHMARK(BM_EmulatorStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
