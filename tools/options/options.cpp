#include "options.h"

#include <cstring>

namespace qz_options {

bool is_help(const char* arg) { return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0; }

int usage_error(const Program& program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program.name, message.c_str());
    program.usage(stderr);
    return program.usage_error;
}

int help(const Program& program, int rest) {
    if (rest > 0) return usage_error(program, "the help takes no further arguments");
    program.usage(stdout);
    return 0;
}

bool answer(const Program& program, int argc, char** argv, int* status) {
    if (argc < 2) return false;
    if (is_help(argv[1])) {
        *status = help(program, argc - 2);
        return true;
    }
    if (std::strcmp(argv[1], "--version") != 0) return false;
    if (argc > 2) {
        *status = usage_error(program, "--version takes no further arguments");
    } else {
        std::printf("%s %s\n", program.name, program.version);
        *status = 0;
    }
    return true;
}

}  // namespace qz_options
