/*
 * Runs the registered tick functions in ascending order and caches each board window's mapping for
 * this process. Registration can happen during static initialisation, so both containers are
 * created on first use and are never destroyed.
 */
#include "tick.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qzsim {
namespace {

struct Entry {
    const char* name;
    int order;
    TickFn fn;
};
std::vector<Entry>& entries() {
    static auto* v = new std::vector<Entry>();
    return *v;
}

std::mutex maps_mutex;
std::map<std::pair<std::string, int>, volatile uint32_t*>& maps() {
    static auto* m = new std::map<std::pair<std::string, int>, volatile uint32_t*>();
    return *m;
}

thread_local bool in_tick = false;

}  // namespace

void register_tick(const char* name, int order, TickFn fn) {
    auto& v = entries();
    v.push_back({name, order, fn});
    // Stable, so equal orders keep their registration order: a(10), b(5), c(10) run as b, a, c.
    std::stable_sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
}

void run_ticks(const Board& board) {
    if (in_tick) return;  // a tick that reaches the emulator again does not recurse
    in_tick = true;
    for (const auto& e : entries()) e.fn(board);
    in_tick = false;
}

volatile uint32_t* window_words(const Board& board, int number) {
    // Held across the mapping too, so two threads cannot map the same window twice.
    std::lock_guard<std::mutex> lock(maps_mutex);
    auto key = std::make_pair(board.dir(), number);
    auto it = maps().find(key);
    if (it != maps().end()) return it->second;
    size_t len = 0;
    auto* p = static_cast<volatile uint32_t*>(map_window(board, number, &len));
    // A failure is not cached; the next call tries again.
    if (p) maps()[key] = p;
    return p;
}

}  // namespace qzsim
