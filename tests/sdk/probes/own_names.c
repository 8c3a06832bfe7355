/* A program that defines, for its own use, names that are also internal
 * names of the board library: data (hk, ams, i2c_mutex, g_sleep_time) and
 * functions (read_from_i2c, write_to_i2c, setPIN, initController,
 * calib_Init, cmn_Map). Linked against libqz.so it must keep them: the
 * library may neither store into its variables nor call its functions.
 * Prints "own names kept" and exits 0, or says what the library took. */
#include <stdio.h>

#include "qz.h"

/* Values the library would overwrite if it used these as its own. */
void* hk = (void*)&hk;
void* ams = (void*)&ams;
int i2c_mutex = 1234;
int g_sleep_time = 4321;

static int borrowed_calls;

int read_from_i2c(void) { return ++borrowed_calls; }
int write_to_i2c(void) { return ++borrowed_calls; }
int setPIN(void) { return ++borrowed_calls; }
int initController(void) { return ++borrowed_calls; }
int calib_Init(void) { return ++borrowed_calls; }
int cmn_Map(void) { return ++borrowed_calls; }

static int check(const char* what, int status) {
    if (status == QZ_OK) return 0;
    printf("%s: %d (%s)\n", what, status, qz_GetError(status));
    return 1;
}

int main(void) {
    int failures = check("qz_InitReset", qz_InitReset(1));
    uint32_t id = 0;
    failures += check("qz_IdGetID", qz_IdGetID(&id));
    failures += check("qz_GenSetGainOut", qz_GenSetGainOut(QZ_CH_1, QZ_GEN_GAIN_X5));
    failures += check("qz_AcqSetGain", qz_AcqSetGain(QZ_CH_1, QZ_GAIN_HV));
    failures += check("qz_setExtTriggerLevel", qz_setExtTriggerLevel(1.0f));
    failures += check("qz_Release", qz_Release());

    if (hk != (void*)&hk || ams != (void*)&ams) {
        printf("the library wrote its window pointers into the program's hk/ams\n");
        ++failures;
    }
    if (i2c_mutex != 1234 || g_sleep_time != 4321) {
        printf("the library wrote into the program's i2c_mutex/g_sleep_time\n");
        ++failures;
    }
    if (borrowed_calls != 0) {
        printf("the library called %d of the program's own functions\n", borrowed_calls);
        ++failures;
    }
    if (failures) return 1;
    printf("own names kept\n");
    return 0;
}
