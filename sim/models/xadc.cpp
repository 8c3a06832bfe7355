#include "xadc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "real.h"
#include "report.h"

namespace qzsim {
namespace {

const char* const kDir = "/sys/devices/soc0/amba_pl/83c00000.xadc_wiz/iio:device1/";
const char* const kFiles[kXadcInputs] = {"in_voltage11_vaux8_raw", "in_voltage9_vaux0_raw",
                                         "in_voltage10_vaux1_raw", "in_voltage12_vaux9_raw"};
// Start-up levels of the slow inputs (about 0.5, 1.2, 0 and 3.3 V).
const int32_t kInitialRaw[kXadcInputs] = {293, 702, 0, 1931};

bool init_xadc(const Board& board, std::string* error) {
    std::string dir = board.host_path(kDir);
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        if (pos == std::string::npos) break;
        mkdir(dir.substr(0, pos).c_str(), 0755);
    }
    for (int k = 0; k < kXadcInputs; ++k) {
        if (!xadc_set_raw(board, k, kInitialRaw[k])) {
            if (error) *error = board.host_path(xadc_raw_path(k)) + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

void show_xadc(const Board& board, Report& report) {
    report.begin("analog inputs");
    for (int k = 0; k < kXadcInputs; ++k) {
        int32_t raw;
        std::string key = "AI" + std::to_string(k);
        if (xadc_get_raw(board, k, &raw))
            report.field(key, raw / 4095.0 * 7.0, "V");
        else
            report.field(key, "missing");
    }
    report.end();
}

}  // namespace

std::string xadc_raw_path(int input) {
    return input >= 0 && input < kXadcInputs ? std::string(kDir) + kFiles[input] : std::string();
}

bool xadc_get_raw(const Board& board, int input, int32_t* raw) {
    if (input < 0 || input >= kXadcInputs) return false;
    int fd = real::open(board.host_path(xadc_raw_path(input)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[32] = {0};
    ssize_t n = real::read(fd, buf, sizeof buf - 1);
    real::close(fd);
    if (n <= 0) return false;
    *raw = static_cast<int32_t>(std::strtol(buf, nullptr, 10));
    return true;
}

bool xadc_set_raw(const Board& board, int input, int32_t raw) {
    if (input < 0 || input >= kXadcInputs) return false;
    std::string path = board.host_path(xadc_raw_path(input));
    std::string tmp = path + ".new";
    int fd = real::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0) return false;
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%d\n", raw);
    bool ok = real::write_all(fd, buf, static_cast<size_t>(n));
    real::close(fd);
    // Readers see the old or the new value, never half of one.
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace qzsim

QZSIM_REGISTER_INIT(Xadc, "xadc", 20, qzsim::init_xadc)
QZSIM_REGISTER_SHOW(Xadc, "analog inputs", 80, qzsim::show_xadc)
