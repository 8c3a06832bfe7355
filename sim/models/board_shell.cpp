// The board's shell, for the command lines programs of the board hand to
// system() and popen(): lists of simple commands (";", "&", "&&", "||",
// newlines) of the commands the board's system knows, each served by the
// model. Anything else (another command, a pipe, a redirection, quoting,
// expansions) is refused whole: nothing of the line runs, here or on the
// host.
#include <cstdio>
#include <string>
#include <vector>

#include "board_system.h"

namespace qzsim {
namespace {

constexpr int kNotKnown = 127;  // as a shell answers a command it cannot find
constexpr char kNotModelled[] = "|<>$`'\"\\(){}*?[]~#";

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
    return (w[0] == "reboot" || w[0] == "disown") && w.size() == 1;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Runs one known command: its exit status.
int run(const Board& board, const std::vector<std::string>& w, bool* rebooting) {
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
    if (w[0] == "reboot") *rebooting = true;
    return 0;
}

}  // namespace

int serve_shell_command(const Board& board, const std::string& line, bool* ends_caller) {
    *ends_caller = false;
    std::vector<Step> steps;
    bool ok = parse(line, &steps);
    for (const Step& s : steps) ok = ok && known(command_of(s));
    if (!ok) {
        board.journal("shell " + line + " -> refused (not modelled)");
        std::fprintf(stderr, "qz-sim: the board's shell does not know '%s'; not run\n", line.c_str());
        return kNotKnown;
    }
    int status = 0;
    for (const Step& s : steps) {
        if ((s.join == Join::IfOk && status != 0) || (s.join == Join::IfFailed && status == 0)) continue;
        bool rebooting = false;
        status = run(board, command_of(s), &rebooting);
        board.journal("shell " + joined(s.words) + " -> " + std::to_string(status));
        if (rebooting) {
            reboot_board(board);
            *ends_caller = true;
            return status;
        }
    }
    return status;
}

}  // namespace qzsim
