// The I2C bus access of qz_i2c_bus.h, and the lock it holds for each whole
// exchange.
#ifndef QZ_I2C_H
#define QZ_I2C_H

#include <pthread.h>

#include "qz_i2c_bus.h"

#ifdef __cplusplus
extern "C" {
#endif

// Held for each whole exchange of this module, from open to close.
extern pthread_mutex_t i2c_mutex;

#ifdef __cplusplus
}
#endif

#endif
