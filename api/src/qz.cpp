// Public layer: status texts, version report, conversion and calibration forwards.
#include "qz.h"

#include <cstdio>

#include "calib_vinta.h"
#include "common.h"
#include "qz_version.h"

namespace {

// Static storage keeps the returned pointer valid after the call; all callers share this one
// buffer.
char version[50];

// The status code is the index, so the order has to follow the numbering of the codes in qz.h.
const char* const status_texts[] = {
    "OK",
    "Failed to Open EEPROM Device.",
    "Failed to open memory device.",
    "Failed to close memory device.",
    "Failed to map memory device.",
    "Failed to unmap memory device.",
    "Value out of range.",
    "LED input direction is not valid.",
    "Modifying read only filed is not allowed.",
    "Writing to input pin is not valid.",
    "Invalid Pin number.",
    "Uninitialized Input Argument.",
    "Failed to Find Calibration Parameters.",
    "Failed to Read Calibration Parameters.",
    "Buffer too small",
    "Invalid parameter value",
    "Unsupported Feature",
    "Data not normalized",
    "Failed to open bus",
    "Failed to close bus",
    "Failed to acquire bus access",
    "Failed to read from the bus",
    "Failed to write to the bus",
};
constexpr int status_count = sizeof(status_texts) / sizeof(status_texts[0]);
// Stops the build when a text is missing or extra, though two swapped texts would still pass. The
// 23 texts cover codes 0 to 22.
static_assert(status_count == QZ_E_BUS_WRITE + 1, "one text per status code");

}  // namespace

extern "C" {

const char* qz_GetVersion(void) {
    // A report longer than 49 characters is cut so that the terminator still fits.
    std::snprintf(version, sizeof(version), "%s", QZ_VERSION_REPORT);
    return version;
}

const char* qz_GetError(int errorCode) {
    // Both ends are tested before indexing: 22 gives the last text, while -1 and 23 give the
    // fallback.
    if (errorCode < 0 || errorCode >= status_count) return "Unknown error";
    return status_texts[errorCode];
}

float qz_cmn_CalibFullScaleToVoltage(uint32_t full_scale_code) {
    return cmn_CalibFullScaleToVoltage(full_scale_code);
}

uint32_t qz_cmn_CalibFullScaleFromVoltage(float volts) { return cmn_CalibFullScaleFromVoltage(volts); }

float qz_cmn_CnvCntToV(uint32_t bits, uint32_t code, uint32_t calib_scale, int calib_offset,
                       float full_scale, float user_offset) {
    return cmn_CnvCntToV(bits, code, calib_scale, calib_offset, full_scale, user_offset);
}

// Second exported name for the conversion in qz_cmn_CnvCntToV; both forward to the same function,
// so their results agree.
float qz_CmnCnvCntToV(uint32_t bits, uint32_t code, uint32_t calib_scale, int calib_offset,
                      float full_scale, float user_offset) {
    return cmn_CnvCntToV(bits, code, calib_scale, calib_offset, full_scale, user_offset);
}

int qz_cmn_CnvVToCnt(uint32_t bits, bool ratio_flag, uint32_t calib_scale, int calib_offset,
                     float voltage, float full_scale, float user_offset) {
    // The last three arguments are all floats, so swapping two of them would compile without an
    // error.
    return cmn_CnvVToCnt(bits, ratio_flag, calib_scale, calib_offset, voltage, full_scale, user_offset);
}

int qz_CalibInit(void) { return calib_Init(); }

qz_calib_params_t qz_GetCalibrationSettings(void) { return calib_GetParams(); }

int qz_CalibrationReset(void) { return calib_Reset(); }

int qz_CalibrationSetCachedParams(void) { return calib_setCachedParams(); }

int qz_CalibrationWriteParams(qz_calib_params_t calib_params) { return calib_WriteParams(calib_params); }

int qz_CalibrationReadParams(qz_calib_params_t* calib_params) {
    // The test has to come first because the copy below dereferences the pointer.
    if (calib_params == nullptr) return QZ_E_UNINIT_ARGUMENT;
    // A record read in part is no record: the caller's stays as it was.
    qz_calib_params_t read = *calib_params;
    const int status = calib_ReadParams(&read);
    // The local began as a copy of the caller's record, so a field that a successful read leaves
    // alone keeps the caller's value.
    if (status == QZ_OK) *calib_params = read;
    return status;
}

int qz_CalibrationCheck(const qz_calib_params_t* params, qz_calib_word_check_t* checks) {
    // Neither pointer is tested here; the status comes straight from calib_CheckParams.
    return calib_CheckParams(params, checks);
}

}  // extern "C"
