// The real updater binary, run inside the fence of fence/fence.h.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fence/fence.h"
#include "qz_version.h"

namespace {

const std::vector<std::string> kCommands = {
    "killall nginx",  "mount -o rw,remount /opt/quazel", "killall hostapd",
    "nohup reboot & disown", "reboot", "nohup reboot & disown",
};
// What reaches the stubs; the detached reboots may finish in any order.
const std::vector<std::string> kStubCalls = {
    "killall hostapd", "killall nginx", "mount -o rw,remount /opt/quazel",
    "nohup reboot", "nohup reboot", "reboot",
};

// Every entry under root (not following links): "f <content>", "d", "l <target>".
using Tree = std::map<std::string, std::string>;

void scan(const std::string& root, const std::string& rel, Tree* tree) {
    DIR* dir = opendir((root + rel).c_str());
    if (dir == nullptr) return;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string relPath = rel + "/" + name;
        std::string full = root + relPath;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            (*tree)[relPath] = "d";
            scan(root, relPath, tree);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            (*tree)[relPath] = "l " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            (*tree)[relPath] = "f " + fence::readFile(full);
        } else {
            (*tree)[relPath] = "other";
        }
    }
    closedir(dir);
}

Tree snapshot(const std::string& root) {
    Tree tree;
    scan(root, "", &tree);
    return tree;
}

// Names that differ between two trees, one line each; empty when equal.
std::string diff(const Tree& got, const Tree& want) {
    std::string out;
    for (const auto& [name, what] : want) {
        auto it = got.find(name);
        if (it == got.end()) out += "missing " + name + "\n";
        else if (it->second != what) out += "differs " + name + "\n";
    }
    for (const auto& entry : got)
        if (!want.count(entry.first)) out += "extra " + entry.first + "\n";
    return out;
}

// The state of the machine's own paths that the updater would write to.
std::string hostState(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return "absent";
    Tree tree = snapshot(path);
    std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime);
    for (const auto& [name, what] : tree) text += "\n" + name + " " + what;
    return text;
}

class UpdaterFenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostBuild_ = hostState("/tmp/build");
        hostInstall_ = hostState("/opt/quazel");
        fence::writeFile(f.outside() + "/secret.txt", "not for the install root");
        fence::writeFile(f.install() + "/keep.txt", "installed before");
    }

    // Runs the updater and checks what every run must show.
    fence::Outcome runChecked(const fence::Fence& fc, fence::Stage stage) {
        Tree stageBefore = snapshot(fc.stage());
        Tree outsideBefore = snapshot(fc.outside());
        fence::Outcome out = fc.run(stage);
        if (!out.skip.empty()) return out;
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.starter, 0);
        EXPECT_EQ(out.daemon, 0);
        EXPECT_EQ(out.commands, kCommands);
        std::vector<std::string> stubs = out.stubs;
        std::sort(stubs.begin(), stubs.end());
        EXPECT_EQ(stubs, kStubCalls);
        // Nothing but the install directory changes.
        EXPECT_EQ(diff(snapshot(fc.stage()), stageBefore), "");
        EXPECT_EQ(diff(snapshot(fc.outside()), outsideBefore), "");
        EXPECT_EQ(hostState("/tmp/build"), hostBuild_);
        EXPECT_EQ(hostState("/opt/quazel"), hostInstall_);
        return out;
    }

    void stageFile(const std::string& rel, const std::string& bytes) {
        fence::writeFile(f.stage() + rel, bytes);
    }
    void stageDir(const std::string& rel) { mkdir((f.stage() + rel).c_str(), 0755); }
    void stageLink(const std::string& rel, const std::string& target) {
        ASSERT_EQ(symlink(target.c_str(), (f.stage() + rel).c_str()), 0) << rel;
    }

    fence::Fence f;
    std::string hostBuild_, hostInstall_;
};

#define RUN_OR_SKIP(fc, stage)                              \
    fence::Outcome outcome = runChecked(fc, stage);         \
    if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip

TEST_F(UpdaterFenceTest, CopiesNestedTreeFollowingOnlyLinksInsideIt) {
    std::string deep(100000, '\0');
    for (size_t i = 0; i < deep.size(); ++i) deep[i] = static_cast<char>(i * 7 % 251);
    const std::string stageIn = "/tmp/build";  // the staging root as the updater sees it
    const std::string outsideIn = std::string(fence::kInside) + "/outside";

    stageFile("/top.txt", "top");
    stageDir("/www");
    stageFile("/www/index.html", "<html>new</html>");
    stageDir("/a");
    stageDir("/a/b");
    stageDir("/a/b/c");
    stageFile("/a/b/c/deep.bin", deep);
    // Links that stay inside the staged tree become regular files.
    stageLink("/a/rel-link", "b/c/deep.bin");
    stageLink("/abs-link", stageIn + "/top.txt");
    stageLink("/chain", "a/rel-link");
    stageLink("/a/b/up", "../../top.txt");
    // Links that leave it, dangle, loop or name a directory or FIFO are skipped.
    stageLink("/secret-rel", "../outside/secret.txt");
    stageLink("/secret-abs", outsideIn + "/secret.txt");
    stageLink("/a/secret-deep", "b/../../../outside/secret.txt");
    stageLink("/a/outdir", "../../outside");
    stageLink("/via-outdir", "a/outdir/secret.txt");
    stageLink("/dangling", "no-such-file");
    stageLink("/loop1", "loop2");
    stageLink("/loop2", "loop1");
    stageLink("/dirlink", "www");
    // A FIFO is no file to install: opening it would hang the daemon.
    ASSERT_EQ(mkfifo((f.stage() + "/pipe").c_str(), 0644), 0);
    stageLink("/pipe-link", "pipe");
    // An installed file longer than the staged one.
    mkdir((f.install() + "/www").c_str(), 0755);
    fence::writeFile(f.install() + "/www/index.html", std::string(4000, 'x'));

    RUN_OR_SKIP(f, fence::Stage::Directory);

    const Tree expected = {
        {"/keep.txt", "f installed before"},
        {"/top.txt", "f top"},
        {"/www", "d"},
        {"/www/index.html", "f <html>new</html>"},
        {"/a", "d"},
        {"/a/b", "d"},
        {"/a/b/c", "d"},
        {"/a/b/c/deep.bin", "f " + deep},
        {"/a/rel-link", "f " + deep},
        {"/abs-link", "f top"},
        {"/chain", "f " + deep},
        {"/a/b/up", "f top"},
    };
    EXPECT_EQ(diff(snapshot(f.install()), expected), "");
}

// Nothing to copy: the board still reboots and the install root is as it was.
TEST_F(UpdaterFenceTest, StageWithNothingToCopyStillReboots) {
    struct Case {
        const char* name;
        fence::Stage stage;
        bool populate;
    };
    const Case cases[] = {
        {"empty staging directory", fence::Stage::Directory, false},
        {"no staging directory", fence::Stage::Missing, false},
        {"staging root is a link", fence::Stage::Link, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fence::Fence local;
        if (c.populate) fence::writeFile(local.stage() + "/file.txt", "staged");
        fence::writeFile(local.install() + "/keep.txt", "installed before");
        RUN_OR_SKIP(local, c.stage);
        EXPECT_EQ(diff(snapshot(local.install()), {{"/keep.txt", "f installed before"}}), "");
    }
}

// Directory paths that do not fit their buffer are skipped, never truncated.
TEST_F(UpdaterFenceTest, OverlongPathsAreSkippedNotTruncated) {
    const std::string n(250, 'n');
    std::string rel;
    for (int level = 1; level <= 5; ++level) {
        rel += "/" + n;
        stageDir(rel);
        stageFile(rel + "/f", "level " + std::to_string(level));
    }
    // Four levels (1004 characters) fit the 1023-character buffers; five (1255) do not.

    RUN_OR_SKIP(f, fence::Stage::Directory);

    Tree expected = {{"/keep.txt", "f installed before"}};
    std::string want;
    for (int level = 1; level <= 4; ++level) {
        want += "/" + n;
        expected[want] = "d";
        expected[want + "/f"] = "f level " + std::to_string(level);
    }
    EXPECT_EQ(diff(snapshot(f.install()), expected), "");
}

// Given any argument the updater answers and ends: no command is started,
// nothing is copied, no process is left behind.
TEST(UpdaterArguments, AnswerWithoutStoppingCopyingOrRebooting) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // expected start of standard output
        const char* err;  // expected start of standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: updater\n", ""},
        {{"--version"}, 0, "updater " QZ_VERSION_TEXT " (" QZ_REVISION_TEXT ")\n", ""},
        {{"--bogus"}, 2, "", "updater: takes no arguments\nUsage: updater\n"},
        {{"--help", "--version"}, 2, "", "updater: takes no arguments\nUsage: updater\n"},
        {{""}, 2, "", "updater: takes no arguments\nUsage: updater\n"},
    };
    const std::string hostBuild = hostState("/tmp/build");
    const std::string hostInstall = hostState("/opt/quazel");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        fence::Fence f;
        fence::writeFile(f.stage() + "/file.txt", "staged");
        fence::writeFile(f.install() + "/keep.txt", "installed before");
        fence::Outcome out = f.run(fence::Stage::Directory, c.args);
        if (!out.skip.empty()) GTEST_SKIP() << out.skip;
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.starter, c.status);
        EXPECT_EQ(out.daemon, -1) << "a process was left running";
        EXPECT_TRUE(out.commands.empty()) << out.commands.front();
        EXPECT_TRUE(out.stubs.empty()) << out.stubs.front();
        for (const auto& [got, want] : {std::pair{out.out, c.out}, std::pair{out.err, c.err}}) {
            if (*want) {
                EXPECT_EQ(got.rfind(want, 0), 0u) << got;
            } else {
                EXPECT_EQ(got, "");
            }
        }
        EXPECT_EQ(diff(snapshot(f.install()), {{"/keep.txt", "f installed before"}}), "");
    }
    EXPECT_EQ(hostState("/tmp/build"), hostBuild);
    EXPECT_EQ(hostState("/opt/quazel"), hostInstall);
}

}  // namespace
