// The real updater binary, run inside the fence of fence/fence.h.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "board.h"
#include "board_fixture.h"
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
    // The 64-bit forms: on 32-bit ARM under qemu-user the plain ones overflow.
    while (struct dirent64* entry = readdir64(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string relPath = rel + "/" + name;
        std::string full = root + relPath;
        struct stat64 st;
        if (lstat64(full.c_str(), &st) != 0) continue;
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

// A copy that cannot be written whole (the install file system is full)
// leaves the installed file as it was and no temporary file behind.
TEST_F(UpdaterFenceTest, ACopyThatFailsLeavesTheInstalledFileWhole) {
    const std::string installed(8000, 'o');
    fence::writeFile(f.install() + "/app", installed, 0755);
    fence::writeFile(f.install() + "/tool", "old tool", 0750);
    stageFile("/app", std::string(200000, 'n'));  // more than the file system holds
    stageFile("/tool", "new tool");
    stageFile("/small.txt", "fits");
    f.installOnSmallFileSystem("64k");

    RUN_OR_SKIP(f, fence::Stage::Directory);

    const Tree expected = {
        {"/keep.txt", "f installed before"},
        {"/app", "f " + installed},
        {"/tool", "f new tool"},
        {"/small.txt", "f fits"},
    };
    EXPECT_EQ(diff(snapshot(f.installedAfter()), expected), "");
    // A replaced file keeps its mode, as when it was overwritten in place.
    struct stat st;
    ASSERT_EQ(stat((f.installedAfter() + "/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat((f.installedAfter() + "/app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Links already in the install root are followed only while they stay in it:
// nothing outside is written, created or written through.
TEST_F(UpdaterFenceTest, LinksInTheInstallRootLeadNowhereOutsideIt) {
    const std::string outsideIn = "/tmp/outside";  // as the updater sees it
    chmod(f.outside().c_str(), 0777);
    ASSERT_EQ(symlink("secret.txt", (f.outside() + "/boot.txt").c_str()), 0);
    const auto installLink = [&](const char* name, const std::string& target) {
        ASSERT_EQ(symlink(target.c_str(), (f.install() + name).c_str()), 0) << name;
    };
    installLink("/log", outsideIn);                       // a directory elsewhere
    installLink("/up", "../../tmp/outside");              // the same, relative
    installLink("/cfg.txt", outsideIn + "/secret.txt");   // a file elsewhere
    installLink("/data", "store");                        // inside
    installLink("/abs", "/opt/quazel/store");             // inside, absolute
    mkdir((f.install() + "/store").c_str(), 0755);

    stageDir("/log");
    stageFile("/log/boot.txt", "planted through the link");
    stageDir("/log/sub");
    stageFile("/log/sub/new.txt", "made outside");
    stageDir("/up");
    stageFile("/up/new.txt", "made outside");
    stageFile("/cfg.txt", "new cfg");
    stageDir("/data");
    stageFile("/data/x.txt", "x");
    stageDir("/abs");
    stageFile("/abs/y.txt", "y");

    RUN_OR_SKIP(f, fence::Stage::Directory);  // checks that the outside directory is unchanged

    const Tree expected = {
        {"/keep.txt", "f installed before"},
        {"/log", "l " + outsideIn},
        {"/up", "l ../../tmp/outside"},
        {"/cfg.txt", "f new cfg"},  // the link itself replaced, its target untouched
        {"/data", "l store"},
        {"/abs", "l /opt/quazel/store"},
        {"/store", "d"},
        {"/store/x.txt", "f x"},
        {"/store/y.txt", "f y"},
    };
    EXPECT_EQ(diff(snapshot(f.install()), expected), "");
}

// chown needs root; so does the fence's namespace, which skips on its own.
#define SKIP_UNLESS_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "staging entries of another owner needs chown, which needs root"

// Trust is the staging root's: a tree staged with umask 002, or unpacked by
// root keeping the archive's owners, is installed whole.
TEST_F(UpdaterFenceTest, ATrustedStagingRootIsInstalledWhateverItsEntriesOwners) {
    SKIP_UNLESS_ROOT();
    constexpr uid_t kOther = 4242;
    ASSERT_EQ(chmod(f.stage().c_str(), 0775), 0);  // root's group may write: umask 002
    stageFile("/good.txt", "good");
    stageFile("/foreign.txt", "foreign");
    ASSERT_EQ(chown((f.stage() + "/foreign.txt").c_str(), kOther, kOther), 0);
    fence::writeFile(f.stage() + "/group.txt", "group-writable", 0664);
    fence::writeFile(f.stage() + "/world.txt", "world-writable", 0666);
    stageLink("/to-foreign", "foreign.txt");
    for (const auto& [dir, mode, owner] : {std::tuple{"/foreigndir", 0755, kOther}, std::tuple{"/groupdir", 0775, kOther},
                                           std::tuple{"/opendir", 0777, 0u}, std::tuple{"/stickydir", 01777, 0u}}) {
        stageDir(dir);
        stageFile(std::string(dir) + "/own.txt", "staged");
        ASSERT_EQ(chmod((f.stage() + dir).c_str(), static_cast<mode_t>(mode)), 0);
        ASSERT_EQ(chown((f.stage() + dir).c_str(), owner, owner), 0);
    }

    RUN_OR_SKIP(f, fence::Stage::Directory);

    EXPECT_EQ(outcome.err, "");
    const Tree expected = {
        {"/keep.txt", "f installed before"},
        {"/good.txt", "f good"},
        {"/foreign.txt", "f foreign"},
        {"/group.txt", "f group-writable"},
        {"/world.txt", "f world-writable"},
        {"/to-foreign", "f foreign"},
        {"/foreigndir", "d"},
        {"/foreigndir/own.txt", "f staged"},
        {"/groupdir", "d"},
        {"/groupdir/own.txt", "f staged"},
        {"/opendir", "d"},
        {"/opendir/own.txt", "f staged"},
        {"/stickydir", "d"},
        {"/stickydir/own.txt", "f staged"},
    };
    EXPECT_EQ(diff(snapshot(f.install()), expected), "");
}

// A staging root that someone other than root could have filled is refused
// whole, before anything is stopped: a message, status 1, no command, no
// reboot, nothing copied.
TEST_F(UpdaterFenceTest, AnUntrustedStagingRootIsRefusedBeforeAnythingStops) {
    SKIP_UNLESS_ROOT();
    const struct {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        fence::Stage stage;
        const char* message;
    } cases[] = {
        {"another user's", 4242, 0, 0755, fence::Stage::Directory, "is owned by user 4242, not root"},
        {"world-writable", 0, 0, 0777, fence::Stage::Directory, "is writable by others"},
        {"sticky like /tmp", 0, 0, 01777, fence::Stage::Directory, "is writable by others"},
        {"writable by another group", 0, 4242, 0775, fence::Stage::Directory, "is writable by group 4242"},
        {"a link", 0, 0, 0755, fence::Stage::Link, "is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fence::Fence local;
        fence::writeFile(local.stage() + "/file.txt", "staged");
        fence::writeFile(local.install() + "/keep.txt", "installed before");
        ASSERT_EQ(chmod(local.stage().c_str(), c.mode), 0);
        ASSERT_EQ(chown(local.stage().c_str(), c.owner, c.group), 0);
        const fence::Outcome out = local.run(c.stage);
        if (!out.skip.empty()) GTEST_SKIP() << out.skip;
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.starter, 1);
        EXPECT_EQ(out.daemon, -1) << "a process was left running";
        EXPECT_EQ(out.commands, std::vector<std::string>()) << "a command was started";
        EXPECT_EQ(out.stubs, std::vector<std::string>()) << "a command ran";
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, std::string("updater: /tmp/build ") + c.message +
                               ": nothing installed, nothing stopped, no reboot\n");
        EXPECT_EQ(diff(snapshot(local.install()), {{"/keep.txt", "f installed before"}}), "");
    }
}

// Nothing to copy: the board still reboots and the install root is as it was.
TEST_F(UpdaterFenceTest, StageWithNothingToCopyStillReboots) {
    struct Case {
        const char* name;
        fence::Stage stage;
    };
    const Case cases[] = {
        {"empty staging directory", fence::Stage::Directory},
        {"no staging directory", fence::Stage::Missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fence::Fence local;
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
// Under the emulator the updater is a program of the board: it installs the
// board's staged tree into the board's install root, the whole of it as on
// the board, and reboots the board. Its commands are served by
// the board's shell, so none reaches the fence's shell or its stubs, and the
// directories the updater would use on this machine (the fence's) stay as
// they were.
TEST_F(UpdaterFenceTest, OnAnEmulatedBoardEverythingStaysOnTheBoard) {
    SKIP_UNLESS_ROOT();
    const std::string board = f.path("board");
    std::string error;
    ASSERT_TRUE(qzsim::init_board(board, qzsim::InitOptions(), &error)) << error;
    const std::string staged = board + "/tmp/build";
    fence::writeFile(staged + "/top.txt", "top");
    ASSERT_EQ(mkdir((staged + "/www").c_str(), 0755), 0);
    fence::writeFile(staged + "/www/index.html", "<html>board</html>");
    ASSERT_EQ(symlink("/tmp/build/top.txt", (staged + "/abs-link").c_str()), 0);
    fence::writeFile(staged + "/world.txt", "world-writable", 0666);
    fence::writeFile(staged + "/foreign.txt", "another user's");
    ASSERT_EQ(chown((staged + "/foreign.txt").c_str(), 4242, 4242), 0);
    stageFile("/decoy.txt", "staged on this machine, not on the board");
    ASSERT_EQ(qztest::qzsim({"poke", board, "gen", "0", "0x12345678"}).status, 0);

    f.startThrough({QZSIM_CLI, "run", std::string(fence::kInside) + "/board", "--"});
    const fence::Outcome out = f.run(fence::Stage::Directory);
    if (!out.skip.empty()) GTEST_SKIP() << out.skip;
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.starter, 0) << out.err;
    // qz-sim run returns once the daemon, its program's, is gone (the
    // board's reboot ends it: "reboot ends" below); none is left to the fence.
    EXPECT_EQ(out.daemon, -1);
    EXPECT_EQ(out.commands, std::vector<std::string>()) << "a command reached the shell";
    EXPECT_EQ(out.stubs, std::vector<std::string>()) << "a command ran";

    EXPECT_EQ(diff(snapshot(board + "/opt/quazel"), {{"/top.txt", "f top"},
                                                     {"/www", "d"},
                                                     {"/www/index.html", "f <html>board</html>"},
                                                     {"/abs-link", "f top"},
                                                     {"/world.txt", "f world-writable"},
                                                     {"/foreign.txt", "f another user's"}}),
              "");
    EXPECT_EQ(diff(snapshot(f.install()), {{"/keep.txt", "f installed before"}}), "");
    EXPECT_EQ(hostState("/tmp/build"), hostBuild_);
    EXPECT_EQ(hostState("/opt/quazel"), hostInstall_);

    const auto journal = qztest::qzsim({"journal", board}).out;
    const auto lines = fence::lines(journal);
    for (const char* served : {"shell killall nginx -> 0", "shell mount -o rw,remount /opt/quazel -> 0",
                               "shell killall hostapd -> 0", "shell nohup reboot -> 0", "reboot ends"})
        EXPECT_TRUE(qztest::journal_has(lines, {served})) << served << "\n" << journal;
    const std::string show = qztest::qzsim({"show", board}).out;
    for (const char* shown : {"boots: 2", "nginx: running", "hostapd: running", "install root: read-only"})
        EXPECT_NE(show.find(shown), std::string::npos) << shown << "\n" << show;
    EXPECT_EQ(qztest::qzsim({"peek", board, "gen", "0"}).out, "0x00810081\n") << "the FPGA is powered up again";
}

TEST(UpdaterArguments, AnswerWithoutStoppingCopyingOrRebooting) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // expected start of standard output
        const char* err;  // expected start of standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: updater\n", ""},
        {{"--version"}, 0, "updater " QZ_VERSION_REPORT "\n", ""},
        {{"--bogus"}, 2, "", "updater: takes no arguments\nUsage: updater\n"},
        {{"--help", "--version"}, 2, "", "updater: the help takes no further arguments\nUsage: updater\n"},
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
