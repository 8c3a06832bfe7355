// Calibration procedures: measure an input against a known level, or an
// output looped back to the input of the same number, and store the results
// in the calibration record.
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "calib_vinta.h"
#include "common.h"
#include "qz.h"

namespace {

constexpr uint32_t kSamples = QZ_ACQ_BUFFER_SIZE;
constexpr float kBackEndLevel = 0.8f;
// Immediate trigger: the capture does not wait for any level.
constexpr uint32_t kTriggerNow = 1;

qz_channel_t as_channel(int ch) { return ch == 0 ? QZ_CH_1 : QZ_CH_2; }
qz_acq_gain_t as_gain(int gain) { return gain == 0 ? QZ_GAIN_LV : QZ_GAIN_HV; }

void sleep_one_second() {
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// One second of acquisition at decimation 64, so the buffer ends up holding
// the last 4.2 ms before the stop. The settings' statuses are not looked at:
// a capture that went wrong shows in the read-out.
void capture(int ch, int gain) {
    qz_AcqReset();
    qz_AcqSetGain(as_channel(ch), as_gain(gain));
    qz_AcqSetDecimation(QZ_DECIM_64);
    qz_AcqStart();
    qz_AcqSetTriggerSrc(kTriggerNow);
    sleep_one_second();
    qz_AcqStop();
}

// A read-out that delivers no whole buffer (the library not initialised)
// would leave the samples undefined: nothing may be computed from them.
int read_status(int rc, uint32_t delivered) {
    if (rc != QZ_OK) return rc;
    return delivered == kSamples ? QZ_OK : QZ_E_CALIB_READ;
}

// Mean of the calibrated codes, truncated toward zero.
int calib_GetDataMedian(int ch, int gain, int* mean) {
    int16_t codes[kSamples];
    capture(ch, gain);
    uint32_t size = kSamples;
    int rc = read_status(qz_AcqGetDataRaw(as_channel(ch), 0, &size, codes), size);
    if (rc != QZ_OK) return rc;
    int64_t sum = 0;
    for (uint32_t i = 0; i < kSamples; ++i) sum += codes[i];
    // C++ division truncates toward zero, as the sign-corrected shift does.
    *mean = static_cast<int>(sum / static_cast<int64_t>(kSamples));
    std::fprintf(stderr, "\ncalib_GetDataMedian: avg = %d\n", *mean);
    return QZ_OK;
}

int calib_GetDataMedianFloat(int ch, int gain, float* mean) {
    float volts[kSamples];
    capture(ch, gain);
    uint32_t size = kSamples;
    int rc = read_status(qz_AcqGetDataV(as_channel(ch), 0, &size, volts), size);
    if (rc != QZ_OK) return rc;
    double sum = 0.0;
    for (uint32_t i = 0; i < kSamples; ++i) sum += volts[i];
    *mean = static_cast<float>(sum * 0.00006103515625);
    std::fprintf(stderr, "\ncalib_GetDataMedianFloat: avg = %f\n", static_cast<double>(*mean));
    return QZ_OK;
}

int calib_GetDataMinMaxFloat(int ch, int gain, float* min, float* max) {
    float volts[kSamples];
    capture(ch, gain);
    uint32_t size = kSamples;
    int rc = read_status(qz_AcqGetDataV(as_channel(ch), 0, &size, volts), size);
    if (rc != QZ_OK) return rc;
    float lo = volts[0];
    float hi = volts[0];
    for (uint32_t i = 1; i < kSamples; ++i) {
        if (volts[i] < lo) lo = volts[i];
        if (volts[i] > hi) hi = volts[i];
    }
    *min = lo;
    *max = hi;
    std::fprintf(stderr, "\ncalib_GetDataMinMaxFloat: min = %f, max = %f\n", static_cast<double>(lo),
                 static_cast<double>(hi));
    return QZ_OK;
}

// Mean code measured while output ch holds a DC level of volts.
int getGenDC_int(int ch, float volts, int* mean) {
    qz_channel_t c = as_channel(ch);
    qz_GenReset();
    qz_GenWaveform(c, QZ_WAVEFORM_DC);
    qz_GenAmp(c, 0.0f);
    qz_GenOffset(c, volts);
    qz_GenOutEnable(c);
    return calib_GetDataMedian(ch, QZ_GAIN_LV, mean);
}

// The measurements run with coupling 1 (the acquisition defaults), so the
// front-end results belong to the coupling-1 blocks: block 4 for the 1 V
// range, block 2 for the 20 V range.
struct Words {
    uint32_t* scale;
    int32_t* offset;
};

Words front_end_words(qz_calib_params_t* p, int ch, int gain) {
    if (gain == 0) return ch == 0 ? Words{&p->fe_ch1_fs_4, &p->fe_ch1_offs_4} : Words{&p->fe_ch2_fs_4, &p->fe_ch2_offs_4};
    return ch == 0 ? Words{&p->fe_ch1_fs_2, &p->fe_ch1_offs_2} : Words{&p->fe_ch2_fs_2, &p->fe_ch2_offs_2};
}

// Only the x1 words of the generator are calibrated.
Words back_end_words(qz_calib_params_t* p, int ch) {
    return ch == 0 ? Words{&p->gen_ch1_fs, &p->gen_ch1_offs} : Words{&p->gen_ch2_fs, &p->gen_ch2_offs};
}

// A full-scale code holds 0 to 100 V, 0 meaning "uncalibrated". A scale
// outside (from a measurement of 0, a missing signal or a reference of the
// wrong sign) would be stored as 0 or saturated: it is refused instead.
bool storable_scale(float volts) { return std::isfinite(volts) && volts > 0.0f && volts < 100.0f; }

// Start of every procedure: the EEPROM record becomes the working copy (and
// the fail-safe copy). An unreadable record leaves nothing to build on, so
// the procedure ends there with the read's status.
int begin(int ch, bool save_failsafe, qz_calib_params_t* work) {
    *work = qz_calib_params_t{};
    int rc = calib_ReadParams(work);
    if (rc != QZ_OK) return rc;
    if (save_failsafe) calib_SaveFailsafe(work);
    if (ch != 0 && ch != 1) return QZ_E_PIN_NUMBER;
    return QZ_OK;
}

// End of every procedure that reached its measurement: store the working
// copy unless the measurement failed or the results went to the caller's
// record, then reload the cache from the EEPROM in any case.
int finish(const qz_calib_params_t& work, int status, bool to_eeprom) {
    int written = QZ_OK;
    if (status == QZ_OK && to_eeprom) written = calib_WriteParams(work);
    int reloaded = calib_Init();
    if (status != QZ_OK) return status;
    if (written != QZ_OK) return written;
    return reloaded;
}

int front_end_scale(int ch, int gain, float reference, qz_calib_params_t* out) {
    qz_calib_params_t work;
    int rc = begin(ch, true, &work);
    if (rc != QZ_OK) return rc;
    if (!std::isfinite(reference) || reference == 0.0f) return QZ_E_INVALID_PARAMETER;
    const bool low_range = gain == 0;
    Words words = front_end_words(&work, ch, gain);
    // Measure with the nominal full scale of the range: the result is then
    // the ratio of the true to the nominal gain.
    *words.scale = cmn_CalibFullScaleFromVoltage(low_range ? 20.0f : 1.0f);
    calib_SetCache(&work);

    float measured = 0.0f;
    rc = calib_GetDataMedianFloat(ch, gain, &measured);
    if (rc == QZ_OK) {
        float scale = low_range ? reference * 20.0f / measured : reference / measured;
        if (storable_scale(scale)) {
            *words.scale = cmn_CalibFullScaleFromVoltage(scale);
            if (out != nullptr) *front_end_words(out, ch, gain).scale = *words.scale;
        } else {
            rc = QZ_E_OUT_OF_RANGE;
        }
    }
    return finish(work, rc, out == nullptr);
}

}  // namespace

extern "C" {

int calib_SetFrontEndOffset(int channel, int gain, qz_calib_params_t* out) {
    qz_calib_params_t work;
    int rc = begin(channel, true, &work);
    if (rc != QZ_OK) return rc;
    const int range = gain == 0 ? 0 : 1;
    Words words = front_end_words(&work, channel, range);
    // The scale is measured again after the offset; the offset word must be
    // 0 during the capture, else the old offset would be measured away.
    *words.scale = 0;
    *words.offset = 0;
    calib_SetCache(&work);

    int measured = 0;
    rc = calib_GetDataMedian(channel, range, &measured);
    if (rc == QZ_OK) {
        *words.offset = measured;
        if (out != nullptr) *front_end_words(out, channel, range).offset = measured;
    }
    return finish(work, rc, out == nullptr);
}

int calib_SetFrontEndScaleLV(int channel, float reference, qz_calib_params_t* out) {
    return front_end_scale(channel, 0, reference, out);
}

int calib_SetFrontEndScaleHV(int channel, float reference, qz_calib_params_t* out) {
    return front_end_scale(channel, 1, reference, out);
}

int calib_SetBackEndOffset(int channel) {
    qz_calib_params_t work;
    int rc = begin(channel, true, &work);
    if (rc != QZ_OK) return rc;
    Words words = back_end_words(&work, channel);
    *words.offset = 0;
    calib_SetCache(&work);

    qz_channel_t c = as_channel(channel);
    qz_GenReset();
    qz_GenWaveform(c, QZ_WAVEFORM_SINE);
    qz_GenAmp(c, 0.0f);
    qz_GenOffset(c, 0.0f);
    qz_GenOutEnable(c);
    int measured = 0;
    rc = calib_GetDataMedian(channel, QZ_GAIN_LV, &measured);
    if (rc == QZ_OK) *words.offset = -measured;
    return finish(work, rc, true);
}

int calib_SetBackEndScale(int channel) {
    qz_calib_params_t work;
    int rc = begin(channel, true, &work);
    if (rc != QZ_OK) return rc;
    Words words = back_end_words(&work, channel);
    *words.scale = cmn_CalibFullScaleFromVoltage(1.0f);
    calib_SetCache(&work);

    // A PWM table high throughout: a constant level of 0.8 full scale.
    qz_channel_t c = as_channel(channel);
    qz_GenReset();
    qz_GenWaveform(c, QZ_WAVEFORM_PWM);
    qz_GenDutyCycle(c, 1.0f);
    qz_GenAmp(c, kBackEndLevel);
    qz_GenOffset(c, 0.0f);
    qz_GenOutEnable(c);
    float measured = 0.0f;
    rc = calib_GetDataMedianFloat(channel, QZ_GAIN_LV, &measured);
    if (rc == QZ_OK) {
        float scale = static_cast<float>(static_cast<double>(measured) / 0.8);
        if (storable_scale(scale)) {
            *words.scale = cmn_CalibFullScaleFromVoltage(scale);
        } else {
            rc = QZ_E_OUT_OF_RANGE;
        }
    }
    return finish(work, rc, true);
}

int calib_CalibrateBackEnd(int channel, qz_calib_params_t* out) {
    qz_calib_params_t work;
    int rc = begin(channel, false, &work);
    if (rc != QZ_OK) return rc;
    Words words = back_end_words(&work, channel);
    *words.offset = 0;
    *words.scale = cmn_CalibFullScaleFromVoltage(1.0f);
    calib_SetCache(&work);

    qz_channel_t c = as_channel(channel);
    qz_GenReset();
    qz_GenWaveform(c, QZ_WAVEFORM_SINE);
    qz_GenAmp(c, kBackEndLevel);
    qz_GenOffset(c, 0.0f);
    qz_GenOutEnable(c);
    float v1 = 0.0f;
    float v2 = 0.0f;
    rc = calib_GetDataMinMaxFloat(channel, QZ_GAIN_LV, &v1, &v2);
    if (rc != QZ_OK) return finish(work, rc, false);
    float scale = static_cast<float>(static_cast<double>(v2 - v1) / 1.6);
    std::fprintf(stderr, "v1: %f, v2: %f, scale: %f\n", static_cast<double>(v1), static_cast<double>(v2),
                 static_cast<double>(scale));

    int off1 = 0;
    int off2 = 0;
    int off3 = 0;
    rc = getGenDC_int(channel, -kBackEndLevel, &off1);
    if (rc == QZ_OK) rc = getGenDC_int(channel, 0.0f, &off2);
    if (rc == QZ_OK) rc = getGenDC_int(channel, kBackEndLevel, &off3);
    if (rc != QZ_OK) return finish(work, rc, false);
    int off = (off1 + off2 + off3) / 3;
    std::fprintf(stderr, "off1: %d, off2: %d, off3: %d, off: %d\n", off1, off2, off3, off);

    if (!storable_scale(scale)) return finish(work, QZ_E_OUT_OF_RANGE, false);
    *words.scale = cmn_CalibFullScaleFromVoltage(scale);
    // The measured offset is what the output adds; the generator must add
    // the opposite to cancel it.
    *words.offset = -off;
    if (out != nullptr) {
        Words result = back_end_words(out, channel);
        *result.scale = *words.scale;
        *result.offset = *words.offset;
    }
    return finish(work, QZ_OK, out == nullptr);
}

}  // extern "C"
