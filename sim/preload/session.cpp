// The attached board: attaching and detaching, the programs of the board
// this process is among, the board's own system served (its shell, its
// reboot) and sleeps in board time.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <vector>

#include "fpga_runner.h"
#include "persist.h"
#include "real.h"
#include "session.h"
#include "system_calls.h"
#include "../models/board_system.h"
#include "../models/gpio_lines.h"

namespace qzsim::dispatch {
namespace {

// Sessions live as long as the process (all of them kept here): a call in
// flight may still use one that a detach or a new attach left.
std::atomic<Session*> g_session{nullptr};
std::vector<std::unique_ptr<Session>>& sessions() {
    static auto* v = new std::vector<std::unique_ptr<Session>>();
    return *v;
}

void leave_at_exit() {
    Session* s = session();
    if (s && s->joined == journal_pid()) leave_board(s->board, s->joined);
}

}  // namespace

Session* session() { return g_session.load(std::memory_order_acquire); }

void join(Session& s) {
    s.joined = journal_pid();
    join_board(s.board, s.joined, program_invocation_short_name);
}

// The FPGA's step while a program runs: the board brought up to its time.
bool fpga_step() {
    Session* s = session();
    if (!s) return false;
    Call call(*s, TickScope::Full);
    return s->pace->runs(call.board());
}

bool active() { return session() != nullptr; }

bool attach(const char* dir, bool realtime, std::string* error) {
    ProcessLock lock;
    auto s = std::make_unique<Session>();
    s->board = Board(normalise_path(dir));
    if (!s->board.open(error)) return false;
    s->journal_file = s->board.journal_file();
    s->pace = realtime ? wall_clock_pace(s->board.now_ns()) : board_time_pace();
    static const bool leaves = (atexit(leave_at_exit), true);
    (void)leaves;
    join(*s);
    g_session.store(s.get(), std::memory_order_release);
    sessions().push_back(std::move(s));
    trap_system_calls();
    return true;
}

void detach() {
    // The library's threads first: a program that opens the board itself
    // (qz-sim on a board) takes its lock under another process lock than
    // theirs, and one of them waiting for the board would hold this
    // library's process lock against the program's next call.
    stop_fpga_runner();
    stop_watching_ready();
    leave_at_exit();
    g_session.store(nullptr, std::memory_order_release);
    stop_trapping_system_calls();
}

int shell(const char* line, bool* handled) {
    int status = -1;
    *handled = serve_on_board(
        [line](const Board& board, bool* ends) { return serve_shell_command(board, line, ends); }, &status);
    return status;
}

bool serve_on_board(const std::function<int(const Board&, bool*)>& serve, int* result) {
    Session* s = session();
    if (!s) return false;
    bool ends = false;
    {
        Call call(*s);
        *result = serve(call.board(), &ends);
    }
    if (ends) {
        // This program ends with the board's others, last, as on the board.
        stop_fpga_runner();
        real::next_kill()(getpid(), SIGKILL);
        _exit(128 + SIGKILL);
    }
    return true;
}

const char* board_dir() {
    Session* s = session();
    return s ? s->board.dir().c_str() : nullptr;
}

bool sleep_ns(uint64_t ns) {
    Session* s = session();
    if (!s) return false;
    const int saved = errno;
    if (s->pace->waits()) {
        { Call before(*s, TickScope::Full); }
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
        ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
        while (real::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        Call after(*s);
    } else {
        // Whatever programs wrote is seen before the time moves on.
        Call call(*s, TickScope::Full);
        s->board.advance_ns(ns);
        run_ticks(s->board, TickScope::Reach);
    }
    errno = saved;
    return true;
}

}  // namespace qzsim::dispatch

// A program that ends without exit's handlers (a shell does) lets the
// library's threads out of the board first, then ends as the next _exit
// does (the sanitizers' runtime, which has its own, cleans up after a vfork
// child there). A child that vfork made ends here on its parent's stack:
// this frame, which does not return, leaves no address sanitizer's marks.
extern "C" __attribute__((no_sanitize_address)) void _exit(int status) {
    qzsim::let_go_before_exit();
    qzsim::real::next__exit()(status);
    for (;;) syscall(SYS_exit_group, status);
}
