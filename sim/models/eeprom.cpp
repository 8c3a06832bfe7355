// The calibration EEPROM at 0x50 on bus 0, as the kernel's at24 driver shows
// it: a binary sysfs attribute of fixed size. Reads stop at the end, writes
// are cut at the end and fail with EFBIG at or past it, and opening with
// truncation does not shrink it. A fault of the bus address fails the
// transfers the driver makes: at24 retries a failed transfer for its write
// timeout (25 ms) and then answers ETIMEDOUT, whatever the adapter said.
#include "eeprom.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "board_files.h"
#include "i2c_bus.h"
#include "persist.h"
#include "real.h"
#include "registry.h"
#include "report.h"
#include "sysfs.h"

namespace qzsim {

extern const Device kEepromDevice;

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

class BinaryNode : public FileNode {
public:
    BinaryNode(Board board, off64_t size) : board_(std::move(board)), size_(size) {}
    ssize_t read(void* buf, size_t count) override {
        ssize_t r = pread(buf, count, pos_);
        if (r > 0) pos_ += r;
        return r;
    }
    ssize_t write(const void* buf, size_t count) override {
        ssize_t r = pwrite(buf, count, pos_);
        if (r > 0) pos_ += r;
        return r;
    }
    ssize_t pread(void* buf, size_t count, off64_t offset) override {
        if (offset < 0) return -EINVAL;
        if (offset >= size_ || count == 0) return 0;
        if (chip_fails(true)) return -ETIMEDOUT;
        return FileNode::pread(buf, clamp(count, offset), offset);
    }
    // The end is checked before the count: an empty write there is EFBIG too.
    ssize_t pwrite(const void* buf, size_t count, off64_t offset) override {
        if (offset < 0) return -EINVAL;
        if (offset >= size_) return -EFBIG;
        if (count == 0) return 0;
        if (chip_fails(false)) return -ETIMEDOUT;
        return FileNode::pwrite(buf, clamp(count, offset), offset);
    }
    off64_t lseek(off64_t offset, int whence) override { return sysfs_seek(&pos_, offset, whence, size_); }

private:
    // At most a page per call, and nothing past the end.
    size_t clamp(size_t count, off64_t offset) const {
        return static_cast<size_t>(std::min({static_cast<off64_t>(count), kSysfsPage, size_ - offset}));
    }
    // The driver's transfers fail at the chip's bus address.
    bool chip_fails(bool read) const {
        const I2cFault f = i2c_fault(board_, kEepromBus, kEepromAddress);
        return f == I2cFault::Absent || f == (read ? I2cFault::Read : I2cFault::Write);
    }
    Board board_;
    off64_t size_;
    off64_t pos_ = 0;
};

bool serves(const std::string& path) { return path == kEepromPath; }

OpenResult open_eeprom(const Board& board, const std::string& path, int flags) {
    off64_t size = 0;
    OpenResult r = open_attribute_file(board, path, flags, &size);
    if (r.fd >= 0) r.node = std::make_unique<BinaryNode>(board, size);
    return r;
}

// Power-up: the chip's address counter at 0, no write cycle running; the
// file holds what the factory wrote.
bool power_up(const Board& board, bool, std::string* error) {
    board.state<EepromBusState>(kEepromDevice) = EepromBusState{0, 0};
    const std::string path = board.host_path(kEepromPath);
    make_board_dirs(board.host_path(kEepromClientDir));
    std::string bytes(kEepromSize, '\xFF');  // erased cells read as 0xFF
    const char header[8] = {'Q', 'Z', 'B', '1', 0x01, 0x00, 0x00, 0x2A};
    std::memcpy(&bytes[0], header, sizeof header);
    const CalibRecord r = factory_record();
    std::memcpy(&bytes[kCalibOffset], r.word, sizeof r.word);
    // The client's name attribute says which chip the driver was bound as.
    return replace_file(path, bytes, 0600, error) &&
           replace_file(board.host_path(kEepromClientDir) + "/name", std::string(kEepromChip) + "\n", 0444, error);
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
    int fd = open_board_file(board.host_path(kEepromPath), O_RDONLY | O_CLOEXEC);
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

int front_end_block(bool lv, bool dc) { return (lv ? 3 : 1) + (dc ? 1 : 0); }

InputCalibration input_calibration(const CalibRecord* record, int ch, int block) {
    if (!record) return {1.0, 0};
    const size_t base = 8 + 4 * static_cast<size_t>(block - 1) + static_cast<size_t>(ch);
    return {full_scale_volts(record->word[base]), static_cast<int32_t>(record->word[base + 2])};
}

const char* calibration_field_name(size_t word) { return word < kCalibWords ? kFieldNames[word] : ""; }
bool calibration_field_is_offset(size_t word) { return (word % 4) >= 2; }

extern const Device kEepromDevice = Device("eeprom")
                                       .with_state<EepromBusState>(power_up)
                                       .surviving_reboot()
                                       .with_show(show_calibration)
                                       .with_paths(serves, open_eeprom)
                                       .with_i2c(eeprom_chip, nullptr);

}  // namespace qzsim


