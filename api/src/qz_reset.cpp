// Reset to defaults of every block.
#include "qz.h"

extern "C" {

int qz_Reset(void) {
    // The digital pins, analog outputs and acquisition reset steps join here,
    // in that order around the generator, as their modules arrive: pins,
    // analog outputs, generator, acquisition.
    qz_GenReset();
    return QZ_OK;
}

}  // extern "C"
