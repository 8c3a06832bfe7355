#include "board_owner.h"

#include <time.h>

#include <utility>

namespace qzserver {

void BoardOwner::start() { thread_ = std::thread([this] { run(); }); }

void BoardOwner::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void BoardOwner::post(Job job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void BoardOwner::add_waiter(Waiter waiter) { waiters_.push_back(std::move(waiter)); }

void BoardOwner::poll_waiters() {
    // A plain sleep: the board's own clock (an emulated board's too) moves by it.
    const long ns = static_cast<long>(kPollSeconds * 1e9);
    timespec pause{0, ns};
    nanosleep(&pause, nullptr);
    std::vector<Waiter> still;
    std::vector<Waiter> asking;
    asking.swap(waiters_);
    for (Waiter& w : asking)
        if (!w(kPollSeconds)) still.push_back(std::move(w));
    // Waiters added while asking (a resumed message that waits again) are kept too.
    for (Waiter& w : waiters_) still.push_back(std::move(w));
    waiters_.swap(still);
}

void BoardOwner::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (waiters_.empty()) wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
        }
        if (job) job();
        if (!waiters_.empty()) poll_waiters();
    }
}

}  // namespace qzserver
