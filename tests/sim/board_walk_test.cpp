// libc's walkers and the calls that name a path or hold a board
// descriptor, on a board: each sees the board's tree and answers as the
// board's kernel would, never with the host's. libc's own forms of many of
// them reach the kernel beneath the emulator's open and stat, so a
// program walking /sys used to see the host's (whose /sys has /sys/kernel,
// which the board's has not). Calls that change a path are made only once
// the emulator is seen to have its own form of them, and on paths where
// the host's answer would change nothing either.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/swap.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <wordexp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "qzsim.h"

namespace {

// Paths whose answers tell the board from the host: the host's /sys has
// the first, the board's has the others and the host's not.
constexpr const char* kHostOnly = "/sys/kernel";
// This lies below kHostOnly, so the cases expect ENOENT for it too. It stands in where the call
// wants a file: unlink, truncate or execve would give another answer for a directory.
constexpr const char* kHostOnlyFile = "/sys/kernel/notes";
constexpr const char* kBoardDir = "/sys/class/gpio/gpiochip906";
constexpr const char* kBoardFile = "/sys/class/gpio/gpiochip906/label";
// A link on the board's kernel, a directory of the emulator's.
constexpr const char* kBoardLinked = "/sys/class/i2c-dev/i2c-0";

// Gives the symbolic name, such as ENOENT, so that an expectation depends neither on the locale
// nor on the platform's error numbers. strerrorname_np returns null for a number it does not know,
// and the decimal number is used then; 0 comes out as "0".
std::string error_name(int err) { return strerrorname_np(err) ? strerrorname_np(err) : std::to_string(err); }
// Turns a call's return into comparable text: a success of 0 gives "0", a length or limit of 255
// gives "255", and a negative return gives the name of errno. It has to be evaluated straight
// after the call, before something else can change errno.
std::string result(long r) { return r >= 0 ? std::to_string(r) : error_name(errno); }
std::string text_or_error(const char* text) { return text ? std::string(text) : error_name(errno); }
// The same for a string the call allocated.
std::string owned_text_or_error(char* text) {
    // The text is copied, or errno read, before the free: afterwards the string is gone. A null
    // pointer from a failed call may be passed to free as well.
    const std::string r = text_or_error(text);
    free(text);
    return r;
}

// A newline ends a line and does not separate two, so "a\nb\n" gives two entries and no empty
// third, and an empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The tree under root as the board's directory streams and lstat show it:
// each path with 'D' (directory) or 'F' (anything else).
void tree_of(const std::string& root, std::map<std::string, char>* out) {
    // lstat and not stat: a symbolic link is recorded as 'F' and not entered, so a link that
    // points up the tree cannot make the recursion endless.
    struct stat64 st;
    // A root that does not exist adds nothing to the map, so a later count() of it gives 0.
    if (lstat64(root.c_str(), &st) != 0) return;
    (*out)[root] = S_ISDIR(st.st_mode) ? 'D' : 'F';
    if (!S_ISDIR(st.st_mode)) return;
    DIR* dir = opendir(root.c_str());
    if (!dir) return;
    // The names are collected and the stream closed before the recursion, so one directory stream
    // is open at a time however deep the tree is.
    std::vector<std::string> names;
    while (dirent64* e = readdir64(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
    // Paths are joined with one slash, so root must not end in one; the keys would otherwise hold
    // "//" and match no path that a walker reports.
    for (const std::string& n : names) tree_of(root + "/" + n, out);
}

// Counts slashes: "/sys" gives 1 and "/sys/class/gpio" gives 3. A walk that starts at "/sys" gives
// its root level 0, so an entry's level is this count less 1. That holds for absolute paths
// without a slash at the end.
int depth_of(const std::string& path) { return static_cast<int>(std::count(path.begin(), path.end(), '/')); }

// The emulator has its own form of the call (a test may make it on a board path).
bool emulated(const char* name) {
    // With RTLD_NOLOAD this finds the library if it is already in the process and does not load
    // it. In a process without it the handle is null and the answer is false.
    void* library = dlopen(QZSIM_PRELOAD, RTLD_NOLOAD | RTLD_LAZY);
    void* fn = library ? dlsym(library, name) : nullptr;
    Dl_info info;
    // Finding the symbol is not enough, as dlsym on a handle also searches the libraries that one
    // depends on and may return libc's function. dladdr tells which object the address lies in,
    // and its file name must contain libqzsim.
    const bool ours = fn && dladdr(fn, &info) && info.dli_fname && std::strstr(info.dli_fname, "libqzsim");
    // A successful dlopen raises the library's reference count even with RTLD_NOLOAD; this gives
    // that reference back.
    if (library) dlclose(library);
    return ours;
}

// One call and its answer as text. The name in call labels a failure and is also the symbol that
// emulated() looks up when the case would change something; run makes the call and returns its
// result or error name.
struct Case {
    const char* call;
    std::function<std::string()> run;
    std::string expected;
};

// Runs the cases in order and goes on after a failed one. Pass true for changes when a case could
// alter a file, a directory or the system if libc's own form were reached; emulated() then has to
// confirm the call first.
void run_cases(const std::vector<Case>& cases, bool changes) {
    for (const Case& c : cases) {
        if (changes && !emulated(c.call)) {
            ADD_FAILURE() << c.call << " is not the emulator's: not made on a board path";
            continue;
        }
        // Cleared so that an error left by an earlier case cannot be taken for this one's: a call
        // that returns -1 without setting errno gives "0" here, which no stale name can hide.
        errno = 0;
        EXPECT_EQ(c.run(), c.expected) << c.call;
    }
}

class BoardWalk : public qztest::BoardTest {
protected:
    // Opens the path within the test's own process, so a relative path follows the working
    // directory of the board. A failed open returns the error's name in place of the content, so a
    // caller comparing two reads must also rule out that both failed. At most 255 bytes are
    // returned.
    std::string read_board(const std::string& path) {
        FILE* f = fopen(path.c_str(), "r");
        if (!f) return error_name(errno);
        char buf[256] = {};
        const size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        return std::string(buf, n);
    }
};

// ---- the walkers ------------------------------------------------------------------

struct Seen {
    // The probe's own word for the entry. The tests look at its first letter, where 'D' stands for
    // a directory.
    std::string type;
    // Depth below the root of the walk, which has level 0; -1 where the probe printed none.
    int level;
};

// A probe's walk: each path with what it was reported as (the last time)
// and its level; order kept.
std::vector<std::pair<std::string, Seen>> walk_lines(const std::string& out) {
    // A list and not a map, because fts reports a directory twice and the order checks need the
    // position of both reports.
    std::vector<std::pair<std::string, Seen>> seen;
    for (const std::string& line : lines_of(out)) {
        std::istringstream in(line);
        std::string type, path;
        int level = -1;
        in >> type;
        // A probe line is either "TYPE LEVEL PATH" or "TYPE PATH". In the second form reading a
        // number from "/sys..." fails and sets the stream's fail state, which must be cleared
        // before the path can be read.
        if (!(in >> level)) {
            in.clear();
            // A failed extraction stores 0 in level. Without this reset an entry that has no level
            // would pass for the root's level 0 and fail the depth check.
            level = -1;
        }
        in >> path;
        seen.push_back({path, {type, level}});
    }
    return seen;
}

TEST_F(BoardWalk, WalkersSeeTheBoardsTreeAndNothingOfTheHosts) {
    // Done before the reference tree is read, so that the walks also have to show bus 1, which the
    // assertion on i2c-1/name below looks for.
    ASSERT_EQ(qztest::qzsim({"attach", b->dir(), "i2c", "1", "0x20"}).status, 0);
    std::map<std::string, char> board;
    tree_of("/sys", &board);
    // The reference itself is checked first: an empty or partial tree would make the comparison
    // with the walks say little, and one that held the host's /sys/kernel would make a wrong walk
    // look right.
    ASSERT_TRUE(board.count("/sys/class/gpio/gpiochip906/label") && board.count("/sys/class/i2c-dev/i2c-1/name"));
    ASSERT_FALSE(board.count(kHostOnly));

    // The plain build walks board paths only: on 32-bit boards its stat of
    // a host file may not fit the structure.
    const std::vector<std::pair<const char*, const char*>> probes = {{WALK_PROBE, "plain"}, {WALK_PROBE64, "64-bit"}};
    const char* walkers[] = {"nftw", "nftw-depth", "nftw-chdir", "ftw", "fts", "fts-logical"};
    for (const auto& [probe, build] : probes) {
        for (const char* how : walkers) {
            SCOPED_TRACE(std::string(how) + ", " + build + " build");
            // The walk runs in a program of its own on the same board directory, while the
            // reference tree came from this process, so the two views are obtained separately.
            auto r = qztest::run_on_board(b->dir(), {probe, how, "/sys"});
            ASSERT_EQ(r.status, 0) << r.err << r.out;
            const auto seen = walk_lines(r.out);
            std::map<std::string, char> walked;
            for (const auto& [path, s] : seen) {
                // A later report of the same path overwrites the earlier one, so the two reports
                // fts makes of a directory end as one entry, as in the reference map.
                walked[path] = s.type[0] == 'D' ? 'D' : 'F';
                // Walks that print no level are left out here. For the others "/sys/class/gpio",
                // with three slashes, must be at level 2.
                if (s.level >= 0) {
                    EXPECT_EQ(s.level, depth_of(path) - 1) << path;
                }
            }
            EXPECT_EQ(walked, board);
            const bool depth_first = std::strcmp(how, "nftw-depth") == 0;
            // The prefix takes in both "fts" and "fts-logical". These return a directory before
            // its entries and again after them, where an nftw or ftw walk reports it once.
            const bool twice = std::strncmp(how, "fts", 3) == 0;
            // A directory comes before its entries, and (fts, FTW_DEPTH) after them.
            std::map<std::string, std::vector<size_t>> at;
            // Maps each path to its positions in the walk, in rising order, so front() is its
            // first report and back() its last.
            for (size_t i = 0; i < seen.size(); ++i) at[seen[i].first].push_back(i);
            for (const auto& [path, kind] : board) {
                if (kind != 'D') continue;
                // A path the walk left out gets an empty list from operator[], so its count of 0
                // fails here. The assertion also keeps front() and back() below from being called
                // on an empty list.
                ASSERT_EQ(at[path].size(), twice ? 2u : 1u) << path;
                for (const auto& [other, where] : at) {
                    // The slash is part of the compared prefix, so "/sys/bus" takes "/sys/bus/i2c"
                    // as an entry of its own but neither "/sys/bus2" nor itself. Entries at every
                    // depth below the directory are compared, not just its direct ones.
                    if (other.compare(0, path.size() + 1, path + "/") != 0) continue;
                    if (!depth_first) {
                        EXPECT_LT(at[path].front(), where.front()) << path << " before " << other;
                    }
                    if (depth_first || twice) {
                        EXPECT_GT(at[path].back(), where.back()) << path << " after " << other;
                    }
                }
            }
        }
    }
}

TEST_F(BoardWalk, WalksOfDevShowTheBoardsNodesInPlaceOfTheHosts) {
    for (const char* how : {"nftw", "fts"}) {
        auto r = qztest::run_on_board(b->dir(), {WALK_PROBE64, how, "/dev"});
        ASSERT_EQ(r.status, 0) << how << r.err;
        // Only names with one of the prefixes below are compared, since the rest of /dev may
        // differ from host to host. A set also merges the two reports that fts makes of a
        // directory.
        std::set<std::string> family;
        for (const auto& [path, s] : walk_lines(r.out)) {
            if (path == "/dev") continue;
            // The name keeps what follows /dev/, slashes included: "/dev/uio/api" becomes
            // "uio/api", which still begins with "uio" and is therefore compared too.
            const std::string name = path.substr(std::strlen("/dev/"));
            for (const char* f : {"i2c-", "uio", "spidev", "mem", "gpiochip", "iio:device", "xdevcfg"})
                if (name.rfind(f, 0) == 0) family.insert(path);
        }
        // /dev/mem, the host's buses and its gpiochips are never listed.
        EXPECT_EQ(family, (std::set<std::string>{"/dev/gpiochip0", "/dev/i2c-0", "/dev/uio", "/dev/uio/api", "/dev/uio0"})) << how;
    }
}

// The 64-bit-time and 64-bit-offset forms a program built so calls.
TEST_F(BoardWalk, CallsOfProgramsBuiltWith64BitTimeAndOffsetsSeeTheBoard) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"stat", kBoardFile}, "file 444\n"},
        {{"stat", kBoardDir}, "directory 755\n"},
        {{"stat", kHostOnly}, "No such file or directory\n"},
        {{"glob", "/sys/class/gpio/gpiochip906/*"},
         "/sys/class/gpio/gpiochip906/base\n/sys/class/gpio/gpiochip906/label\n/sys/class/gpio/gpiochip906/ngpio\n"
         "/sys/class/gpio/gpiochip906/uevent\n"},
        {{"glob", "/sys/k*"}, ""},
        {{"utimes", kBoardFile}, "Operation not permitted\n"},
        {{"utimes", kHostOnly}, "No such file or directory\n"},
    };
    for (const auto& [args, expected] : cases) {
        auto r = qztest::run_on_board(b->dir(), {WALK_PROBE64, args[0], args[1]});
        // The rows that expect an error message expect status 0 as well: the probe prints a failed
        // call's error as its output, and its status tells that the probe itself ran.
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << r.err;
        EXPECT_EQ(r.out, expected) << args[0] << " " << args[1];
    }
}

// ---- the same walkers on a tree of the host's: as libc's walk it -------------------

std::vector<std::string>* g_walked = nullptr;

// Records what the callback is given, together with the working directory, which FTW_CHDIR is
// meant to change. The path alone would not show a walk that reports the right entries from the
// wrong directory.
int note_nftw(const char* path, const struct stat64* st, int type, struct FTW* ftw) {
    char cwd[PATH_MAX];
    std::ostringstream line;
    line << type << " " << ftw->level << " " << ftw->base << " " << path << " " << S_ISDIR(st->st_mode) << " "
         << (getcwd(cwd, sizeof cwd) ? cwd : "?");
    g_walked->push_back(line.str());
    // base is the offset of the last component in path, so this is the entry's bare name.
    const char* name = path + ftw->base;
    // These two values steer the walk only under FTW_ACTIONRETVAL. Without that flag nftw takes a
    // return other than 0 as the order to stop, so those walks end at the first of the two names
    // they meet, and the emulator's has to end at the same entry as libc's.
    if (std::strcmp(name, "skip-subtree") == 0) return FTW_SKIP_SUBTREE;
    if (std::strcmp(name, "skip-siblings") == 0) return FTW_SKIP_SIBLINGS;
    return 0;
}

// ftw hands over no level and no base, so type and path are what can be compared. Returning 0
// keeps the walk going to its end.
int note_ftw(const char* path, const struct stat64*, int type) {
    g_walked->push_back(std::to_string(type) + " " + path);
    return 0;
}

// Sorts siblings by name, so that the recorded order does not depend on the order in which the
// directory lists them.
int by_name(const FTSENT64** a, const FTSENT64** b) { return std::strcmp((*a)->fts_name, (*b)->fts_name); }

// An fts walk: each entry as fts_read returns it, fts_children's names at
// the root, a directory named "skip-subtree" skipped with fts_set.
void note_fts(const std::string& root, int options, bool sorted) {
    // fts_open takes pointers to writable text in a list that ends with a null pointer, hence the
    // copy of the constant root.
    std::string r = root;
    char* roots[] = {r.data(), nullptr};
    FTS64* fts = fts64_open(roots, options, sorted ? by_name : nullptr);
    // On failure the assertion returns from this function and not from the test, so a caller goes
    // on with nothing recorded for this walk.
    ASSERT_NE(fts, nullptr);
    while (FTSENT64* e = fts64_read(fts)) {
        std::ostringstream line;
        line << e->fts_info << " " << e->fts_level << " " << e->fts_path << " " << e->fts_name << " "
             << e->fts_namelen << " " << e->fts_pathlen << " " << (e->fts_parent ? e->fts_parent->fts_name : "-");
        g_walked->push_back(line.str());
        // fts_children lists the entries of the directory that fts_read has just returned, so it
        // is asked while the root is reported for the first time. The walk then continues, which
        // also checks that asking does not disturb it.
        if (e->fts_level == 0 && e->fts_info == FTS_D) {
            for (FTSENT64* c = fts64_children(fts, 0); c; c = c->fts_link)
                g_walked->push_back(std::string("child ") + c->fts_name + " " + std::to_string(c->fts_info));
        }
        // The instruction counts for the entry just returned and is read by the next fts_read. It
        // is given on the report before the entries, as skipping has no use once they have been
        // walked.
        if (std::strcmp(e->fts_name, "skip-subtree") == 0 && e->fts_info == FTS_D) fts64_set(fts, e, FTS_SKIP);
    }
    // fts_read returns null both at the end, with errno 0, and on an error. This line keeps the
    // two apart, so a walk that broke off differs from one that finished with the same entries.
    g_walked->push_back("end " + error_name(errno));
    EXPECT_EQ(fts64_close(fts), 0);
}

void write_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs("x\n", f);
    fclose(f);
}

TEST_F(BoardWalk, OnTheHostsTreeTheWalkersWalkAsLibcsDo) {
    // The tree is named by its full path in the board directory and not by the board's /tmp/build,
    // so the same path leads to it whether the process is attached or not.
    const std::string root = b->dir() + "/tmp/build/tree";
    for (const char* d : {"/sub/deeper", "/empty", "/skip-subtree/inside", "/siblings/skip-siblings"})
        std::filesystem::create_directories(root + d);
    for (const char* f : {"/a", "/sub/b", "/sub/deeper/c", "/skip-subtree/inside/d", "/siblings/z"}) write_file(root + f);
    // A link to a directory inside the tree and one that leads nowhere: walks that follow links
    // and walks that do not must report them differently.
    std::filesystem::create_directory_symlink("sub", root + "/link-to-sub");
    std::filesystem::create_symlink("nowhere", root + "/dangling");
    // This link lies beside the tree and not in it, so it appears only in the walks that take it
    // as their root.
    const std::string link_root = b->dir() + "/tmp/build/root-link";
    std::filesystem::create_directory_symlink("tree", link_root);

    // Each entry appends its findings to the list g_walked points to at that moment. The loop
    // below runs it twice, once for the emulator and once for libc, so it must not leave anything
    // behind that changes the second run.
    const std::vector<std::pair<std::string, std::function<void()>>> walks = {
        {"nftw", [&] { nftw64(root.c_str(), note_nftw, 4, 0); }},
        {"nftw FTW_PHYS", [&] { nftw64(root.c_str(), note_nftw, 4, FTW_PHYS); }},
        {"nftw FTW_PHYS|FTW_DEPTH", [&] { nftw64((root + "/").c_str(), note_nftw, 4, FTW_PHYS | FTW_DEPTH); }},
        {"nftw FTW_CHDIR", [&] { nftw64(root.c_str(), note_nftw, 4, FTW_PHYS | FTW_CHDIR); }},
        {"nftw FTW_ACTIONRETVAL", [&] { nftw64(root.c_str(), note_nftw, 4, FTW_PHYS | FTW_ACTIONRETVAL); }},
        {"nftw of a link", [&] { nftw64(link_root.c_str(), note_nftw, 4, FTW_PHYS); }},
        {"nftw of nothing", [&] {
             errno = 0;
             // The return value and the error are recorded because the callback is never reached
             // for a missing root; the list would otherwise be empty and fail the check at the end
             // of the loop.
             const int r = nftw64((root + "/none").c_str(), note_nftw, 4, 0);
             g_walked->push_back(std::to_string(r) + " " + error_name(errno));
         }},
        {"ftw", [&] { ftw64(root.c_str(), note_ftw, 4); }},
        {"fts FTS_PHYSICAL", [&] { note_fts(root, FTS_PHYSICAL, true); }},
        {"fts FTS_LOGICAL", [&] { note_fts(root, FTS_LOGICAL, true); }},
        {"fts FTS_SEEDOT", [&] { note_fts(root, FTS_PHYSICAL | FTS_SEEDOT, true); }},
        {"fts in readdir's order", [&] { note_fts(root, FTS_PHYSICAL, false); }},
        {"fts FTS_COMFOLLOW", [&] { note_fts(link_root, FTS_PHYSICAL | FTS_COMFOLLOW, true); }},
        {"fts of a link", [&] { note_fts(link_root, FTS_PHYSICAL, true); }},
    };
    // Under qemu-user libc's own fts of 32-bit ARM reads a host directory
    // as empty (its getdents answers do not fit): there it is no reference.
    qzsim_detach();
    std::vector<std::string> probe;
    g_walked = &probe;
    note_fts(root, FTS_PHYSICAL, false);
    ASSERT_EQ(qzsim_attach(b->dir().c_str()), 0);
    // If libc reads the root as empty, three lines are recorded: the root before its entries, the
    // root after them, and "end". More than three means that entries were seen and libc can serve
    // as the reference.
    const bool libc_fts_reads = probe.size() > 3;
    for (const auto& [name, walk] : walks) {
        if (!libc_fts_reads && name.rfind("fts", 0) == 0) {
            std::cout << "libc's fts reads this host's directories as empty: " << name << " not compared\n";
            continue;
        }
        // The same walk fills both lists: first attached, where the emulator answers, then
        // detached, where libc's answer is the reference.
        std::vector<std::string> ours, libcs;
        g_walked = &ours;
        walk();
        qzsim_detach();
        g_walked = &libcs;
        walk();
        // The next round's first walk must again be the emulator's, and the fixture goes on with
        // an attached process; if attaching fails the test ends here.
        ASSERT_EQ(qzsim_attach(b->dir().c_str()), 0);
        EXPECT_EQ(ours, libcs) << name;
        // Two walks that both recorded nothing would compare as equal.
        EXPECT_FALSE(ours.empty()) << name;
    }
    // The lists it pointed to were local to the test and its loop, so the pointer must not outlive
    // them.
    g_walked = nullptr;
}

// ---- the shell and find -----------------------------------------------------------------

TEST_F(BoardWalk, FindAndTheShellsCdSeeTheBoard) {
    auto r = qztest::run_on_board(b->dir(), {"/bin/sh", "-c", "echo 906 > /sys/class/gpio/export && find /sys/class/gpio"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto found = lines_of(r.out);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"/sys/class/gpio", "/sys/class/gpio/export", "/sys/class/gpio/gpio906",
                                               "/sys/class/gpio/gpio906/active_low", "/sys/class/gpio/gpio906/device",
                                               "/sys/class/gpio/gpio906/device/dev",
                                               "/sys/class/gpio/gpio906/device/uevent",
                                               "/sys/class/gpio/gpio906/direction", "/sys/class/gpio/gpio906/edge",
                                               "/sys/class/gpio/gpio906/uevent", "/sys/class/gpio/gpio906/value",
                                               "/sys/class/gpio/gpiochip906", "/sys/class/gpio/gpiochip906/base",
                                               "/sys/class/gpio/gpiochip906/label", "/sys/class/gpio/gpiochip906/ngpio",
                                               "/sys/class/gpio/gpiochip906/uevent", "/sys/class/gpio/unexport"}));
    r = qztest::run_on_board(b->dir(), {"find", "/sys", "-maxdepth", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    found = lines_of(r.out);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"/sys", "/sys/bus", "/sys/class", "/sys/devices"}));
    r = qztest::run_on_board(b->dir(), {"find", "/dev", "-maxdepth", "1", "-name", "i2c-*", "-o", "-name", "uio*",
                                        "-o", "-name", "mem"});
    ASSERT_EQ(r.status, 0) << r.err;
    found = lines_of(r.out);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"/dev/i2c-0", "/dev/uio", "/dev/uio0"}));

    // cd into a board directory: relative names, pwd and the programs run
    // there are the board's; a directory the board has not is refused.
    r = qztest::run_on_board(b->dir(), {"/bin/sh", "-c",
                                        "cd /sys/class/gpio/gpio906 && /bin/pwd && cat direction && ls . && "
                                        "cd .. && echo 906 > unexport && ls && cd /sys/kernel"});
    // The last command, cd /sys/kernel, has to fail, so a status other than 0 is the right one. As
    // the commands are joined by &&, the expected output proves that the earlier ones succeeded,
    // and the text in stderr that the refusal concerns /sys/kernel.
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "/sys/class/gpio/gpio906\nin\nactive_low\ndevice\ndirection\nedge\nuevent\nvalue\nexport\ngpiochip906\nunexport\n");
    EXPECT_NE(r.err.find("/sys/kernel"), std::string::npos) << r.err;
}

// ---- path calls that look ------------------------------------------------------------------

TEST_F(BoardWalk, PathCallsAnswerWhatTheBoardHas) {
    // These calls just look, so they are made without asking emulated() first. kBoardLinked is a
    // plain directory here, which is why realpath returns it unchanged and readlink says EINVAL,
    // the answer for something that is not a link.
    const std::vector<Case> cases = {
        {"realpath", [] { return owned_text_or_error(realpath(kHostOnly, nullptr)); }, "ENOENT"},
        {"realpath", [] { return owned_text_or_error(realpath(kBoardLinked, nullptr)); }, kBoardLinked},
        {"realpath", [] { return owned_text_or_error(realpath("/sys/class/gpio/../gpio//gpiochip906", nullptr)); }, kBoardDir},
        {"canonicalize_file_name", [] { return owned_text_or_error(canonicalize_file_name(kHostOnly)); }, "ENOENT"},
        {"readlink", [] { char b[64]; return result(readlink(kBoardLinked, b, sizeof b)); }, "EINVAL"},
        {"readlink", [] { char b[64]; return result(readlink(kHostOnly, b, sizeof b)); }, "ENOENT"},
        {"statfs", [] { struct statfs f; return statfs(kBoardDir, &f) ? error_name(errno) : f.f_type == SYSFS_MAGIC ? "sysfs" : "other"; }, "sysfs"},
        {"statfs", [] { struct statfs f; return result(statfs(kHostOnly, &f)); }, "ENOENT"},
        {"statfs", [] { struct statfs f; return statfs("/dev/i2c-0", &f) ? error_name(errno) : f.f_type == TMPFS_MAGIC ? "devtmpfs" : "other"; }, "devtmpfs"},
        {"statvfs", [] { struct statvfs f; return statvfs(kBoardFile, &f) ? error_name(errno) : (f.f_flag & ST_NOEXEC) ? "noexec" : "exec"; }, "noexec"},
        {"statvfs", [] { struct statvfs f; return result(statvfs(kHostOnly, &f)); }, "ENOENT"},
        {"euidaccess", [] { return result(euidaccess(kHostOnly, F_OK)); }, "ENOENT"},
        {"euidaccess", [] { return result(euidaccess(kBoardFile, R_OK)); }, "0"},
        {"pathconf", [] { return result(pathconf(kHostOnly, _PC_NAME_MAX)); }, "ENOENT"},
        {"pathconf", [] { return result(pathconf(kBoardFile, _PC_NAME_MAX)); }, "255"},
        {"ftok", [] { return result(ftok(kHostOnly, 1)); }, "ENOENT"},
        {"getxattr", [] { char v[8]; return result(getxattr(kHostOnly, "user.x", v, sizeof v)); }, "ENOENT"},
        {"getxattr", [] { char v[8]; return result(getxattr(kBoardFile, "user.x", v, sizeof v)); }, "ENODATA"},
        {"listxattr", [] { char v[64]; return result(listxattr(kBoardFile, v, sizeof v)); }, "0"},
        {"inotify_add_watch", [] { const int fd = inotify_init1(IN_CLOEXEC); const std::string r = result(inotify_add_watch(fd, kHostOnly, IN_MODIFY)); close(fd); return r; }, "ENOENT"},
        {"inotify_add_watch", [] { const int fd = inotify_init1(IN_CLOEXEC); const int w = inotify_add_watch(fd, kBoardDir, IN_ONLYDIR | IN_MODIFY); close(fd); return w > 0 ? std::string("watched") : error_name(errno); }, "watched"},
        {"name_to_handle_at", [] { struct { file_handle h; char more[128]; } f{}; f.h.handle_bytes = 128; int id; return result(name_to_handle_at(AT_FDCWD, kHostOnly, &f.h, &id, 0)); }, "ENOENT"},
        {"name_to_handle_at", [] { struct { file_handle h; char more[128]; } f{}; f.h.handle_bytes = 128; int id; return result(name_to_handle_at(AT_FDCWD, kBoardFile, &f.h, &id, 0)); }, "EOPNOTSUPP"},
        // No board path is a program: sysfs is mounted noexec.
        {"execve", [] { char* argv[] = {nullptr}; return result(execve(kHostOnlyFile, argv, argv)); }, "ENOENT"},
        {"execve", [] { char* argv[] = {nullptr}; return result(execve(kBoardFile, argv, argv)); }, "EACCES"},
        {"wordexp", [] {
             wordexp_t w;
             // A failure returns wordexp's own code as a number, which cannot match the expected
             // words. Of the three patterns, the first matches nothing and stays as written, the
             // quoted one is not expanded and loses its quotes, and [gi]* finds gpio and i2c-dev
             // but not uio.
             if (const int r = wordexp("/sys/k* '/sys/*' /sys/class/[gi]*", &w, 0)) return std::to_string(r);
             std::string words;
             for (size_t i = 0; i < w.we_wordc; ++i) words += (i ? " " : "") + std::string(w.we_wordv[i]);
             wordfree(&w);
             return words;
         }, "/sys/k* /sys/* /sys/class/gpio /sys/class/i2c-dev"},
        {"freopen", [] { FILE* f = fopen("/dev/null", "r"); FILE* g = freopen(kBoardFile, "r", f); const std::string r = g ? "reopened" : error_name(errno); fclose(g ? g : f); return r; }, "EOPNOTSUPP"},
    };
    run_cases(cases, false);
}

TEST_F(BoardWalk, DirectoriesOpenedByDescriptorAreTheBoards) {
    const int sys = open("/sys", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(sys, 0);
    dirent64** names = nullptr;
    const int n = scandirat64(sys, "class", &names, nullptr, alphasort64);
    // Without a filter "." and ".." are listed too and sort first, so the three classes stand at
    // indexes 2 to 4. The assertion must come before those indexes are used.
    ASSERT_EQ(n, 5) << error_name(errno);
    EXPECT_STREQ(names[2]->d_name, "gpio");
    EXPECT_STREQ(names[3]->d_name, "i2c-dev");
    EXPECT_STREQ(names[4]->d_name, "uio");
    // scandirat allocates each entry and the array that holds them separately, so both have to be
    // freed.
    for (int i = 0; i < n; ++i) free(names[i]);
    free(names);

    // openat relative to a board directory's descriptor, fstat of it, and
    // a stream made from it (as find walks).
    const int gpio = openat(sys, "class/gpio", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(gpio, 0) << error_name(errno);
    struct stat64 st;
    ASSERT_EQ(fstat64(gpio, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    struct stat64 by_name;
    ASSERT_EQ(fstatat64(sys, "class/gpio", &by_name, 0), 0);
    // Device and inode must agree between the descriptor and the name: a walker such as fts
    // compares them to know that the directory it entered is the one it looked at.
    EXPECT_EQ(st.st_ino, by_name.st_ino);
    EXPECT_EQ(st.st_dev, by_name.st_dev);
    const int label = openat(gpio, "gpiochip906/label", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(label, 0) << error_name(errno);
    ASSERT_EQ(fstat64(label, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    close(label);
    // The stream takes over the descriptor, and closedir below closes it, so gpio must not be
    // closed separately.
    DIR* dir = fdopendir(gpio);
    ASSERT_NE(dir, nullptr) << error_name(errno);
    std::set<std::string> seen;
    while (dirent64* e = readdir64(dir)) seen.insert(e->d_name);
    EXPECT_EQ(seen, (std::set<std::string>{".", "..", "export", "gpiochip906", "unexport"}));
    // The stream's descriptor names the directory too.
    EXPECT_EQ(fstatat64(dirfd(dir), "export", &st, 0), 0);
    EXPECT_EQ(closedir(dir), 0);
    close(sys);
}

TEST_F(BoardWalk, TheWorkingDirectoryIsTheBoardsWhereItIsABoardDirectory) {
    char start[PATH_MAX];
    // The working directory belongs to the whole process, so it is saved here and restored at the
    // end for whatever runs next.
    ASSERT_NE(getcwd(start, sizeof start), nullptr);
    EXPECT_EQ(chdir(kHostOnly), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(chdir(kBoardFile), -1);
    EXPECT_EQ(errno, ENOTDIR);
    ASSERT_EQ(chdir(kBoardDir), 0) << error_name(errno);
    char cwd[PATH_MAX];
    EXPECT_STREQ(getcwd(cwd, sizeof cwd), kBoardDir);
    char* named = get_current_dir_name();
    EXPECT_STREQ(named, kBoardDir);
    free(named);
    EXPECT_EQ(read_board("ngpio"), read_board(std::string(kBoardDir) + "/ngpio"));
    // read_board returns "ENOENT" for a missing file, so the comparison above would also hold if
    // both reads had failed; this rules that out.
    EXPECT_NE(read_board("ngpio"), "ENOENT");
    EXPECT_EQ(owned_text_or_error(realpath(".", nullptr)), kBoardDir);
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_STREQ(getcwd(cwd, sizeof cwd), "/sys/class/gpio");
    // fchdir to a board stream's descriptor.
    DIR* dir = opendir("/sys/class/i2c-dev/i2c-0");
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(fchdir(dirfd(dir)), 0) << error_name(errno);
    // The stream is closed before the directory is asked for, so the working directory has to hold
    // without the descriptor it was set from.
    closedir(dir);
    EXPECT_STREQ(getcwd(cwd, sizeof cwd), "/sys/class/i2c-dev/i2c-0");
    EXPECT_EQ(read_board("name"), "Cadence I2C at e0004000\n");
    // A buffer too small for the board's name.
    char small[8];
    // The name has 24 characters and needs 25 bytes with its end, so 8 are too few. getcwd must
    // then return null with ERANGE and not a shortened name.
    EXPECT_EQ(getcwd(small, sizeof small), nullptr);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_EQ(chdir(start), 0);
    EXPECT_STREQ(getcwd(cwd, sizeof cwd), start);
}

TEST_F(BoardWalk, SuccessfulCallsLeaveErrnoAsItWas) {
    char buf[PATH_MAX];
    struct statfs fs;
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"realpath", [&] { return realpath(kBoardDir, buf) != nullptr; }},
        {"statfs", [&] { return statfs(kBoardFile, &fs) == 0; }},
        {"truncate", [] { return truncate(kBoardFile, 0) == 0; }},
        {"chdir", [] { return chdir(kBoardDir) == 0 && chdir("/") == 0; }},
        {"nftw", [] { return nftw64("/sys/class/gpio", [](const char*, const struct stat64*, int, FTW*) { return 0; }, 4, 0) == 0; }},
    };
    for (const auto& [name, call] : calls) {
        // EDOM is an error of mathematical functions that none of these calls reports, so a
        // different value afterwards shows that an inner step of the call left its own error
        // behind. It is set again for each call.
        errno = EDOM;
        EXPECT_TRUE(call()) << name;
        EXPECT_EQ(errno, EDOM) << name;
    }
}

// ---- path calls that would change the board's tree -------------------------------------------

TEST_F(BoardWalk, PathCallsThatChangeTheTreeAnswerAsSysfsDoes) {
    // A name that does not exist in a directory that does, so a refusal concerns the creation
    // itself and not a missing parent.
    const std::string in_board = std::string(kBoardDir) + "/new";
    const std::string out_of_board = b->dir() + "/tmp/build/x";
    // The cases show which check comes first: a missing parent gives ENOENT, a file used as a
    // parent ENOTDIR and a name already taken EEXIST, and EPERM follows when the path itself is in
    // order. A rename out of the board's tree gives EXDEV, as between two file systems.
    const std::vector<Case> cases = {
        {"mkdir", [] { return result(mkdir("/sys/kernel/qz-new", 0755)); }, "ENOENT"},
        {"mkdir", [&] { return result(mkdir(in_board.c_str(), 0755)); }, "EPERM"},
        {"mkdir", [] { return result(mkdir(kBoardDir, 0755)); }, "EEXIST"},
        {"mkdirat", [] { return result(mkdirat(AT_FDCWD, "/sys/class/gpio/gpiochip906/label/x", 0755)); }, "ENOTDIR"},
        {"rmdir", [] { return result(rmdir(kHostOnly)); }, "ENOENT"},
        {"rmdir", [] { return result(rmdir(kBoardDir)); }, "EPERM"},
        {"rmdir", [] { return result(rmdir(kBoardFile)); }, "ENOTDIR"},
        {"unlink", [] { return result(unlink(kHostOnlyFile)); }, "ENOENT"},
        {"unlink", [] { return result(unlink(kBoardFile)); }, "EPERM"},
        {"unlinkat", [] { return result(unlinkat(AT_FDCWD, kBoardDir, 0)); }, "EISDIR"},
        {"remove", [] { return result(remove(kHostOnlyFile)); }, "ENOENT"},
        {"remove", [] { return result(remove(kBoardDir)); }, "EPERM"},
        {"rename", [&] { return result(rename(kBoardFile, in_board.c_str())); }, "EPERM"},
        {"rename", [] { return result(rename(kHostOnlyFile, "/sys/kernel/qz-notes")); }, "ENOENT"},
        {"rename", [&] { return result(rename(kBoardFile, out_of_board.c_str())); }, "EXDEV"},
        {"link", [&] { return result(link(kBoardFile, in_board.c_str())); }, "EPERM"},
        {"link", [&] { return result(link(kBoardFile, "/sys/class/gpio/export")); }, "EEXIST"},
        {"symlink", [&] { return result(symlink("label", in_board.c_str())); }, "EPERM"},
        {"symlink", [] { return result(symlink("label", kBoardFile)); }, "EEXIST"},
        {"mknod", [&] { return result(mknod(in_board.c_str(), S_IFIFO | 0600, 0)); }, "EPERM"},
        {"mkfifo", [&] { return result(mkfifo(in_board.c_str(), 0600)); }, "EPERM"},
        {"mkstemp", [] { char t[] = "/sys/class/gpio/gpiochip906/qzXXXXXX"; return result(mkstemp(t)); }, "EACCES"},
        {"mkdtemp", [] { char t[] = "/sys/class/gpio/gpiochip906/qzXXXXXX"; return text_or_error(mkdtemp(t)); }, "EPERM"},
        {"chmod", [] { return result(chmod(kBoardFile, 0666)); }, "EPERM"},
        {"chmod", [] { return result(chmod("/sys/class/gpio/gpiochip906/none", 0666)); }, "ENOENT"},
        {"chown", [] { return result(chown(kBoardFile, 1, 1)); }, "EPERM"},
        {"utimensat", [] { return result(utimensat(AT_FDCWD, kBoardFile, nullptr, 0)); }, "EPERM"},
        {"utimes", [] { return result(utimes(kBoardFile, nullptr)); }, "EPERM"},
        // A sysfs attribute keeps its size; a directory or a device node is no file to cut.
        {"truncate", [] { return result(truncate(kBoardFile, 0)); }, "0"},
        {"truncate", [] { return result(truncate(kBoardDir, 0)); }, "EISDIR"},
        {"truncate", [] { return result(truncate64("/dev/i2c-0", 0)); }, "EINVAL"},
        {"truncate", [] { return result(truncate(kHostOnlyFile, 0)); }, "ENOENT"},
        {"setxattr", [] { return result(setxattr(kBoardFile, "user.qz", "1", 1, 0)); }, "EOPNOTSUPP"},
        {"removexattr", [] { return result(removexattr(kBoardFile, "user.qz")); }, "ENODATA"},
        {"mount", [] { return result(mount("none", kBoardDir, "tmpfs", 0, nullptr)); }, "EPERM"},
        {"mount", [] { return result(mount("none", "/sys/kernel/debug", "debugfs", 0, nullptr)); }, "ENOENT"},
        {"umount", [] { return result(umount(kBoardDir)); }, "EINVAL"},
        {"chroot", [] { return result(chroot(kBoardFile)); }, "ENOTDIR"},
        {"acct", [] { return result(acct(kBoardFile)); }, "EPERM"},
        {"swapon", [] { return result(swapon(kBoardFile, 0)); }, "EINVAL"},
    };
    run_cases(cases, true);
    // Nothing of it reached the board directory either.
    EXPECT_FALSE(std::filesystem::exists(b->dir() + in_board));
    // The rename answered EXDEV, and nothing may have been copied to its target either.
    EXPECT_FALSE(std::filesystem::exists(out_of_board));
}

// ---- calls on a board descriptor ------------------------------------------------------------

TEST_F(BoardWalk, CallsOnABoardDescriptorLeaveWhatStandsBehindItAlone) {
    const char* eeprom = "/sys/bus/i2c/devices/0-0050/eeprom";
    const std::string cells = b->read_file(eeprom);
    // The size matters to the cases below: a truncation to 0 or an allocation of 65536 bytes that
    // reached the backing file would change it, and the comparison of the content would show it.
    ASSERT_EQ(cells.size(), 8192u);
    struct stat64 backing;
    // The path with the board directory in front is the file behind the EEPROM. Its mode and owner
    // are kept to compare after fchmod and fchown have been tried on the board's descriptor.
    ASSERT_EQ(stat64((b->dir() + eeprom).c_str(), &backing), 0);
    const int fd = open(eeprom, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A second descriptor without write access, for the case where ftruncate must refuse with
    // EINVAL because the descriptor is not open for writing.
    const int read_only = open(kBoardFile, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    // posix_fallocate returns its error number and does not set errno, so its case passes the
    // return straight to error_name, where the others go through errno.
    const std::vector<Case> cases = {
        {"ftruncate", [&] { return result(ftruncate(fd, 0)); }, "0"},
        {"ftruncate", [&] { return result(ftruncate64(read_only, 0)); }, "EINVAL"},
        {"fallocate", [&] { return result(fallocate(fd, 0, 0, 65536)); }, "EOPNOTSUPP"},
        {"posix_fallocate", [&] { return error_name(posix_fallocate(fd, 0, 65536)); }, "EOPNOTSUPP"},
        {"fchmod", [&] { return result(fchmod(fd, 0)); }, "EPERM"},
        {"fchown", [&] { return result(fchown(fd, 1, 1)); }, "EPERM"},
        {"futimens", [&] { return result(futimens(fd, nullptr)); }, "EPERM"},
        {"fsetxattr", [&] { return result(fsetxattr(fd, "user.qz", "1", 1, 0)); }, "EOPNOTSUPP"},
        {"fstatfs", [&] { struct statfs f; return fstatfs(fd, &f) ? error_name(errno) : f.f_type == SYSFS_MAGIC ? "sysfs" : "other"; }, "sysfs"},
    };
    run_cases(cases, true);
    close(fd);
    close(read_only);
    EXPECT_EQ(b->read_file(eeprom), cells);
    struct stat64 after;
    ASSERT_EQ(stat64((b->dir() + eeprom).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, backing.st_mode);
    EXPECT_EQ(after.st_uid, backing.st_uid);

    // A stream made on a board descriptor stores through the model.
    const int exporter = open("/sys/class/gpio/export", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(exporter, 0);
    FILE* f = fdopen(exporter, "w");
    ASSERT_NE(f, nullptr) << error_name(errno);
    fputs("906", f);
    // The text waits in the stream's buffer until fclose writes it out, so the export happens here
    // and a refused store would show in this return value. fclose also closes exporter.
    EXPECT_EQ(fclose(f), 0);
    EXPECT_EQ(access("/sys/class/gpio/gpio906/value", W_OK), 0) << error_name(errno);
    const int again = open("/sys/class/gpio/export", O_WRONLY | O_CLOEXEC);
    // A stream for reading cannot be made on a descriptor opened for writing only. A failed fdopen
    // does not take the descriptor over, so it is closed by hand below.
    EXPECT_EQ(fdopen(again, "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    close(again);
}

}  // namespace
