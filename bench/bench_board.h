// Benchmarks that need a board: one emulated board for the whole run, made
// in a temporary directory, the library brought up on it, removed at exit.
#ifndef QZ_BENCH_BOARD_H
#define QZ_BENCH_BOARD_H

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "board.h"
#include "qz.h"
#include "qzsim.h"

namespace qzbench {

inline std::string& board_dir() {
    static std::string dir;
    return dir;
}

inline void remove_board() {
    qz_Release();
    qzsim_detach();
    std::error_code ec;
    std::filesystem::remove_all(board_dir(), ec);
}

// The process attached to a fresh board with qz_InitReset(0) done; false
// (the benchmark skipped with the reason) when that is not possible.
inline bool attach_board(benchmark::State& state) {
    if (!board_dir().empty()) return true;
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qz-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp failed");
        return false;
    }
    std::string error;
    if (!qzsim::init_board(tmpl, qzsim::InitOptions(), &error) || qzsim_attach(tmpl.c_str()) != 0 ||
        qz_InitReset(0) != QZ_OK) {
        state.SkipWithError(("no emulated board: " + error).c_str());
        std::error_code ec;
        std::filesystem::remove_all(tmpl, ec);
        return false;
    }
    board_dir() = tmpl;
    std::atexit(remove_board);
    return true;
}

}  // namespace qzbench

#endif
