// The daemon's command table: every SCPI command, its handler over the
// board API (the qz_ functions of libqz), its parameters and what it does.
#ifndef QZ_SERVER_COMMANDS_H
#define QZ_SERVER_COMMANDS_H

#include <cstddef>
#include <string>

#include "scpi_command.h"

namespace qzserver {

const scpi::CommandRule* command_specs(size_t* count);

// The command reference in Markdown: one table a subsystem, in the
// table's order (docs/scpi.md holds it between its markers).
std::string command_reference();

}  // namespace qzserver

#endif
