/*
 * Runs one capture from arming to finished frame. capture() starts the acquisition and leaves a
 * waiter with the owner, which polls the trigger until it fires, the patience runs out or the
 * request is cancelled. read_out() then unrolls the ring buffers, oldest sample first, behind a
 * fixed header.
 */
#include "scope_capture.h"

#include <cstring>
#include <vector>

#include "qz.h"

namespace qzweb {

namespace {

constexpr uint32_t kSamples = QZ_ACQ_BUFFER_SIZE;
constexpr uint32_t kInputs = 2;
constexpr int32_t kNotTriggered = -1;
// An auto capture waits this much longer than the buffer takes to fill.
constexpr double kAutoMargin = 0.1;

template <typename T>
void put(std::string& bytes, size_t at, T value) {
    // Copies the value in the machine's own byte order, so the little-endian frame relies on a
    // little-endian processor.
    std::memcpy(&bytes[at], &value, sizeof value);
}

Frame read_out(uint32_t number, bool triggered) {
    uint32_t write = 0, at_trigger = 0, factor = 1;
    float rate = 0;
    if (qz_AcqGetWritePointer(&write) != QZ_OK || qz_AcqGetWritePointerAtTrig(&at_trigger) != QZ_OK ||
        qz_AcqGetDecimationFactor(&factor) != QZ_OK || qz_AcqGetSamplingRateHz(&rate) != QZ_OK)
        return nullptr;
    // The buffer is a ring, so the sample after the newest is the oldest; from the last position
    // this wraps to 0.
    const uint32_t oldest = (write + 1) % kSamples;
    auto bytes = std::make_shared<std::string>(kFrameHeader + kInputs * kSamples * sizeof(float), '\0');
    auto* first = reinterpret_cast<float*>(&(*bytes)[kFrameHeader]);
    uint32_t size = kSamples;
    if (qz_AcqGetDataV2(oldest, &size, first, first + kSamples) != QZ_OK || size != kSamples) return nullptr;
    // Turns a ring position into one counted from the oldest sample. Adding kSamples keeps the
    // difference from going below zero: trigger at 40 with oldest at 100 gives kSamples - 60.
    const int32_t trigger =
        triggered ? static_cast<int32_t>((at_trigger + kSamples - oldest) % kSamples) : kNotTriggered;
    put(*bytes, 0, kFrameMagic);
    put(*bytes, 4, number);
    put(*bytes, 8, kSamples);
    put(*bytes, 12, trigger);
    put(*bytes, 16, rate > 0 ? 1.0 / rate : 0.0);
    put(*bytes, 24, factor);
    put(*bytes, 28, kInputs);
    return bytes;
}

}  // namespace

void capture(qzserver::BoardOwner& owner, const CaptureRequest& request, FrameDone done) {
    float rate = 0;
    if (qz_AcqGetSamplingRateHz(&rate) != QZ_OK) return done(nullptr);
    // Comes after the rate is read, so a failure there does not disturb another front end's
    // capture.
    if (request.arming) request.arming();
    if (qz_AcqStart() != QZ_OK) return done(nullptr);
    const double patience = kSamples / rate + kAutoMargin;
    double waited = 0;
    // Answering true ends the waiter, false keeps it waiting. The lambda is mutable because waited
    // adds up inside it from call to call.
    owner.add_waiter([request, done, patience, waited](double slept) mutable {
        waited += slept;
        qz_acq_trig_state_t state = QZ_TRIG_STATE_WAITING;
        if (qz_AcqGetTriggerState(&state) != QZ_OK) {
            done(nullptr);
            return true;
        }
        const bool triggered = state == QZ_TRIG_STATE_TRIGGERED;
        // A capture that is complete is shown, even one cancelled meanwhile.
        if (!triggered && request.cancel && request.cancel->load()) {
            qz_AcqStop();
            done(nullptr);
            return true;
        }
        if (!triggered && !(request.auto_trigger && waited >= patience)) return false;
        // Without a trigger the engine is still running, so it is stopped before the buffers are
        // read.
        if (!triggered) qz_AcqStop();
        done(read_out(request.number, triggered));
        return true;
    });
}

}  // namespace qzweb
