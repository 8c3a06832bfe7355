// set: changes what the world outside the board does (levels on its inputs,
// its analog parts' errors, ...) through keys that the devices declare.
#include <cstdio>

#include "parse.h"
#include "registry.h"
#include "settings.h"
#include "verb.h"

namespace qzsim {
namespace {

int run_set(const std::vector<std::string>& args);

const Verb kSet{"set", "set DIR KEY VALUE... | set --keys",
                "change a board setting (set --keys lists them)", run_set};

int list_keys() {
    for (const SettingKey* k : setting_keys()) std::printf("%-16s %-18s %s\n", k->pattern, k->value, k->summary);
    return 0;
}

int run_set(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--keys") return list_keys();
    if (args.size() < 3) return usage_error(kSet);
    Board board;
    if (!open_board(args[0], &board)) return 2;
    std::string value = args[2];
    for (size_t i = 3; i < args.size(); ++i) value += " " + args[i];
    std::string error;
    if (!apply_setting(board, args[1], value, &error)) return fail(error);
    // What depends on the setting shows at once, as it would to a program.
    run_ticks(board);
    return 0;
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_VERB(Set, qzsim::kSet)
