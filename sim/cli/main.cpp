// qz-sim: makes, runs programs on, inspects and changes emulated boards.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qz_version.h"
#include "verb.h"

namespace qzsim {

static std::vector<Verb>& verb_list() {
    static auto* v = new std::vector<Verb>();
    return *v;
}

void register_verb(const Verb& verb) { verb_list().push_back(verb); }
const std::vector<Verb>& verbs() { return verb_list(); }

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
                 "       qz-sim --help | --version\n\n"
                 "Emulates the Quazel board for unmodified programs. A board is a directory;\n"
                 "its registers, EEPROM, chips and clock persist between programs.\n\nverbs:\n");
    for (const auto& v : qzsim::verbs()) std::fprintf(out, "  %-44s %s\n", v.usage, v.summary);
    std::fprintf(out, "\nSee qz-sim(1) and docs/emulator.md for what each device model does.\n");
}

int main(int argc, char** argv) {
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") ||
        !std::strcmp(argv[1], "help")) {
        print_help(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (!std::strcmp(argv[1], "--version")) {
        std::printf("qz-sim %s\n", QZ_VERSION_REPORT);
        return 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& v : qzsim::verbs())
        if (!std::strcmp(v.name, argv[1])) return v.run(args);
    std::fprintf(stderr, "qz-sim: unknown verb '%s' (qz-sim --help lists them)\n", argv[1]);
    return 2;
}
