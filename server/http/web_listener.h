// The page's HTTP and WebSocket server (Boost.Beast on the daemon's Asio
// loop): serves the page's own files, checks every request's Host and every
// upgrade's Origin, and hands each WebSocket to the hub as a viewer.
#ifndef QZ_SERVER_WEB_LISTENER_H
#define QZ_SERVER_WEB_LISTENER_H

#include <boost/asio.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "host_policy.h"
#include "web_hub.h"

namespace qzweb {

struct WebLimits {
    size_t max_connections = 32;  // HTTP and WebSocket together
    size_t max_header = 8 * 1024;  // a request's start line and headers
    size_t max_body = 4 * 1024;    // nothing served takes a body
    size_t max_message = 16 * 1024;  // a WebSocket message from the page
    size_t max_replies = 64;         // answers queued to a viewer that reads none
    std::chrono::seconds request_timeout{15};  // a whole request, header to body
};

class WebListener {
public:
    // Throws boost::system::system_error when the address cannot be bound.
    WebListener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
                const std::vector<std::string>& allowed_hosts, WebHub& hub, WebLimits limits);

    boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
    void close();

private:
    void accept();

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::unique_ptr<HostPolicy> policy_;
    WebHub& hub_;
    WebLimits limits_;
    std::shared_ptr<size_t> open_;  // connections open, shared with each
};

}  // namespace qzweb

#endif
