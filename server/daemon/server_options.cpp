/*
 * Fills an Options from the command line, left to right, over the defaults its fields start with.
 * parse_options() matches each argument, takes the value after it where the option has one, and
 * hands numbers and addresses to two helpers that write their result only on success. The first
 * bad argument stops the parse with a one-line reason; options stored before it stay changed, so
 * the caller must not go on with them after a false.
 */
#include "server_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qzserver {

namespace {

// The defaults quoted here are copies of the initial values in Options (ports 5025 and 8080, 16
// and 32 connections, 600 seconds): change both together.
const char kUsage[] =
    "Usage: qz-server [--scpi ADDR:PORT] [--max-clients N] [--idle-timeout SECONDS] [--reset]\n"
    "                 [--http ADDR:PORT|off] [--http-allow-host NAME]... [--http-max-clients N]\n"
    "       qz-server -h | --help | --version | --commands\n"
    "\n"
    "Serves the board over SCPI on a raw TCP socket (default 127.0.0.1:5025),\n"
    "and a live oscilloscope and generator page over HTTP (default 127.0.0.1:8080).\n"
    "SCPI has no authentication: listen on another address only on a network\n"
    "you trust, or reach the board through an SSH tunnel (see qz-server(1)).\n"
    "\n"
    "  --scpi ADDR:PORT        numeric address to listen on; [ADDR]:PORT for IPv6, port 0 any free one\n"
    "  --max-clients N         connections at once (default 16); more are refused\n"
    "  --idle-timeout SECONDS  closes a connection silent this long (default 600, 0 never)\n"
    "  --http ADDR:PORT|off    where the web page listens, or no page\n"
    "  --http-allow-host NAME  a host name the page may be reached by (repeatable);\n"
    "                          the address and localhost's names always are\n"
    "  --http-max-clients N    HTTP and WebSocket connections at once (default 32)\n"
    "  --reset                 puts the board into its defaults at start\n"
    "  --commands              prints the command reference (Markdown)\n"
    "\n"
    "Prints the address it listens on, then serves until SIGTERM or SIGINT.\n"
    "Exit status: 0 stopped by a signal, 1 the board or the address failed, 2 usage error.\n";

// Decimal, up to and including max. A leading sign is refused first because strtoul() accepts one
// and would turn -1 into its largest value.
bool parse_unsigned(const char* text, unsigned long max, unsigned long* value) {
    if (!*text || *text == '-' || *text == '+') return false;
    char* end = nullptr;
    // strtoul() sets errno on overflow but does not clear it, so an older error would make a good
    // number fail.
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    // end points at the first character not read: 80x stops at the x and is refused.
    if (errno || *end || v > max) return false;
    *value = v;
    return true;
}

bool parse_endpoint(const std::string& text, std::string* host_out, unsigned short* port_out) {
    // The last colon splits off the port, so an IPv6 address keeps its own: [::1]:5025 gives [::1]
    // and 5025, and the brackets come off below.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned long port = 0;
    if (!parse_unsigned(text.c_str() + colon + 1, 65535, &port)) return false;
    // A numeric address only: no name is looked up.
    unsigned char address[sizeof(in6_addr)];
    // Only the verdict counts and the parsed bytes are dropped; the buffer has the size of an IPv6
    // address, so either family fits.
    if (inet_pton(AF_INET, host.c_str(), address) != 1 && inet_pton(AF_INET6, host.c_str(), address) != 1)
        return false;
    *host_out = host;
    *port_out = static_cast<unsigned short>(port);
    return true;
}

}  // namespace

// A repeated option replaces its earlier value, except for the allowed host names, which add up.
bool parse_options(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Keeps every argv[++i] below within the array; an option that ends the line without its
        // value falls to the last branch and is refused.
        const bool has_value = i + 1 < argc;
        unsigned long n = 0;
        if (arg == "--commands") {
            // argc counts the program's name, so 2 means --commands stands alone.
            if (argc != 2) {
                *error = arg + " takes no other argument";
                return false;
            }
            o->commands = true;
        } else if (arg == "--scpi" && has_value) {
            // Moving i onto the value lets the message quote argv[i] and the loop carry on after
            // it.
            if (!parse_endpoint(argv[++i], &o->scpi_host, &o->scpi_port)) {
                *error = std::string("--scpi: '") + argv[i] + "' is not ADDR:PORT";
                return false;
            }
        } else if (arg == "--max-clients" && has_value) {
            // A limit of 0 would refuse every client, so it is an error here, while the idle
            // timeout takes 0 as none.
            if (!parse_unsigned(argv[++i], 100000, &n) || n == 0) {
                *error = std::string("--max-clients: '") + argv[i] + "' is not a number from 1 to 100000";
                return false;
            }
            o->max_clients = n;
        } else if (arg == "--idle-timeout" && has_value) {
            if (!parse_unsigned(argv[++i], 86400, &n)) {
                *error = std::string("--idle-timeout: '") + argv[i] + "' is not a number of seconds up to 86400";
                return false;
            }
            o->idle_timeout_s = static_cast<unsigned>(n);
        } else if (arg == "--http" && has_value) {
            // i is on the value from here on, so the address check reads argv[i] again. After
            // --http off, a later --http with an address turns the page back on.
            o->http = std::string(argv[++i]) != "off";
            o->http_given = true;
            if (o->http && !parse_endpoint(argv[i], &o->http_host, &o->http_port)) {
                *error = std::string("--http: '") + argv[i] + "' is not ADDR:PORT or off";
                return false;
            }
        } else if (arg == "--http-allow-host" && has_value) {
            const std::string name = argv[++i];
            // A bare name only: lab.local:8080 fails on its colon.
            if (name.empty() || name.find_first_of(" \t/:@") != std::string::npos) {
                *error = "--http-allow-host: '" + name + "' is not a host name";
                return false;
            }
            o->http_allow_hosts.push_back(name);
        } else if (arg == "--http-max-clients" && has_value) {
            if (!parse_unsigned(argv[++i], 100000, &n) || n == 0) {
                *error = std::string("--http-max-clients: '") + argv[i] + "' is not a number from 1 to 100000";
                return false;
            }
            o->http_max_clients = n;
        } else if (arg == "--reset") {
            o->reset = true;
        } else {
            *error = "unknown argument '" + arg + "'";
            return false;
        }
    }
    return true;
}

void print_usage(FILE* out) { std::fputs(kUsage, out); }

}  // namespace qzserver
