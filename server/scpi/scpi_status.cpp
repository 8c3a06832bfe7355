/*
 * Turns a pushed error into two records, a queue entry and an ESR bit, which are then read and
 * cleared independently. The status byte is not stored but computed from both and the masks when
 * asked.
 */
#include "scpi_status.h"

namespace scpi {

namespace {

uint8_t event_of(int code) {
    if (code <= -100 && code > -200) return kEsrCommandError;
    if (code <= -200 && code > -300) return kEsrExecutionError;
    if (code <= -300 && code > -400) return kEsrDeviceError;
    if (code <= -400 && code > -500) return kEsrQueryError;
    // Positive codes count as device errors; 0 and negative codes outside the four classes set no
    // bit.
    return code > 0 ? kEsrDeviceError : 0;
}

}  // namespace

void StatusModel::push(const Error& error) {
    if (error.code == kNoError) return;
    // Set before the depth check, so an error that finds the queue full still shows in the ESR.
    esr_ |= event_of(error.code);
    if (queue_.size() < kQueueDepth) {
        queue_.push_back(error);
    } else if (queue_.back().code != kQueueOverflow) {
        // The newest error is lost; the last place tells so.
        queue_.back() = Error{kQueueOverflow, {}};
    }
}

Error StatusModel::pop() {
    if (queue_.empty()) return Error{};
    Error e = queue_.front();
    queue_.pop_front();
    return e;
}

void StatusModel::clear() {
    queue_.clear();
    esr_ = 0;
}

uint8_t StatusModel::read_and_clear_esr() {
    const uint8_t value = esr_;
    esr_ = 0;
    return value;
}

uint8_t StatusModel::status_byte() const {
    uint8_t stb = 0;
    if (!queue_.empty()) stb |= kStbErrorQueue;
    if (esr_ & ese_) stb |= kStbEventSummary;
    // Must come last, as it tests the summary bits set above: a queued command error with ese_
    // 0x20 gives 0x24, and sre_ 0x20 then makes it 0x64.
    if (stb & sre_) stb |= kStbRequestService;
    return stb;
}

}  // namespace scpi
