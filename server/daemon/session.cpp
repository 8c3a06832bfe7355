/*
 * Runs one connection's messages strictly in turn: deliver() and overrun() queue them, and run()
 * works through the queue and answers through the sender. A message that must wait stays at the
 * front with its progress until a waiter registered with the board owner resumes it, and later
 * ones stay behind it. Captures are numbered in the shared board state, which tells a session
 * whether its own is still the latest.
 */
#include "session.h"

#include <utility>

#include "qz.h"

namespace qzserver {

void Session::arm_capture() {
    board_.capture_armed = true;
    armed_ = ++board_.arms;
}

// If this session armed number 4 and another then armed 5, its own is superseded and no longer
// pending. A failed state query also ends it.
bool Session::operation_pending() {
    if (!board_.capture_armed || armed_ != board_.arms) return false;
    qz_acq_trig_state_t state = QZ_TRIG_STATE_WAITING;
    if (qz_AcqGetTriggerState(&state) != QZ_OK || state == QZ_TRIG_STATE_TRIGGERED) board_.capture_armed = false;
    return board_.capture_armed;
}

void Session::deliver(std::string message) {
    if (closed_) return;
    inbox_.push_back({std::move(message), false});
    if (!waiting_) run();
}

void Session::overrun() {
    if (closed_) return;
    // In its place among the messages: after the errors of those before it.
    inbox_.push_back({std::string(), true});
    if (!waiting_) run();
}

void Session::close() {
    closed_ = true;
    inbox_.clear();
    sender_ = nullptr;
}

void Session::reset_settings() {
    format = DataFormat::kAscii;
    swapped = false;
}

void Session::run() {
    while (!inbox_.empty() && !closed_) {
        if (inbox_.front().overrun) {
            inbox_.pop_front();
            status.push({scpi::kInputBufferOverrun, "the message was dropped"});
            if (sender_) sender_(std::string(), kOverrunBytes);
            continue;
        }
        const std::string& message = inbox_.front().text;
        if (interpreter_.run(*this, message, &progress_) == scpi::Outcome::kWait) {
            wait();
            return;
        }
        // Counted before the pop, as message refers into the queue. The message and its progress
        // must be gone before the sender runs, since the connection may deliver more from inside
        // it.
        const size_t consumed = message.size() + 1;  // and its line feed
        std::string reply = std::move(progress_.reply);
        progress_ = scpi::Progress{};
        inbox_.pop_front();
        if (sender_) sender_(std::move(reply), consumed);
    }
}

void Session::wait() {
    waiting_ = true;
    if (waiter_registered_) return;  // a resumed message that waits on
    waiter_registered_ = true;
    waited_ = 0.0;
    std::weak_ptr<Session> weak = shared_from_this();
    owner_.add_waiter([weak](double slept) {
        std::shared_ptr<Session> self = weak.lock();
        if (!self || self->closed_) return true;
        self->waited_ += slept;
        // Cleared first, so that after run() it tells whether a message waits again.
        self->waiting_ = false;
        self->run();
        if (self->waiting_) return false;
        self->waiter_registered_ = false;
        return true;
    });
}

void Session::arm_operation_complete() {
    opc_armed_ = true;
    if (!settle_operation_complete()) return;
    std::weak_ptr<Session> weak = shared_from_this();
    owner_.add_waiter([weak](double) {
        std::shared_ptr<Session> self = weak.lock();
        return !self || self->closed_ || !self->settle_operation_complete();
    });
}

// False also when no *OPC is outstanding, which lets its waiter end.
bool Session::settle_operation_complete() {
    if (!opc_armed_) return false;
    if (operation_pending()) return true;
    opc_armed_ = false;
    status.set_event(scpi::kEsrOperationComplete);
    return false;
}

}  // namespace qzserver
