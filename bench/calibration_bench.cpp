// Wall time of each calibration procedure on an emulated board. On the board
// every capture takes one second; the emulator's clock is virtual, so its
// cost is the work of filling and reading the buffer. board_s is the time the
// procedure takes on the board (its captures), board_s_per_wall_s how much
// faster the emulated board runs it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "board.h"
#include "qz.h"
#include "bench_board.h"
#include "qzsim.h"

namespace {

// One board for the whole run: input 1 looped back from output 1 for the
// back end, a 0.5 V reference on input 2 for the front end.
bool ensure_board(benchmark::State& state) {
    static bool ready = false;
    if (ready) return true;
    if (!qzbench::attach_board(state)) return false;
    qzsim::Board(qzbench::board_dir()).set_setting("in2.source", "dc 0.5");
    ready = true;
    return true;
}

// The procedures print their measurements; keep them out of the report.
class QuietStderr {
public:
    QuietStderr() : saved_(dup(2)) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        }
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
    }

private:
    int saved_;
};

void run_procedure(benchmark::State& state, int captures, const std::function<int()>& procedure) {
    if (!ensure_board(state)) return;
    int rc = QZ_OK;
    {
        QuietStderr quiet;
        for (auto _ : state) rc = procedure();
    }
    if (rc != QZ_OK) state.SkipWithError(("procedure failed: " + std::string(qz_GetError(rc))).c_str());
    state.counters["board_s"] = captures;
    state.counters["board_s_per_wall_s"] =
        benchmark::Counter(static_cast<double>(captures) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

// Into a record of its own: an offset stored from the reference would spoil
// the scale runs.
void BM_FrontEndOffset(benchmark::State& state) {
    static qz_calib_params_t record;
    run_procedure(state, 1, [] { return qz_CalibrateFrontEndOffset(QZ_CH_2, QZ_GAIN_LV, &record); });
}
void BM_FrontEndScaleLV(benchmark::State& state) {
    run_procedure(state, 1, [] { return qz_CalibrateFrontEndScaleLV(QZ_CH_2, 0.5f, nullptr); });
}
void BM_FrontEndScaleHV(benchmark::State& state) {
    run_procedure(state, 1, [] { return qz_CalibrateFrontEndScaleHV(QZ_CH_2, 0.5f, nullptr); });
}
void BM_BackEndOffset(benchmark::State& state) {
    run_procedure(state, 1, [] { return qz_CalibrateBackEndOffset(QZ_CH_1); });
}
void BM_BackEndScale(benchmark::State& state) {
    run_procedure(state, 1, [] { return qz_CalibrateBackEndScale(QZ_CH_1); });
}
void BM_BackEnd(benchmark::State& state) {
    run_procedure(state, 4, [] { return qz_CalibrateBackEnd(QZ_CH_1, nullptr); });
}

BENCHMARK(BM_FrontEndOffset)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrontEndScaleLV)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrontEndScaleHV)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackEndOffset)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackEndScale)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
