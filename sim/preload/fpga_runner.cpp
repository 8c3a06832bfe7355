#include "fpga_runner.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>

#include "clock.h"
#include "real.h"

namespace qzsim::dispatch {
namespace {

// About a millisecond between steps; after a step that took longer (the
// engines taking in a new table, say), as long as it took, so that the
// thread never holds the board more than half the time.
constexpr uint64_t kPeriodNs = 1000000;
// How long an exiting program waits for a step that is held up.
constexpr int kStopWaitMs = 1000;

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
bool g_running = false;
bool g_stop = false;
FpgaStep g_step = nullptr;

void pause_ns(uint64_t ns) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    real::nanosleep(&ts, nullptr);
}

bool stopping() {
    pthread_mutex_lock(&g_mutex);
    const bool stop = g_stop;
    pthread_mutex_unlock(&g_mutex);
    return stop;
}

void* run(void*) {
    while (!stopping()) {
        const uint64_t start = monotonic_ns();
        if (!g_step()) break;
        const uint64_t spent = monotonic_ns() - start;
        pause_ns(spent > kPeriodNs ? spent : kPeriodNs);
    }
    pthread_mutex_lock(&g_mutex);
    g_running = false;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_mutex);
    return nullptr;
}

// A forked child has no such thread.
void forget_in_child() {
    g_mutex = PTHREAD_MUTEX_INITIALIZER;
    g_changed = PTHREAD_COND_INITIALIZER;
    g_running = false;
    g_stop = false;
}

void stop_at_exit() { stop_fpga_runner(); }

}  // namespace

void start_fpga_runner(FpgaStep step) {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, forget_in_child);
        atexit(stop_at_exit);
        return true;
    }();
    (void)registered;
    pthread_mutex_lock(&g_mutex);
    if (!g_running) {
        g_step = step;
        g_stop = false;
        // Signals are the program's: the thread takes none.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        g_running = pthread_create(&thread, &attr, run, nullptr) == 0;
        pthread_attr_destroy(&attr);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    pthread_mutex_unlock(&g_mutex);
}

void stop_fpga_runner() {
    pthread_mutex_lock(&g_mutex);
    g_stop = true;
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kStopWaitMs / 1000;
    while (g_running && pthread_cond_timedwait(&g_changed, &g_mutex, &until) == 0) {
    }
    pthread_mutex_unlock(&g_mutex);
}

}  // namespace qzsim::dispatch
