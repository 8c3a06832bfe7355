// One SCPI connection as the board owner sees it: its status model, its
// data format, the messages it has sent and not yet had run, and the one
// that waits (*WAI, *OPC?, ACQuire:WAIT?). Lives on the owner thread.
#ifndef QZ_SERVER_SESSION_H
#define QZ_SERVER_SESSION_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "board_owner.h"
#include "scpi_command.h"
#include "scpi_interpreter.h"

namespace qzserver {

// What the commands of every connection share, on the owner thread.
struct BoardState {
    bool capture_armed = false;  // ACQuire:ARM, until complete or stopped
    uint64_t arms = 0;           // captures armed so far: the latest one's number
    std::string serial = "0";    // from the calibration EEPROM's header
};

enum class DataFormat { kAscii, kReal32, kInt16 };

class Session : public scpi::Context, public std::enable_shared_from_this<Session> {
public:
    // Hands a message's reply (empty when it has none) and the bytes of the
    // message to the connection, on the owner thread; must not block.
    using Sender = std::function<void(std::string reply, size_t consumed)>;

    Session(BoardOwner& owner, BoardState& board, const scpi::Interpreter& interpreter, Sender sender)
        : owner_(owner), board_(board), interpreter_(interpreter), sender_(std::move(sender)) {}

    // Owner thread: a whole message from the connection.
    void deliver(std::string message);
    // Owner thread: the connection dropped a message over a limit; it
    // counts as kOverrunBytes of the connection's backlog until handled.
    void overrun();
    static constexpr size_t kOverrunBytes = 1;
    // Owner thread: the connection is gone; nothing more is sent.
    void close();

    BoardState& board() { return board_; }
    // Seconds the current wait has lasted, in the board's time.
    double waited() const { return waited_; }
    // ACQuire:ARM from this connection: the capture is its operation.
    void arm_capture();
    // Whether this connection's capture is armed and not yet complete
    // (neither stopped nor superseded by another arming).
    bool operation_pending();
    // *OPC: the operation-complete bit is set once nothing is pending.
    void arm_operation_complete();
    // Sets that bit now if *OPC asked for it and nothing is pending (the
    // status queries look first); true while it is still to come.
    bool settle_operation_complete();
    // The session defaults *RST restores.
    void reset_settings();
    // *CLS and *RST: an *OPC asked for is forgotten.
    void forget_operation_complete() { opc_armed_ = false; }

    DataFormat format = DataFormat::kAscii;
    bool swapped = false;  // FORMat:BORDer SWAPped: least significant byte first

private:
    void run();
    void wait();

    BoardOwner& owner_;
    BoardState& board_;
    const scpi::Interpreter& interpreter_;
    Sender sender_;
    struct Pending {
        std::string text;
        bool overrun;  // a message dropped: its place in the order
    };
    std::deque<Pending> inbox_;
    scpi::Progress progress_;
    bool waiting_ = false;
    bool waiter_registered_ = false;
    bool opc_armed_ = false;
    uint64_t armed_ = 0;  // the number of this connection's capture, 0 none
    bool closed_ = false;
    double waited_ = 0.0;
};


}  // namespace qzserver

#endif
