/* Triggered capture of a generated signal, printed as volts.
 *
 * Output 1 plays a sine; input 1 sees it (on the board: a cable from OUT1
 * to IN1; the emulated board has that loop-back built in). The acquisition
 * triggers when input 1 rises through 0 V, and the program prints the
 * samples around the trigger in volts, one per line: the time from the
 * trigger in microseconds and the level.
 *
 *   capture [FREQUENCY_HZ [AMPLITUDE_V]]     (default 100000 Hz, 0.5 V)
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <qz.h>

enum { SAMPLES_BEFORE = 8, SAMPLES_SHOWN = 48 };
static const int TIMEOUT_MS = 1000;

static int fail(const char* what, int status) {
    fprintf(stderr, "capture: %s: %s\n", what, qz_GetError(status));
    qz_Release();
    return EXIT_FAILURE;
}

static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
    float frequency = argc > 1 ? strtof(argv[1], NULL) : 100000.0f;
    float amplitude = argc > 2 ? strtof(argv[2], NULL) : 0.5f;

    /* Reset: every block starts from its defaults. */
    int s = qz_InitReset(1);
    if (s != QZ_OK) return fail("init", s);

    /* Output 1: a continuous sine. */
    if ((s = qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_SINE)) != QZ_OK) return fail("waveform", s);
    if ((s = qz_GenFreq(QZ_CH_1, frequency)) != QZ_OK) return fail("frequency", s);
    if ((s = qz_GenAmp(QZ_CH_1, amplitude)) != QZ_OK) return fail("amplitude", s);
    if ((s = qz_GenOutEnable(QZ_CH_1)) != QZ_OK) return fail("output enable", s);

    /* Input 1 in the 1 V range, 256 ns per sample, trigger on a rising
     * edge through 0 V, the trigger in the middle of the buffer (8192
     * samples are written after it). */
    if ((s = qz_AcqSetGain(QZ_CH_1, QZ_GAIN_LV)) != QZ_OK) return fail("gain", s);
    if ((s = qz_AcqSetDecimation(QZ_DECIM_64)) != QZ_OK) return fail("decimation", s);
    if ((s = qz_AcqSetTriggerLevel(QZ_TRIG_LEVEL_CH1, 0.0f)) != QZ_OK) return fail("trigger level", s);
    if ((s = qz_AcqSetTriggerHyst(0.01f)) != QZ_OK) return fail("hysteresis", s);
    if ((s = qz_AcqSetTriggerDelay(0)) != QZ_OK) return fail("trigger delay", s);
    if ((s = qz_AcqStart()) != QZ_OK) return fail("arm", s);
    if ((s = qz_AcqSetTriggerSrc(QZ_TRIG_SRC_CH1_RISING)) != QZ_OK) return fail("trigger source", s);

    /* Wait for the trigger. Sleep between looks: a loop that never sleeps
     * would hold the CPU. */
    qz_acq_trig_state_t state = QZ_TRIG_STATE_WAITING;
    for (int waited = 0; state != QZ_TRIG_STATE_TRIGGERED; ++waited) {
        if (waited == TIMEOUT_MS) {
            fprintf(stderr, "capture: no trigger within %d ms\n", TIMEOUT_MS);
            qz_AcqStop();
            qz_Release();
            return EXIT_FAILURE;
        }
        sleep_ms(1);
        if ((s = qz_AcqGetTriggerState(&state)) != QZ_OK) return fail("trigger state", s);
    }

    uint32_t trigger = 0;
    float rate = 0;
    if ((s = qz_AcqGetWritePointerAtTrig(&trigger)) != QZ_OK) return fail("trigger position", s);
    if ((s = qz_AcqGetSamplingRateHz(&rate)) != QZ_OK) return fail("sampling rate", s);

    /* Positions wrap around the buffer: starting before position 0 is fine. */
    float volts[SAMPLES_SHOWN];
    uint32_t size = SAMPLES_SHOWN;
    uint32_t start = trigger + QZ_ACQ_BUFFER_SIZE - SAMPLES_BEFORE;
    if ((s = qz_AcqGetDataV(QZ_CH_1, start, &size, volts)) != QZ_OK) return fail("read-out", s);

    printf("# %.0f Hz sine of %.3f V on output 1, triggered on input 1 rising through 0 V\n",
           frequency, amplitude);
    printf("# trigger at buffer position %u, %.0f samples/s\n", (unsigned)trigger, rate);
    printf("# time_us volts\n");
    for (uint32_t i = 0; i < size; ++i) {
        double t_us = ((double)i - SAMPLES_BEFORE) / rate * 1e6;
        printf("%9.3f %+.4f\n", t_us, volts[i]);
    }

    qz_AcqStop();
    qz_GenOutDisable(QZ_CH_1);
    qz_Release();
    return EXIT_SUCCESS;
}
