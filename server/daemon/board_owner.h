// The one owner of the board in the daemon: a thread that runs the jobs of
// every front end (each SCPI connection, and any other) one at a time, in
// the order they were posted. Only jobs touch the board API, so its calls
// never overlap. A job that must wait for the board (a capture to complete)
// leaves a waiter instead of blocking: waiters are asked again after each
// short sleep, which on an emulated board is what moves its clock.
#ifndef QZ_SERVER_BOARD_OWNER_H
#define QZ_SERVER_BOARD_OWNER_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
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

    BoardOwner() = default;
    ~BoardOwner() { stop(); }
    BoardOwner(const BoardOwner&) = delete;
    BoardOwner& operator=(const BoardOwner&) = delete;

    void start();
    // Ends the thread after the job it runs; jobs not begun are dropped.
    void stop();
    // From any thread.
    void post(Job job);
    // From a job only.
    void add_waiter(Waiter waiter);

private:
    void run();
    void poll_waiters();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<Waiter> waiters_;  // owner thread only
    std::thread thread_;
};

}  // namespace qzserver

#endif
