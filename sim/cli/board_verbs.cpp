// init, peek, poke, journal, show.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board.h"
#include "board_files.h"
#include "parse.h"
#include "persist.h"
#include "registry.h"
#include "report.h"
#include "verb.h"

namespace qzsim {
namespace {

// Declared ahead because each Verb constant holds the address of its function, while the functions
// name the constants in their usage errors.
int run_init(const std::vector<std::string>& args);
int run_peek(const std::vector<std::string>& args);
int run_poke(const std::vector<std::string>& args);
int run_journal(const std::vector<std::string>& args);
int run_show(const std::vector<std::string>& args);

const Verb kInit{"init", "init DIR [--id HEX] [--dna HEX]",
                 "make a fresh board in DIR (or reset the board there)", run_init};
const Verb kPeek{"peek", "peek DIR WINDOW OFFSET [COUNT]",
                 "print COUNT 32-bit words of window hk|osc|gen|ams", run_peek};
const Verb kPoke{"poke", "poke DIR WINDOW OFFSET VALUE", "write one 32-bit word into a window", run_poke};
const Verb kJournal{"journal", "journal DIR [--clear]", "print (or empty) the log of device operations",
                    run_journal};
const Verb kShow{"show", "show DIR [--json] [--section NAME]...", "print the board's state, or some of its sections",
                 run_show};

// The options are parsed in full before init_board runs, so a bad one ends the command before the
// board is made or reset.
int run_init(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error(kInit);
    if (!board_dir_given(args[0])) return usage_error(kInit);
    InitOptions opt;
    for (size_t i = 1; i < args.size(); ++i) {
        // The bounds test sends a trailing --id without a value to the usage error. The ++i below
        // steps onto the value, so the failure message quotes the value and not the option.
        if (args[i] == "--id" && i + 1 < args.size()) {
            if (!parse_u32(args[++i], &opt.id)) return fail("--id: not a 32-bit number: " + args[i]);
        } else if (args[i] == "--dna" && i + 1 < args.size()) {
            if (!parse_u64(args[++i], &opt.dna)) return fail("--dna: not a 64-bit number: " + args[i]);
        } else {
            return usage_error(kInit);
        }
    }
    std::string error;
    if (!init_board(args[0], opt, &error)) return fail(error);
    return 0;
}

// Window and offset of a peek/poke: the offset is word aligned and inside the window.
bool locate(const std::vector<std::string>& args, const WindowSpec** w, uint32_t* offset) {
    *w = find_window(args[1]);
    // The reason is printed here, so callers just return 2 on false. They must have checked that
    // args holds at least three entries.
    if (!*w) {
        fail("unknown window '" + args[1] + "' (hk, osc, gen or ams)");
        return false;
    }
    // The parse is tested first, so *offset is looked at only once it has been set. In a window of
    // 0x100 bytes the last offset accepted is 0xFC.
    if (!parse_u32(args[2], offset) || *offset % 4 != 0 || *offset >= (*w)->size) {
        char b[64];
        std::snprintf(b, sizeof b, "offset must be a multiple of 4 below 0x%X", (*w)->size);
        fail(b);
        return false;
    }
    return true;
}

int run_peek(const std::vector<std::string>& args) {
    // Checked before anything else, since locate() reads args[1] and args[2] without a size test.
    if (args.size() < 3 || args.size() > 4) return usage_error(kPeek);
    Board board;
    if (!open_board(args[0], &board)) return 2;
    const WindowSpec* w;
    uint32_t offset, count = 1;
    if (!locate(args, &w, &offset)) return 2;
    if (args.size() == 4 && (!parse_u32(args[3], &count) || count == 0)) return fail("bad COUNT: " + args[3]);
    // Computed in 64 bits: a COUNT of 0x40000000 is 2^32 bytes, which would wrap to 0 in 32 bits
    // and pass. At offset 0xFC of a 0x100 byte window, COUNT 1 ends at 0x100 and passes, 2 does
    // not.
    if (offset + static_cast<uint64_t>(count) * 4 > w->size) return fail("COUNT reaches past the window");
    // The ticks come before the read, so the words printed are those they leave behind; run_poke
    // has the opposite order.
    run_ticks(board);
    const volatile uint32_t* base = board.window(w->number);
    if (!base) return fail("cannot map window " + args[1]);
    // base counts in words, so byte offset 0x10 is index 4. The volatile pointer makes each word a
    // load of its own.
    for (uint32_t i = 0; i < count; ++i) std::printf("0x%08X\n", base[offset / 4 + i]);
    return 0;
}

int run_poke(const std::vector<std::string>& args) {
    if (args.size() != 4) return usage_error(kPoke);
    Board board;
    if (!open_board(args[0], &board)) return 2;
    const WindowSpec* w;
    uint32_t offset, value;
    if (!locate(args, &w, &offset)) return 2;
    // Parsed before the window is mapped, so a bad VALUE writes nothing.
    if (!parse_u32(args[3], &value)) return fail("bad VALUE: " + args[3]);
    volatile uint32_t* base = board.window(w->number);
    if (!base) return fail("cannot map window " + args[1]);
    base[offset / 4] = value;
    // Run after the store, so that the ticks find the new word in place.
    run_ticks(board);
    return 0;
}

// Takes over fd and closes it, so the caller must not use it afterwards. Bytes are copied as they
// are, in pieces of up to 64 KiB.
void copy_to_stdout(int fd) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
    ::close(fd);
}

int run_journal(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--clear")) return usage_error(kJournal);
    Board board;
    if (!open_board(args[0], &board)) return 2;
    std::string error;
    // Two arguments can only mean --clear after the check above. This path prints no journal.
    if (args.size() == 2) return board.clear_journal(&error) ? 0 : fail(error);
    // Must come before either file is opened, so that the copies below include what the flush
    // writes.
    board.flush_journal();
    // The older file first, when the journal has turned over.
    const int older = open_board_file(board.older_journal_file(), O_RDONLY | O_CLOEXEC);
    // An older file that cannot be opened is passed over, as a journal that has not turned over
    // need not have one; the current file is required.
    if (older >= 0) copy_to_stdout(older);
    const int fd = open_board_file(board.journal_file(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(board.journal_file() + ": " + std::strerror(errno));
    copy_to_stdout(fd);
    // The notices go to stderr, so stdout carries nothing but journal lines. They do not change
    // the exit status.
    if (const uint64_t dropped = board.journal_lines_dropped())
        std::fprintf(stderr, "qz-sim: %llu journal lines were dropped: the journal keeps its last %llu bytes (journal.limit)\n",
                     static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(board.journal_limit()));
    // Lines the file did not take are not passed over in silence.
    if (const uint64_t lost = board.journal_lines_lost())
        std::fprintf(stderr, "qz-sim: %llu journal lines were lost: %s did not take them\n",
                     static_cast<unsigned long long>(lost), board.journal_file().c_str());
    return 0;
}

int run_show(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error(kShow);
    bool json = false;
    std::vector<std::string> sections;
    // --section may be repeated and its names add up; as the last argument, without a name, it is
    // a usage error.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--json") json = true;
        else if (args[i] == "--section" && i + 1 < args.size()) sections.push_back(args[++i]);
        else return usage_error(kShow);
    }
    Board board;
    if (!open_board(args[0], &board)) return 2;
    // Before the report is built, so that it shows the state after the ticks.
    run_ticks(board);
    Report report;
    show_board(board, report);
    std::string unknown;
    // The report has been filled in whole by now, and select() narrows it to the names asked for.
    // Without --section it is printed in full.
    if (!sections.empty() && !report.select(sections, &unknown)) {
        std::string known;
        for (const std::string& name : report.sections()) known += (known.empty() ? "" : ", ") + name;
        return fail("no section '" + unknown + "'; the sections are: " + known);
    }
    // The temporary string behind c_str() lives until the end of this full expression, which is
    // long enough for fputs.
    std::fputs(json ? report.json().c_str() : report.text().c_str(), stdout);
    return 0;
}

}  // namespace
}  // namespace qzsim

// These stand outside the namespaces, hence the qualified names. The constants are in an unnamed
// namespace, so they can be registered only from this source file.
QZSIM_REGISTER_VERB(Init, qzsim::kInit)
QZSIM_REGISTER_VERB(Peek, qzsim::kPeek)
QZSIM_REGISTER_VERB(Poke, qzsim::kPoke)
QZSIM_REGISTER_VERB(Journal, qzsim::kJournal)
QZSIM_REGISTER_VERB(Show, qzsim::kShow)
