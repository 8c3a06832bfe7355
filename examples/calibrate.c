/* A whole calibration of one channel of a board, step by step.
 *
 * The front end (the input) is calibrated against levels you apply to it,
 * then the back end (the output) through the calibrated input, with the
 * output looped back. Before each step the program says what to connect
 * and waits for Enter. Each step stores its words in the board's EEPROM
 * record; if a step fails, the record the board had before is put back.
 * At the end the output is set to a DC level and measured through the input.
 *
 *   calibrate [CHANNEL [REFERENCE_1V_RANGE [REFERENCE_20V_RANGE]]]
 *             (default channel 1, references 0.5 V and 5.0 V)
 *
 * On the emulated board, connect with qz-sim set (see docs/emulator.md):
 *   ground:    qz-sim set DIR in1.source ground
 *   reference: qz-sim set DIR in1.source dc 0.5
 *   loop-back: qz-sim set DIR in1.source loopback
 */
#define _POSIX_C_SOURCE 200809L
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <qz.h>

static qz_calib_params_t before;

/* The record words each step stores, per channel: offsets in codes,
 * full scales as volts. Inputs are DC coupled: block 4 is the 1 V range,
 * block 2 the 20 V range. */
typedef struct {
    const char* name;
    size_t offset;
    int full_scale;
} word_t;
#define WORD(field, fs) {#field, offsetof(qz_calib_params_t, field), fs}
static const word_t words[2][6] = {
    {WORD(fe_ch1_offs_4, 0), WORD(fe_ch1_offs_2, 0), WORD(fe_ch1_fs_4, 1), WORD(fe_ch1_fs_2, 1),
     WORD(gen_ch1_offs, 0), WORD(gen_ch1_fs, 1)},
    {WORD(fe_ch2_offs_4, 0), WORD(fe_ch2_offs_2, 0), WORD(fe_ch2_fs_4, 1), WORD(fe_ch2_fs_2, 1),
     WORD(gen_ch2_offs, 0), WORD(gen_ch2_fs, 1)},
};

static void print_words(int step, qz_channel_t ch, int first, int count) {
    qz_calib_params_t record = qz_GetCalibrationSettings();
    printf("step %d stored:", step);
    for (int i = first; i < first + count; ++i) {
        const word_t* w = &words[ch][i];
        uint32_t value;
        memcpy(&value, (const char*)&record + w->offset, sizeof value);
        if (w->full_scale)
            printf(" %s %.4f V", w->name, qz_cmn_CalibFullScaleToVoltage(value));
        else
            printf(" %s %d", w->name, (int)(int32_t)value);
    }
    printf("\n");
}

/* Waits for Enter; false at the end of the input. */
static int wait_for_enter(int step, const char* what) {
    printf("step %d of 4: %s, then press Enter\n", step, what);
    fflush(stdout);
    for (int c = getchar(); c != '\n'; c = getchar())
        if (c == EOF) return 0;
    return 1;
}

static int give_up(const char* what, int status) {
    fprintf(stderr, "calibrate: %s: %s\n", what, status < 0 ? "cancelled" : qz_GetError(status));
    /* The procedures write the EEPROM record; put the old one back. */
    if (qz_CalibrationWriteParams(before) == QZ_OK && qz_CalibInit() == QZ_OK)
        fprintf(stderr, "calibrate: the board's calibration record is as before\n");
    else
        fprintf(stderr, "calibrate: could not restore the calibration record\n");
    qz_Release();
    return EXIT_FAILURE;
}

static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Mean of one buffer of the input in volts, 1 V range. */
static int measure(qz_channel_t ch, float* mean) {
    static float v[QZ_ACQ_BUFFER_SIZE];
    uint32_t size = QZ_ACQ_BUFFER_SIZE;
    int s;
    if ((s = qz_AcqReset()) != QZ_OK || (s = qz_AcqSetGain(ch, QZ_GAIN_LV)) != QZ_OK ||
        (s = qz_AcqSetDecimation(QZ_DECIM_64)) != QZ_OK || (s = qz_AcqStart()) != QZ_OK ||
        (s = qz_AcqSetTriggerSrc(QZ_TRIG_SRC_NOW)) != QZ_OK)
        return s;
    /* A buffer at 256 ns per sample takes 4.2 ms; sleep between looks. */
    qz_acq_trig_state_t state = QZ_TRIG_STATE_WAITING;
    for (int waited = 0; state != QZ_TRIG_STATE_TRIGGERED; ++waited) {
        if (waited == 1000) return QZ_E_UNSUPPORTED;
        sleep_ms(1);
        if ((s = qz_AcqGetTriggerState(&state)) != QZ_OK) return s;
    }
    qz_AcqStop();
    if ((s = qz_AcqGetOldestDataV(ch, &size, v)) != QZ_OK) return s;
    double sum = 0;
    for (uint32_t i = 0; i < size; ++i) sum += v[i];
    *mean = (float)(sum / size);
    return QZ_OK;
}

int main(int argc, char** argv) {
    int channel = argc > 1 ? atoi(argv[1]) : 1;
    float ref_lv = argc > 2 ? strtof(argv[2], NULL) : 0.5f;
    float ref_hv = argc > 3 ? strtof(argv[3], NULL) : 5.0f;
    if (channel != 1 && channel != 2) {
        fprintf(stderr, "usage: %s [CHANNEL [REFERENCE_1V_RANGE [REFERENCE_20V_RANGE]]]\n", argv[0]);
        return 2;
    }
    qz_channel_t ch = channel == 1 ? QZ_CH_1 : QZ_CH_2;

    int s = qz_InitReset(0);
    if (s != QZ_OK) {
        fprintf(stderr, "calibrate: init: %s\n", qz_GetError(s));
        qz_Release();
        return EXIT_FAILURE;
    }
    before = qz_GetCalibrationSettings();
    char what[96];

    /* Front end: offsets with the input at 0 V, then the scale of each
     * range with a reference inside it. */
    snprintf(what, sizeof what, "connect input %d to ground (0 V)", channel);
    if (!wait_for_enter(1, what)) return give_up("step 1", -1);
    if ((s = qz_CalibrateFrontEndOffset(ch, QZ_GAIN_LV, NULL)) != QZ_OK) return give_up("offset, 1 V range", s);
    if ((s = qz_CalibrateFrontEndOffset(ch, QZ_GAIN_HV, NULL)) != QZ_OK) return give_up("offset, 20 V range", s);
    print_words(1, ch, 0, 2);

    snprintf(what, sizeof what, "connect input %d to a %.3f V reference", channel, ref_lv);
    if (!wait_for_enter(2, what)) return give_up("step 2", -1);
    if ((s = qz_CalibrateFrontEndScaleLV(ch, ref_lv, NULL)) != QZ_OK) return give_up("scale, 1 V range", s);
    print_words(2, ch, 2, 1);

    snprintf(what, sizeof what, "connect input %d to a %.3f V reference", channel, ref_hv);
    if (!wait_for_enter(3, what)) return give_up("step 3", -1);
    if ((s = qz_CalibrateFrontEndScaleHV(ch, ref_hv, NULL)) != QZ_OK) return give_up("scale, 20 V range", s);
    print_words(3, ch, 3, 1);

    /* Back end: the output measured through the input just calibrated. */
    snprintf(what, sizeof what, "connect output %d to input %d", channel, channel);
    if (!wait_for_enter(4, what)) return give_up("step 4", -1);
    if ((s = qz_CalibrateBackEnd(ch, NULL)) != QZ_OK) return give_up("back end", s);

    print_words(4, ch, 4, 2);

    /* Check: a DC level on the output, read through the input. */
    const float level = 0.5f;
    float mean = 0;
    if ((s = qz_GenReset()) != QZ_OK || (s = qz_GenWaveform(ch, QZ_WAVEFORM_DC)) != QZ_OK ||
        (s = qz_GenAmp(ch, 0.0f)) != QZ_OK || (s = qz_GenOffset(ch, level)) != QZ_OK ||
        (s = qz_GenOutEnable(ch)) != QZ_OK || (s = measure(ch, &mean)) != QZ_OK) {
        fprintf(stderr, "calibrate: check: %s\n", qz_GetError(s));
        qz_Release();
        return EXIT_FAILURE;
    }
    qz_GenOutDisable(ch);
    printf("check: output %d at %.4f V reads %.4f V on input %d (error %+.4f V)\n", channel, level,
           mean, channel, mean - level);
    qz_Release();
    return EXIT_SUCCESS;
}
