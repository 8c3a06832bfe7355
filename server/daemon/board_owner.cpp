#include "board_owner.h"

#include <time.h>

#include <boost/asio/post.hpp>

#include <utility>

namespace qzserver {

void BoardOwner::post(Job job) { boost::asio::post(io_, std::move(job)); }

void BoardOwner::add_waiter(Waiter waiter) {
    waiters_.push_back(std::move(waiter));
    if (polling_) return;
    polling_ = true;
    boost::asio::post(io_, [this] { poll_waiters(); });
}

void BoardOwner::poll_waiters() {
    // A plain sleep: the board's own clock (an emulated board's too) moves by it.
    timespec pause{0, static_cast<long>(kPollSeconds * 1e9)};
    nanosleep(&pause, nullptr);
    std::vector<Waiter> asking;
    asking.swap(waiters_);
    std::vector<Waiter> still;
    for (Waiter& w : asking)
        if (!w(kPollSeconds)) still.push_back(std::move(w));
    // Waiters added while asking (a resumed message that waits on) stay too.
    for (Waiter& w : waiters_) still.push_back(std::move(w));
    waiters_.swap(still);
    if (waiters_.empty()) {
        polling_ = false;
        return;
    }
    // Queued behind what the loop has ready, so connections are served between looks.
    boost::asio::post(io_, [this] { poll_waiters(); });
}

}  // namespace qzserver
