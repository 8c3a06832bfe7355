// Oscilloscope register window.
#include "oscilloscope.h"

#include "common.h"
#include "qz.h"

namespace {

// Start of the mapped window. Null means not mapped, and the accessors below test exactly this
// before they form a register address.
void* osc_reg = nullptr;
// Both buffer pointers are derived from osc_reg, so they must be set and cleared together with it.
volatile uint32_t* osc_cha = nullptr;
volatile uint32_t* osc_chb = nullptr;

// 17 bits, so the largest factor is 131071, which brings the 250 MHz sample clock down to about
// 1907 samples per second.
constexpr uint32_t kDecimationMask = 0x1FFFFu;
constexpr uint32_t kTriggerSourceMask = 0xFu;
constexpr uint32_t kCodeMask = CMN_SAMPLE_MASK;
// The first equaliser coefficient has 18 bits (up to 262143), the other three 25 bits (up to
// 33554431).
constexpr uint32_t kEqFirstMask = 0x3FFFFu;
constexpr uint32_t kEqOtherMask = 0x1FFFFFFu;
// Covers the four OSC_CONF_ bits, 0 to 3.
constexpr uint32_t kConfMask = 0xFu;

// Offsets count bytes, so the sum is done on a char pointer; added to a uint32_t pointer, 0x14
// would land 0x50 bytes in. There is no null test here: callers check osc_reg first.
volatile uint32_t* reg(uint32_t offset) {
    return reinterpret_cast<volatile uint32_t*>(static_cast<volatile char*>(osc_reg) + offset);
}

// The mask is both the field's position and its limit. All fields set this way start at bit 0, so
// values need no shifting.
int set_field(uint32_t offset, uint32_t value, uint32_t mask) {
    if (osc_reg == nullptr) return QZ_E_MEM_MAP;
    return cmn_SetValue(reg(offset), value, mask);
}

int get_field(uint32_t offset, uint32_t* value, uint32_t mask) {
    if (osc_reg == nullptr) return QZ_E_MEM_MAP;
    return cmn_GetValue(reg(offset), value, mask);
}

// Several controls share this register, so one bit is changed through the bit helpers rather than
// by storing a whole value, as set_field is used for.
int set_conf_bit(uint32_t bit, bool set) {
    if (osc_reg == nullptr) return QZ_E_MEM_MAP;
    return set ? cmn_SetBits(reg(OSC_CONF_OFFSET), bit, kConfMask)
               : cmn_UnsetBits(reg(OSC_CONF_OFFSET), bit, kConfMask);
}

int test_bits(uint32_t offset, uint32_t bit, uint32_t mask, bool* result) {
    if (osc_reg == nullptr) return QZ_E_MEM_MAP;
    // The register is read once here and the helper tests that value, so a status bit changing
    // meanwhile cannot affect the answer.
    return cmn_AreBitsSet(*reg(offset), bit, mask, result);
}

// Writes four consecutive words, for channel A at 0x30, 0x34, 0x38 and 0x3C. Results are dropped,
// so the public callers check the mapping themselves.
void set_eq(uint32_t base, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4) {
    // Each coefficient on its own: a refused one leaves only its register alone.
    set_field(base, c1, kEqFirstMask);
    set_field(base + 0x4, c2, kEqOtherMask);
    set_field(base + 0x8, c3, kEqOtherMask);
    set_field(base + 0xC, c4, kEqOtherMask);
}

int get_eq(uint32_t base, uint32_t* c1, uint32_t* c2, uint32_t* c3, uint32_t* c4) {
    if (osc_reg == nullptr) return QZ_E_MEM_MAP;
    // All four pointers are checked before the first read, so one null argument leaves the other
    // outputs untouched. An unmapped window is reported ahead of a null pointer.
    if (!c1 || !c2 || !c3 || !c4) return QZ_E_UNINIT_ARGUMENT;
    get_field(base, c1, kEqFirstMask);
    get_field(base + 0x4, c2, kEqOtherMask);
    get_field(base + 0x8, c3, kEqOtherMask);
    get_field(base + 0xC, c4, kEqOtherMask);
    return QZ_OK;
}

}  // namespace

extern "C" {

int osc_Init(void) {
    int rc = cmn_Map(OSC_WINDOW_SIZE, OSC_WINDOW_VALUE, &osc_reg);
    if (rc != QZ_OK) {
        // Whatever the failed call left here must not pass the null tests of the accessors.
        osc_reg = nullptr;
        return rc;
    }
    // Each buffer fills 0x10000 bytes, 16384 words of four bytes, so A ends where B starts and B
    // ends with the window at 0x30000.
    osc_cha = reg(OSC_BUFFER_A_OFFSET);
    osc_chb = reg(OSC_BUFFER_B_OFFSET);
    return QZ_OK;
}

// Clears the pointers whatever the unmapping returns, so later calls answer QZ_E_MEM_MAP until
// osc_Init succeeds again. Buffer pointers handed out earlier must not be used after this.
int osc_Release(void) {
    cmn_Unmap(OSC_WINDOW_SIZE, &osc_reg);
    osc_reg = nullptr;
    osc_cha = nullptr;
    osc_chb = nullptr;
    return QZ_OK;
}

int osc_SetDecimation(uint32_t factor) { return set_field(OSC_DECIMATION_OFFSET, factor, kDecimationMask); }
int osc_GetDecimation(uint32_t* factor) { return get_field(OSC_DECIMATION_OFFSET, factor, kDecimationMask); }

// A one-bit field: the bool is turned into exactly 1 or 0 to fit the mask.
int osc_SetAveraging(bool enable) { return set_field(OSC_AVERAGING_OFFSET, enable ? 1u : 0u, 1u); }
int osc_GetAveraging(bool* enable) { return test_bits(OSC_AVERAGING_OFFSET, 1u, 1u, enable); }

int osc_SetTriggerSource(uint32_t source) { return set_field(OSC_TRIG_SOURCE_OFFSET, source, kTriggerSourceMask); }
int osc_GetTriggerSource(uint32_t* source) { return get_field(OSC_TRIG_SOURCE_OFFSET, source, kTriggerSourceMask); }

int osc_WriteDataIntoMemory(bool enable) { return set_conf_bit(OSC_CONF_ARM, enable); }
// Only ever sets the bit; unlike arming and arm-keep, it takes no argument to clear it.
int osc_ResetWriteStateMachine(void) { return set_conf_bit(OSC_CONF_RESET_WRITE_SM, true); }

int osc_SetArmKeep(bool enable) { return set_conf_bit(OSC_CONF_ARM_KEEP, enable); }
int osc_GetArmKeep(bool* enable) { return test_bits(OSC_CONF_OFFSET, OSC_CONF_ARM_KEEP, kConfMask, enable); }

int osc_GetTriggerState(bool* received) {
    return test_bits(OSC_CONF_OFFSET, OSC_CONF_TRIG_STATUS, kConfMask, received);
}

int osc_GetPreTriggerCounter(uint32_t* value) { return get_field(OSC_PRE_TRIGGER_OFFSET, value, 0xFFFFFFFFu); }

// The mask spans the whole register, so no 32-bit delay is too wide.
int osc_SetTriggerDelay(uint32_t delay) { return set_field(OSC_TRIG_DELAY_OFFSET, delay, 0xFFFFFFFFu); }
int osc_GetTriggerDelay(uint32_t* delay) { return get_field(OSC_TRIG_DELAY_OFFSET, delay, 0xFFFFFFFFu); }

// Thresholds and hysteresis are raw codes no wider than CMN_SAMPLE_MASK; a volt value must be
// converted before it gets here.
int osc_SetThresholdChA(uint32_t threshold) { return set_field(OSC_THRESHOLD_A_OFFSET, threshold, kCodeMask); }
int osc_GetThresholdChA(uint32_t* threshold) { return get_field(OSC_THRESHOLD_A_OFFSET, threshold, kCodeMask); }
int osc_SetThresholdChB(uint32_t threshold) { return set_field(OSC_THRESHOLD_B_OFFSET, threshold, kCodeMask); }
int osc_GetThresholdChB(uint32_t* threshold) { return get_field(OSC_THRESHOLD_B_OFFSET, threshold, kCodeMask); }

int osc_SetHysteresisChA(uint32_t hysteresis) { return set_field(OSC_HYSTERESIS_A_OFFSET, hysteresis, kCodeMask); }
int osc_GetHysteresisChA(uint32_t* hysteresis) { return get_field(OSC_HYSTERESIS_A_OFFSET, hysteresis, kCodeMask); }
int osc_SetHysteresisChB(uint32_t hysteresis) { return set_field(OSC_HYSTERESIS_B_OFFSET, hysteresis, kCodeMask); }
int osc_GetHysteresisChB(uint32_t* hysteresis) { return get_field(OSC_HYSTERESIS_B_OFFSET, hysteresis, kCodeMask); }

int osc_SetEqFiltersChA(uint32_t coef_aa, uint32_t coef_bb, uint32_t coef_kk, uint32_t coef_pp) {
    // Tested here because set_eq returns nothing; without it an unmapped window would look like
    // success.
    if (osc_reg == nullptr) return QZ_E_MEM_MAP;
    set_eq(OSC_EQ_A_OFFSET, coef_aa, coef_bb, coef_kk, coef_pp);
    return QZ_OK;
}

int osc_GetEqFiltersChA(uint32_t* coef_aa, uint32_t* coef_bb, uint32_t* coef_kk, uint32_t* coef_pp) {
    return get_eq(OSC_EQ_A_OFFSET, coef_aa, coef_bb, coef_kk, coef_pp);
}

int osc_SetEqFiltersChB(uint32_t coef_aa, uint32_t coef_bb, uint32_t coef_kk, uint32_t coef_pp) {
    if (osc_reg == nullptr) return QZ_E_MEM_MAP;
    set_eq(OSC_EQ_B_OFFSET, coef_aa, coef_bb, coef_kk, coef_pp);
    return QZ_OK;
}

int osc_GetEqFiltersChB(uint32_t* coef_aa, uint32_t* coef_bb, uint32_t* coef_kk, uint32_t* coef_pp) {
    return get_eq(OSC_EQ_B_OFFSET, coef_aa, coef_bb, coef_kk, coef_pp);
}

// Both write pointers are cut to CMN_POSITION_MASK, dropping any other bits of the register.
int osc_GetWritePointer(uint32_t* pos) { return get_field(OSC_WRITE_POINTER_OFFSET, pos, CMN_POSITION_MASK); }
int osc_GetWritePointerAtTrig(uint32_t* pos) {
    return get_field(OSC_WRITE_POINTER_TRIG_OFFSET, pos, CMN_POSITION_MASK);
}

// Gives out the live mapping, not a copy: each element read goes to the device, and the contents
// can change between reads. There is no error code, so callers must test for null.
const volatile uint32_t* osc_GetDataBufferChA(void) { return osc_cha; }
const volatile uint32_t* osc_GetDataBufferChB(void) { return osc_chb; }

}  // extern "C"
