#include "eeprom.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "real.h"
#include "report.h"

namespace qzsim {
namespace {

const char* const kFieldNames[kCalibWords] = {
    "gen_ch1_fs",    "gen_ch2_fs",    "gen_ch1_offs",  "gen_ch2_offs",  "gen_ch1_fs_x5", "gen_ch2_fs_x5",
    "gen_ch1_offs_x5", "gen_ch2_offs_x5", "fe_ch1_fs_1", "fe_ch2_fs_1", "fe_ch1_offs_1", "fe_ch2_offs_1",
    "fe_ch1_fs_2",   "fe_ch2_fs_2",   "fe_ch1_offs_2", "fe_ch2_offs_2", "fe_ch1_fs_3",   "fe_ch2_fs_3",
    "fe_ch1_offs_3", "fe_ch2_offs_3", "fe_ch1_fs_4",   "fe_ch2_fs_4",   "fe_ch1_offs_4", "fe_ch2_offs_4",
};

// A board as it leaves the factory: each converter a little off nominal.
// Front-end blocks: 1 = 20 V range AC, 2 = 20 V range DC, 3 = 1 V range AC,
// 4 = 1 V range DC (coupling mode 1 is DC); the 1 V range reads about 20 V
// full scale (and the 20 V range about 1 V) because of how the volt
// conversion scales.
CalibRecord factory_record() {
    const double fs[kCalibWords] = {0.9876, 1.0123, 0, 0, 4.9512, 5.0437, 0, 0,
                                    1.0118, 0.9907, 0, 0, 1.0064, 0.9952, 0, 0,
                                    19.874, 20.113, 0, 0, 19.931, 20.058, 0, 0};
    const int32_t offs[kCalibWords] = {0, 0, 12, -7,  0, 0, 31, -24, 0, 0, -15, 22,
                                       0, 0, -9, 17, 0, 0, 6, -4,  0, 0, 11, -13};
    CalibRecord r{};
    for (size_t i = 0; i < kCalibWords; ++i)
        r.word[i] = calibration_field_is_offset(i) ? static_cast<uint32_t>(offs[i]) : full_scale_code(fs[i]);
    return r;
}

bool init_eeprom(const Board& board, std::string* error) {
    std::string dir = board.host_path("/sys/bus/i2c/devices/0-0050");
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        std::string part = dir.substr(0, pos);
        mkdir(part.c_str(), 0755);
    }
    std::vector<uint8_t> bytes(kEepromSize, 0xFF);  // erased cells read as 0xFF
    const char header[8] = {'Q', 'Z', 'B', '1', 0x01, 0x00, 0x00, 0x2A};
    std::memcpy(bytes.data(), header, sizeof header);
    CalibRecord r = factory_record();
    std::memcpy(bytes.data() + kCalibOffset, r.word, sizeof r.word);
    std::string path = board.host_path(kEepromPath);
    int fd = real::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !real::write_all(fd, bytes.data(), bytes.size())) {
        if (error) *error = path + ": " + std::strerror(errno);
        if (fd >= 0) real::close(fd);
        return false;
    }
    real::close(fd);
    return true;
}

void show_calibration(const Board& board, Report& report) {
    report.begin("calibration");
    CalibRecord r;
    if (!read_calibration(board, &r)) {
        report.field("eeprom", "missing or short");
        report.end();
        return;
    }
    for (size_t i = 0; i < kCalibWords; ++i) {
        if (calibration_field_is_offset(i))
            report.field(kFieldNames[i], static_cast<int64_t>(static_cast<int32_t>(r.word[i])));
        else
            report.field(kFieldNames[i], full_scale_volts(r.word[i]), "V");
    }
    report.end();
}

}  // namespace

bool read_calibration(const Board& board, CalibRecord* record) {
    int fd = real::open(board.host_path(kEepromPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = real::pread(fd, record->word, sizeof record->word, kCalibOffset);
    real::close(fd);
    return n == static_cast<ssize_t>(sizeof record->word);
}

double full_scale_volts(uint32_t code) {
    return code == 0 ? 1.0 : static_cast<double>(static_cast<float>(code)) * 100.0 / 4294967296.0;
}

uint32_t full_scale_code(double volts) {
    double c = volts / 100.0 * 4294967296.0;
    if (!(c > 0)) return 0;
    if (c >= 4294967296.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(c);
}

const char* calibration_field_name(size_t word) { return word < kCalibWords ? kFieldNames[word] : ""; }
bool calibration_field_is_offset(size_t word) { return (word % 4) >= 2; }

}  // namespace qzsim

QZSIM_REGISTER_INIT(Eeprom, "eeprom", 10, qzsim::init_eeprom)
QZSIM_REGISTER_SHOW(Calibration, "calibration", 90, qzsim::show_calibration)
