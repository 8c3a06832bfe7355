/* A program that defines, for its own use, names that are also names of
 * the board library: internal data (hk, ams, i2c_mutex, g_sleep_time) and
 * functions (calib_Init, cmn_Map), and functions the library exports and
 * calls itself (read_from_i2c, write_to_i2c, setPIN, setPIN_GROUP,
 * initController, qz_setAttenuator_C, ...). Linked against libqz.so it must
 * keep them: the library may neither store into its variables nor call its
 * functions, and its own exported functions stay there beside the
 * program's. Prints "own names kept" and exits 0, or says what went wrong. */
#define _GNU_SOURCE
#include <dlfcn.h>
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
int write_to_i2c_command(void) { return ++borrowed_calls; }
int read_to_i2c_buffer(void) { return ++borrowed_calls; }
int setPIN(void) { return ++borrowed_calls; }
int setPIN_GROUP(void) { return ++borrowed_calls; }
int initController(void) { return ++borrowed_calls; }
int initControllerDefault(void) { return ++borrowed_calls; }
int qz_setGainOut(void) { return ++borrowed_calls; }
int calib_Init(void) { return ++borrowed_calls; }
int cmn_Map(void) { return ++borrowed_calls; }
/* One the board API declares: a wrapper of the program's of the same name. */
int qz_setAttenuator_C(int channel, int state) {
    (void)channel;
    (void)state;
    return ++borrowed_calls;
}

typedef int (*read_from_i2c_fn)(const char*, int, int, unsigned char*, unsigned char);

/* The library's own functions of the names above, found in the library
 * itself, are not the program's, and work. */
static int library_keeps_its_own(void) {
    Dl_info info;
    void* lib = NULL;
    if (dladdr((void*)qz_GetError, &info) != 0) lib = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (lib == NULL) {
        printf("libqz.so not found among the loaded libraries\n");
        return 1;
    }
    const struct {
        const char* name;
        void* own;
    } names[] = {
        {"read_from_i2c", (void*)read_from_i2c}, {"write_to_i2c", (void*)write_to_i2c},
        {"setPIN", (void*)setPIN},               {"setPIN_GROUP", (void*)setPIN_GROUP},
        {"initController", (void*)initController}, {"qz_setGainOut", (void*)qz_setGainOut},
        {"qz_setAttenuator_C", (void*)qz_setAttenuator_C},
    };
    int failures = 0;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        void* theirs = dlsym(lib, names[i].name);
        if (theirs == NULL || theirs == names[i].own) {
            printf("libqz.so has no %s of its own\n", names[i].name);
            ++failures;
        }
    }
    read_from_i2c_fn library_read = (read_from_i2c_fn)dlsym(lib, "read_from_i2c");
    unsigned char config = 0xEE;
    if (library_read != NULL && (library_read("/dev/i2c-0", 0x20, 0x06, &config, 0) != 0 || config != 0)) {
        printf("the library's read_from_i2c read the expander's configuration as 0x%02x\n", config);
        ++failures;
    }
    dlclose(lib);
    return failures;
}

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
    if (qz_initController_C() != 1) {
        printf("qz_initController_C did not initialise the expander\n");
        ++failures;
    }
    failures += library_keeps_its_own();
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
