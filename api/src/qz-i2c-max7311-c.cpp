// Plain entry points of the front end for the generator and acquisition.
#include "qz-i2c-max7311.h"
#include "qz.h"

int qz_initController_C(void) { return qz_initController(); }
int qz_setAC_DC_C(int channel, int state) { return qz_setAC_DC(channel, state); }
int qz_setAttenuator_C(int channel, int state) { return qz_setAttenuator(channel, state); }
int qz_setGainOut_C(int channel, int state) { return qz_setGainOut(channel, state); }
int qz_setSleepTime_C(int milliseconds) { return qz_setSleepTime(milliseconds); }
