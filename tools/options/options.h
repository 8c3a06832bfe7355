// The command-line conventions every program of the project shares: -h or
// --help prints the usage on standard output and --version the version,
// each as the only argument, and the program exits 0; anything after one of
// them is a usage error. A usage error prints a message and the usage on
// standard error.
#ifndef QZ_OPTIONS_H
#define QZ_OPTIONS_H

#include <cstdio>
#include <string>

namespace qz_options {

// The exit status of a usage error, in every program but generate.
constexpr int kUsageError = 2;

struct Program {
    const char* name;          // starts each message and the version line
    const char* version;       // follows the name on the version line
    void (*usage)(FILE* out);  // prints the usage
    int usage_error;           // the exit status of a usage error
};

// -h or --help.
bool is_help(const char* arg);

// When argv[1] is -h, --help or --version, answers it and sets *status
// (a usage error when more arguments follow) and returns true; otherwise
// returns false and the program goes on.
bool answer(const Program& program, int argc, char** argv, int* status);

// The help itself, when it is all that was asked: `rest` arguments follow
// the help option. Returns the exit status.
int help(const Program& program, int rest);

// "NAME: MESSAGE" and the usage on standard error; returns the status.
int usage_error(const Program& program, const std::string& message);

}  // namespace qz_options

#endif
