// Runs a program message unit by unit: parse, resolve against the command
// tree with the current path, check the parameter count, call the handler,
// queue the errors. The responses of one message make one reply.
#ifndef QZ_SCPI_INTERPRETER_H
#define QZ_SCPI_INTERPRETER_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "scpi_command.h"
#include "scpi_parser.h"
#include "scpi_tree.h"

namespace scpi {

// How far a message has run: kept while a handler waits.
struct Progress {
    size_t offset = 0;              // where the next unit (or the waiting one) begins
    std::vector<HeaderNode> path;   // the current path, views into the message
    std::string reply;              // the responses so far
};

class Interpreter {
public:
    explicit Interpreter(const CommandTree& tree) : tree_(tree) {}

    // Runs the message from progress->offset on. kWait: a handler waits,
    // run again with the same message and progress later. kDone: the reply
    // is whole (ends with a line feed when there is a response).
    Outcome run(Context& context, std::string_view message, Progress* progress) const;

private:
    // One unit, parsed; its failures throw CommandFailure.
    Outcome run_unit(Context& context, const Unit& unit, Progress* progress) const;

    const CommandTree& tree_;
};

}  // namespace scpi

#endif
