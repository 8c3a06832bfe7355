// Which names a browser may reach the page by. A page on a local address
// that drives hardware is a target for every other site open in the same
// browser: a rebound DNS name carries that site's Host, a cross-site
// WebSocket its Origin, so both are checked against the names here.
#ifndef QZ_SERVER_HOST_POLICY_H
#define QZ_SERVER_HOST_POLICY_H

#include <string>
#include <string_view>
#include <vector>

namespace qzweb {

class HostPolicy {
public:
    // The address listened on (its literal is allowed unless it is a
    // wildcard), the port bound, and more names allowed.
    HostPolicy(const std::string& listen_address, unsigned short port, const std::vector<std::string>& names);

    // A Host header: an allowed name, and the port bound (80 when absent).
    bool host_allowed(std::string_view host) const;
    // An Origin header: http:// and an allowed host; "null" and others not.
    bool origin_allowed(std::string_view origin) const;

private:
    std::vector<std::string> names_;  // lower case, IPv6 literals in brackets
    unsigned short port_;
};

}  // namespace qzweb

#endif
