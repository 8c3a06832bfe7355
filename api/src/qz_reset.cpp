// Reset to defaults of every block.
#include "qz.h"

extern "C" {

int qz_Init(void) { return qz_InitReset(1); }

int qz_Reset(void) {
    // Each block reports its own failures; a reset always gets through to
    // the last block, so nothing here is looked at.
    qz_DpinReset();
    qz_AOpinReset();
    qz_GenReset();
    qz_AcqReset();
    return QZ_OK;
}

}  // extern "C"
