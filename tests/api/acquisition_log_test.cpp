// The debug log opener: appends to a plain file of its own and refuses
// anything planted in its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "acq_handler.h"

namespace {

// Exercises acq_AppendLogLine against a real directory, with both its return code and the
// resulting file contents checked. Each test gets a fresh temporary directory, and the log path
// inside it starts out absent, so a test decides what the opener finds there: nothing, a link, a
// FIFO, a directory or a file with a different owner. Teardown removes the whole tree, including
// whatever a failed test left behind.
class AcqLog : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qz-log-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so the string is only usable as a path
        // after this call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        log_ = dir_ + "/debug.log";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    static std::string contents(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_, log_;
};

TEST_F(AcqLog, AppendsLinesToAPrivateFile) {
    ASSERT_EQ(acq_AppendLogLine(log_.c_str(), "first"), 0);
    ASSERT_EQ(acq_AppendLogLine(log_.c_str(), "second line"), 0);
    // An empty line still adds its newline, while the null line below returns -1 and adds nothing.
    ASSERT_EQ(acq_AppendLogLine(log_.c_str(), ""), 0);
    EXPECT_EQ(contents(log_), "first\nsecond line\n\n");
    struct stat st;
    ASSERT_EQ(stat(log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(acq_AppendLogLine(log_.c_str(), nullptr), -1);
    EXPECT_EQ(contents(log_), "first\nsecond line\n\n");
}

TEST_F(AcqLog, RefusesWhatIsPlantedAtThePath) {
    const std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "keep\n";

    // A symbolic link, to an existing file or to none.
    ASSERT_EQ(symlink(victim.c_str(), log_.c_str()), 0);
    EXPECT_EQ(acq_AppendLogLine(log_.c_str(), "x"), -1);
    ASSERT_EQ(unlink(log_.c_str()), 0);
    const std::string absent = dir_ + "/absent";
    ASSERT_EQ(symlink(absent.c_str(), log_.c_str()), 0);
    EXPECT_EQ(acq_AppendLogLine(log_.c_str(), "x"), -1);
    // An open that creates files and follows links would have made the target here, so the return
    // code alone is not enough.
    EXPECT_FALSE(std::filesystem::exists(absent));
    ASSERT_EQ(unlink(log_.c_str()), 0);

    // A second name of another file.
    ASSERT_EQ(link(victim.c_str(), log_.c_str()), 0);
    // A hard link looks like a regular file, so neither the file type nor a ban on symbolic links
    // tells it apart; its link count of 2 does.
    EXPECT_EQ(acq_AppendLogLine(log_.c_str(), "x"), -1);
    ASSERT_EQ(unlink(log_.c_str()), 0);
    EXPECT_EQ(contents(victim), "keep\n");

    // A FIFO without a reader would block an ordinary open.
    ASSERT_EQ(mkfifo(log_.c_str(), 0666), 0);
    EXPECT_EQ(acq_AppendLogLine(log_.c_str(), "x"), -1);
    ASSERT_EQ(unlink(log_.c_str()), 0);

    ASSERT_EQ(mkdir(log_.c_str(), 0700), 0);
    EXPECT_EQ(acq_AppendLogLine(log_.c_str(), "x"), -1);
    ASSERT_EQ(rmdir(log_.c_str()), 0);
}

TEST_F(AcqLog, RefusesAFileOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    std::ofstream(log_) << "theirs\n";
    ASSERT_EQ(chown(log_.c_str(), 4321, 4321), 0);
    // Root can write to the file whatever its mode bits say, so the refusal has to come from the
    // owner.
    EXPECT_EQ(acq_AppendLogLine(log_.c_str(), "x"), -1);
    EXPECT_EQ(contents(log_), "theirs\n");
}

}  // namespace
