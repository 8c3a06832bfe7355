// The daemon run as users run it, on an emulated board (qz-sim run DIR --
// qz-server --scpi 127.0.0.1:0), and a plain socket client that talks to it
// over loopback.
#ifndef QZ_TEST_SCPI_HARNESS_H
#define QZ_TEST_SCPI_HARNESS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace qztest {

// How long a test waits for any one answer before it calls the server stuck.
constexpr int kAnswerTimeoutMs = 20000;

class RunningServer {
public:
    explicit RunningServer(const std::string& board_dir, const std::vector<std::string>& extra = {}) {
        int out[2];
        if (pipe(out)) throw std::runtime_error("pipe");
        std::vector<std::string> argv = {QZSIM_CLI, "run", board_dir, "--", QZ_QZ_SERVER_BIN, "--scpi", "127.0.0.1:0",
                                         "--http", "off"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const pid_t test = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // A test that dies (a crash, the tick check) takes its server
            // along: an orphaned one would hold the test's output open, and
            // the test's runner would wait for it to its time limit.
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != test) _exit(127);
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            unsetenv("QZ_SIM_BOARD");
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        // "qz-server: SCPI on 127.0.0.1:PORT"
        std::string line;
        char c;
        pollfd p{out_, POLLIN, 0};
        while (line.find('\n') == std::string::npos) {
            if (poll(&p, 1, kAnswerTimeoutMs) <= 0 || read(out_, &c, 1) != 1)
                throw std::runtime_error("qz-server did not say where it listens: " + line);
            line.push_back(c);
        }
        const size_t colon = line.rfind(':');
        port_ = std::atoi(line.c_str() + colon + 1);
        if (port_ <= 0) throw std::runtime_error("no port in: " + line);
    }
    ~RunningServer() { stop(); }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }  // qz-sim run's; the daemon is its child
    int output() const { return out_; }  // the rest of its standard output
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    // SIGTERM, then the exit status (128 + signal when killed).
    int stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        close(out_);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    int status_ = -1;
};

class ScpiClient {
public:
    explicit ScpiClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~ScpiClient() { close_now(); }
    ScpiClient(const ScpiClient&) = delete;
    ScpiClient& operator=(const ScpiClient&) = delete;

    int fd() const { return fd_; }
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
            done += static_cast<size_t>(n);
        }
    }

    // Up to the next line feed, without it.
    std::string line(int timeout_ms = kAnswerTimeoutMs) {
        size_t at;
        while ((at = buffered_.find('\n')) == std::string::npos) fill(timeout_ms);
        std::string l = buffered_.substr(0, at);
        buffered_.erase(0, at + 1);
        return l;
    }
    std::string query(const std::string& q) {
        send(q + "\n");
        return line();
    }
    // A definite-length block answer and its line feed: the data.
    std::string block(int timeout_ms = kAnswerTimeoutMs) {
        need(2, timeout_ms);
        if (buffered_[0] != '#') throw std::runtime_error("not a block: " + buffered_.substr(0, 40));
        const size_t digits = static_cast<size_t>(buffered_[1] - '0');
        need(2 + digits, timeout_ms);
        const size_t length = std::stoul(buffered_.substr(2, digits));
        need(2 + digits + length + 1, timeout_ms);
        std::string data = buffered_.substr(2 + digits, length);
        if (buffered_[2 + digits + length] != '\n') throw std::runtime_error("a block without its line feed");
        buffered_.erase(0, 2 + digits + length + 1);
        return data;
    }
    // True when the server closes the connection within the time.
    bool closed_by_peer(int timeout_ms) {
        try {
            for (;;) fill(timeout_ms);
        } catch (const std::runtime_error& e) {
            return std::string(e.what()) == "closed";
        }
    }
    const std::string& buffered() const { return buffered_; }

protected:
    void need(size_t n, int timeout_ms) {
        while (buffered_.size() < n) fill(timeout_ms);
    }
    void fill(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) throw std::runtime_error("no answer in time");
        char buf[65536];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) throw std::runtime_error("closed");
        buffered_.append(buf, static_cast<size_t>(n));
    }

private:
    int fd_ = -1;

protected:
    std::string buffered_;
};

// A number in `qz-sim show --json` output: the value after each key in turn
// ({"generator", "output_1", "frequency"}); the text of it.
inline std::string json_value(const std::string& json, const std::vector<std::string>& keys) {
    size_t at = 0;
    for (const std::string& k : keys) {
        at = json.find("\"" + k + "\":", at);
        if (at == std::string::npos) return "<missing " + k + ">";
        at += k.size() + 3;
    }
    size_t end = at;
    if (json[at] == '"') {
        end = json.find('"', at + 1) + 1;
    } else {
        while (end < json.size() && json[end] != ',' && json[end] != '}') ++end;
    }
    return json.substr(at, end - at);
}

}  // namespace qztest

#endif
