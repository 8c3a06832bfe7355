// qz-info: brings the board API up and prints its version, the calibration
// record and the record's plausibility check, with the reason for each word
// that fails it.
//
// Exit status: 0 when the record is plausible, 3 when a word is not, 1 when
// the board API could not be brought up or the record could not be read.
// Takes no arguments but -h, --help and --version; any other is a usage
// error (exit 2).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "options.h"
#include "qz.h"

namespace {

// One row describes one 32-bit word of the calibration record. print_record finds the word by its
// byte offset, report_check names it by its index in the table.
struct Field {
    const char* name;
    size_t offset;
    bool full_scale;  // otherwise a signed offset in codes
};

// One token yields both the printed label and the offset, so the two cannot drift apart, and a
// name that is not a member of the record does not compile.
#define QZ_FIELD(name, fs) {#name, offsetof(qz_calib_params_t, name), fs}
// Row order matters: report_check pairs fields[i] with checks[i], so the rows must follow the
// order in which qz_CalibrationCheck fills its results.
const Field fields[] = {
    QZ_FIELD(gen_ch1_fs, true),      QZ_FIELD(gen_ch2_fs, true),
    QZ_FIELD(gen_ch1_offs, false),   QZ_FIELD(gen_ch2_offs, false),
    QZ_FIELD(gen_ch1_fs_x5, true),   QZ_FIELD(gen_ch2_fs_x5, true),
    QZ_FIELD(gen_ch1_offs_x5, false), QZ_FIELD(gen_ch2_offs_x5, false),
    QZ_FIELD(fe_ch1_fs_1, true),     QZ_FIELD(fe_ch2_fs_1, true),
    QZ_FIELD(fe_ch1_offs_1, false),  QZ_FIELD(fe_ch2_offs_1, false),
    QZ_FIELD(fe_ch1_fs_2, true),     QZ_FIELD(fe_ch2_fs_2, true),
    QZ_FIELD(fe_ch1_offs_2, false),  QZ_FIELD(fe_ch2_offs_2, false),
    QZ_FIELD(fe_ch1_fs_3, true),     QZ_FIELD(fe_ch2_fs_3, true),
    QZ_FIELD(fe_ch1_offs_3, false),  QZ_FIELD(fe_ch2_offs_3, false),
    QZ_FIELD(fe_ch1_fs_4, true),     QZ_FIELD(fe_ch2_fs_4, true),
    QZ_FIELD(fe_ch1_offs_4, false),  QZ_FIELD(fe_ch2_offs_4, false),
};
#undef QZ_FIELD
// Compares the row count with the record's size in 4-byte words, so a member added to the record
// without a row here stops the build. Row order is not covered by it.
static_assert(sizeof(fields) / sizeof(fields[0]) == sizeof(qz_calib_params_t) / 4,
              "every word of the record is listed");

void print_record(const qz_calib_params_t& record) {
    // Going through a byte copy lets each word be read by offset, whatever type its member has,
    // without breaking aliasing or alignment rules.
    unsigned char bytes[sizeof record];
    std::memcpy(bytes, &record, sizeof record);
    for (const Field& f : fields) {
        uint32_t word;
        std::memcpy(&word, bytes + f.offset, sizeof word);
        if (f.full_scale) {
            std::printf("  %-16s %10lu  (%.6f V)\n", f.name, static_cast<unsigned long>(word),
                        static_cast<double>(qz_cmn_CalibFullScaleToVoltage(word)));
        } else {
            // The step through int32_t restores the sign even where long has 64 bits: the word
            // 0xFFFFFFF6 prints as -10, not as 4294967286.
            std::printf("  %-16s %10ld\n", f.name, static_cast<long>(static_cast<int32_t>(word)));
        }
    }
}

// The words outside their bands, one line each; true when there are none.
bool report_check(const qz_calib_params_t& record) {
    qz_calib_word_check_t checks[QZ_CALIB_WORD_COUNT];
    // The call must come before the count below, which reads every entry of checks, also when the
    // record is plausible.
    const bool plausible = qz_CalibrationCheck(&record, checks) == QZ_OK;
    int implausible = 0;
    for (const qz_calib_word_check_t& c : checks) implausible += c.verdict != QZ_CALIB_WORD_OK;
    if (plausible) {
        std::printf("calibration check: plausible\n");
        return true;
    }
    std::printf("calibration check: %d of %d words implausible\n", implausible, QZ_CALIB_WORD_COUNT);
    for (int i = 0; i < QZ_CALIB_WORD_COUNT; ++i) {
        const qz_calib_word_check_t& c = checks[i];
        if (c.verdict == QZ_CALIB_WORD_OK) continue;
        // A verdict that is neither OK nor BELOW is worded as above.
        const char* where = c.verdict == QZ_CALIB_WORD_BELOW ? "below" : "above";
        if (fields[i].full_scale) {
            std::printf("implausible %s: full scale %.6f V, %s the band %.6f .. %.6f V\n", fields[i].name,
                        static_cast<double>(c.value), where, static_cast<double>(c.low),
                        static_cast<double>(c.high));
        } else {
            // The check's values are printed as floating point for both kinds of word; %.0f drops
            // the decimals because offsets are whole codes.
            std::printf("implausible %s: offset %.0f codes, %s the band %.0f .. %.0f codes\n", fields[i].name,
                        static_cast<double>(c.value), where, static_cast<double>(c.low),
                        static_cast<double>(c.high));
        }
    }
    return false;
}

constexpr int kBoardFailed = 1;
constexpr int kImplausibleRecord = 3;

void usage(FILE* out) {
    std::fputs("Usage: qz-info\n"
               "       qz-info -h | --help | --version\n"
               "\n"
               "Prints the board library's version, the board's calibration record (each\n"
               "word, full scales also in volts) and the record's plausibility check.\n"
               "Changes nothing on the board.\n"
               "\n"
               "Exit status: 0 the record is plausible, 1 the board could not be opened or\n"
               "its EEPROM holds no readable record, 2 usage error, 3 a word of the record\n"
               "is implausible.\n",
               out);
}

}  // namespace

int main(int argc, char** argv) {
    const qz_options::Program program{"qz-info", qz_GetVersion(), usage, qz_options::kUsageError};
    int answered = 0;
    if (qz_options::answer(program, argc, argv, &answered)) return answered;
    if (argc > 1) return qz_options::usage_error(program, std::string("unknown argument '") + argv[1] + "'");
    // Without reset: looking must not disturb what the board is doing.
    int status = qz_InitReset(0);
    if (status != QZ_OK) {
        std::fprintf(stderr, "qz-info: %s\n", qz_GetError(status));
        qz_Release();
        return kBoardFailed;
    }
    std::printf("version: %s\n", qz_GetVersion());
    // The library carries on without a record (its cache stays empty), so
    // look at the EEPROM itself: an empty cache is no record to check.
    qz_calib_params_t record{};
    status = qz_CalibrationReadParams(&record);
    if (status != QZ_OK) {
        std::fflush(stdout);
        std::fprintf(stderr, "qz-info: the calibration record cannot be read from the EEPROM: %s\n",
                     qz_GetError(status));
        qz_Release();
        return kBoardFailed;
    }
    std::printf("calibration record:\n");
    print_record(record);
    const bool plausible = report_check(record);
    qz_Release();
    return plausible ? 0 : kImplausibleRecord;
}
