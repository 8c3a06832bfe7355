// qz-sim: makes, runs programs on, inspects and changes emulated boards.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "qz_version.h"
#include "verb.h"

namespace qzsim {

// The list is built on first use, so it is ready even when register_verb is called during static
// initialisation, whose order between source files is not fixed. It is never deleted, so it also
// stays valid while the program exits.
static std::vector<Verb>& verb_list() {
    static auto* v = new std::vector<Verb>();
    return *v;
}

// Verbs keep the order in which they were registered. Duplicate names are not checked: main runs
// the first match.
void register_verb(const Verb& verb) { verb_list().push_back(verb); }
const std::vector<Verb>& verbs() { return verb_list(); }

// Returns the exit status as well as printing, so a verb can end with "return fail(...)".
int fail(const std::string& message) {
    std::fprintf(stderr, "qz-sim: %s\n", message.c_str());
    return 2;
}

int usage_error(const Verb& verb) {
    std::fprintf(stderr, "usage: qz-sim %s\n", verb.usage);
    return 2;
}

}  // namespace qzsim

static void print_help(FILE* out) {
    std::fprintf(out,
                 "usage: qz-sim VERB ARGS...\n"
                 "       qz-sim -h | --help | --version\n"
                 "       qz-sim VERB -h | --help\n\n"
                 "Emulates the Quazel board for unmodified programs. A board is a directory;\n"
                 "its registers, EEPROM, chips and clock persist between programs.\n\nverbs:\n");
    for (const auto& v : qzsim::verbs()) std::fprintf(out, "  %-44s %s\n", v.usage, v.summary);
    std::fprintf(out, "\nSee qz-sim(1) and docs/emulator.md for what each device model does.\n");
}

static const char kVersion[] = QZ_VERSION_REPORT;

// The verb whose help is asked for.
static const qzsim::Verb* g_verb = nullptr;

static void print_verb_help(FILE* out) { std::fprintf(out, "usage: qz-sim %s\n%s\n", g_verb->usage, g_verb->summary); }

// Started on a board (by a script of the board, or as qz-sim run's program),
// qz-sim has the emulator preloaded and attached through its environment,
// beside its own use of the board it names: the library's calls would wait
// for the board's lock while qz-sim holds it. The board is qz-sim's own to
// open, so the library leaves it.
static void leave_preloaded_board() {
    using Detach = void (*)();
    if (!std::getenv("QZ_SIM_BOARD")) return;
    if (auto detach = reinterpret_cast<Detach>(dlsym(RTLD_DEFAULT, "qzsim_detach"))) detach();
}

int main(int argc, char** argv) {
    leave_preloaded_board();
    const qz_options::Program program{"qz-sim", kVersion, print_help, qz_options::kUsageError};
    if (argc < 2) {
        print_help(stderr);
        return qz_options::kUsageError;
    }
    // "help" is --help in a word.
    if (!std::strcmp(argv[1], "help")) argv[1] = const_cast<char*>("--help");
    int status = 0;
    if (qz_options::answer(program, argc, argv, &status)) return status;
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& v : qzsim::verbs()) {
        if (std::strcmp(v.name, argv[1]) != 0) continue;
        if (!args.empty() && qz_options::is_help(args[0].c_str())) {
            g_verb = &v;
            return qz_options::help({"qz-sim", kVersion, print_verb_help, qz_options::kUsageError},
                                    static_cast<int>(args.size()) - 1);
        }
        return v.run(args);
    }
    std::fprintf(stderr, "qz-sim: unknown verb '%s' (qz-sim --help lists them)\n", argv[1]);
    return qz_options::kUsageError;
}
