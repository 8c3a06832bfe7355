// qz-server's web front end on an emulated board, from raw loopback
// sockets: what it serves and refuses (Host, Origin, paths, methods, caps,
// malformed HTTP and WebSocket frames), controls reaching the board and
// every viewer, and frames paced by each viewer so that a stalled one
// holds one frame and slows nobody.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "scpi_harness.h"
#include "web_harness.h"

namespace {

using qztest::RawClient;
using qztest::WebServer;
using qztest::WsClient;

// Fixture for the web tests. Each test picks its own server options through start(), then talks to
// the server over fresh loopback sockets, while output_1() looks at the board from outside. The
// board, b, comes from BoardTest. TearDown also judges the server, so a test that passes its own
// checks still fails if the server died or exits with a non-zero status.
class WebTest : public qztest::BoardTest {
protected:
    void start(const std::vector<std::string>& extra = {}) {
        // The WebServer constructor returns after it has read the HTTP line from the server's
        // output, so the port is known and requests can be sent as soon as start() is done.
        server = std::make_unique<WebServer>(b->dir(), extra);
        port = server->port();
    }
    void TearDown() override {
        // A test that never calls start() leaves this null.
        if (server) {
            // Asked before stop(), so that a server that died during the test is reported as such
            // and not just as an odd exit status.
            EXPECT_TRUE(server->running()) << "the server died";
            EXPECT_EQ(server->stop(), 0);
        }
        // The server runs on the board's directory, so it is stopped before the base class takes
        // its turn.
        BoardTest::TearDown();
    }
    // Uses a new connection for each request and reads no further than the response head, so a
    // request need not ask for the connection to be closed. Gives -1 if the answer does not start
    // as HTTP/1.1.
    int get_status(const std::string& request) {
        RawClient c(port);
        c.send(request);
        return c.status();
    }
    // Reads the generator through a separate qz-sim process and not through the server, so it
    // shows what reached the board rather than what the server claims. The result is JSON text: a
    // string keeps its quotes ("\"square\"") and a number needs std::stod.
    std::string output_1(const std::string& field) {
        const std::string json = qztest::qzsim({"show", b->dir(), "--json", "--section", "generator"}).out;
        return qztest::json_value(json, {"output_1", field});
    }
    std::unique_ptr<WebServer> server;
    int port = 0;
};

// The 32 bytes ahead of the samples in a binary frame, in wire order. A trigger of -1 means the
// capture ended without one.
struct FrameHead {
    uint32_t magic, number, samples;
    int32_t trigger;
    double interval;
    uint32_t factor, inputs;
};
FrameHead head_of(const std::string& frame) {
    FrameHead h{};
    // A frame too short for a head gives all zeros, so the checks on magic or number fail instead
    // of reading past the end.
    if (frame.size() < 32) return h;
    // Copied field by field at fixed offsets because the string's bytes need not be aligned for a
    // double. Values are taken in the byte order of the machine running the test.
    std::memcpy(&h.magic, &frame[0], 4);
    std::memcpy(&h.number, &frame[4], 4);
    std::memcpy(&h.samples, &frame[8], 4);
    std::memcpy(&h.trigger, &frame[12], 4);
    std::memcpy(&h.interval, &frame[16], 8);
    std::memcpy(&h.factor, &frame[24], 4);
    std::memcpy(&h.inputs, &frame[28], 4);
    return h;
}

// The refused targets all come with a valid Host line, so their 404 is due to the target alone.
// They cover plain and encoded parent directories, a changed case, a trailing slash, an absolute
// URL, and /ws asked for without an upgrade.
TEST_F(WebTest, ServesThePageAndNothingElse) {
    start();
    RawClient page(port);
    page.send(qztest::http_get("/", qztest::host_line(port)));
    const std::string head = page.head();
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/html"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << head;
    // rest() reads until the server closes, which works because http_get() asks for Connection:
    // close. head() has already taken the head out of the buffer, so this is the body.
    EXPECT_NE(page.rest().find("<canvas"), std::string::npos);
    for (const char* target : {"/index.html", "/scope.js", "/scope.css", "/?view=1"})
        EXPECT_EQ(get_status(qztest::http_get(target, qztest::host_line(port))), 200) << target;
    // HEAD: the same head, no body.
    RawClient head_only(port);
    head_only.send("HEAD /scope.js HTTP/1.1\r\n" + qztest::host_line(port) + "Connection: close\r\n\r\n");
    EXPECT_EQ(head_only.status(), 200);
    EXPECT_EQ(head_only.rest(), "");
    // Whatever the URL holds, nothing outside the page's own files.
    for (const char* target : {"/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "//etc/passwd", "/index.html/",
                               "/scope.js%00.html", "/web/index.html", "/./index.html", "/INDEX.HTML",
                               "/..%2fCMakeLists.txt", "/ws", "*", "http://evil.example/index.html"})
        EXPECT_EQ(get_status(qztest::http_get(target, qztest::host_line(port))), 404) << target;
}

TEST_F(WebTest, AnswersOnlyTheNamesItIsReachedBy) {
    // Adds one name to those accepted by default; the scope.lab case below depends on it.
    start({"--http-allow-host", "scope.lab"});
    const std::string p = ":" + std::to_string(port);
    struct Case {
        std::string host_line;
        int status;
    };
    // The port is part of the match: with port 40123, both a missing port and 401230 are refused.
    // Names compare without regard to case, but a trailing dot, a user part, a second Host line or
    // no Host line at all gives 403.
    const Case cases[] = {
        {"Host: 127.0.0.1" + p + "\r\n", 200},    {"Host: localhost" + p + "\r\n", 200},
        {"Host: LocalHost" + p + "\r\n", 200},    {"Host: [::1]" + p + "\r\n", 200},
        {"Host: scope.lab" + p + "\r\n", 200},    {"Host: evil.example" + p + "\r\n", 403},
        {"Host: 127.0.0.1\r\n", 403},             {"Host: localhost.evil.example" + p + "\r\n", 403},
        {"Host: localhost." + p + "\r\n", 403},   {"Host: user@localhost" + p + "\r\n", 403},
        {"Host: 127.0.0.1" + p + "0\r\n", 403},   {"Host: 127.0.0.1:\r\n", 403},
        {"", 403},                                {"Host: localhost" + p + "\r\nHost: evil.example\r\n", 403},
    };
    for (const Case& c : cases) EXPECT_EQ(get_status(qztest::http_get("/", c.host_line)), c.status) << c.host_line;
}

TEST_F(WebTest, WebSocketsOnlyFromThePagesOwnOrigin) {
    start();
    const std::string before = output_1("frequency");
    const std::string host = qztest::host_line(port);
    const std::string p = ":" + std::to_string(port);
    struct Case {
        std::string headers;
        int status;
    };
    const Case cases[] = {
        {host + "Origin: http://evil.example\r\n", 403},
        {host + "Origin: http://127.0.0.1" + p + ".evil.example\r\n", 403},
        {host + "Origin: https://127.0.0.1" + p + "\r\n", 403},
        {host + "Origin: http://127.0.0.1:1\r\n", 403},
        {host + "Origin: null\r\n", 403},
        {host, 403},
        {"Host: evil.example" + p + "\r\nOrigin: http://evil.example" + p + "\r\n", 403},
        {host + "Origin: http://localhost" + p + "\r\n", 101},
    };
    for (const Case& c : cases) {
        RawClient raw(port);
        raw.send(qztest::upgrade_request(c.headers));
        EXPECT_EQ(raw.status(), c.status) << c.headers;
        // Nothing is read back on this socket; the effect of the control is awaited below through
        // another viewer.
        if (c.status == 101) {
            // The same socket takes a control; refused ones never got that far.
            raw.send(qztest::ws_frame(qztest::kText, R"({"type":"set","key":"gen1.frequency","value":777})"));
        }
    }
    // Only the upgrade that passed changed the board.
    WsClient c(port);
    // Waits until the server reports the new value, so the board is not read before the control
    // has been handled.
    c.next_text_with("\"frequency\":777.0");
    EXPECT_NE(before, output_1("frequency"));
    EXPECT_NEAR(std::stod(output_1("frequency")), 777, 0.1);
}

TEST_F(WebTest, ChangesOnlyOverTheWebSocket) {
    start();
    const std::string before = output_1("frequency");
    const std::string host = qztest::host_line(port);
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
        const std::string body = R"({"type":"set","key":"gen1.frequency","value":5})";
        // Host, Origin and Content-Length are all correct and the body is a control the WebSocket
        // would take, which leaves the method as the reason for the 405.
        EXPECT_EQ(get_status(std::string(method) + " / HTTP/1.1\r\n" + host + qztest::origin_line(port) +
                             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body),
                  405)
            << method;
    }
    EXPECT_EQ(output_1("frequency"), before);
}

TEST_F(WebTest, MalformedAndOversizedRequestsGetAnErrorAndTheServerGoesOn) {
    // A low cap lets a handful of sockets fill it. The malformed requests before that use one
    // connection at a time.
    start({"--http-max-clients", "6"});
    const std::string host = qztest::host_line(port);
    struct Case {
        std::string request;
        int status;
    };
    // The 413 case announces 100000 bytes and sends none, so the answer must come from the head
    // alone. The last case needs the explicit length of 38 because the text holds a NUL, where a
    // plain C string would end: 16 bytes of request line, 15 up to the NUL, the NUL, 2 for ":1"
    // and 4 for the line ends.
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET / HTTP/9.9\r\n" + host + "\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "Bad Header Line\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nZZZ\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n", 413},
        {std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\0:1\r\n\r\n", 38), 400},
    };
    for (const Case& c : cases) EXPECT_EQ(get_status(c.request), c.status) << c.request.substr(0, 60);

    // The cap on connections: those over it are told so at once.
    std::vector<std::unique_ptr<RawClient>> held;
    // Idle connections count towards the cap: these six send nothing, and the seventh gets its 503
    // without sending a request either.
    for (int i = 0; i < 6; ++i) held.push_back(std::make_unique<RawClient>(port));
    RawClient over(port);
    EXPECT_EQ(over.status(), 503);
    held.clear();
    // Connections closed free their places.
    for (int tries = 0; tries < 100; ++tries) {
        // The server learns of the closed sockets in its own time, so a 503 here is retried, with
        // up to 100 pauses of 20 ms, about two seconds in all.
        if (get_status(qztest::http_get("/", host)) == 200) break;
        usleep(20000);
    }
    EXPECT_EQ(get_status(qztest::http_get("/", host)), 200);
}

TEST_F(WebTest, BadWebSocketMessagesChangeNothing) {
    start();
    WsClient watcher(port);
    watcher.next_text_with("\"type\":\"state\"");
    const std::string before = output_1("frequency");
    struct Case {
        const char* what;
        std::string bytes;
        int close;  // the close code expected, 0: an error message and the socket stays
    };
    // A control that would be valid in a proper frame. Were one of the bad frames below accepted,
    // the frequency would move to 4321 and the final comparison would catch it.
    const std::string set = R"({"type":"set","key":"gen1.frequency","value":4321})";
    // ws_frame() ORs its last argument with the opcode: 0xF0 with text gives 0xF1, the final bit
    // plus all three reserved bits, where a normal text frame starts with 0x81. The 20000 spaces
    // leave the JSON valid, so size is the one thing wrong there. Bad content in a sound frame
    // gets an error message; a broken frame, bad UTF-8 or too much data ends the connection.
    const Case cases[] = {
        {"not JSON", qztest::ws_frame(qztest::kText, "{\"type\":\"set\",\"key\""), 0},
        {"unknown type", qztest::ws_frame(qztest::kText, R"({"type":"reboot"})"), 0},
        {"unknown control", qztest::ws_frame(qztest::kText, R"({"type":"set","key":"gen9.frequency","value":1})"), 0},
        {"a string for a number", qztest::ws_frame(qztest::kText, R"({"type":"set","key":"gen1.frequency","value":"4321"})"), 0},
        {"out of range", qztest::ws_frame(qztest::kText, R"({"type":"set","key":"gen1.frequency","value":1e12})"), 0},
        {"binary", qztest::ws_frame(qztest::kBinary, set), 0},
        {"unmasked", qztest::ws_frame(qztest::kText, set, false), 1002},
        {"reserved bits", qztest::ws_frame(qztest::kText, set, true, 0xF0), 1002},
        {"reserved opcode", qztest::ws_frame(3, set), 1002},
        {"over the message cap", qztest::ws_frame(qztest::kText, set + std::string(20000, ' ')), 1009},
        {"not UTF-8", qztest::ws_frame(qztest::kText, "{\"type\":\"\xff\xfe\"}"), 1007},
        {"continuation out of nowhere", qztest::ws_frame(0, set), 1002},
    };
    for (const Case& c : cases) {
        // A new socket for each case, since several of them end with the server closing it.
        WsClient ws(port);
        ws.raw.send(c.bytes);
        if (c.close == 0) {
            EXPECT_NE(ws.next_text_with("\"type\":\"error\"").find("message"), std::string::npos) << c.what;
        } else {
            qztest::WsMessage m;
            // Uses next() because next_text_with() throws on a close frame, which is the very
            // thing awaited here. State messages that come first are skipped.
            do m = ws.next(); while (m.opcode != qztest::kClose);
            EXPECT_EQ(qztest::close_code(m), c.close) << c.what;
            EXPECT_TRUE(ws.raw.closed_by_peer(qztest::kWebTimeoutMs)) << c.what;
        }
    }
    EXPECT_EQ(output_1("frequency"), before);
    // The watcher saw no change of frequency, and still works.
    watcher.send_text(R"({"type":"ping","id":7})");
    const std::string pong = watcher.next_text_with("\"pong\"");
    EXPECT_NE(pong.find("\"id\":7"), std::string::npos);
}

TEST_F(WebTest, AChangeFromOneViewerReachesTheBoardAndTheOthers) {
    start();
    WsClient a(port), b2(port);
    // Both viewers have their first state before anything changes, so what b2 sees later is an
    // update.
    a.next_text_with("\"type\":\"state\"");
    b2.next_text_with("\"type\":\"state\"");
    a.send_text(R"({"type":"set","key":"gen1.frequency","value":12500})");
    a.send_text(R"({"type":"set","key":"gen1.shape","value":"square"})");
    a.send_text(R"({"type":"set","key":"gen1.enabled","value":true})");
    a.send_text(R"({"type":"set","key":"in2.gain","value":"hv"})");
    // The gain is the last of the four controls sent on one socket, so a state that shows it must
    // already hold the earlier ones.
    const std::string seen = b2.next_text_with("\"gain\":\"hv\"");
    EXPECT_NE(seen.find("\"frequency\":12500.0"), std::string::npos);
    EXPECT_NE(seen.find("\"shape\":\"square\""), std::string::npos);
    EXPECT_NEAR(std::stod(output_1("frequency")), 12500, 0.5);
    EXPECT_EQ(output_1("shape"), "\"square\"");
    EXPECT_EQ(output_1("enabled"), "true");
    a.send_text(R"({"type":"set","key":"acq.mode","value":"stop"})");
    EXPECT_NE(b2.next_text_with("\"mode\":\"stop\"").find("\"type\":\"state\""), std::string::npos);
}

TEST_F(WebTest, FramesCarryBothInputsAsAsked) {
    start();
    // Different levels on the two inputs, so that swapped or duplicated channels would show.
    ASSERT_EQ(qztest::qzsim({"set", b->dir(), "in1.source", "dc", "0.25"}).status, 0);
    ASSERT_EQ(qztest::qzsim({"set", b->dir(), "in2.source", "dc", "-0.5"}).status, 0);
    WsClient c(port);
    c.send_text(R"({"type":"set","key":"trig.source","value":1})");
    // The frame is requested after the server has confirmed the trigger source, so the capture is
    // made with it.
    c.next_text_with("\"trigger_source\":1");
    c.send_text(R"({"type":"next"})");
    const std::string frame = c.next_binary().payload;
    const FrameHead h = head_of(frame);
    EXPECT_EQ(h.magic, 0x31465A51u);
    // These are ASSERTs because the copy below relies on the size: 32 + 2 * 16384 * 4 = 131104
    // bytes.
    ASSERT_EQ(h.samples, 16384u);
    ASSERT_EQ(h.inputs, 2u);
    ASSERT_EQ(frame.size(), 32 + 2 * 16384 * sizeof(float));
    EXPECT_GE(h.trigger, 0);
    EXPECT_DOUBLE_EQ(h.interval, 4e-9);
    // The samples are not interleaved: all of input 1 comes first, then all of input 2, so sample
    // i of input 2 is v[16384 + i].
    std::vector<float> v(2 * 16384);
    std::memcpy(v.data(), &frame[32], v.size() * sizeof(float));
    // The last samples are after arming (the first may be from before).
    for (size_t i = 16000; i < 16384; ++i) {
        ASSERT_NEAR(v[i], 0.25, 0.01) << i;
        ASSERT_NEAR(v[16384 + i], -0.5, 0.01) << i;
    }
    // Paced by the viewer: no frame it did not ask for.
    c.send_text(R"({"type":"ping","id":1})");
    // The next message may be the pong or a state, and both are text. A frame sent unasked would
    // come ahead of the pong as binary.
    EXPECT_EQ(c.next().opcode, qztest::kText);
}

TEST_F(WebTest, AStalledViewerKeepsOneFrameAndSlowsNobody) {
    start();
    WsClient healthy(port);
    healthy.send_text(R"({"type":"set","key":"trig.source","value":1})");
    healthy.next_text_with("\"trigger_source\":1");
    // Asks for frames as fast as it can and reads none of them.
    WsClient stalled(port, 4096);
    for (int i = 0; i < 200; ++i) stalled.send_text(R"({"type":"next"})");
    uint32_t last = 0;
    int frames = 0;
    for (; frames < 60; ++frames) {
        // One request, one frame. If the stalled viewer held up the server, next_binary() would
        // throw once its timeout ran out.
        healthy.send_text(R"({"type":"next"})");
        const FrameHead h = head_of(healthy.next_binary().payload);
        // Numbers start above 0 and must rise, though they may skip.
        EXPECT_GT(h.number, last);
        last = h.number;
    }
    EXPECT_EQ(frames, 60);
    // Now it reads: the few frames it was given while it asked, never the
    // sixty it missed one by one.
    // (State keeps coming, once a second: read for a while.)
    std::vector<uint32_t> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    try {
        for (;;) {
            // Each wait gets what is left of the three seconds, so the regular state messages
            // cannot keep the loop going.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const qztest::WsMessage m = stalled.next(static_cast<int>(left.count()));
            if (m.opcode == qztest::kBinary) got.push_back(head_of(m.payload).number);
        }
    } catch (const std::runtime_error& e) {
        // Running out of time is an accepted end; a connection closed by the server is not.
        EXPECT_STREQ(e.what(), "no answer in time");
    }
    ASSERT_FALSE(got.empty());
    // 200 requests yield at most three frames, so requests made while one is outstanding do not
    // queue up a frame each.
    EXPECT_LE(got.size(), 3u);
    EXPECT_GE(last, 60u);
}

TEST_F(WebTest, ThePagesCapturesEndTheOneAnScpiClientWaitsFor) {
    start();
    qztest::ScpiClient scpi(server->scpi_port());
    // A capture that never triggers, and a viewer that captures on its own
    // (auto: without a trigger in time, the buffer as it is).
    scpi.send("ACQ:TRIG:SOUR DIS;:ACQ:ARM;*OPC?\n");
    WsClient viewer(port);
    viewer.send_text(R"({"type":"next"})");
    const FrameHead h = head_of(viewer.next_binary().payload);
    EXPECT_EQ(h.trigger, -1);
    // The pending *OPC? is answered once the viewer's capture has taken over, and the query below
    // shows that this left no error for the SCPI client.
    EXPECT_EQ(scpi.line(), "1");
    EXPECT_EQ(scpi.query("SYST:ERR?"), "0,\"No error\"");
}

// Runs the binary directly instead of through start(), since these servers are meant to exit
// during startup.
TEST_F(WebTest, WhereThePageListensIsCheckedAtStart) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{"--http", "localhost:8080"}, 2, "--http: 'localhost:8080' is not ADDR:PORT or off"},
        {{"--http", "127.0.0.1"}, 2, "--http: '127.0.0.1' is not ADDR:PORT or off"},
        {{"--http", "127.0.0.1:70000"}, 2, "--http: '127.0.0.1:70000' is not ADDR:PORT or off"},
        {{"--http-allow-host", "evil.example/x"}, 2, "--http-allow-host: 'evil.example/x' is not a host name"},
        {{"--http-allow-host", ""}, 2, "--http-allow-host: '' is not a host name"},
        {{"--http-max-clients", "0"}, 2, "--http-max-clients: '0' is not a number from 1 to 100000"},
        {{"--http", "192.0.2.1:0"}, 1, "qz-server: cannot listen on 192.0.2.1:0"},
    };
    for (const Case& c : cases) {
        // SCPI gets a free port of the system's choosing, so that a port in use cannot be the
        // cause of the exit.
        std::vector<std::string> argv = {QZ_QZ_SERVER_BIN, "--scpi", "127.0.0.1:0"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const qztest::RunResult r = qztest::run_on_board(b->dir(), argv);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
