// qz-sim shell: one command of the board's shell, given as its words, run
// as a program of the board runs it. The emulator starts it in the place of
// a system command that a program of the board starts.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
#include "parse.h"
#include "real.h"
#include "verb.h"
#include "../models/board_system.h"

namespace qzsim {
namespace {

int run_shell(const std::vector<std::string>& args);
const Verb kShell{"shell", "shell DIR -- COMMAND [ARGS...]",
                  "serve one command by the board's shell (a reboot ends this process too)", run_shell};

int run_shell(const std::vector<std::string>& args) {
    if (args.size() < 3 || args[1] != "--") return usage_error(kShell);
    Board board;
    if (!open_board(args[0], &board)) return 2;
    bool ends = false;
    const int status = serve_shell_words(board, std::vector<std::string>(args.begin() + 2, args.end()), &ends);
    // As the board's programs end in its reboot, the one that asked for it too.
    if (ends) real::next_kill()(getpid(), SIGKILL);
    return status;
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_VERB(Shell, qzsim::kShell)
