/*
 * Keeps the viewers in step with the board and paces the captures by their requests. Messages
 * change the hub's own modes at once, while board settings travel to the owner as jobs and return
 * with a fresh state for everyone. A viewer's "next" leads through demand() to a capture, and
 * on_frame() hands the result out and asks for more if someone still waits. Members that change
 * are touched only on the network thread; jobs and handlers hold a plain this, so the hub must
 * outlive them.
 */
#include "web_hub.h"

#include <chrono>
#include <utility>

#include "board_panel.h"

namespace qzweb {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The board is read again this often while anyone watches, so changes made
// from elsewhere (SCPI, pins driven from outside) show.
constexpr std::chrono::seconds kRefreshPeriod{1};
const char* const kModes[] = {"run", "single", "stop"};

std::string error_text(const std::string& message) { return json{{"type", "error"}, {"message", message}}.dump(); }

}  // namespace

WebHub::WebHub(asio::io_context& io, qzserver::BoardOwner& owner, std::string serial,
               std::function<void()> arming)
    : io_(io), owner_(owner), serial_(std::move(serial)), arming_(std::move(arming)), refresh_(io), mode_("run") {}

// Handlers already queued still run, and find closed_ set. A capture under way sees its cancel
// flag at the waiter's next call.
void WebHub::close() {
    closed_ = true;
    refresh_.cancel();
    if (cancel_) cancel_->store(true);
    viewers_.clear();
}

void WebHub::join(const std::shared_ptr<Viewer>& viewer) {
    if (closed_) return;
    // Taken before the insert, because only the first viewer starts the refresh; later ones share
    // it.
    const bool first = viewers_.empty();
    viewers_.insert(viewer);
    // With no key this only reads the board, and the answer brings the newcomer its first state.
    reread(viewer, {}, nullptr);
    if (first) schedule_refresh();
}

void WebHub::leave(const std::shared_ptr<Viewer>& viewer) {
    viewers_.erase(viewer);
    if (viewers_.empty()) refresh_.cancel();
    broadcast_state();  // the count of viewers
}

void WebHub::schedule_refresh() {
    refresh_.expires_after(kRefreshPeriod);
    // Leaving or closing cancels the timer, and the handler then ends the chain by not scheduling
    // again.
    refresh_.async_wait([this](boost::system::error_code ec) {
        if (ec || closed_ || viewers_.empty()) return;
        reread({}, {}, nullptr);
        schedule_refresh();
    });
}

void WebHub::message(const std::shared_ptr<Viewer>& viewer, std::string_view text) {
    // With false as the last argument, bad JSON gives a discarded value instead of an exception.
    const json m = json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object() || !m.contains("type") || !m["type"].is_string())
        return viewer->send_text(error_text("not a JSON object with a type"), false);
    const std::string type = m["type"].get<std::string>();
    // A newer frame already held is given at once, which clears the wish, so demand() starts no
    // capture on this viewer's account.
    if (type == "next") {
        viewer->wants_frame = true;
        give_latest(*viewer);
        demand();
    } else if (type == "ping") {
        viewer->send_text(json{{"type", "pong"}, {"id", m.value("id", json(nullptr))}}.dump(), false);
    } else if (type == "set" && m.contains("key") && m["key"].is_string() && m.contains("value")) {
        set(viewer, m["key"].get<std::string>(), m["value"]);
    } else {
        viewer->send_text(error_text("unknown message: " + std::string(text.substr(0, 80))), false);
    }
}

void WebHub::set(const std::shared_ptr<Viewer>& from, const std::string& key, const json& value) {
    // The mode and the trigger's mode are the page's, not the board's.
    if (key == "acq.mode") {
        const std::string mode = value.is_string() ? value.get<std::string>() : "";
        bool known = false;
        for (const char* m : kModes) known = known || mode == m;
        if (!known) return from->send_text(error_text("acq.mode: run, single or stop"), false);
        mode_ = mode;
        // Only "stop" cancels a running capture; changing between "run" and "single" lets it
        // finish.
        if (mode_ == "stop" && cancel_) cancel_->store(true);
        broadcast_state();
        return demand();
    }
    if (key == "trig.mode") {
        if (!value.is_string() || (value != "auto" && value != "normal"))
            return from->send_text(error_text("trig.mode: auto or normal"), false);
        // Holds from the next capture on, as a running one has its own copy in the request.
        auto_trigger_ = value == "auto";
        return broadcast_state();
    }
    reread(from, key, value);
}

// On the owner: the setting (if any), then the board read whole; back here
// the refusal goes to its sender and the state to everyone.
void WebHub::reread(std::weak_ptr<Viewer> from, std::string key, json value) {
    // The sender is held weakly, so a pending job does not keep a departed viewer alive. The
    // owner's part uses only serial_ and its own copies; board_ and the viewers wait for the post
    // back.
    owner_.post([this, from = std::move(from), key = std::move(key), value = std::move(value)]() mutable {
        std::string refused;
        if (!key.empty()) refused = apply_setting(key, value);
        json board = board_state(serial_);
        asio::post(io_, [this, from, refused = std::move(refused), board = std::move(board)]() mutable {
            if (closed_) return;
            auto sender = from.lock();
            if (sender && !refused.empty()) sender->send_text(error_text(refused), false);
            board_ = std::move(board);
            broadcast_state();
        });
    });
}

std::string WebHub::state_text() const {
    return json{{"type", "state"},
                {"mode", mode_},
                {"trigger_mode", auto_trigger_ ? "auto" : "normal"},
                {"viewers", viewers_.size()},
                {"frame", latest_number_},
                {"board", board_}}
        .dump();
}

void WebHub::broadcast_state() {
    if (board_.is_null()) return;  // the first read is on its way
    const std::string text = state_text();
    for (const auto& v : viewers_) v->send_text(text, true);
}

// The number check keeps a viewer from getting the same frame twice; its wish then stands until a
// newer one comes. Numbers start at 1, so 0 means none given yet.
void WebHub::give_latest(Viewer& viewer) {
    if (!viewer.wants_frame || !latest_ || viewer.last_frame == latest_number_) return;
    viewer.wants_frame = false;
    viewer.last_frame = latest_number_;
    viewer.send_frame(latest_);
}

// Starts at most one capture at a time: capturing_ stays set from here until on_frame().
void WebHub::demand() {
    if (closed_ || capturing_ || mode_ == "stop") return;
    bool wanted = false;
    for (const auto& v : viewers_) wanted = wanted || v->wants_frame;
    if (!wanted) return;
    capturing_ = true;
    // A new flag for each capture, so cancelling one cannot touch the next.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    CaptureRequest request{next_number_++, auto_trigger_, cancel_, arming_};
    owner_.post([this, request] {
        capture(owner_, request, [this](Frame frame) {
            // The result arrives on the owner thread, so it is posted back before any member is
            // changed.
            asio::post(io_, [this, frame = std::move(frame)]() mutable { on_frame(std::move(frame)); });
        });
    });
}

void WebHub::on_frame(Frame frame) {
    // Cleared for a null frame too, or no capture could start again.
    capturing_ = false;
    if (closed_) return;
    if (frame) {
        latest_ = std::move(frame);
        // No number is handed out while a capture runs, so the last one is this frame's: the first
        // capture takes 1, next_number_ becomes 2, and 2 - 1 gives 1.
        latest_number_ = next_number_ - 1;
        for (const auto& v : viewers_) give_latest(*v);
        // Only a real frame ends "single"; after a failed capture the mode stays and demand()
        // below tries again.
        if (mode_ == "single") {
            mode_ = "stop";
            broadcast_state();
        }
    }
    // Viewers just served no longer want a frame, so in "run" the next capture waits for a "next",
    // and the pages set the pace.
    demand();
}

}  // namespace qzweb
