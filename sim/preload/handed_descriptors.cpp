// Board descriptors across an exec. The kernel keeps a descriptor that is
// not close-on-exec open in the new image, but what the emulator knows of
// it (which board path, which model's node) goes with the old one: the new
// image would write to the placeholder beneath it, and what it wrote would
// be lost (a shell's "echo 906 > /sys/class/gpio/export" run by /bin/echo).
// So the exec hands the table of them over in the environment, and the new
// image's emulator takes each up again as a board descriptor: its own
// process (an exec) or its parent (a spawn) must be the one that handed it,
// and the descriptor must still be open on what the board gives for the
// path.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "dispatch.h"
#include "real.h"
#include "state.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

// "QZ_SIM_DESCRIPTORS=e1234 3,577,22:/sys/class/gpio/export ...": who
// handed it (e: this process, which exec'd; s: the parent, which spawned),
// then each descriptor, its open flags and its path (length first, so a
// path may hold anything).
constexpr char kVariable[] = "QZ_SIM_DESCRIPTORS";
constexpr char kByExec = 'e';
constexpr char kBySpawn = 's';

bool is_table(const char* entry) {
    return strncmp(entry, kVariable, sizeof kVariable - 1) == 0 && entry[sizeof kVariable - 1] == '=';
}

// ---- a spawn's file actions --------------------------------------------------------

// They run in the child beneath the interposers: what they do to the
// numbers of board descriptors is kept here, by the actions object, and
// played over the table handed to the child.
struct Action {
    enum Kind { Close, Dup2, Open, CloseFrom } kind;
    int fd;
    int newfd;
};
std::map<const posix_spawn_file_actions_t*, std::vector<Action>>& recorded_actions() {
    static auto* m = new std::map<const posix_spawn_file_actions_t*, std::vector<Action>>();
    return *m;
}

int record(posix_spawn_file_actions_t* actions, int added, Action action) {
    if (added == 0 && d::active()) {
        qzsim::ProcessLock lock;
        recorded_actions()[actions].push_back(action);
    }
    return added;
}

void forget_actions(const posix_spawn_file_actions_t* actions) {
    qzsim::ProcessLock lock;
    recorded_actions().erase(actions);
}

// A board descriptor as the started program would have it.
struct Inherited {
    d::HeldDescriptor held;
    bool close_on_exec;
};

void play(const Action& a, std::vector<Inherited>* table) {
    auto gone = [&](auto pred) { table->erase(std::remove_if(table->begin(), table->end(), pred), table->end()); };
    auto at = [&](int fd) { return std::find_if(table->begin(), table->end(), [fd](const Inherited& i) { return i.held.fd == fd; }); };
    switch (a.kind) {
    case Action::Close:
    case Action::Open: gone([&](const Inherited& i) { return i.held.fd == a.fd; }); return;
    case Action::CloseFrom: gone([&](const Inherited& i) { return i.held.fd >= a.fd; }); return;
    case Action::Dup2: break;
    }
    const auto from = at(a.fd);
    if (a.fd == a.newfd) {  // glibc's dup2 action onto itself clears close-on-exec
        if (from != table->end()) from->close_on_exec = false;
        return;
    }
    const bool board = from != table->end();
    Inherited copy = board ? *from : Inherited{};
    gone([&](const Inherited& i) { return i.held.fd == a.newfd; });
    if (!board) return;
    copy.held.fd = a.newfd;
    copy.close_on_exec = false;
    table->push_back(std::move(copy));
}

// The table's entry, or "" when no board descriptor outlives the exec.
std::string table_entry(bool spawned, const posix_spawn_file_actions_t* actions) {
    std::vector<Inherited> table;
    for (d::HeldDescriptor& h : d::held_descriptors()) {
        const int fd_flags = r::next_fcntl()(h.fd, F_GETFD);
        if (fd_flags >= 0) table.push_back({std::move(h), (fd_flags & FD_CLOEXEC) != 0});
    }
    if (table.empty()) return "";
    if (actions) {
        qzsim::ProcessLock lock;
        const auto it = recorded_actions().find(actions);
        if (it != recorded_actions().end())
            for (const Action& a : it->second) play(a, &table);
    }
    std::string text;
    for (const Inherited& i : table)
        if (!i.close_on_exec)
            text += ' ' + std::to_string(i.held.fd) + ',' + std::to_string(i.held.flags) + ',' +
                    std::to_string(i.held.path.size()) + ':' + i.held.path;
    if (text.empty()) return text;
    return std::string(kVariable) + '=' + (spawned ? kBySpawn : kByExec) + std::to_string(getpid()) + text;
}

struct Handed {
    int fd;
    int flags;
    std::string path;
};

// A decimal number up to max at *at, followed by the character end, which
// is passed over.
bool number(const char** at, char end, long max, long* out) {
    char* after;
    const long v = strtol(*at, &after, 10);
    if (after == *at || *after != end || v < 0 || v > max) return false;
    *out = v;
    *at = after + 1;
    return true;
}

// The descriptors of a table this process is to take up; false for a
// table that is not its (another process's, handed on unread) or that
// does not read.
bool read_table(const char* text, std::vector<Handed>* out) {
    const char kind = *text;
    const char* at = text + 1;
    long pid;
    if ((kind != kByExec && kind != kBySpawn) || !number(&at, ' ', INT_MAX, &pid) ||
        pid != (kind == kByExec ? getpid() : getppid()))
        return false;
    for (;;) {
        long fd, flags, length;
        if (!number(&at, ',', INT_MAX, &fd) || !number(&at, ',', INT_MAX, &flags) ||
            !number(&at, ':', PATH_MAX, &length) || strnlen(at, static_cast<size_t>(length)) < static_cast<size_t>(length))
            return false;
        out->push_back({static_cast<int>(fd), static_cast<int>(flags), std::string(at, static_cast<size_t>(length))});
        at += length;
        if (*at == '\0') return true;
        if (*at++ != ' ') return false;
    }
}

}  // namespace

namespace qzsim::dispatch {

char* const* handing_environment(char* const envp[], bool spawned, const posix_spawn_file_actions_t* actions,
                                 bool* handed) {
    static thread_local std::string entry;
    static thread_local std::vector<char*> env;
    entry = table_entry(spawned, actions);
    *handed = !entry.empty();
    bool earlier = false;
    for (char* const* e = envp; e && *e && !earlier; ++e) earlier = is_table(*e);
    if (entry.empty() && !earlier) return envp;
    env.clear();
    for (char* const* e = envp; e && *e; ++e)
        if (!is_table(*e)) env.push_back(*e);
    if (!entry.empty()) env.push_back(entry.data());
    env.push_back(nullptr);
    return env.data();
}

void adopt_handed_descriptors() {
    const char* text = getenv(kVariable);
    if (!text) return;
    std::vector<Handed> handed;
    const bool ours = read_table(text, &handed);
    // Not handed on to what this program starts: it hands its own.
    unsetenv(kVariable);
    if (!ours) return;
    for (const Handed& h : handed)
        if (adopt(h.fd, h.path, h.flags) == 0) standard_descriptor_changed(h.fd);
}

void spawn_action_opens(posix_spawn_file_actions_t* actions, int fd) { record(actions, 0, {Action::Open, fd, -1}); }

}  // namespace qzsim::dispatch

extern "C" {

int posix_spawn_file_actions_init(posix_spawn_file_actions_t* actions) noexcept {
    forget_actions(actions);
    return r::next_posix_spawn_file_actions_init()(actions);
}

int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t* actions) noexcept {
    forget_actions(actions);
    return r::next_posix_spawn_file_actions_destroy()(actions);
}

int posix_spawn_file_actions_addclose(posix_spawn_file_actions_t* actions, int fd) noexcept {
    return record(actions, r::next_posix_spawn_file_actions_addclose()(actions, fd), {Action::Close, fd, -1});
}

int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions, int fd, int newfd) noexcept {
    return record(actions, r::next_posix_spawn_file_actions_adddup2()(actions, fd, newfd), {Action::Dup2, fd, newfd});
}

int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t* actions, int from) noexcept {
    if (!r::next_posix_spawn_file_actions_addclosefrom_np()) return ENOSYS;
    return record(actions, r::next_posix_spawn_file_actions_addclosefrom_np()(actions, from),
                  {Action::CloseFrom, from, -1});
}

}  // extern "C"
