// The SCPI socket: accepts connections on one TCP address and gives each
// its own framer, input buffer and session. It runs on the io_context's
// thread, the board's owner, so a connection hands its messages to its
// session directly.
#ifndef QZ_SERVER_SCPI_LISTENER_H
#define QZ_SERVER_SCPI_LISTENER_H

#include <boost/asio.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "scpi_framer.h"
#include "session.h"

namespace qzserver {

struct ConnectionLimits {
    size_t max_connections;
    std::chrono::seconds idle_timeout;  // 0: none
    scpi::FramerLimits framer;
    // Bytes of messages handed to the owner and not yet run, and of replies
    // not yet sent, past which a connection reads no more until they drain.
    size_t max_backlog;
};

class ScpiListener {
public:
    // Makes a connection's session; called on the io_context's thread.
    using SessionFactory = std::function<std::shared_ptr<Session>(Session::Sender)>;

    // Throws boost::system::system_error when the address cannot be bound.
    ScpiListener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
                 SessionFactory factory, ConnectionLimits limits);

    boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
    void close();

private:
    void accept();
    void refuse(boost::asio::ip::tcp::socket socket);

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    SessionFactory factory_;
    ConnectionLimits limits_;
    std::shared_ptr<size_t> open_;  // connections open, shared with each
};

}  // namespace qzserver

#endif
