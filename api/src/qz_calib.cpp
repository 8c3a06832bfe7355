// Public calibration procedures: plain forwards to the calib_ procedures.
#include <cstring>

#include "calib_vinta.h"
#include "qz.h"

namespace {

// C callers may pass any int where an enum is declared; the procedures check
// the number itself.
template <typename Enum>
int raw(const Enum* value) {
    static_assert(sizeof(Enum) == sizeof(int), "enums travel as int");
    int number;
    std::memcpy(&number, value, sizeof number);
    return number;
}

}  // namespace

extern "C" {

int qz_CalibrateFrontEndOffset(qz_channel_t channel, qz_acq_gain_t gain, qz_calib_params_t* out_params) {
    return calib_SetFrontEndOffset(raw(&channel), raw(&gain), out_params);
}

int qz_CalibrateFrontEndScaleLV(qz_channel_t channel, float reference_voltage, qz_calib_params_t* out_params) {
    return calib_SetFrontEndScaleLV(raw(&channel), reference_voltage, out_params);
}

int qz_CalibrateFrontEndScaleHV(qz_channel_t channel, float reference_voltage, qz_calib_params_t* out_params) {
    return calib_SetFrontEndScaleHV(raw(&channel), reference_voltage, out_params);
}

int qz_CalibrateBackEndOffset(qz_channel_t channel) { return calib_SetBackEndOffset(raw(&channel)); }

int qz_CalibrateBackEndScale(qz_channel_t channel) { return calib_SetBackEndScale(raw(&channel)); }

int qz_CalibrateBackEnd(qz_channel_t channel, qz_calib_params_t* out_params) {
    return calib_CalibrateBackEnd(raw(&channel), out_params);
}

}  // extern "C"
