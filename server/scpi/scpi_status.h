// The IEEE 488.2 status model of one connection: error queue, standard
// event status register (ESR) with its enable mask, service request enable
// and the status byte.
#ifndef QZ_SCPI_STATUS_H
#define QZ_SCPI_STATUS_H

#include <cstddef>
#include <cstdint>
#include <deque>

#include "scpi_error.h"

namespace scpi {

// Standard event status register bits.
enum EventBit : uint8_t {
    kEsrOperationComplete = 1u << 0,
    kEsrQueryError = 1u << 2,
    kEsrDeviceError = 1u << 3,
    kEsrExecutionError = 1u << 4,
    kEsrCommandError = 1u << 5,
    kEsrPowerOn = 1u << 7,
};

// Status byte bits.
enum StatusBit : uint8_t {
    kStbErrorQueue = 1u << 2,
    kStbMessageAvailable = 1u << 4,
    kStbEventSummary = 1u << 5,
    kStbRequestService = 1u << 6,
};

class StatusModel {
public:
    // Entries the error queue holds; the last place goes to -350 on overflow.
    static constexpr size_t kQueueDepth = 32;

    // Queues an error and sets the ESR bit of its class.
    void push(const Error& error);
    // The oldest error, removed; 0,"No error" when there is none.
    Error pop();
    size_t error_count() const { return queue_.size(); }

    // *CLS: the queue and the ESR emptied (the enable masks stay).
    void clear();
    // *ESR?: the register, which reading clears.
    uint8_t read_and_clear_esr();
    void set_event(uint8_t bits) { esr_ |= bits; }

    void set_ese(uint8_t mask) { ese_ = mask; }
    uint8_t ese() const { return ese_; }
    // Bit 6 of a service request enable is ignored, as 488.2 asks.
    void set_sre(uint8_t mask) { sre_ = mask & ~kStbRequestService; }
    uint8_t sre() const { return sre_; }
    // *STB?: the status byte, summary bits included; nothing is cleared.
    uint8_t status_byte() const;

private:
    std::deque<Error> queue_;
    uint8_t esr_ = kEsrPowerOn;
    uint8_t ese_ = 0;
    uint8_t sre_ = 0;
};

}  // namespace scpi

#endif
