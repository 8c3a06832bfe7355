// The page's side of the daemon on the network thread: the viewers, the
// state they are all shown, the run/single/stop mode and the frames. Board
// work goes to the board owner as jobs; their results come back here.
#ifndef QZ_SERVER_WEB_HUB_H
#define QZ_SERVER_WEB_HUB_H

#include <boost/asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "board_owner.h"
#include "scope_capture.h"

namespace qzweb {

// A viewer as the hub sees it: one WebSocket.
class Viewer {
public:
    virtual ~Viewer() = default;
    // A JSON message. The newest state replaces one not yet sent.
    virtual void send_text(std::string text, bool is_state) = 0;
    // The frame to send next, replacing one not yet sent (the newest wins).
    virtual void send_frame(Frame frame) = 0;

    // Asked for a frame (it has drawn the last) and not yet given one.
    bool wants_frame = false;
    uint32_t last_frame = 0;  // number of the last frame given
};

class WebHub {
public:
    // arming: called on the owner each time the page arms the acquisition.
    WebHub(boost::asio::io_context& io, qzserver::BoardOwner& owner, std::string serial,
           std::function<void()> arming);

    void join(const std::shared_ptr<Viewer>& viewer);
    void leave(const std::shared_ptr<Viewer>& viewer);
    // A text message from a viewer; answers a bad one with an error, and
    // the bad one changes nothing.
    void message(const std::shared_ptr<Viewer>& viewer, std::string_view text);
    void close();

private:
    void set(const std::shared_ptr<Viewer>& from, const std::string& key, const nlohmann::json& value);
    void reread(std::weak_ptr<Viewer> from, std::string key, nlohmann::json value);
    std::string state_text() const;
    void broadcast_state();
    void give_latest(Viewer& viewer);
    void demand();
    void on_frame(Frame frame);
    void schedule_refresh();

    boost::asio::io_context& io_;
    qzserver::BoardOwner& owner_;
    const std::string serial_;
    const std::function<void()> arming_;
    boost::asio::steady_timer refresh_;
    std::set<std::shared_ptr<Viewer>> viewers_;
    nlohmann::json board_;  // as last read
    std::string mode_;      // run, single, stop
    bool auto_trigger_ = true;
    bool capturing_ = false;
    std::shared_ptr<std::atomic<bool>> cancel_;
    Frame latest_;
    uint32_t latest_number_ = 0;
    uint32_t next_number_ = 1;
    bool closed_ = false;
};

}  // namespace qzweb

#endif
