// Figures beside references measured in the same run. The subject and each
// measured reference run alternately in every iteration, so both see the
// same load on a shared machine; the iteration time is the subject's, and
// a summary after the run gives each figure's median, its references'
// medians and the ratios, which are what counts.
#ifndef QZ_BENCH_PAIRED_H
#define QZ_BENCH_PAIRED_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qzbench {

struct Reference {
    std::string key;   // short name of its ratio counter
    std::string name;
    std::function<void()> run;  // measured beside the subject; empty: fixed_seconds
    double fixed_seconds = 0.0;  // a time that is not measured, such as the FPGA's
    double limit = 0.0;          // the ratio the subject should stay within; 0 for none
};

struct Figure {
    std::string name;
    double seconds = 0.0;
    std::vector<std::pair<Reference, double>> references;  // reference, its median seconds
};

inline std::vector<Figure>& figures() {
    static std::vector<Figure> all;
    return all;
}

// A subject and its plain loop must give the same results to the bit.
template <typename T>
bool same_bits(const std::vector<T>& x, const std::vector<T>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

inline double time_once(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline void record_figure(benchmark::State& state, const std::string& name, double seconds,
                          const std::vector<std::pair<Reference, double>>& references);

// Register with ->UseManualTime(). setup, when given, runs untimed before
// each run of the subject (to undo what the subject would otherwise reuse).
inline void run_paired(benchmark::State& state, const std::string& name, const std::function<void()>& subject,
                       const std::vector<Reference>& references, const std::function<void()>& setup = {}) {
    std::vector<double> own;
    std::vector<std::vector<double>> theirs(references.size());
    for (auto _ : state) {
        if (setup) setup();
        const double t = time_once(subject);
        state.SetIterationTime(t);
        own.push_back(t);
        for (size_t r = 0; r < references.size(); ++r) {
            if (references[r].run) theirs[r].push_back(time_once(references[r].run));
        }
    }
    std::vector<std::pair<Reference, double>> measured;
    for (size_t r = 0; r < references.size(); ++r)
        measured.emplace_back(references[r], references[r].run ? median(theirs[r]) : references[r].fixed_seconds);
    record_figure(state, name, median(own), measured);
}

// A figure whose subject and references the caller timed itself (each
// iteration alternating them, as run_paired does).
inline void record_figure(benchmark::State& state, const std::string& name, double seconds,
                          const std::vector<std::pair<Reference, double>>& references) {
    Figure f{name, seconds, references};
    for (const auto& [ref, ref_seconds] : references)
        if (ref_seconds > 0.0) state.counters["x_" + ref.key] = seconds / ref_seconds;
    // Runs with more iterations replace the estimate before them.
    auto& all = figures();
    auto same = std::find_if(all.begin(), all.end(), [&](const Figure& g) { return g.name == name; });
    if (same != all.end()) {
        *same = f;
    } else {
        all.push_back(f);
    }
}

inline std::string time_text(double seconds) {
    char buf[32];
    if (seconds >= 1e-3) {
        std::snprintf(buf, sizeof buf, "%.3g ms", seconds * 1e3);
    } else if (seconds >= 1e-6) {
        std::snprintf(buf, sizeof buf, "%.3g us", seconds * 1e6);
    } else {
        std::snprintf(buf, sizeof buf, "%.3g ns", seconds * 1e9);
    }
    return buf;
}

// The summary, on standard error so that a machine-readable format on
// standard output stays intact.
inline void print_figures() {
    std::fprintf(stderr, "\n%-40s %10s  %-36s %10s %7s %6s\n", "figure (median)", "now", "reference", "ref",
                 "ratio", "limit");
    for (const Figure& f : figures()) {
        bool first = true;
        for (const auto& [ref, seconds] : f.references) {
            const double ratio = seconds > 0.0 ? f.seconds / seconds : 0.0;
            char limit[32] = "";
            if (ref.limit > 0.0) {
                std::snprintf(limit, sizeof limit, "%.3g %s", ref.limit, ratio <= ref.limit ? "ok" : "OVER");
            }
            std::fprintf(stderr, "%-40s %10s  %-36s %10s %7.3g %s\n", first ? f.name.c_str() : "",
                         first ? time_text(f.seconds).c_str() : "", ref.name.c_str(), time_text(seconds).c_str(),
                         ratio, limit);
            first = false;
        }
    }
}

inline int main_with_figures(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_figures();
    return 0;
}

}  // namespace qzbench

#define QZBENCH_MAIN_WITH_FIGURES() \
    int main(int argc, char** argv) { return qzbench::main_with_figures(argc, argv); }

#endif
