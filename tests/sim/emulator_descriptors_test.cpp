// The descriptors the emulator keeps for itself inside a program (its
// journal's, epoll's stand-ins, the GPIO descriptors' notifiers, ...) as a
// program that closes every descriptor, reuses the numbers or dup2s over
// them finds them: not there. Its own files stay its own, untouched, and
// the board goes on working.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "qzsim.h"

namespace {

using qztest::TempBoard;

constexpr uint32_t kFirstLine = 906;  // the chip's line 0 in sysfs
constexpr uint32_t kEventLine = 54;   // gpio 960, requested with edge events
constexpr uint32_t kDaemonsLine = 57;  // gpio 963, the daemon's
constexpr int kHostFiles = 32;

// Every number a program could be given: up to its soft limit (at most 4096).
int highest_number() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 4096));
}

std::string error_text(const std::string& what) { return what + ": " + std::strerror(errno) + "\n"; }

// Runs body in a child process attached to the board; its findings ("" when
// all is well) come back through a file, as the child may close everything.
std::string in_program(const TempBoard& b, const std::function<std::string()>& body) {
    const std::string out = b.dir() + "/findings";
    const pid_t pid = fork();
    if (pid == 0) {
        std::string found = qzsim_attach(b.dir().c_str()) == 0 ? body() : "not attached\n";
        const int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && write(fd, found.data(), found.size()) == static_cast<ssize_t>(found.size());
        _exit(written ? 0 : 3);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the program ended with status " + std::to_string(status) + "\n";
    return b.read_file("/findings");
}

// What a daemon of the board holds, each behind a descriptor of the
// emulator's own: a sysfs attribute registered with epoll (its stand-in) and
// the GPIO chip with a line request for edge events (their notifiers).
struct Held {
    uint32_t offset = kEventLine;
    int attribute = -1, ep = -1, chip = -1, request = -1;
    std::set<int> fds() const { return {attribute, ep, chip, request}; }
};

std::string hold(Held* h) {
    h->attribute = open("/sys/class/gpio/gpiochip906/label", O_RDONLY | O_CLOEXEC);
    h->ep = epoll_create1(EPOLL_CLOEXEC);
    h->chip = open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
    if (h->attribute < 0 || h->ep < 0 || h->chip < 0) return error_text("open");
    epoll_event want{};
    want.events = EPOLLIN;
    want.data.u64 = 1;
    if (epoll_ctl(h->ep, EPOLL_CTL_ADD, h->attribute, &want) != 0) return error_text("epoll_ctl");
    gpio_v2_line_request r;
    std::memset(&r, 0, sizeof r);
    r.offsets[0] = h->offset;
    r.num_lines = 1;
    std::strcpy(r.consumer, "daemon");
    r.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING;
    if (ioctl(h->chip, GPIO_V2_GET_LINE_IOCTL, &r) != 0) return error_text("line request");
    h->request = r.fd;
    return "";
}

// Uses what is held, so that the emulator reaches each of its own
// descriptors (the stand-in is waited on, the request's notifier written by
// an edge and read by the event's read), then closes it all (each closes
// its own with it).
std::string use_and_close(const TempBoard& b, const Held& h) {
    std::string found;
    epoll_event got{};
    if (epoll_wait(h.ep, &got, 1, 0) != 1 || got.data.u64 != 1) found += "the attribute is no longer ready in epoll\n";
    const int ready = qztest::while_a_line_is_driven(b.dir(), static_cast<int>(kFirstLine + h.offset), 1, [&] {
        struct pollfd p = {h.request, POLLIN, 0};
        return poll(&p, 1, 5000);
    });
    gpio_v2_line_event event;
    if (ready != 1 || read(h.request, &event, sizeof event) != static_cast<ssize_t>(sizeof event))
        found += error_text("no edge event");
    for (const int fd : {h.attribute, h.request, h.chip, h.ep})
        if (close(fd) != 0) found += error_text("close " + std::to_string(fd));
    close(open((b.dir() + "/journal").c_str(), O_RDONLY));  // the journal's lines go out
    return found;
}

// Host files that take the lowest free numbers: "host N\n" in each.
std::vector<int> open_host_files(const TempBoard& b, std::string* found) {
    std::vector<int> fds;
    for (int i = 0; i < kHostFiles; ++i) {
        const std::string text = "host " + std::to_string(i) + "\n";
        const int fd = open((b.dir() + "/host" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            *found += error_text("host file " + std::to_string(i));
        fds.push_back(fd);
    }
    return fds;
}

// Each host file still open and the program's: "end\n" goes after its line.
std::string finish_host_files(const std::vector<int>& fds) {
    std::string found;
    for (const int fd : fds)
        if (fcntl(fd, F_GETFD) < 0 || write(fd, "end\n", 4) != 4 || close(fd) != 0)
            found += error_text("host file at " + std::to_string(fd));
    return found;
}

std::string host_files_as_written(const TempBoard& b) {
    std::string found;
    for (int i = 0; i < kHostFiles; ++i) {
        const std::string text = b.read_file("/host" + std::to_string(i));
        if (text != "host " + std::to_string(i) + "\nend\n") found += "host" + std::to_string(i) + ": \"" + text + "\"\n";
    }
    return found;
}

// close_range over every number from 3 but those kept, as a daemon's
// close-all with a list to keep does it.
void close_range_but(const std::set<int>& kept) {
    unsigned int from = 3;
    for (const int fd : kept) {
        if (static_cast<unsigned int>(fd) > from) close_range(from, static_cast<unsigned int>(fd) - 1, 0);
        from = static_cast<unsigned int>(fd) + 1;
    }
    close_range(from, ~0U, 0);
}

// A program closes every descriptor but the board's it holds, its host
// files take the numbers freed, and it goes on with the board: the
// emulator closes, reads and writes none of the host files, which keep
// exactly what the program wrote.
TEST(EmulatorDescriptors, AProgramThatClosesAllAndReusesTheNumbersKeepsItsFiles) {
    for (const bool by_range : {false, true}) {
        SCOPED_TRACE(by_range ? "close_range" : "close");
        TempBoard b;
        EXPECT_EQ(in_program(b, [&] {
                      Held h;
                      std::string found = hold(&h);
                      if (!found.empty()) return found;
                      const std::set<int> kept = h.fds();
                      if (by_range)
                          close_range_but(kept);
                      else
                          for (int fd = 3; fd < 1024; ++fd)
                              if (!kept.count(fd)) close(fd);
                      const std::vector<int> host = open_host_files(b, &found);
                      found += use_and_close(b, h);
                      return found + finish_host_files(host);
                  }),
                  "");
        EXPECT_EQ(host_files_as_written(b), "");
        EXPECT_TRUE(qztest::journal_has(b.journal(), {"gpio release"})) << "the journal goes on in the journal";
    }
}

// A program that dup2s a file of its own onto every number it does not
// hold, up to a few below its limit (it must leave some free to open
// anything more, as the kernel counts): each stays its file while it goes
// on with the board, nothing the emulator writes (its journal) lands in it,
// and the board works on.
TEST(EmulatorDescriptors, ADup2OntoEveryNumberLeavesEachTheProgramsFile) {
    TempBoard b;
    EXPECT_EQ(in_program(b, [&] {
                  Held h;
                  std::string found = hold(&h);
                  const int mine = open((b.dir() + "/mine").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
                  if (!found.empty() || mine < 0 || write(mine, "mine\n", 5) != 5) return found + error_text("mine");
                  std::set<int> kept = h.fds();
                  kept.insert(mine);
                  std::vector<int> dups;
                  constexpr int kLeftFree = 32;
                  for (int fd = 3; fd < highest_number() - kLeftFree; ++fd)
                      if (!kept.count(fd)) {
                          if (dup2(mine, fd) != fd) found += error_text("dup2 onto " + std::to_string(fd));
                          dups.push_back(fd);
                      }
                  const int exported = open("/sys/class/gpio/export", O_WRONLY);
                  if (exported < 0 || write(exported, "961", 3) != 3 || close(exported) != 0) found += error_text("export");
                  char value[4] = {};
                  const int line = open("/sys/class/gpio/gpio961/value", O_RDONLY);
                  if (line < 0 || read(line, value, sizeof value - 1) != 2 || std::string(value) != "0\n")
                      found += error_text("value");
                  close(line);
                  found += use_and_close(b, h);
                  struct stat own, at;
                  fstat(mine, &own);
                  for (const int fd : dups)
                      if (fstat(fd, &at) != 0 || at.st_ino != own.st_ino) found += error_text("lost " + std::to_string(fd));
                  char text[64] = {};
                  if (pread(mine, text, sizeof text - 1, 0) != 5 || std::string(text) != "mine\n")
                      found += "mine holds \"" + std::string(text) + "\"\n";
                  return found;
              }),
              "");
    EXPECT_TRUE(qztest::journal_has(b.journal(), {"gpio export 961"}));
    EXPECT_TRUE(qztest::journal_has(b.journal(), {"gpio release"}));
}

// The numbers a program sees open after closing them all: none but the
// ones it opened since, by fcntl and by /proc/self/fd alike.
std::string numbers_seen_open(int opened_below) {
    std::string found;
    for (int fd = opened_below; fd < highest_number(); ++fd)
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) found += std::to_string(fd) + " answers fcntl\n";
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return found + error_text("/proc/self/fd");
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && std::stoi(name) >= opened_below && std::stoi(name) != dirfd(dir))
            found += name + " is in /proc/self/fd\n";
    }
    closedir(dir);
    return found;
}

// A daemon: it forks, its child closes every descriptor (by close, by
// close_range, by closefrom) and opens /dev/null as its standard ones
// (0, 1, 2, as a daemon expects), sees nothing else open, and uses the
// board as before: a GPIO exported and its value read, an attribute
// waited on with epoll, a line requested.
TEST(EmulatorDescriptors, ADaemonThatClosesAllAfterAForkKeepsUsingTheBoard) {
#if defined(__SANITIZE_ADDRESS__)
    // The parent forks while the emulator's GPIO thread runs; gcc 12's
    // sanitizer allocator takes no lock around fork, so a child forked while
    // that thread allocates finds the allocator locked for ever (seen: the
    // child's threads wait on an allocator mutex no thread holds). glibc's
    // malloc is safe across fork.
    GTEST_SKIP() << "the sanitizers' allocator is not safe across a fork of a process with threads";
#endif
    for (const char* how : {"close", "close_range", "closefrom"}) {
        SCOPED_TRACE(how);
        TempBoard b;
        EXPECT_EQ(in_program(b, [&] {
                      Held parents;
                      const std::string found = hold(&parents);
                      if (!found.empty()) return found;
                      const std::string out = b.dir() + "/daemon";
                      const pid_t pid = fork();
                      if (pid == 0) {
                          setsid();
                          if (std::strcmp(how, "close") == 0)
                              for (int fd = 0; fd < 1024; ++fd) close(fd);
                          else if (std::strcmp(how, "close_range") == 0)
                              close_range(0, ~0U, 0);
                          else
                              closefrom(0);
                          std::string daemon;
                          for (int fd = 0; fd < 3; ++fd)
                              if (open("/dev/null", O_RDWR) != fd) daemon += "/dev/null is not " + std::to_string(fd) + "\n";
                          daemon += numbers_seen_open(3);
                          const int exported = open("/sys/class/gpio/export", O_WRONLY);
                          if (exported < 0 || write(exported, "962", 3) != 3 || close(exported) != 0)
                              daemon += error_text("export");
                          char value[4] = {};
                          const int line = open("/sys/class/gpio/gpio962/value", O_RDONLY);
                          if (line < 0 || read(line, value, sizeof value - 1) != 2 || std::string(value) != "0\n")
                              daemon += error_text("value");
                          close(line);
                          Held h;
                          h.offset = kDaemonsLine;
                          daemon += hold(&h);
                          if (h.request >= 0) daemon += use_and_close(b, h);
                          const int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                          _exit(fd >= 0 && write(fd, daemon.data(), daemon.size()) == static_cast<ssize_t>(daemon.size())
                                    ? 0
                                    : 3);
                      }
                      int status = 0;
                      if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                          return "the daemon ended with status " + std::to_string(status) + "\n";
                      return b.read_file("/daemon");
                  }),
                  "");
        EXPECT_TRUE(qztest::journal_has(b.journal(), {"gpio export 962"}));
    }
}

}  // namespace
