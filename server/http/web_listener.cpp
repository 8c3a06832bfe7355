/*
 * Admits sockets up to a limit, answers plain requests with assets and turns permitted upgrades
 * into viewers. A WebListener starts an HttpConnection for each socket it admits; this goes round
 * through read, on_read and reply until it ends or an upgrade moves its socket and Slot into a
 * WebSocketViewer. The viewer joins the hub after the handshake, then passes messages in and sends
 * text and frames out. Pending handlers keep both kinds of connection alive, and both refer to the
 * hub and the listener's limits, which have to outlive them.
 */
#include "web_listener.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "accept_each.h"
#include "web_assets.h"

namespace qzweb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kSocketPath = "/ws";
constexpr unsigned kHttp11 = 11;
// Only the page's own origin may script, load or connect.
constexpr const char* kContentPolicy =
    "default-src 'self'; img-src 'self' data: blob:; connect-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";

// Holds one of the open connections while it lives.
class Slot {
public:
    // The count is a plain size_t, so slots have to be made and destroyed on one thread. Shared
    // ownership lets a slot that outlives the listener still count down.
    explicit Slot(std::shared_ptr<size_t> open) : open_(std::move(open)) { ++*open_; }
    ~Slot() { --*open_; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    std::shared_ptr<size_t> open_;
};

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }
// Cuts off the query: "/app.js?v=2" gives "/app.js", and a target without '?' stays whole. The
// result borrows from the request and must not outlive it.
std::string_view path_of(beast::string_view target) { return view(target).substr(0, view(target).find('?')); }

template <typename Body>
void add_common_headers(http::response<Body>& res) {
    res.set(http::field::server, "qz-server");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Content-Security-Policy", kContentPolicy);
}

http::response<http::string_body> plain(http::status status, std::string text, bool keep_alive) {
    http::response<http::string_body> res{status, kHttp11};
    add_common_headers(res);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(text) + "\n";
    res.keep_alive(keep_alive);
    // Sets Content-Length from the body, so the body has to be final by now: "not found" with its
    // newline gives 10.
    res.prepare_payload();
    return res;
}

// Needs a shared_ptr owner before start(), since the handlers use shared_from_this() to keep the
// viewer alive. At most one read and one write are in flight; what arrives during a write waits in
// replies_, state_ or frame_.
class WebSocketViewer : public Viewer, public std::enable_shared_from_this<WebSocketViewer> {
public:
    WebSocketViewer(tcp::socket socket, WebHub& hub, const WebLimits& limits, std::unique_ptr<Slot> slot)
        : ws_(std::move(socket)), hub_(hub), limits_(limits), slot_(std::move(slot)) {}

    void start(http::request<http::string_body> request) {
        // The WebSocket stream has timeouts of its own, set on the next line; a deadline on the
        // TCP stream beneath would interfere with them.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "qz-server"); }));
        ws_.read_message_max(limits_.max_message);
        // Each message in one frame: a frame is drawn whole or not at all.
        ws_.auto_fragment(false);
        auto self = shared_from_this();
        ws_.async_accept(request, [self](error_code ec) {
            if (ec) return;
            self->accepted_ = true;
            self->hub_.join(self);
            self->read();
        });
    }

    void send_text(std::string text, bool is_state) override {
        if (closed_) return;
        if (is_state) {
            // A newer state overwrites one still unsent, so a slow viewer skips the states
            // between.
            state_ = std::move(text);
        } else {
            // A viewer that sends and never reads gets cut off, not a backlog.
            if (replies_.size() >= limits_.max_replies) return shut();
            // With the default limit of 64, a 65th waiting reply closes the connection. The text
            // being written sits in out_text_ and does not count.
            replies_.push_back(std::move(text));
        }
        write();
    }

    void send_frame(Frame frame) override {
        if (closed_) return;
        // Replaces a frame not yet begun: if 2 and 3 arrive while 1 is being written, 2 is dropped
        // and 3 takes its place.
        frame_ = std::move(frame);
        write();
    }

private:
    void read() {
        auto self = shared_from_this();
        ws_.async_read(in_, [self](error_code ec, size_t) {
            if (ec) return self->shut();
            if (!self->ws_.got_text()) {
                self->send_text(R"({"type":"error","message":"messages to the board are JSON text"})", false);
            } else {
                const auto data = self->in_.cdata();
                // The text is a view into in_, which is emptied right after the call, so the hub
                // has to copy what it wants to keep.
                self->hub_.message(self, std::string_view(static_cast<const char*>(data.data()), data.size()));
            }
            self->in_.consume(self->in_.size());
            if (!self->closed_) self->read();
        });
    }

    // Starts the next write unless one is running; done calls it again, so the waiting data drains
    // one message at a time, as Beast allows only one async_write on a stream at once. Replies go
    // before state, and a frame goes only when no text waits.
    void write() {
        if (writing_ || closed_) return;
        auto self = shared_from_this();
        auto done = [self](error_code ec, size_t) {
            self->writing_ = false;
            self->out_frame_.reset();
            if (ec) return self->shut();
            self->write();
        };
        if (!replies_.empty() || state_) {
            if (!replies_.empty()) {
                out_text_ = std::move(replies_.front());
                replies_.pop_front();
            } else {
                out_text_ = std::move(*state_);
                // A moved-from optional still holds a value; without the reset write() would take
                // it for another state to send.
                state_.reset();
            }
            writing_ = true;
            ws_.text(true);
            ws_.async_write(asio::buffer(out_text_), done);
        } else if (frame_) {
            out_frame_ = std::move(frame_);
            frame_.reset();
            writing_ = true;
            ws_.binary(true);
            ws_.async_write(asio::buffer(*out_frame_), done);
        }
    }

    // Can be reached again, because closing the socket ends a pending read or write with an error
    // that leads back here; closed_ lets only the first call act. It is set before leave(), so
    // anything the hub sends from there is ignored. No WebSocket closing handshake takes place.
    void shut() {
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
        if (accepted_) hub_.leave(shared_from_this());
    }

    websocket::stream<beast::tcp_stream> ws_;
    WebHub& hub_;
    const WebLimits& limits_;
    std::unique_ptr<Slot> slot_;
    beast::flat_buffer in_;
    std::deque<std::string> replies_;
    std::optional<std::string> state_;
    Frame frame_;
    // Asio does not copy the bytes it writes, so this and out_frame_ have to stay unchanged until
    // done runs.
    std::string out_text_;
    Frame out_frame_;
    bool writing_ = false;
    bool accepted_ = false;
    bool closed_ = false;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(tcp::socket socket, const HostPolicy& policy, WebHub& hub, const WebLimits& limits,
                   std::unique_ptr<Slot> slot)
        : stream_(std::move(socket)), buffer_(limits.max_header + limits.max_body), policy_(policy), hub_(hub),
          limits_(limits), slot_(std::move(slot)) {}

    void read() {
        // A parser serves one message, so each request gets a new one, while buffer_ stays and may
        // already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.max_header));
        parser_->body_limit(limits_.max_body);
        stream_.expires_after(limits_.request_timeout);
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](error_code ec, size_t) { self->on_read(ec); });
    }

private:
    void on_read(error_code ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::connection_reset)
            return shut();
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return reply(plain(http::status::request_header_fields_too_large, "headers too large", false));
        if (ec == http::error::body_limit) return reply(plain(http::status::payload_too_large, "body too large", false));
        if (ec) return reply(plain(http::status::bad_request, "malformed request: " + ec.message(), false));

        http::request<http::string_body> req = parser_->release();
        const bool keep = req.keep_alive();
        // Checked before path and method. A missing or repeated Host is refused just like a
        // foreign one.
        if (req.count(http::field::host) != 1 || !policy_.host_allowed(view(req[http::field::host])))
            return reply(plain(http::status::forbidden, "this server is not reached by that host name", false));
        const std::string_view path = path_of(req.target());
        if (websocket::is_upgrade(req)) {
            if (path != kSocketPath) return reply(plain(http::status::not_found, "no WebSocket here", false));
            if (req.count(http::field::origin) != 1 || !policy_.origin_allowed(view(req[http::field::origin])))
                return reply(plain(http::status::forbidden, "WebSocket from another origin", false));
            stream_.expires_never();
            // The slot moves along with the socket, so the count of open connections stays the
            // same; this object ends with an empty slot_ once its handler returns.
            std::make_shared<WebSocketViewer>(stream_.release_socket(), hub_, limits_, std::move(slot_))
                ->start(std::move(req));
            return;
        }
        // Nothing served over plain HTTP changes the board: only reads exist.
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            auto res = plain(http::status::method_not_allowed, "only GET and HEAD", keep);
            res.set(http::field::allow, "GET, HEAD");
            return reply(std::move(res));
        }
        const Asset* asset = find_asset(path);
        if (!asset) return reply(plain(http::status::not_found, "not found", keep));
        http::response<http::string_body> res{http::status::ok, kHttp11};
        add_common_headers(res);
        res.set(http::field::content_type, beast::string_view(asset->type.data(), asset->type.size()));
        if (req.method() == http::verb::get) res.body().assign(asset->body.data(), asset->body.size());
        res.keep_alive(keep);
        res.prepare_payload();
        // The body is empty for HEAD, so prepare_payload() has set length 0; this puts in what GET
        // would report, such as 1500 for an asset of 1500 bytes.
        if (req.method() == http::verb::head) res.content_length(asset->body.size());
        reply(std::move(res));
    }

    void reply(http::response<http::string_body> res) {
        auto self = shared_from_this();
        // async_write only refers to the response, so a member holds it until the handler runs.
        res_ = std::move(res);
        stream_.expires_after(limits_.request_timeout);
        http::async_write(stream_, res_, [self](error_code ec, size_t) {
            if (ec || !self->res_.keep_alive()) return self->shut();
            self->read();
        });
    }

    void shut() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> res_;
    const HostPolicy& policy_;
    WebHub& hub_;
    const WebLimits& limits_;
    std::unique_ptr<Slot> slot_;
};

void refuse(tcp::socket socket) {
    const std::string text = "too many connections: try again later\n";
    const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    error_code ignored;
    // Non-blocking, so a client that neither reads nor sends cannot hold up the loop that accepts
    // the others.
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(busy), ignored);
    // A request already in is read, so that closing sends no reset over the answer.
    char discard[4096];
    socket.read_some(asio::buffer(discard), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

WebListener::WebListener(asio::io_context& io, const tcp::endpoint& endpoint,
                         const std::vector<std::string>& allowed_hosts, WebHub& hub, WebLimits limits)
    : acceptor_(io), retry_(io), hub_(hub), limits_(limits), open_(std::make_shared<size_t>(0)) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Asks the acceptor for the port, as endpoint may hold 0 and the system then picks one at
    // bind. Has to come before accept(), whose connections dereference policy_.
    policy_ = std::make_unique<HostPolicy>(endpoint.address().to_string(), acceptor_.local_endpoint().port(),
                                           allowed_hosts);
    accept();
}

void WebListener::close() {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
}

void WebListener::accept() {
    qzserver::accept_each(acceptor_, retry_, [this](tcp::socket socket) {
        // With the default limit of 32, a 33rd socket gets the 503 from refuse() while the other
        // 32 are open.
        if (*open_ >= limits_.max_connections) {
            refuse(std::move(socket));
        } else {
            socket.set_option(tcp::no_delay(true));
            std::make_shared<HttpConnection>(std::move(socket), *policy_, hub_, limits_,
                                             std::make_unique<Slot>(open_))
                ->read();
        }
    });
}

}  // namespace qzweb
