// UIO device, register windows, masked register access and code/volt conversions.
#include "common.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "qz.h"

namespace {

// Opens one UIO device, maps its register windows and converts between sample codes and volts. The
// descriptor below is the only state kept here: cmn_Init must set it before cmn_Map can work, and
// windows must be unmapped before cmn_Release, because cmn_Unmap refuses once it is -1. The
// register helpers take pointers into mapped windows and check their arguments before touching the
// register. The conversions are plain arithmetic: codes become volts through cmn_CalibCnts and
// then cmn_CnvCalibCntToV, while cmn_CnvVToCnt goes the other way.
int fd = -1;

bool device_open() { return fd >= 0; }

bool outside_mask(uint32_t value, uint32_t mask) { return (value & ~mask) != 0; }

// Widths the conversions accept; 2^bits must stay inside 32-bit arithmetic.
bool valid_bits(uint32_t bits) { return bits >= 1 && bits <= 31; }

}  // namespace

extern "C" {

int cmn_Init(void) {
    if (device_open()) return QZ_OK;
    int opened;
    do {
        opened = open(CMN_UIO_DEVICE, O_RDWR | O_SYNC | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) return QZ_E_MEM_OPEN;
    fd = opened;
    return QZ_OK;
}

int cmn_Release(void) {
    if (!device_open()) return QZ_OK;
    // Linux frees the descriptor even when close reports an error, so it is
    // never closed twice.
    int rc = close(fd);
    fd = -1;
    return rc == 0 ? QZ_OK : QZ_E_MEM_CLOSE;
}

// A value of 0x00300000 selects window 3, which with 4096-byte pages is offset 12288. The early
// returns leave *mapped as it was.
int cmn_Map(uint32_t size, uint32_t value, void** mapped) {
    if (!device_open() || mapped == nullptr) return QZ_E_MEM_MAP;
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return QZ_E_MEM_MAP;
    // The UIO driver reads map number N from an offset of N pages.
    off_t offset = static_cast<off_t>(value >> CMN_WINDOW_SHIFT) * static_cast<off_t>(page);
    *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    return *mapped == MAP_FAILED ? QZ_E_MEM_MAP : QZ_OK;
}

int cmn_Unmap(uint32_t size, void** mapped) {
    if (!device_open()) return QZ_E_MEM_UNMAP;
    if (mapped == nullptr || mapped == MAP_FAILED) return QZ_E_MEM_UNMAP;
    // A successful unmap nulls the holder, so a second call with it stops here instead of
    // unmapping the address again.
    if (*mapped == nullptr || *mapped == MAP_FAILED) return QZ_E_MEM_UNMAP;
    if (munmap(*mapped, size) != 0) return QZ_E_MEM_UNMAP;
    *mapped = nullptr;
    return QZ_OK;
}

int cmn_GetValue(volatile uint32_t* field, uint32_t* value, uint32_t mask) {
    if (field == nullptr || value == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *value = *field & mask;
    return QZ_OK;
}

// The mask applies after the shift, so it is written as if the field began at bit 0: register
// 0x00AB0000 with shift 16 and mask 0xFF gives 0xAB.
int cmn_GetShiftedValue(volatile uint32_t* field, uint32_t* value, uint32_t mask, uint32_t shift) {
    if (field == nullptr || value == nullptr) return QZ_E_UNINIT_ARGUMENT;
    if (shift > 31) return QZ_E_OUT_OF_RANGE;
    *value = (*field >> shift) & mask;
    return QZ_OK;
}

int cmn_SetValue(volatile uint32_t* field, uint32_t value, uint32_t mask) {
    return cmn_SetShiftedValue(field, value, mask, 0);
}

// Replaces one field and keeps the other bits, with a single write so the hardware sees no
// half-changed value. Putting 0xAB into 0x12345678 with mask 0xFF and shift 8 gives 0x1234AB78.
int cmn_SetShiftedValue(volatile uint32_t* field, uint32_t value, uint32_t mask, uint32_t shift) {
    if (field == nullptr) return QZ_E_UNINIT_ARGUMENT;
    if (shift > 31 || outside_mask(value, mask)) return QZ_E_OUT_OF_RANGE;
    uint32_t reg = *field;
    reg &= ~(mask << shift);
    reg |= value << shift;
    *field = reg;
    return QZ_OK;
}

int cmn_SetBits(volatile uint32_t* field, uint32_t bits, uint32_t mask) {
    if (field == nullptr) return QZ_E_UNINIT_ARGUMENT;
    if (outside_mask(bits, mask)) return QZ_E_OUT_OF_RANGE;
    uint32_t reg = *field;
    *field = reg | bits;
    return QZ_OK;
}

int cmn_UnsetBits(volatile uint32_t* field, uint32_t bits, uint32_t mask) {
    if (field == nullptr) return QZ_E_UNINIT_ARGUMENT;
    if (outside_mask(bits, mask)) return QZ_E_OUT_OF_RANGE;
    uint32_t reg = *field;
    *field = reg & ~bits;
    return QZ_OK;
}

// Tests a value already read, not a register. All of bits must be set: 0x5 passes for 0x4 but not
// for 0x6.
int cmn_AreBitsSet(uint32_t value, uint32_t bits, uint32_t mask, bool* result) {
    if (result == nullptr) return QZ_E_UNINIT_ARGUMENT;
    if (outside_mask(bits, mask)) return QZ_E_OUT_OF_RANGE;
    *result = (value & bits) == bits;
    return QZ_OK;
}

float cmn_CalibFullScaleToVoltage(uint32_t full_scale_code) {
    if (full_scale_code == 0) return 1.0f;
    // The code goes through single precision first; stored records were
    // made that way and results depend on it.
    double code = static_cast<float>(full_scale_code);
    return static_cast<float>(code * 100.0 * 2.3283064365386963e-10);
}

uint32_t cmn_CalibFullScaleFromVoltage(float volts) {
    double code = static_cast<double>(volts) / 100.0 * 4294967296.0;
    // These checks come before the cast because converting NaN or an out-of-range double to
    // uint32_t is undefined. In range, 20 V becomes 858993459.
    if (std::isnan(code) || code <= 0.0) return 0;
    if (code >= 4294967296.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(code);
}

// With 14 bits, code 0x3FFF extends to -1; an offset of 5 then gives -6. Bits above the field must
// be 0, since the XOR would flip them. The 64-bit difference can't overflow before the clamp.
int32_t cmn_CalibCnts(uint32_t bits, uint32_t code, int calib_offset) {
    if (!valid_bits(bits)) return 0;
    const int64_t m = int64_t{1} << (bits - 1);
    int64_t value = code;
    if (code & (uint32_t{1} << (bits - 1))) {
        // Sign extension as the board does it, in 32 bits.
        value = static_cast<int32_t>(code ^ ~((uint32_t{1} << bits) - 1));
    }
    value -= calib_offset;
    if (value < -m) value = -m;
    if (value > m) value = m;
    return static_cast<int32_t>(value);
}

float cmn_CnvCalibCntToV(uint32_t bits, int32_t calibrated_code, float full_scale,
                         float calib_volts, float user_offset) {
    if (!valid_bits(bits)) return 0.0f;
    double fs = full_scale;
    double a = static_cast<double>(calibrated_code) * fs / static_cast<double>(uint32_t{1} << (bits - 1));
    double b = static_cast<double>(user_offset) + a;
    // The gain is 1 when calib_volts times full_scale is 20. For 14 bits, code 4096, range 1 V and
    // calib_volts 20, a is 0.5 and the result 0.5 V. The user offset is scaled by the gain too.
    double c = static_cast<double>(calib_volts) / (20.0 / fs);
    return static_cast<float>(c * b);
}

float cmn_CnvCntToV(uint32_t bits, uint32_t code, uint32_t calib_scale, int calib_offset,
                    float full_scale, float user_offset) {
    return cmn_CnvCalibCntToV(bits, cmn_CalibCnts(bits, code, calib_offset), full_scale,
                              cmn_CalibFullScaleToVoltage(calib_scale), user_offset);
}

int cmn_CnvVToCnt(uint32_t bits, bool ratio_flag, uint32_t calib_scale, int calib_offset,
                  float voltage, float full_scale, float user_offset) {
    if (!valid_bits(bits)) return 0;
    // Code 0 skips the whole correction, including the ratio k. Otherwise a 1 V range with
    // ratio_flag and a 20 V scale has g = 20 and k = 20, leaving the voltage unchanged.
    if (calib_scale != 0) {
        float g = cmn_CalibFullScaleToVoltage(calib_scale);
        float k = ratio_flag ? static_cast<float>(20.0 / static_cast<double>(full_scale)) : 1.0f;
        voltage = voltage / (g / k);
    }
    if (voltage > full_scale) {
        voltage = full_scale;
    } else if (voltage < -full_scale) {
        voltage = -full_scale;
    }
    float x = (voltage - user_offset) * static_cast<float>(uint32_t{1} << bits) /
              (full_scale + full_scale);
    // A NaN volt value (or range) codes as 0 V. Bounding x keeps roundf and
    // the integer conversion defined; anything this far out saturates anyway.
    if (std::isnan(x)) x = 0.0f;
    const float bound = 1099511627776.0f;  // 2^40, far beyond any offset
    if (x > bound) x = bound;
    if (x < -bound) x = -bound;
    int64_t c = static_cast<int64_t>(std::roundf(x)) + calib_offset;
    const int64_t half = int64_t{1} << (bits - 1);
    // The offsets can push the code past the range even after the voltage clamp. With 14 bits and
    // no offsets, full scale gives 8192 and is held at 8191, while minus half scale gives -4096,
    // stored as 12288.
    if (c < -half) c = -half;
    if (c > half - 1) c = half - 1;
    // Negative codes are stored in two's complement within the field.
    return static_cast<int>(static_cast<uint32_t>(c) & ((uint32_t{1} << bits) - 1));
}

}  // extern "C"
