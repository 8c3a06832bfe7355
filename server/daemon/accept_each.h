// The accept loop both front ends share: each connection accepted is handed
// on, and an accept that fails (out of descriptors, say) is tried again a
// little later rather than in a spin. The loop ends when the acceptor closes.
#ifndef QZ_SERVER_ACCEPT_EACH_H
#define QZ_SERVER_ACCEPT_EACH_H

#include <boost/asio.hpp>

#include <chrono>
#include <utility>

namespace qzserver {

constexpr std::chrono::milliseconds kAcceptRetry{100};

template <typename OnSocket>
void accept_each(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::steady_timer& retry, OnSocket on_socket) {
    acceptor.async_accept([&acceptor, &retry, on_socket](boost::system::error_code ec,
                                                         boost::asio::ip::tcp::socket socket) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (ec) {
            retry.expires_after(kAcceptRetry);
            retry.async_wait([&acceptor, &retry, on_socket](boost::system::error_code e) {
                if (!e) accept_each(acceptor, retry, on_socket);
            });
            return;
        }
        on_socket(std::move(socket));
        accept_each(acceptor, retry, on_socket);
    });
}

}  // namespace qzserver

#endif
