/*
 * Decides whether a Host or Origin header names this server. The constructor gathers the allowed
 * names in the form split_authority() produces, lower case with IPv6 in brackets, so a check is a
 * plain comparison. origin_allowed() takes off the scheme and hands the rest to host_allowed(),
 * which wants both a listed name and the bound port.
 */
#include "host_policy.h"

#include <algorithm>
#include <cctype>

namespace qzweb {

namespace {

constexpr unsigned short kDefaultHttpPort = 80;

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool is_wildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

// "name", "name:port", "[v6]" or "[v6]:port" into the name and the port;
// false for anything else (an empty name, a bad port, a user part).
bool split_authority(std::string_view text, std::string* name, unsigned* port) {
    *port = kDefaultHttpPort;
    // Stays empty when no port is given, and the default then stands.
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        *name = lower(text.substr(0, close + 1));
        text.remove_prefix(close + 1);
        if (!text.empty()) {
            if (text.front() != ':') return false;
            port_text = text.substr(1);
            if (port_text.empty()) return false;
        }
    } else {
        // The first colon splits, so an IPv6 address without brackets, such as "::1", leaves an
        // empty name and is refused below.
        const size_t colon = text.find(':');
        *name = lower(text.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = text.substr(colon + 1);
            if (port_text.empty()) return false;
        }
    }
    if (name->empty() || name->find_first_of("@/\\ \t") != std::string::npos) return false;
    if (!port_text.empty()) {
        // Five digits cannot overflow p. 99999 still parses, but equals no port an unsigned short
        // can hold.
        if (port_text.size() > 5) return false;
        unsigned p = 0;
        for (const char c : port_text) {
            if (c < '0' || c > '9') return false;
            p = p * 10 + static_cast<unsigned>(c - '0');
        }
        *port = p;
    }
    return true;
}

}  // namespace

HostPolicy::HostPolicy(const std::string& listen_address, unsigned short port, const std::vector<std::string>& names)
    : names_{"localhost", "127.0.0.1", "[::1]"}, port_(port) {
    if (!is_wildcard(listen_address)) {
        // A colon marks an IPv6 literal, which gets its brackets here: "fe80::1" is stored as
        // "[fe80::1]".
        const bool v6 = listen_address.find(':') != std::string::npos;
        names_.push_back(lower(v6 ? "[" + listen_address + "]" : listen_address));
    }
    for (const std::string& n : names) names_.push_back(lower(n));
}

bool HostPolicy::host_allowed(std::string_view host) const {
    std::string name;
    unsigned port = 0;
    // A bare "localhost" counts as port 80, so it passes only when that is the port bound.
    if (!split_authority(host, &name, &port) || port != port_) return false;
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool HostPolicy::origin_allowed(std::string_view origin) const {
    constexpr std::string_view kScheme = "http://";
    if (origin.size() <= kScheme.size() || lower(origin.substr(0, kScheme.size())) != kScheme) return false;
    return host_allowed(origin.substr(kScheme.size()));
}

}  // namespace qzweb
