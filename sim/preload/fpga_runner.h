// The FPGA runs on its own while a program runs. A program that has board
// memory mapped may poll a register without ever calling into the
// emulator; for it, a thread of the program brings the board up to its
// time about every millisecond, for as long as board time moves between
// calls. The thread ends when there is nothing to run, before the program
// exits, and is not there in a forked child (which starts its own when it
// maps board memory).
#ifndef QZSIM_FPGA_RUNNER_H
#define QZSIM_FPGA_RUNNER_H

namespace qzsim::dispatch {

// One step of the FPGA, with the board held: false when board time no
// longer moves on its own (the thread then ends).
using FpgaStep = bool (*)();

// Starts the thread unless it runs already.
void start_fpga_runner(FpgaStep step);
// Ends the thread and waits (briefly) until it is out of the emulator.
void stop_fpga_runner();

}  // namespace qzsim::dispatch

#endif
