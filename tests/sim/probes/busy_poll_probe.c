/* Waits for a trigger as programs written for the board do: it polls the
 * trigger status through the board's mapping without ever sleeping, then
 * reads the looped-back sine around the trigger.
 *
 *   busy_poll_probe     prints "polls N", "trigger P", "min V", "max V",
 *                       "rising 1" (the trigger sample follows one below
 *                       0 V and is at or above it), exit 0; 1 on a failure,
 *                       2 when no trigger came within 20 s of wall time.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <time.h>

#include <qz.h>

enum { AROUND = 128 };
static const double WALL_LIMIT_S = 20.0;

static double wall_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int fail(const char* what, int status) {
    fprintf(stderr, "busy_poll_probe: %s: %s\n", what, qz_GetError(status));
    return 1;
}

static int set_up(void) {
    int s;
    if ((s = qz_InitReset(1)) != QZ_OK) return fail("init", s);
    if ((s = qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_SINE)) != QZ_OK) return fail("waveform", s);
    if ((s = qz_GenFreq(QZ_CH_1, 10000.0f)) != QZ_OK) return fail("frequency", s);
    if ((s = qz_GenAmp(QZ_CH_1, 0.5f)) != QZ_OK) return fail("amplitude", s);
    if ((s = qz_GenOutEnable(QZ_CH_1)) != QZ_OK) return fail("output", s);
    if ((s = qz_AcqSetGain(QZ_CH_1, QZ_GAIN_LV)) != QZ_OK) return fail("gain", s);
    if ((s = qz_AcqSetDecimation(QZ_DECIM_64)) != QZ_OK) return fail("decimation", s);
    if ((s = qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH1, 0.0f)) != QZ_OK) return fail("level", s);
    if ((s = qz_AcqSetTriggerHyst(0.01f)) != QZ_OK) return fail("hysteresis", s);
    if ((s = qz_AcqSetTriggerDelay(0)) != QZ_OK) return fail("delay", s);
    if ((s = qz_AcqStart()) != QZ_OK) return fail("arm", s);
    if ((s = qz_AcqSetTriggerSrc(QZ_TRIG_SRC_CH1_RISING)) != QZ_OK) return fail("source", s);
    return 0;
}

int main(void) {
    if (set_up() != 0) return 1;
    const double start = wall_s();
    qz_acq_trig_state_t state = QZ_TRIG_STATE_WAITING;
    unsigned long polls = 0;
    int s;
    while (state != QZ_TRIG_STATE_TRIGGERED) {
        if ((s = qz_AcqGetTriggerState(&state)) != QZ_OK) return fail("trigger state", s);
        ++polls;
        if ((polls & 0xFFFF) == 0 && wall_s() - start > WALL_LIMIT_S) {
            fprintf(stderr, "busy_poll_probe: no trigger after %lu polls\n", polls);
            return 2;
        }
    }
    uint32_t trigger = 0;
    if ((s = qz_AcqGetWritePointerAtTrig(&trigger)) != QZ_OK) return fail("trigger position", s);
    float v[2 * AROUND];
    uint32_t size = 2 * AROUND;
    if ((s = qz_AcqGetDataV(QZ_CH_1, trigger + QZ_ACQ_BUFFER_SIZE - AROUND, &size, v)) != QZ_OK)
        return fail("read-out", s);
    float lo = v[0], hi = v[0];
    for (uint32_t i = 0; i < size; ++i) {
        if (v[i] < lo) lo = v[i];
        if (v[i] > hi) hi = v[i];
    }
    /* 128 samples of 256 ns each side of the trigger: a third of a period
     * of the 10 kHz sine, past its crest and its trough. */
    const int rising = v[AROUND - 1] < 0.0f && v[AROUND] >= 0.0f;
    printf("polls %lu\ntrigger %u\nmin %.3f\nmax %.3f\nrising %d\n", polls, (unsigned)trigger, lo, hi, rising);
    qz_AcqStop();
    qz_Release();
    return 0;
}
