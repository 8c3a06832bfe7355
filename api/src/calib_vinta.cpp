// Calibration record: EEPROM storage, the process-wide cache and its fail-safe copy.
#include "calib_vinta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.h"

static_assert(sizeof(qz_calib_params_t) == 96, "the EEPROM image is 24 words without padding");

namespace {

qz_calib_params_t calib;
qz_calib_params_t failsafa_params;
// Until a procedure saves one, the fail-safe copy is all zero and must never
// overwrite the stored calibration.
bool failsafe_saved = false;

const char* const eeprom_device = CALIB_EEPROM_DEVICE;
constexpr size_t record_size = sizeof(qz_calib_params_t);

int open_retrying(const char* path, int flags) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads up to count bytes; stops at end of file or on an error.
size_t read_fully(int fd, unsigned char* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, buf + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// The EEPROM driver may accept a write in pieces (page boundaries).
size_t write_fully(int fd, const unsigned char* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, buf + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace

extern "C" {

int calib_ReadParams(qz_calib_params_t* params) {
    if (params == nullptr) return QZ_E_UNINIT_ARGUMENT;
    int fd = open_retrying(eeprom_device, O_RDONLY);
    if (fd < 0) return QZ_E_EEPROM_OPEN;
    if (lseek(fd, CALIB_EEPROM_RECORD_OFFSET, SEEK_SET) != CALIB_EEPROM_RECORD_OFFSET) {
        close(fd);
        return QZ_E_CALIB_FIND;
    }
    unsigned char buf[record_size];
    size_t got = read_fully(fd, buf, record_size);
    close(fd);
    // Only the bytes actually read replace the caller's record.
    std::memcpy(params, buf, got);
    return got == record_size ? QZ_OK : QZ_E_CALIB_READ;
}

int calib_WriteParams(qz_calib_params_t params) {
    // Opened for update only: a missing EEPROM must not turn into a new file,
    // and the bytes around the record must survive.
    int fd = open_retrying(eeprom_device, O_WRONLY);
    if (fd < 0) return QZ_E_EEPROM_OPEN;
    if (lseek(fd, CALIB_EEPROM_RECORD_OFFSET, SEEK_SET) != CALIB_EEPROM_RECORD_OFFSET) {
        close(fd);
        return QZ_E_CALIB_FIND;
    }
    unsigned char buf[record_size];
    std::memcpy(buf, &params, record_size);
    size_t put = write_fully(fd, buf, record_size);
    bool closed = close(fd) == 0;
    return put == record_size && closed ? QZ_OK : QZ_E_CALIB_READ;
}

int calib_Init(void) {
    // Start-up goes on without a readable EEPROM; the cache then keeps what
    // it held (all zero at load: 1.0 V full scale, no offset).
    (void)calib_ReadParams(&calib);
    return QZ_OK;
}

int calib_Release(void) { return QZ_OK; }

qz_calib_params_t calib_GetParams(void) { return calib; }

void calib_SetToZero(void) {
    const uint32_t one_volt = cmn_CalibFullScaleFromVoltage(1.0f);
    const uint32_t twenty_volts = cmn_CalibFullScaleFromVoltage(20.0f);
    calib = qz_calib_params_t{};
    calib.gen_ch1_fs = one_volt;
    calib.gen_ch2_fs = one_volt;
    calib.gen_ch1_fs_x5 = one_volt;
    calib.gen_ch2_fs_x5 = one_volt;
    // Blocks 1-2 serve the 20 V range and blocks 3-4 the 1 V range (see
    // front_end_block): the volt conversion wants about 1 V and 20 V there.
    calib.fe_ch1_fs_1 = one_volt;
    calib.fe_ch2_fs_1 = one_volt;
    calib.fe_ch1_fs_2 = one_volt;
    calib.fe_ch2_fs_2 = one_volt;
    calib.fe_ch1_fs_3 = twenty_volts;
    calib.fe_ch2_fs_3 = twenty_volts;
    calib.fe_ch1_fs_4 = twenty_volts;
    calib.fe_ch2_fs_4 = twenty_volts;
}

int calib_Reset(void) {
    calib_SetToZero();
    int written = calib_WriteParams(calib);
    (void)calib_Init();
    // A reset that did not reach the EEPROM is not reported as done.
    return written;
}

int calib_setCachedParams(void) {
    if (!failsafe_saved) return QZ_E_CALIB_FIND;
    std::fputs("write FAILSAFE PARAMS\n", stderr);
    int written = calib_WriteParams(failsafa_params);
    calib = failsafa_params;
    return written;
}

void calib_SetCache(const qz_calib_params_t* params) {
    if (params != nullptr) calib = *params;
}

void calib_SaveFailsafe(const qz_calib_params_t* params) {
    if (params == nullptr) return;
    failsafa_params = *params;
    failsafe_saved = true;
}

uint32_t calib_getGenScale(int channel, int gain) {
    if (gain == 0) return channel == 0 ? calib.gen_ch1_fs : calib.gen_ch2_fs;
    return channel == 0 ? calib.gen_ch1_fs_x5 : calib.gen_ch2_fs_x5;
}

int32_t calib_getGenOffset(int channel, int gain) {
    if (gain == 0) return channel == 0 ? calib.gen_ch1_offs : calib.gen_ch2_offs;
    return channel == 0 ? calib.gen_ch1_offs_x5 : calib.gen_ch2_offs_x5;
}

}  // extern "C"

namespace {

struct FrontEndBlock {
    uint32_t fs_ch1;
    uint32_t fs_ch2;
    int32_t offs_ch1;
    int32_t offs_ch2;
};

// Block for an input range and coupling. The conversion to volts needs a
// full scale of about 20 V for the 1 V range and about 1 V for the 20 V
// range; the nominal record gives blocks 3-4 the 20 V code, so the 1 V range
// (QZ_GAIN_LV) uses blocks 3 (coupling 0) and 4 (coupling 1), the 20 V range
// (QZ_GAIN_HV) blocks 1 (coupling 0) and 2 (coupling 1). The calibration
// procedures run with coupling 1 and store into blocks 4 and 2 accordingly.
FrontEndBlock front_end_block(int gain, int coupling) {
    bool high_range = gain == 1;
    bool coupling_zero = coupling == 0;
    const qz_calib_params_t& p = calib;
    if (high_range) {
        return coupling_zero ? FrontEndBlock{p.fe_ch1_fs_1, p.fe_ch2_fs_1, p.fe_ch1_offs_1, p.fe_ch2_offs_1}
                             : FrontEndBlock{p.fe_ch1_fs_2, p.fe_ch2_fs_2, p.fe_ch1_offs_2, p.fe_ch2_offs_2};
    }
    return coupling_zero ? FrontEndBlock{p.fe_ch1_fs_3, p.fe_ch2_fs_3, p.fe_ch1_offs_3, p.fe_ch2_offs_3}
                         : FrontEndBlock{p.fe_ch1_fs_4, p.fe_ch2_fs_4, p.fe_ch1_offs_4, p.fe_ch2_offs_4};
}

}  // namespace

extern "C" {

uint32_t calib_GetFrontEndScale(int channel, int gain, int coupling) {
    FrontEndBlock block = front_end_block(gain, coupling);
    return channel == 0 ? block.fs_ch1 : block.fs_ch2;
}

int32_t calib_getOffset(int channel, int gain, int coupling) {
    FrontEndBlock block = front_end_block(gain, coupling);
    return channel == 0 ? block.offs_ch1 : block.offs_ch2;
}

}  // extern "C"
