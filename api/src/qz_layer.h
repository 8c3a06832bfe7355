// Module state of the public layer shared by its source files: the
// housekeeping and analog-mixed-signal windows, mapped by qz_InitReset.
#ifndef QZ_LAYER_H
#define QZ_LAYER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QZ_HK_WINDOW_VALUE 0x000000u
#define QZ_HK_WINDOW_SIZE 0x44u
#define QZ_AMS_WINDOW_VALUE 0x400000u
#define QZ_AMS_WINDOW_SIZE 0x30u

#define HOUSE_PLL_CONTROL_OFFSET 0x40u
#define HOUSE_PLL_ENABLE_BIT 0x1u

// Null while unmapped.
extern void* hk;
extern void* ams;

// Bit 0 of the PLL control register gets enable, with a 16-bit access of
// the register's low half; QZ_E_MEM_MAP while hk is not mapped.
int house_SetPllControlEnable(bool enable);
// Bit 0 (enable) and bit 8 (locked) of the PLL control register;
// QZ_E_MEM_MAP while hk is not mapped, QZ_E_UNINIT_ARGUMENT for a null result.
int house_GetPllControlEnable(bool* enabled);
int house_GetPllControlLocked(bool* locked);

#ifdef __cplusplus
}

#include <cstring>

#include "qz.h"

// C callers may pass any int where an enum is declared. Reading the raw
// representation lets an out-of-range number reach the range checks instead
// of being a C++ enum value outside its range.
template <typename Enum>
inline int enum_number(const Enum& value) {
    static_assert(sizeof(Enum) == sizeof(int), "enums travel as int");
    int number;
    std::memcpy(&number, &value, sizeof number);
    return number;
}

// Hands back what a register holds through an enum output, whatever its value.
template <typename Enum>
inline void store_enum_number(Enum* out, int number) {
    static_assert(sizeof(Enum) == sizeof(int), "enums travel as int");
    std::memcpy(out, &number, sizeof number);
}

// Runs a getter with an int output and hands its result back through the
// caller's enum output; nothing is stored when the getter fails, and a null
// output reaches the getter as null, so its own check answers.
template <typename Enum, typename Getter>
inline int get_enum_number(Enum* out, Getter getter) {
    if (out == nullptr) return getter(nullptr);
    int number = 0;
    int rc = getter(&number);
    if (rc == QZ_OK) store_enum_number(out, number);
    return rc;
}
#endif

#endif
