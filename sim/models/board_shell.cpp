// The board's shell, for the command lines programs of the board hand to
// system() and popen(), and for the system commands they start: lists of
// simple commands (";", "&", "&&", "||", newlines) of the commands the
// board's system knows, each served by the model. Anything else (another
// command, a pipe, a redirection, quoting, expansions) is refused whole:
// nothing of the line runs, here or on the host.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board_system.h"

namespace qzsim {
namespace {

constexpr int kNotKnown = 127;  // as a shell answers a command it cannot find
constexpr char kNotModelled[] = "|<>$`'\"\\(){}*?[]~#";
// What ends a word or a command besides kNotModelled.
constexpr char kSeparators[] = " \t\n;&";

// Programs that act on the machine beyond the board directory.
constexpr const char* kSystemCommands[] = {
    "reboot", "poweroff", "halt", "shutdown", "init", "telinit", "killall", "killall5", "pkill",
    "mount", "umount", "systemctl", "service", "start-stop-daemon", "invoke-rc.d"};
// killall5 run as pidof finds processes and signals none.
constexpr char kSignalAll[] = "killall5";
constexpr char kFinder[] = "pidof";
// Multi-call programs: the command they run is the name they are called by.
constexpr const char* kMultiCall[] = {"busybox", "toybox"};

enum class Join { Always, IfOk, IfFailed };

struct Step {
    Join join = Join::Always;  // how it follows the step before
    std::vector<std::string> words;
};

// The line as steps; false for what this shell does not take.
bool parse(const std::string& line, std::vector<Step>* steps) {
    Step cur;
    std::string word;
    auto end_word = [&] {
        if (!word.empty()) cur.words.push_back(word);
        word.clear();
    };
    auto end_step = [&](Join next) {
        end_word();
        if (cur.words.empty()) return false;
        steps->push_back(cur);
        cur = Step{next, {}};
        return true;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        const bool twice = i + 1 < line.size() && line[i + 1] == c;
        if (std::string(kNotModelled).find(c) != std::string::npos && !(c == '|' && twice)) return false;
        if (c == ' ' || c == '\t') {
            end_word();
        } else if (c == '&' || c == '|') {
            if (!end_step(c == '&' ? (twice ? Join::IfOk : Join::Always) : Join::IfFailed)) return false;
            if (twice) ++i;
        } else if (c == ';' || c == '\n') {
            if (!end_step(Join::Always)) return false;
        } else {
            word.push_back(c);
        }
    }
    end_word();
    if (!cur.words.empty()) steps->push_back(cur);
    // A list cannot end waiting for its next command.
    return !steps->empty() && (cur.words.empty() ? cur.join == Join::Always : true);
}

// The command a step runs, without "nohup" (which only keeps it from hang-ups).
std::vector<std::string> command_of(const Step& step) {
    std::vector<std::string> w = step.words;
    while (!w.empty() && w[0] == "nohup") w.erase(w.begin());
    return w;
}

// "mount -o OPTIONS POINT" remounting the install root: *writable as asked.
bool remount_of(const std::vector<std::string>& w, bool* writable) {
    if (w.size() != 4 || w[1] != "-o" || !is_install_root(w[3])) return false;
    bool remount = false, rw = false, ro = false;
    size_t start = 0;
    while (start <= w[2].size()) {
        size_t comma = w[2].find(',', start);
        if (comma == std::string::npos) comma = w[2].size();
        const std::string option = w[2].substr(start, comma - start);
        if (option == "remount") remount = true;
        else if (option == "rw") rw = true;
        else if (option == "ro") ro = true;
        else return false;
        start = comma + 1;
    }
    *writable = rw;
    return remount && rw != ro;
}

bool known(const std::vector<std::string>& w) {
    if (w.empty()) return false;
    bool writable;
    if (w[0] == "killall") {
        for (size_t i = 1; i < w.size(); ++i)
            if (w[i][0] == '-') return false;  // options are not modelled
        return w.size() > 1;
    }
    if (w[0] == "mount") return remount_of(w, &writable);
    return (w[0] == "reboot" || w[0] == "poweroff" || w[0] == "halt" || w[0] == "disown") && w.size() == 1;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

enum class Ends { No, Reboot, PowerOff };

// Runs one known command: its exit status.
int run(const Board& board, const std::vector<std::string>& w, Ends* ends) {
    bool writable = false;
    if (w[0] == "killall") {
        int status = 0;
        for (size_t i = 1; i < w.size(); ++i)
            if (stop_by_name(board, w[i]) != 0) {
                std::fprintf(stderr, "%s: no process found\n", w[i].c_str());
                status = 1;
            }
        return status;
    }
    if (w[0] == "mount" && remount_of(w, &writable)) {
        remount_install_root(board, writable);
        return 0;
    }
    if (w[0] == "reboot") *ends = Ends::Reboot;
    if (w[0] == "poweroff" || w[0] == "halt") *ends = Ends::PowerOff;
    return 0;
}

int refuse(const Board& board, const std::string& line) {
    board.journal("shell " + line + " -> refused (not modelled)");
    std::fprintf(stderr, "qz-sim: the board's shell does not know '%s'; not run\n", line.c_str());
    return kNotKnown;
}

std::string_view base_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_multi_call(std::string_view name) {
    for (const char* m : kMultiCall)
        if (name.compare(0, std::strlen(m), m) == 0) return true;  // busybox.static too
    return false;
}

}  // namespace

int serve_shell_command(const Board& board, const std::string& line, bool* ends_caller) {
    *ends_caller = false;
    std::vector<Step> steps;
    bool ok = parse(line, &steps);
    for (const Step& s : steps) ok = ok && known(command_of(s));
    if (!ok) return refuse(board, line);
    int status = 0;
    for (const Step& s : steps) {
        if ((s.join == Join::IfOk && status != 0) || (s.join == Join::IfFailed && status == 0)) continue;
        Ends ends = Ends::No;
        status = run(board, command_of(s), &ends);
        board.journal("shell " + joined(s.words) + " -> " + std::to_string(status));
        if (ends != Ends::No) {
            if (ends == Ends::Reboot)
                reboot_board(board);
            else
                power_off_board(board);
            *ends_caller = true;
            return status;
        }
    }
    return status;
}

int serve_shell_words(const Board& board, const std::vector<std::string>& words, bool* ends_caller) {
    *ends_caller = false;
    const std::string line = joined(words);
    for (const std::string& w : words)
        if (w.empty() || w.find_first_of(std::string(kSeparators) + kNotModelled) != std::string::npos)
            return refuse(board, line);
    return serve_shell_command(board, line, ends_caller);
}

bool is_system_command(std::string_view name) {
    for (const char* c : kSystemCommands)
        if (name == c) return true;
    return false;
}

std::vector<std::string> system_command_words(std::string_view link, std::string_view file,
                                              const char* const* argv) {
    link = base_name(link);
    file = base_name(file);
    const bool have_arg0 = argv && argv[0];
    const std::string_view called = have_arg0 ? base_name(argv[0]) : link;
    std::string_view name;
    size_t first_arg = 1;
    if (is_multi_call(file.empty() ? link : file)) {
        name = called;
        if (is_multi_call(called)) {  // "busybox reboot"
            if (!have_arg0 || !argv[1]) return {};
            name = argv[1];
            first_arg = 2;
        }
        if (!is_system_command(name)) return {};
    } else {
        const bool finder = called == kFinder && (link == kFinder || link == kSignalAll) &&
                            (file.empty() || file == kSignalAll);
        if (finder || (!is_system_command(link) && !is_system_command(file))) return {};
        name = is_system_command(called) ? called : is_system_command(link) ? link : file;
    }
    std::vector<std::string> words{std::string(name)};
    if (have_arg0)
        for (size_t i = first_arg; argv[i]; ++i) words.emplace_back(argv[i]);
    return words;
}

}  // namespace qzsim
