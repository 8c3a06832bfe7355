// The options every program shares, run as users run them: generate,
// qz-info and qz-regset on an emulated board, qz-sim and each of its verbs
// as they are, the updater inside its fence. -h and --help print the usage
// on standard output; --version prints the version; anything after one of
// them, or an unknown option, is a usage error: status 2 (generate: 255),
// a message on standard error, and nothing touched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../updater/fence/fence.h"
#include "board_fixture.h"
#include "qz_version.h"

namespace {

const std::string kVersion = QZ_VERSION_REPORT "\n";
constexpr int kUsageError = 2;
constexpr int kGenerateUsageError = 255;

enum class Answer { Help, Version, UsageError };

struct Case {
    std::vector<std::string> args;
    Answer answer;
};

// For a verb (qz-sim peek, qz-regset load) only the help forms and what
// follows them apply; --version is the program's.
const Case kCases[] = {
    {{"-h"}, Answer::Help},
    {{"--help"}, Answer::Help},
    {{"--help", "extra"}, Answer::UsageError},
    {{"-h", "extra"}, Answer::UsageError},
    {{"--bogus"}, Answer::UsageError},
    {{"--version"}, Answer::Version},
    {{"--version", "extra"}, Answer::UsageError},
};

struct Program {
    std::string name;               // as --version names it
    std::vector<std::string> argv;  // the program and, for a verb, the verb
    int usage_error;
    std::string usage;              // how the help text begins
    bool verb;
};

struct Answered {
    int status = -1;
    std::string out, err;
};

void check(const Program& p, const Case& c, const Answered& r) {
    std::string line = p.argv.size() > 1 ? p.argv[1] : p.name;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    switch (c.answer) {
    case Answer::Help:
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(p.usage, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        break;
    case Answer::Version:
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, p.name + " " + kVersion);
        EXPECT_EQ(r.err, "");
        break;
    case Answer::UsageError:
        EXPECT_EQ(r.status, p.usage_error);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
        break;
    }
}

// Each case a program answers, with -h and --help answering alike.
template <typename RunFn>
void checkProgram(const Program& p, RunFn run) {
    std::string help;
    for (const Case& c : kCases) {
        if (p.verb && c.args[0] == "--version") continue;
        const Answered r = run(c.args);
        check(p, c, r);
        if (c.answer == Answer::Help) {
            if (help.empty()) help = r.out;
            EXPECT_EQ(r.out, help) << "-h and --help differ for " << p.name;
        }
    }
}

std::vector<std::string> with(std::vector<std::string> argv, const std::vector<std::string>& args) {
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The verbs qz-sim's help lists ("  VERB ARGS...  summary" after "verbs:").
std::vector<std::string> qzsimVerbs() {
    std::istringstream in(qztest::qzsim({"--help"}).out);
    std::vector<std::string> verbs;
    bool listing = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "verbs:") {
            listing = true;
        } else if (listing && line.rfind("  ", 0) == 0) {
            verbs.push_back(line.substr(2, line.find(' ', 2) - 2));
        } else if (listing) {
            break;
        }
    }
    return verbs;
}

TEST(SharedOptions, EveryProgramAnswersAlike) {
    const std::vector<Program> onBoard = {
        {"generate", {QZ_GENERATE_BIN}, kGenerateUsageError, QZ_GENERATE_BIN " version ", false},
        {"qz-info", {QZ_QZ_INFO_BIN}, kUsageError, "Usage: qz-info\n", false},
        {"qz-server", {QZ_QZ_SERVER_BIN}, kUsageError, "Usage: qz-server ", false},
        {"qz-regset", {QZ_QZ_REGSET_BIN}, kUsageError, "Usage: qz-regset ", false},
        {"qz-regset", {QZ_QZ_REGSET_BIN, "load"}, kUsageError, "Usage: qz-regset ", true},
        {"qz-regset", {QZ_QZ_REGSET_BIN, "compare"}, kUsageError, "Usage: qz-regset ", true},
        {"qz-regset", {QZ_QZ_REGSET_BIN, "print"}, kUsageError, "Usage: qz-regset ", true},
    };
    for (const Program& p : onBoard) {
        qztest::TempBoard board;
        board.clear_journal();
        checkProgram(p, [&](const std::vector<std::string>& args) {
            const qztest::RunResult r = qztest::run_on_board(board.dir(), with(p.argv, args));
            return Answered{r.status, r.out, r.err};
        });
        EXPECT_EQ(board.journal(), std::vector<std::string>{}) << p.name << " touched the board";
    }

    std::vector<Program> emulator = {{"qz-sim", {QZSIM_CLI}, kUsageError, "usage: qz-sim VERB ARGS...\n", false}};
    const std::vector<std::string> verbs = qzsimVerbs();
    ASSERT_GE(verbs.size(), 10u) << "qz-sim --help lists its verbs";
    for (const std::string& verb : verbs)
        emulator.push_back({"qz-sim", {QZSIM_CLI, verb}, kUsageError, "usage: qz-sim " + verb + " ", true});
    // In a directory of its own: an option taken for a board directory would be made there.
    const std::filesystem::path cwd = std::filesystem::current_path();
    char tmpl[] = "/tmp/qz-options-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    for (const Program& p : emulator) {
        checkProgram(p, [&](const std::vector<std::string>& args) {
            const qztest::RunResult r = qztest::run_program(with(p.argv, args));
            return Answered{r.status, r.out, r.err};
        });
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmpl)) << "a verb made a board of an option";
    std::filesystem::current_path(cwd);
    std::filesystem::remove_all(tmpl);
}

// The updater only inside its fence: should it ever start its work, it
// stops and reboots nothing real.
TEST(SharedOptions, TheUpdaterAnswersAlike) {
    {
        fence::Fence probe;
        const std::string skip = probe.run(fence::Stage::Directory, {"--version"}).skip;
        if (!skip.empty()) GTEST_SKIP() << skip;
    }
    const Program updater{"updater", {"updater"}, kUsageError, "Usage: updater\n", false};
    checkProgram(updater, [&](const std::vector<std::string>& args) {
        fence::Fence f;
        const fence::Outcome out = f.run(fence::Stage::Directory, args);
        EXPECT_EQ(out.error, "");
        EXPECT_TRUE(out.commands.empty()) << "the updater started its work";
        EXPECT_EQ(out.daemon, -1) << "a process was left running";
        return Answered{out.starter, out.out, out.err};
    });
}

}  // namespace
