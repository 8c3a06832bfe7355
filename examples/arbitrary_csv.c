/* Arbitrary waveform from a CSV file, played on output 1.
 *
 * The file holds one period of the signal: samples from -1.0 to 1.0
 * (scaled by the amplitude), one per line or several per line separated by
 * commas. Blank lines and lines starting with '#' are skipped. At most
 * 16384 samples; the generator plays the period FREQUENCY_HZ times a
 * second and goes on playing after the program has ended.
 *
 *   arbitrary_csv FILE [FREQUENCY_HZ [AMPLITUDE_V]]   (default 1000 Hz, 1.0 V)
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qz.h>

static float samples[QZ_ACQ_BUFFER_SIZE];

/* Reads the file's samples; returns their number, or -1 with a message. */
static long read_csv(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) {
        perror(path);
        return -1;
    }
    long count = 0;
    char line[4096];
    for (int number = 1; fgets(line, sizeof line, f); ++number) {
        char* p = line + strspn(line, " \t");
        if (*p == '#') continue;
        for (;;) {
            p += strspn(p, " \t\r\n");
            if (*p == '\0') break;
            char* end;
            float v = strtof(p, &end);
            if (end == p || !(v >= -1.0f && v <= 1.0f)) {
                fprintf(stderr, "%s:%d: not a sample from -1 to 1: %.*s\n", path, number,
                        (int)strcspn(p, ",\r\n"), p);
                fclose(f);
                return -1;
            }
            if (count == QZ_ACQ_BUFFER_SIZE) {
                fprintf(stderr, "%s:%d: more than %d samples\n", path, number, QZ_ACQ_BUFFER_SIZE);
                fclose(f);
                return -1;
            }
            samples[count++] = v;
            p = end + strspn(end, " \t");
            if (*p == ',') ++p;
        }
    }
    fclose(f);
    if (count == 0) fprintf(stderr, "%s: no samples\n", path);
    return count ? count : -1;
}

static int fail(const char* what, int status) {
    fprintf(stderr, "arbitrary_csv: %s: %s\n", what, qz_GetError(status));
    qz_Release();
    return EXIT_FAILURE;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s FILE [FREQUENCY_HZ [AMPLITUDE_V]]\n", argv[0]);
        return 2;
    }
    float frequency = argc > 2 ? strtof(argv[2], NULL) : 1000.0f;
    float amplitude = argc > 3 ? strtof(argv[3], NULL) : 1.0f;
    long count = read_csv(argv[1]);
    if (count < 0) return EXIT_FAILURE;

    /* No reset: the other output keeps doing what it does. */
    int s = qz_InitReset(0);
    if (s != QZ_OK) return fail("init", s);

    /* Off while it is reprogrammed, on again at the end. */
    if ((s = qz_GenOutDisable(QZ_CH_1)) != QZ_OK) return fail("output disable", s);
    if ((s = qz_GenArbWaveform(QZ_CH_1, samples, (uint32_t)count)) != QZ_OK) return fail("samples", s);
    if ((s = qz_GenWaveform(QZ_CH_1, QZ_WAVEFORM_ARBITRARY)) != QZ_OK) return fail("waveform", s);
    if ((s = qz_GenFreq(QZ_CH_1, frequency)) != QZ_OK) return fail("frequency", s);
    if ((s = qz_GenAmp(QZ_CH_1, amplitude)) != QZ_OK) return fail("amplitude", s);
    if ((s = qz_GenOffset(QZ_CH_1, 0.0f)) != QZ_OK) return fail("offset", s);

    /* What the library stores is what was read. */
    static float stored[QZ_ACQ_BUFFER_SIZE];
    uint32_t stored_count = 0;
    if ((s = qz_GenGetArbWaveform(QZ_CH_1, stored, &stored_count)) != QZ_OK) return fail("read back", s);
    float worst = 0;
    for (long i = 0; i < count; ++i) worst = fmaxf(worst, fabsf(stored[i] - samples[i]));
    if (stored_count != (uint32_t)count || worst > 1e-6f) {
        fprintf(stderr, "arbitrary_csv: stored %u samples, differing by up to %g\n",
                (unsigned)stored_count, worst);
        qz_Release();
        return EXIT_FAILURE;
    }

    if ((s = qz_GenOutEnable(QZ_CH_1)) != QZ_OK) return fail("output enable", s);
    float got_frequency = 0, got_amplitude = 0;
    qz_GenGetFreq(QZ_CH_1, &got_frequency);
    qz_GenGetAmp(QZ_CH_1, &got_amplitude);
    printf("output 1 plays %ld samples from %s: %.0f Hz, %.3f V\n", count, argv[1],
           got_frequency, got_amplitude);
    qz_Release();
    return EXIT_SUCCESS;
}
