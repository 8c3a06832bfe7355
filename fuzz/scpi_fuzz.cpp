// Fuzz target: bytes as a SCPI client would send them, through the framer
// (with small caps, so overruns happen), the parser, the values and the
// command tree with its current path, into handlers that convert every
// parameter the ways the daemon's do. No board and no I/O.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scpi_framer.h"
#include "scpi_interpreter.h"
#include "scpi_tree.h"

namespace {

using scpi::Call;
using scpi::Outcome;

// Every parameter converted as each kind of handler would, errors caught
// as the interpreter catches them.
Outcome convert_all(Call& c) {
    static const scpi::Choice choices[] = {{"SINusoid", 0}, {"SQUare", 1}, {"EXTernal2", 2}};
    for (size_t i = 0; i < c.count(); ++i) {
        try { c.number(i, {0, 125e6, 1000, "HZ"}); } catch (const scpi::CommandFailure&) {}
        try { c.number(i, {-5, 5, 0, "V"}); } catch (const scpi::CommandFailure&) {}
        try { c.integer(i, {-1, 4294967295.0, 1, ""}); } catch (const scpi::CommandFailure&) {}
        try { c.boolean(i); } catch (const scpi::CommandFailure&) {}
        try { c.choice(i, choices); } catch (const scpi::CommandFailure&) {}
        try { c.block(i); } catch (const scpi::CommandFailure&) {}
        try { c.text(i); } catch (const scpi::CommandFailure&) {}
    }
    if (c.query()) c.respond(std::to_string(c.suffix(0)) + "," + std::to_string(c.count()));
    return Outcome::kDone;
}

// Waits every other time it runs, as *OPC? does while a capture is pending.
Outcome sometimes_wait(Call& c) {
    static unsigned calls = 0;
    if (++calls % 2) return Outcome::kWait;
    c.respond("1");
    return Outcome::kDone;
}

const scpi::CommandRule kRules[] = {
    {"*IDN", nullptr, {0, 0}, convert_all, {0, 0}, "", ""},
    {"*OPC", convert_all, {0, 0}, sometimes_wait, {0, 0}, "", ""},
    {"SYSTem:ERRor[:NEXT]", nullptr, {0, 0}, convert_all, {0, 0}, "", ""},
    {"SOURce#:FREQuency[:FIXed]", convert_all, {1, 1}, convert_all, {0, 1}, "", ""},
    {"SOURce#:VOLTage[:LEVel][:IMMediate][:AMPLitude]", convert_all, {1, 1}, convert_all, {0, 1}, "", ""},
    {"SOURce#:VOLTage[:LEVel][:IMMediate]:OFFSet", convert_all, {1, 1}, convert_all, {0, 1}, "", ""},
    {"SOURce#:TRACe[:DATA]", convert_all, {1, 16384}, convert_all, {0, 0}, "", ""},
    {"[SENSe#]:INPut#:GAIN", convert_all, {1, 1}, convert_all, {0, 0}, "", ""},
    {"OUTPut#[:STATe]", convert_all, {1, 1}, convert_all, {0, 0}, "", ""},
    {"DIGital:PIN[:STATe]", convert_all, {2, 2}, convert_all, {1, 1}, "", ""},
    {"FORMat[:DATA]", convert_all, {1, 2}, convert_all, {0, 0}, "", ""},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const scpi::CommandTree tree(kRules, sizeof kRules / sizeof kRules[0]);
    static const scpi::Interpreter interpreter(tree);
    if (size == 0) return 0;
    // The first byte: how the bytes arrive, in pieces of 1 to 256.
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    ++data;
    --size;
    scpi::MessageFramer framer({4096, 1024});
    scpi::Context context;
    for (size_t at = 0; at < size; at += piece) {
        const char* chunk = reinterpret_cast<const char*>(data) + at;
        const size_t n = size - at < piece ? size - at : piece;
        for (size_t done = 0; done < n;) {
            size_t used = 0;
            const auto event = framer.feed(chunk + done, n - done, &used);
            done += used;
            if (event == scpi::MessageFramer::Event::kOverrun) context.status.push({scpi::kInputBufferOverrun, {}});
            if (event != scpi::MessageFramer::Event::kMessage) continue;
            const std::string message = framer.message();
            scpi::Progress progress;
            // A waiting unit runs again until it is done, as the board owner does.
            for (int round = 0; round < 4; ++round)
                if (interpreter.run(context, message, &progress) == Outcome::kDone) break;
        }
    }
    while (context.status.error_count()) context.status.pop().format();
    return 0;
}
