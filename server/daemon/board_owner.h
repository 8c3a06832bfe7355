// The one owner of the board in the daemon: the thread that runs the
// daemon's event loop (a Boost.Asio io_context). Every front end (each SCPI
// connection, and any other) applies its commands as jobs on that thread,
// one at a time, in the order they were posted; only jobs touch the board
// API, so its calls never overlap. A job that must wait for the board (a
// capture to complete) leaves a waiter instead of blocking: waiters are
// asked again after each short sleep, which on an emulated board is what
// moves its clock, with the loop's other work done between two sleeps.
#ifndef QZ_SERVER_BOARD_OWNER_H
#define QZ_SERVER_BOARD_OWNER_H

#include <boost/asio/io_context.hpp>

#include <functional>
#include <vector>

namespace qzserver {

class BoardOwner {
public:
    using Job = std::function<void()>;
    // Called on the owner thread with the seconds slept since it was last
    // asked; returns true when it waits no more.
    using Waiter = std::function<bool(double slept_seconds)>;

    // The sleep between two looks at the board while anything waits.
    static constexpr double kPollSeconds = 200e-6;

    // The owner thread is the one that runs io.
    explicit BoardOwner(boost::asio::io_context& io) : io_(io) {}
    BoardOwner(const BoardOwner&) = delete;
    BoardOwner& operator=(const BoardOwner&) = delete;

    // From any thread (a front end's own threads too): the job runs on the owner thread.
    void post(Job job);
    // On the owner thread only.
    void add_waiter(Waiter waiter);

private:
    void poll_waiters();

    boost::asio::io_context& io_;
    std::vector<Waiter> waiters_;
    bool polling_ = false;
};

}  // namespace qzserver

#endif
