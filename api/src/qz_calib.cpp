// Public calibration procedures: plain forwards to the calib_ procedures.
#include "calib_vinta.h"
#include "qz.h"
#include "qz_layer.h"

extern "C" {

// Channel and gain are passed on as numbers; the status comes back unchanged and out_params is
// handed over unchecked.
int qz_CalibrateFrontEndOffset(qz_channel_t channel, qz_acq_gain_t gain, qz_calib_params_t* out_params) {
    return calib_SetFrontEndOffset(enum_number(channel), enum_number(gain), out_params);
}

// The LV and HV forms have the same arguments, so the compiler cannot tell if the wrong one is
// called.
int qz_CalibrateFrontEndScaleLV(qz_channel_t channel, float reference_voltage, qz_calib_params_t* out_params) {
    return calib_SetFrontEndScaleLV(enum_number(channel), reference_voltage, out_params);
}

int qz_CalibrateFrontEndScaleHV(qz_channel_t channel, float reference_voltage, qz_calib_params_t* out_params) {
    return calib_SetFrontEndScaleHV(enum_number(channel), reference_voltage, out_params);
}

// The two single back-end steps deliver only a status; qz_CalibrateBackEnd also takes a place for
// the resulting parameters.
int qz_CalibrateBackEndOffset(qz_channel_t channel) { return calib_SetBackEndOffset(enum_number(channel)); }

int qz_CalibrateBackEndScale(qz_channel_t channel) { return calib_SetBackEndScale(enum_number(channel)); }

int qz_CalibrateBackEnd(qz_channel_t channel, qz_calib_params_t* out_params) {
    return calib_CalibrateBackEnd(enum_number(channel), out_params);
}

}  // extern "C"
