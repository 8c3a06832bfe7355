// The daemon's command line.
#ifndef QZ_SERVER_SERVER_OPTIONS_H
#define QZ_SERVER_SERVER_OPTIONS_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace qzserver {

struct Options {
    std::string scpi_host = "127.0.0.1";
    unsigned short scpi_port = 5025;
    size_t max_clients = 16;
    unsigned idle_timeout_s = 600;
    // The web page: off, or where it listens; names a browser may call it by
    // besides the address and localhost's.
    bool http = true;
    bool http_given = false;  // --http named: its address must be had
    std::string http_host = "127.0.0.1";
    unsigned short http_port = 8080;
    std::vector<std::string> http_allow_hosts;
    size_t http_max_clients = 32;
    bool reset = false;
    bool commands = false;  // --commands: print the reference and exit
};

// Parses argv (-h, --help and --version are the shared options'); false
// with *error set (a one-line reason) on a usage error.
bool parse_options(int argc, char** argv, Options* options, std::string* error);

void print_usage(FILE* out);

}  // namespace qzserver

#endif
