// qz-server's web front end run as users run it, on an emulated board
// (qz-sim run DIR -- qz-server --http 127.0.0.1:0), and plain loopback
// clients for it: raw HTTP, and a WebSocket client that can also send
// frames no browser would.
#ifndef QZ_TEST_WEB_HARNESS_H
#define QZ_TEST_WEB_HARNESS_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "scpi_harness.h"

namespace qztest {

constexpr int kWebTimeoutMs = kAnswerTimeoutMs;

class WebServer : public RunningServer {
public:
    explicit WebServer(const std::string& board_dir, std::vector<std::string> extra = {})
        : RunningServer(board_dir, with_http(std::move(extra))) {
        // After the SCPI line: "qz-server: HTTP on 127.0.0.1:PORT"
        std::string line;
        char c;
        pollfd p{output(), POLLIN, 0};
        while (line.empty() || line.back() != '\n') {
            if (poll(&p, 1, kWebTimeoutMs) <= 0 || read(output(), &c, 1) != 1)
                throw std::runtime_error("qz-server did not say where the page is: " + line);
            line.push_back(c);
        }
        http_port_ = std::atoi(line.c_str() + line.rfind(':') + 1);
        if (line.find("HTTP on") == std::string::npos || http_port_ <= 0)
            throw std::runtime_error("no HTTP port in: " + line);
    }
    int port() const { return http_port_; }
    int scpi_port() const { return RunningServer::port(); }

private:
    static std::vector<std::string> with_http(std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--http", "127.0.0.1:0"});
        return extra;
    }
    int http_port_ = 0;
};

// A TCP connection to the page's port on loopback.
class RawClient : public ScpiClient {
public:
    // receive_buffer: SO_RCVBUF to shrink the window to, 0 the system's.
    explicit RawClient(int port, int receive_buffer = 0) : ScpiClient(port) {
        if (receive_buffer) setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    void need(size_t n, int timeout_ms = kWebTimeoutMs) { ScpiClient::need(n, timeout_ms); }
    // The response head, up to and without its blank line.
    std::string head(int timeout_ms = kWebTimeoutMs) {
        size_t at;
        while ((at = buffered_.find("\r\n\r\n")) == std::string::npos) fill(timeout_ms);
        std::string h = buffered_.substr(0, at);
        buffered_.erase(0, at + 4);
        return h;
    }
    // The status code of the response head.
    int status(int timeout_ms = kWebTimeoutMs) {
        const std::string h = head(timeout_ms);
        return h.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(h.c_str() + 9) : -1;
    }
    // Everything until the server closes.
    std::string rest(int timeout_ms = kWebTimeoutMs) {
        try {
            for (;;) fill(timeout_ms);
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()) != "closed") throw;
        }
        return std::move(buffered_);
    }
    std::string& buffered() { return buffered_; }
};

inline std::string http_get(const std::string& target, const std::string& host_line) {
    return "GET " + target + " HTTP/1.1\r\n" + host_line + "Connection: close\r\n\r\n";
}
inline std::string host_line(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
inline std::string origin_line(int port) { return "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n"; }

// The upgrade request of a WebSocket to /ws with the given extra headers.
inline std::string upgrade_request(const std::string& headers) {
    return "GET /ws HTTP/1.1\r\n" + headers +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

enum Opcode : uint8_t { kText = 1, kBinary = 2, kClose = 8, kPing = 9 };

// One WebSocket frame as a client sends it: FIN, the opcode, masked.
inline std::string ws_frame(uint8_t opcode, const std::string& payload, bool masked = true, uint8_t first = 0x80) {
    std::string f;
    f.push_back(static_cast<char>(first | opcode));
    const uint8_t mask_bit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(mask_bit | payload.size()));
    } else if (payload.size() < 65536) {
        f.push_back(static_cast<char>(mask_bit | 126));
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
        f.push_back(static_cast<char>(mask_bit | 127));
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xFF));
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) f.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
    return f;
}

struct WsMessage {
    uint8_t opcode = 0;
    std::string payload;
};

// A WebSocket client over a raw connection.
class WsClient {
public:
    explicit WsClient(int port, int receive_buffer = 0) : raw(port, receive_buffer) {
        raw.send(upgrade_request(host_line(port) + origin_line(port)));
        const std::string h = raw.head();
        if (h.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("not upgraded: " + h);
    }
    void send_text(const std::string& text) { raw.send(ws_frame(kText, text)); }
    // The next whole message (unfragmented, as the server sends them).
    WsMessage next(int timeout_ms = kWebTimeoutMs) {
        raw.need(2, timeout_ms);
        const auto b = [this](size_t i) { return static_cast<uint8_t>(raw.buffered()[i]); };
        uint64_t length = b(1) & 0x7F;
        size_t at = 2;
        if (length == 126) {
            raw.need(4, timeout_ms);
            length = (uint64_t(b(2)) << 8) | b(3);
            at = 4;
        } else if (length == 127) {
            raw.need(10, timeout_ms);
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | b(2 + i);
            at = 10;
        }
        raw.need(at + length, timeout_ms);
        WsMessage m{static_cast<uint8_t>(b(0) & 0x0F), raw.buffered().substr(at, length)};
        raw.buffered().erase(0, at + length);
        return m;
    }
    // The next text message whose JSON holds the given text, skipping others.
    std::string next_text_with(const std::string& needle, int timeout_ms = kWebTimeoutMs) {
        for (;;) {
            const WsMessage m = next(timeout_ms);
            if (m.opcode == kClose) throw std::runtime_error("closed by the server");
            if (m.opcode == kText && m.payload.find(needle) != std::string::npos) return m.payload;
        }
    }
    WsMessage next_binary(int timeout_ms = kWebTimeoutMs) {
        for (;;) {
            WsMessage m = next(timeout_ms);
            if (m.opcode == kClose) throw std::runtime_error("closed by the server");
            if (m.opcode == kBinary) return m;
        }
    }
    RawClient raw;
};

// A close frame's status code (0 without one).
inline int close_code(const WsMessage& m) {
    if (m.opcode != kClose || m.payload.size() < 2) return 0;
    return (static_cast<uint8_t>(m.payload[0]) << 8) | static_cast<uint8_t>(m.payload[1]);
}

}  // namespace qztest

#endif
