#include "session.h"

#include <utility>

#include "qz.h"

namespace qzserver {

bool capture_pending(BoardState& board) {
    if (!board.capture_armed) return false;
    qz_acq_trig_state_t state = QZ_TRIG_STATE_WAITING;
    if (qz_AcqGetTriggerState(&state) != QZ_OK || state == QZ_TRIG_STATE_TRIGGERED) board.capture_armed = false;
    return board.capture_armed;
}

void Session::deliver(std::string message) {
    if (closed_) return;
    inbox_.push_back(std::move(message));
    if (!waiting_) run();
}

void Session::overrun(size_t consumed) {
    if (closed_) return;
    status.push({scpi::kInputBufferOverrun, "the message was dropped"});
    sender_(std::string(), consumed);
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
        const std::string& message = inbox_.front();
        if (interpreter_.run(*this, message, &progress_) == scpi::Outcome::kWait) {
            wait();
            return;
        }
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
        self->waiting_ = false;
        self->run();
        if (self->waiting_) return false;
        self->waiter_registered_ = false;
        return true;
    });
}

void Session::arm_operation_complete() {
    if (!capture_pending(board_)) {
        status.set_event(scpi::kEsrOperationComplete);
        return;
    }
    if (opc_armed_) return;
    opc_armed_ = true;
    std::weak_ptr<Session> weak = shared_from_this();
    owner_.add_waiter([weak](double) {
        std::shared_ptr<Session> self = weak.lock();
        if (!self || self->closed_) return true;
        if (capture_pending(self->board_)) return false;
        self->opc_armed_ = false;
        self->status.set_event(scpi::kEsrOperationComplete);
        return true;
    });
}

}  // namespace qzserver
