// The board's system: its programs, services, install root and reboot.
#include "board_system.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board_files.h"
#include "persist.h"
#include "real.h"
#include "registry.h"
#include "report.h"
#include "state.h"
#include "state_fields.h"

namespace qzsim {

// Keeps the board's services, mount, power flag and program table in one SystemState that the
// board's processes share. The public functions that touch it take BoardLock first; some call
// board_programs with the lock already held, so the lock has to nest. A program gets a slot in
// join_board and gives it up in leave_board, or loses it when remove_gone finds its process no
// longer maps the state file. Powering off only sets a flag, and the next join_board acts on it by
// restarting the devices.
extern const Device kBoardSystemDevice;

// The first entry repeats kInstallRoot, so the two have to change together.
const char* const kBoardLocalDirs[2] = {"/opt/quazel", "/tmp/build"};

namespace {

// The install root's mount point: the board mounts it read-only.
constexpr char kInstallRoot[] = "/opt/quazel";
// The services the board starts at boot.
constexpr const char* kServices[] = {"nginx", "hostapd"};
constexpr int kServiceCount = sizeof kServices / sizeof kServices[0];
constexpr int kMaxPrograms = 64;
// Includes the terminating NUL, so join_board keeps at most 15 characters of a name.
constexpr size_t kNameBytes = 16;

struct ProgramSlot {
    int32_t pid;  // 0: free
    char name[kNameBytes];
};
}  // namespace
QZSIM_STATE_FIELDS(ProgramSlot, pid, name)
namespace {

struct SystemState {
    uint32_t services_running;  // bit n: kServices[n]
    uint32_t root_writable;
    uint32_t boots;
    uint32_t powered_off;  // until a program next joins the board
    ProgramSlot program[kMaxPrograms];
};
}  // namespace
QZSIM_STATE_FIELDS(SystemState, services_running, root_writable, boots, powered_off, program)
namespace {

SystemState& state(const Board& board) { return board.state<SystemState>(kBoardSystemDevice); }

// The match must end at a path boundary: "/opt/quazel/bin" is inside "/opt/quazel", but
// "/opt/quazel2" is not, as its character 11 is '2' and not '/'.
bool starts_with_dir(const std::string& path, const char* dir) {
    const size_t n = std::strlen(dir);
    return path.compare(0, n, dir) == 0 && (path.size() == n || path[n] == '/');
}

// Whether the process has the board's state region mapped: only then is a
// process of that id (ids are reused) one of the board's programs.
bool maps_region(pid_t pid, dev_t dev, ino_t ino) {
    char maps[64];
    std::snprintf(maps, sizeof maps, "/proc/%d/maps", static_cast<int>(pid));
    FILE* f = std::fopen(maps, "re");
    if (!f) return false;
    char line[4096];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        unsigned major_no = 0, minor_no = 0;
        unsigned long long inode = 0;
        // Skips the address range, permissions and offset, then reads the device as hex
        // major:minor and the inode in decimal. Skipped fields don't count towards the 3. The
        // inode alone would not do, since it is unique only within one device.
        if (std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major_no, &minor_no, &inode) == 3)
            found = inode == ino && makedev(major_no, minor_no) == dev;
    }
    std::fclose(f);
    return found;
}

// The caller holds the board lock. When the state file can't be found, no process can be matched
// to it and every slot is cleared.
void remove_gone(const Board& board, SystemState& s) {
    struct stat st;
    const bool have_region = stat_board_file(board.path(kStateFile), &st) == 0;
    for (ProgramSlot& p : s.program)
        if (p.pid != 0 && (!have_region || !maps_region(p.pid, st.st_dev, st.st_ino))) p = ProgramSlot{};
}

// Only a fresh start wipes the whole state; otherwise the boot count and the program table carry
// over, and boots goes up by one either way.
bool power_up(const Board& board, bool fresh, std::string* error) {
    SystemState& s = state(board);
    if (fresh) s = SystemState{};
    // Sets one bit per service: with two services, (1 << 2) - 1 = 3, so both run.
    s.services_running = (1u << kServiceCount) - 1;
    s.root_writable = 0;
    s.powered_off = 0;
    ++s.boots;
    // The board's own directories: the install root and the staging directory.
    for (const char* dir : kBoardLocalDirs) {
        if (make_board_dirs(board.host_path(dir)) != 0) {
            if (error) *error = board.host_path(dir) + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

void show(const Board& board, Report& report) {
    const SystemState& s = state(board);
    report.begin("system");
    report.field("power", s.powered_off ? "off" : "on");
    report.field("boots", static_cast<int64_t>(s.boots));
    for (int i = 0; i < kServiceCount; ++i)
        report.field(kServices[i], (s.services_running >> i & 1) ? "running" : "stopped");
    report.field("install root", s.root_writable ? "read-write" : "read-only");
    std::string programs;
    // Listing the programs also drops those that are gone, so showing the report can change the
    // table.
    for (const BoardProgram& p : board_programs(board))
        programs += (programs.empty() ? "" : ", ") + std::to_string(p.pid) + " " + p.name;
    report.field("programs", programs.empty() ? "none" : programs);
    report.end();
}

}  // namespace

std::string board_local_part(const std::string& p) {
    for (const char* dir : kBoardLocalDirs)
        if (starts_with_dir(p, dir)) return p;
    return "";
}

void join_board(const Board& board, pid_t pid, const char* name) {
    BoardLock lock(board);
    SystemState& s = state(board);
    // A failed power-up is only journalled; the program still joins.
    if (s.powered_off) {
        board.journal("power on");
        std::string error;
        if (!reboot_devices(board, &error)) board.journal("power on: " + error);
    }
    ProgramSlot* free_slot = nullptr;
    // A slot that already holds this pid wins over a free one found earlier, so a pid joining
    // twice never takes two slots. With slot 0 free and the pid in slot 3, free_slot moves from 0
    // to 3 and stays there.
    for (ProgramSlot& p : s.program) {
        if (p.pid == pid) free_slot = &p;
        if (!free_slot && p.pid == 0) free_slot = &p;
    }
    if (!free_slot) {
        // Full of programs that may have gone: take those off first.
        remove_gone(board, s);
        for (ProgramSlot& p : s.program)
            if (!free_slot && p.pid == 0) free_slot = &p;
    }
    if (!free_slot) return;  // a board of more programs than that: this one is not counted
    free_slot->pid = pid;
    std::snprintf(free_slot->name, sizeof free_slot->name, "%s", name ? name : "");
}

void leave_board(const Board& board, pid_t pid) {
    {
        // The inner scope releases the lock before end_turn is called.
        BoardLock lock(board);
        for (ProgramSlot& p : state(board).program)
            if (p.pid == pid) p = ProgramSlot{};
    }
    board.end_turn();
}

std::vector<BoardProgram> board_programs(const Board& board) {
    BoardLock lock(board);
    SystemState& s = state(board);
    remove_gone(board, s);
    std::vector<BoardProgram> out;
    // A copy is returned, so callers can loop over it while the table changes. strnlen keeps the
    // read inside the field.
    for (const ProgramSlot& p : s.program)
        if (p.pid != 0) out.push_back({p.pid, std::string(p.name, strnlen(p.name, kNameBytes))});
    return out;
}

// ---- what the shell's commands do ------------------------------------------

int stop_by_name(const Board& board, const std::string& name) {
    BoardLock lock(board);
    SystemState& s = state(board);
    // A service that is already stopped doesn't count as found, nor does a program whose signal
    // fails.
    bool found = false;
    for (int i = 0; i < kServiceCount; ++i)
        if (name == kServices[i] && (s.services_running >> i & 1)) {
            s.services_running &= ~(1u << i);
            found = true;
        }
    // killall's default signal; the caller itself is not spared, as killall's is not.
    for (const BoardProgram& p : board_programs(board))
        if (p.name == name && real::next_kill()(p.pid, SIGTERM) == 0) found = true;
    board.note_change(kBoardSystemDevice);
    return found ? 0 : 1;
}

// One trailing slash is accepted; directories below the root are not the mount point.
bool is_install_root(const std::string& path) { return path == kInstallRoot || path == std::string(kInstallRoot) + "/"; }

// Lasts until the next power-up, which makes the root read-only again.
void remount_install_root(const Board& board, bool writable) {
    BoardLock lock(board);
    state(board).root_writable = writable ? 1 : 0;
    board.note_change(kBoardSystemDevice);
}

namespace {

// Ends the board's programs but the caller (SIGKILL): "WHAT ends pid=N (NAME) ...".
void end_programs(const Board& board, const char* what) {
    std::string ended;
    for (const BoardProgram& p : board_programs(board)) {
        // Killing the caller here would cut the reboot or power-off short.
        if (p.pid == getpid()) continue;
        if (real::next_kill()(p.pid, SIGKILL) == 0) ended += " pid=" + std::to_string(p.pid) + " (" + p.name + ")";
    }
    board.journal(std::string(what) + " ends" + (ended.empty() ? std::string(" no other program") : ended));
    // Clears the caller's slot too, and those of killed processes that may still have the region
    // mapped for a moment.
    for (ProgramSlot& p : state(board).program) p = ProgramSlot{};
}

}  // namespace

void reboot_board(const Board& board) {
    // Held across both steps, so no program can join between the killing and the power-up.
    BoardLock lock(board);
    end_programs(board, "reboot");
    std::string error;
    if (!reboot_devices(board, &error)) board.journal("reboot: " + error);
}

void power_off_board(const Board& board) {
    BoardLock lock(board);
    end_programs(board, "power off");
    state(board).powered_off = 1;
    board.note_change(kBoardSystemDevice);
}

// Goes through board_programs so that stale slots are dropped first and a reused process id isn't
// mistaken for a program.
bool is_board_program(const Board& board, pid_t pid) {
    for (const BoardProgram& p : board_programs(board))
        if (p.pid == pid) return true;
    return false;
}

// A namespace-scope const is local to its file unless declared extern, and the declaration at the
// top lets state() name the device before this definition.
extern const Device kBoardSystemDevice =
    Device("system").with_state<SystemState>(power_up).with_show(show);

}  // namespace qzsim
