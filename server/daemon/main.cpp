// qz-server: the board over SCPI and as a web page. The main thread runs
// the event loop (Boost.Asio) and owns the board: it applies the commands of
// every connection, one at a time, between its network work.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "board_owner.h"
#include "board_serial.h"
#include "commands.h"
#include "options.h"
#include "server_options.h"
#include "qz.h"
#include "scpi_interpreter.h"
#include "scpi_listener.h"
#include "scpi_tree.h"
#include "session.h"
#include "web_hub.h"
#include "web_listener.h"

namespace {

constexpr int kStartFailure = 1;
// A message, blocks included, and one block: room for 16384 samples as
// ASCII numbers, and for both buffers as a block.
constexpr size_t kMaxMessage = 512 * 1024;
constexpr size_t kMaxBlock = 256 * 1024;
// Messages waiting to run and answers waiting to go, per connection.
constexpr size_t kMaxBacklog = 1024 * 1024;
constexpr int kHeapAnswer = 1024 * 1024;

int serve(const qzserver::Options& options) {
    namespace asio = boost::asio;
    const int status = qz_InitReset(options.reset ? 1 : 0);
    if (status != QZ_OK) {
        std::fprintf(stderr, "qz-server: the board could not be opened: %s\n", qz_GetError(status));
        qz_Release();
        return kStartFailure;
    }
    qzserver::BoardState board;
    board.serial = qzserver::board_serial();

    size_t count = 0;
    const scpi::CommandRule* rules = qzserver::command_specs(&count);
    const scpi::CommandTree tree(rules, count);
    const scpi::Interpreter interpreter(tree);
    asio::io_context io;
    qzserver::BoardOwner owner(io);
    std::unique_ptr<qzserver::ScpiListener> listener;
    try {
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(options.scpi_host), options.scpi_port);
        const qzserver::ConnectionLimits limits{options.max_clients,
                                                std::chrono::seconds(options.idle_timeout_s),
                                                {kMaxMessage, kMaxBlock}, kMaxBacklog};
        listener = std::make_unique<qzserver::ScpiListener>(
            io, endpoint,
            [&](qzserver::Session::Sender sender) {
                return std::make_shared<qzserver::Session>(owner, board, interpreter, std::move(sender));
            },
            limits);
    } catch (const boost::system::system_error& e) {
        std::fprintf(stderr, "qz-server: cannot listen on %s:%u: %s\n", options.scpi_host.c_str(),
                     static_cast<unsigned>(options.scpi_port), e.code().message().c_str());
        qz_Release();
        return kStartFailure;
    }
    const asio::ip::tcp::endpoint bound = listener->local_endpoint();
    std::cout << "qz-server: SCPI on " << bound << std::endl;

    // The page's captures, like another connection's, end the one an SCPI
    // connection armed: its *OPC? and *WAI stop waiting for it.
    qzweb::WebHub hub(io, owner, board.serial, [&board] {
        board.capture_armed = false;
        ++board.arms;
    });
    std::unique_ptr<qzweb::WebListener> web;
    if (options.http) {
        try {
            const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(options.http_host), options.http_port);
            qzweb::WebLimits limits;
            limits.max_connections = options.http_max_clients;
            web = std::make_unique<qzweb::WebListener>(io, endpoint, options.http_allow_hosts, hub, limits);
        } catch (const boost::system::system_error& e) {
            std::fprintf(stderr, "qz-server: cannot listen on %s:%u: %s\n", options.http_host.c_str(),
                         static_cast<unsigned>(options.http_port), e.code().message().c_str());
            // The default port taken (by another server) leaves SCPI serving;
            // an address asked for must be had.
            if (options.http_given) {
                qz_Release();
                return kStartFailure;
            }
            std::fprintf(stderr, "qz-server: serving no web page (name a free address with --http)\n");
        }
        if (web) std::cout << "qz-server: HTTP on " << web->local_endpoint() << std::endl;
    }

    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code&, int) {
        listener->close();
        if (web) web->close();
        hub.close();
        io.stop();
    });
    io.run();
    web.reset();
    listener.reset();
    qz_Release();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const qz_options::Program program{"qz-server", qz_GetVersion(), qzserver::print_usage,
                                      qz_options::kUsageError};
    int answered = 0;
    if (qz_options::answer(program, argc, argv, &answered)) return answered;
    qzserver::Options options;
    std::string error;
    if (!qzserver::parse_options(argc, argv, &options, &error)) return qz_options::usage_error(program, error);
    if (options.commands) {
        std::fputs(qzserver::command_reference().c_str(), stdout);
        return 0;
    }
    // A peer gone mid-answer is an error of that write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // Answers of both buffers (128 KiB) come from the heap, whose freed room
    // is used again, not each from pages of its own mapped and unmapped.
    mallopt(M_MMAP_THRESHOLD, kHeapAnswer);
    return serve(options);
}
