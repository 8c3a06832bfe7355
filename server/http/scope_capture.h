// The page's captures: arms the acquisition, waits for its trigger without
// blocking the owner (a waiter), and reads both buffers out into a frame.
// Owner thread only.
#ifndef QZ_SERVER_SCOPE_CAPTURE_H
#define QZ_SERVER_SCOPE_CAPTURE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "board_owner.h"

namespace qzweb {

// A frame as it goes to the page, in one binary WebSocket message; every
// field little-endian:
//   0  "QZF1"                    16 float64 seconds between samples
//   4  uint32 frame number       24 uint32 decimation factor
//   8  uint32 samples per input  28 uint32 inputs (2)
//   12 int32 trigger's sample, -1 when the capture was not triggered
//   32 float32 volts of input 1, then of input 2
constexpr size_t kFrameHeader = 32;
constexpr uint32_t kFrameMagic = 0x31465A51;  // "QZF1"
using Frame = std::shared_ptr<const std::string>;

struct CaptureRequest {
    uint32_t number = 0;
    // Without a trigger in time, the buffers as they stand (an untriggered frame).
    bool auto_trigger = true;
    // Set from any thread: the capture stops and gives no frame.
    std::shared_ptr<std::atomic<bool>> cancel;
    // Called just before the engine is armed (a capture another front end
    // waits for is superseded then).
    std::function<void()> arming;
};

// Called on the owner thread with the frame, or null when cancelled or the
// board failed.
using FrameDone = std::function<void(Frame)>;

void capture(qzserver::BoardOwner& owner, const CaptureRequest& request, FrameDone done);

}  // namespace qzweb

#endif
