// The journal's bound as a board setting: "qz-sim set DIR journal.limit
// BYTES" (K, M or G for binary multiples; "none" for no bound; "default").
#include <cerrno>
#include <cstdlib>
#include <string>

#include "board_handle.h"
#include "registry.h"
#include "state.h"

namespace qzsim {

extern const Device kJournalDevice;

namespace {

constexpr char kLimitSetting[] = "journal.limit";
constexpr char kNone[] = "none";
// A bound below two gatherings of the region would turn the files over at every write.
constexpr uint64_t kSmallestLimit = 2 * JournalBuffer::kBytes;

// BYTES with an optional K, M or G; false for anything else.
bool parse_limit(const std::string& text, uint64_t* bytes) {
    if (text == kNone) {
        *bytes = kNoJournalLimit;
        return true;
    }
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0) return false;
    int shift = 0;
    const std::string suffix(end);
    if (suffix == "K") shift = 10;
    else if (suffix == "M") shift = 20;
    else if (suffix == "G") shift = 30;
    else if (!suffix.empty()) return false;
    if (n > (kNoJournalLimit >> shift) - 1) return false;
    *bytes = static_cast<uint64_t>(n) << shift;
    return *bytes >= kSmallestLimit;
}

bool set_limit(SettingChange& change, std::string* error) {
    uint64_t bytes;
    if (change.value != "default" && !parse_limit(change.value, &bytes)) {
        *error = "takes a number of bytes (K, M or G after it), at least " + std::to_string(kSmallestLimit) +
                 ", or none, or default";
        return false;
    }
    change.stored[kLimitSetting] = change.value;
    return true;
}

void load_settings(const Board& board, const SettingsMap& settings) {
    uint64_t bytes = 0;
    if (!parse_limit(setting_text(settings, kLimitSetting, "default"), &bytes)) bytes = 0;
    board.handle().core()->journal_book.limit = bytes;
}

const SettingKey kKeys[] = {
    {kLimitSetting, "BYTES|none",
     "what the journal keeps at most, both its files (K, M, G: binary multiples; 64M by default)", set_limit},
};

}  // namespace

extern const Device kJournalDevice = Device("journal").with_settings(kKeys, load_settings);

}  // namespace qzsim
