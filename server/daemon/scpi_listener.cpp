/*
 * Turns bytes from TCP clients into SCPI messages for their sessions and sends the replies back in
 * order. A read fills the buffer, frame() cuts messages out of it and delivers them, and the
 * session answers through on_done(), at once or later, which queues the reply for write(). Bytes
 * not yet run and bytes not yet sent are added up, and past the limit reading pauses until they
 * drain. Pending asynchronous handlers share ownership of their connection, and its destructor
 * gives its place back to the listener's count.
 */
#include "scpi_listener.h"

#include <array>
#include <deque>
#include <string>
#include <utility>

#include "accept_each.h"

namespace qzserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Bytes taken from the socket at a time.
constexpr size_t kReadChunk = 16384;
constexpr int kSendBuffer = 512 * 1024;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, const ConnectionLimits& limits, std::shared_ptr<size_t> open)
        : socket_(std::move(socket)), idle_(socket_.get_executor()), limits_(limits),
          framer_(limits.framer), open_(std::move(open)) {
        ++*open_;
    }
    // Handlers in progress hold the connection too, so its place is given back when the last of
    // them has gone, not in shut().
    ~Connection() { --*open_; }

    // Separate from the constructor because shared_from_this() needs a shared_ptr that already
    // owns the object. The session must exist before read(), whose handler delivers to it.
    void start(const ScpiListener::SessionFactory& factory) {
        // The connection owns the session and the session keeps this callback, so a strong pointer
        // here would tie the two in a cycle until the session is closed.
        std::weak_ptr<Connection> weak = shared_from_this();
        // The session runs on this same thread, the board's owner.
        session_ = factory([weak](std::string reply, size_t consumed) {
            if (auto self = weak.lock()) self->on_done(std::move(reply), consumed);
        });
        socket_.set_option(tcp::no_delay(true));
        // Room for a whole answer of both buffers: it goes out in one send.
        error_code ignored;
        socket_.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
        touch();
        read();
    }

private:
    // Strictly more than the limit, and looked at before a message is taken, so the message that
    // crosses the limit is still delivered.
    bool over_backlog() const { return in_flight_ + out_bytes_ > limits_.max_backlog; }

    // One read at a time, since each overwrites buf_; an open connection gets here only with the
    // buffer used up.
    void read() {
        if (reading_ || closed_ || over_backlog()) return;
        reading_ = true;
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(buf_), [self](error_code ec, size_t n) {
            self->reading_ = false;
            if (ec) return self->shut();
            self->touch();
            self->have_ = n;
            self->used_ = 0;
            self->frame();
        });
    }

    // Feeds what was read to the framer; stops while the backlog is full.
    void frame() {
        if (framing_) return;  // a reply given while framing: the loop goes on
        framing_ = true;
        while (used_ < have_ && !closed_) {
            if (over_backlog()) break;  // on_done() goes on from here
            size_t used = 0;
            // One call gives one event, so a chunk with several messages goes round again from the
            // bytes after used_.
            const auto event = framer_.feed(buf_.data() + used_, have_ - used_, &used);
            used_ += used;
            if (event == scpi::MessageFramer::Event::kMessage) {
                // Counted before deliver(), which may run the message and call on_done() before it
                // returns. The 1 is the line feed the session counts as well: *IDN? adds 6 here
                // and on_done() takes 6 off.
                in_flight_ += framer_.message().size() + 1;
                session_->deliver(framer_.take_message());
            } else if (event == scpi::MessageFramer::Event::kOverrun) {
                in_flight_ += Session::kOverrunBytes;
                session_->overrun();
            }
        }
        framing_ = false;
        if (!over_backlog()) read();
    }

    // An empty reply still frees its message's bytes, which may let framing and reading go on.
    void on_done(std::string reply, size_t consumed) {
        in_flight_ -= std::min(consumed, in_flight_);
        if (closed_) return;
        if (!reply.empty()) {
            out_bytes_ += reply.size();
            out_.push_back(std::move(reply));
            write();
        }
        frame();
    }

    // The front reply must stay in place until its send ends. Adding to the back of a deque leaves
    // references to its elements valid, so replies can queue up meanwhile, and writing_ keeps a
    // second send from starting on the same front.
    void write() {
        if (writing_ || out_.empty() || closed_) return;
        writing_ = true;
        auto self = shared_from_this();
        // One reply, one write: its bytes go out in order and whole.
        asio::async_write(socket_, asio::buffer(out_.front()), [self](error_code ec, size_t) {
            self->writing_ = false;
            if (ec) return self->shut();
            self->out_bytes_ -= self->out_.front().size();
            self->out_.pop_front();
            self->touch();
            self->write();
            self->frame();
        });
    }

    // Marks the connection busy now; the idle timer, armed once, looks at
    // the mark when it fires rather than being re-armed for every message.
    void touch() {
        if (limits_.idle_timeout.count() == 0 || closed_) return;
        last_active_ = std::chrono::steady_clock::now();
        if (!idle_armed_) arm_idle(limits_.idle_timeout);
    }

    // With a timeout of 600 s and the last traffic at 200 s, the timer fires at 600, finds 400 s
    // of quiet and is set for the remaining 200.
    void arm_idle(std::chrono::steady_clock::duration after) {
        idle_armed_ = true;
        idle_.expires_after(after);
        auto self = shared_from_this();
        idle_.async_wait([self](error_code ec) {
            self->idle_armed_ = false;
            if (ec || self->closed_) return;
            const auto quiet = std::chrono::steady_clock::now() - self->last_active_;
            // A connection that waits for its answer is not idle.
            if (self->in_flight_ || self->writing_) return self->arm_idle(self->limits_.idle_timeout);
            if (quiet < self->limits_.idle_timeout) return self->arm_idle(self->limits_.idle_timeout - quiet);
            self->shut();
        });
    }

    // Reached from failed reads, failed writes and the idle timer; closed_ lets the first do the
    // work. Cancelling the timer and closing the socket end the pending handlers, which then let
    // go of the connection.
    void shut() {
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        idle_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        session_->close();
    }

    // Declared before idle_, which is built from this socket's executor.
    tcp::socket socket_;
    asio::steady_timer idle_;
    const ConnectionLimits limits_;
    scpi::MessageFramer framer_;
    std::shared_ptr<size_t> open_;
    std::shared_ptr<Session> session_;
    std::array<char, kReadChunk> buf_;
    size_t have_ = 0;
    size_t used_ = 0;
    size_t in_flight_ = 0;
    size_t out_bytes_ = 0;
    std::deque<std::string> out_;
    bool reading_ = false;
    bool framing_ = false;
    bool idle_armed_ = false;
    std::chrono::steady_clock::time_point last_active_;
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace

// These socket calls take no error_code, so a failure throws. Address reuse is set before bind(),
// or connections still in TIME_WAIT could keep a restarted server off its port.
ScpiListener::ScpiListener(asio::io_context& io, const tcp::endpoint& endpoint, SessionFactory factory,
                           ConnectionLimits limits)
    : acceptor_(io), retry_(io), factory_(std::move(factory)), limits_(limits),
      open_(std::make_shared<size_t>(0)) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    accept();
}

// Ends accepting only; connections already open are left as they are.
void ScpiListener::close() {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
}

// Runs on the thread that serves the other connections, so the socket is made non-blocking: a
// notice that cannot go out at once is lost rather than waited for.
void ScpiListener::refuse(tcp::socket socket) {
    const std::string text = "qz-server: refused: " + std::to_string(limits_.max_connections) +
                             " connections are open, the most it takes\n";
    error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(text), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void ScpiListener::accept() {
    accept_each(acceptor_, retry_, [this](tcp::socket socket) {
        if (*open_ >= limits_.max_connections) {
            refuse(std::move(socket));
        } else {
            // This pointer goes at the end of the block; the read pending after start() keeps the
            // connection.
            auto c = std::make_shared<Connection>(std::move(socket), limits_, open_);
            c->start(factory_);
        }
    });
}

}  // namespace qzserver
