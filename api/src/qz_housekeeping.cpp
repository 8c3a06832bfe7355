// Housekeeping window: identification, LEDs, the expansion lines P and N,
// the digital loop-back and the PLL switch; and the per-pin view that numbers
// LEDs and expansion lines in one range.
#include "common.h"
#include "qz.h"
#include "qz_layer.h"

namespace {

// Gives access to the registers of the window at hk, which qz_InitReset maps and qz_Release sets
// back to null; calls made while it is null fail before touching a register. Whole-register calls
// go through write_register and read_register. The per-pin calls first have locate turn a pin
// number into a Line, then read or change one bit in the registers that Line names. No register
// value is cached between calls.
constexpr uint32_t kIdOffset = 0x00;
constexpr uint32_t kDnaLowOffset = 0x04;
constexpr uint32_t kDnaHighOffset = 0x08;
constexpr uint32_t kDigitalLoopOffset = 0x0C;
constexpr uint32_t kPDirectionOffset = 0x10;
constexpr uint32_t kNDirectionOffset = 0x14;
constexpr uint32_t kPOutputOffset = 0x18;
constexpr uint32_t kNOutputOffset = 0x1C;
constexpr uint32_t kPInputOffset = 0x20;
constexpr uint32_t kNInputOffset = 0x24;
constexpr uint32_t kLedOffset = 0x30;

constexpr uint32_t kPllLockedBit = 1u << 8;

// Pins 0 to 7 are LEDs, 8 to 15 are P bits 0 to 7, and N starts at 16.
constexpr int kFirstPPin = 8;
constexpr int kFirstNPin = 16;
// N registers are 32 bits wide: pin 47 is N bit 31.
constexpr int kLastPin = QZ_DPIN_LAST;

// Offsets count bytes, hence the step through char* before the cast to a 32-bit register. hk is
// not checked here, so callers must have ruled out null first.
volatile uint32_t* reg(uint32_t offset) {
    return reinterpret_cast<volatile uint32_t*>(static_cast<volatile char*>(hk) + offset);
}

// Where a digital pin lives. LEDs have no direction register and read back
// their own register; expansion lines read the levels seen on the lines.
struct Line {
    bool led;
    // Holds 0 for an LED, which is also the offset of the ID register, so test led before using
    // it.
    uint32_t direction;
    uint32_t output;
    uint32_t input;
    // A bit number to shift by, not a mask.
    uint32_t bit;
};

// The pin range is checked before the mapping, so a bad number gives QZ_E_PIN_NUMBER even while hk
// is null. On failure *line stays unset and must not be used. Pin 10 becomes P bit 2, and pin 20
// becomes N bit 4.
int locate(int pin, Line* line) {
    if (pin < 0 || pin > kLastPin) return QZ_E_PIN_NUMBER;
    if (hk == nullptr) return QZ_E_MEM_MAP;
    if (pin < kFirstPPin) {
        *line = {true, 0, kLedOffset, kLedOffset, static_cast<uint32_t>(pin)};
    } else if (pin < kFirstNPin) {
        *line = {false, kPDirectionOffset, kPOutputOffset, kPInputOffset, static_cast<uint32_t>(pin - kFirstPPin)};
    } else {
        *line = {false, kNDirectionOffset, kNOutputOffset, kNInputOffset, static_cast<uint32_t>(pin - kFirstNPin)};
    }
    return QZ_OK;
}

// Replaces the whole register, so bits the caller leaves at 0 are cleared; the per-pin setters are
// the way to change one line.
int write_register(uint32_t offset, uint32_t value) {
    if (hk == nullptr) return QZ_E_MEM_MAP;
    *reg(offset) = value;
    return QZ_OK;
}

int read_register(uint32_t offset, uint32_t* value) {
    if (hk == nullptr) return QZ_E_MEM_MAP;
    if (value == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *value = *reg(offset);
    return QZ_OK;
}

// bit is a mask here, unlike Line::bit. Any non-zero result of the AND becomes true, so bit 8
// works as well as bit 0.
int read_pll_bit(uint32_t bit, bool* result) {
    if (hk == nullptr) return QZ_E_MEM_MAP;
    if (result == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *result = (*reg(HOUSE_PLL_CONTROL_OFFSET) & bit) != 0;
    return QZ_OK;
}

}  // namespace

extern "C" {

int house_GetPllControlEnable(bool* enabled) { return read_pll_bit(HOUSE_PLL_ENABLE_BIT, enabled); }
int house_GetPllControlLocked(bool* locked) { return read_pll_bit(kPllLockedBit, locked); }

int qz_GetPllControlEnable(bool* enabled) { return house_GetPllControlEnable(enabled); }
int qz_SetPllControlEnable(bool enable) { return house_SetPllControlEnable(enable); }
int qz_GetPllControlLocked(bool* locked) { return house_GetPllControlLocked(locked); }

int qz_IdGetID(uint32_t* id) { return read_register(kIdOffset, id); }

int qz_IdGetDNA(uint64_t* dna) {
    if (hk == nullptr) return QZ_E_MEM_MAP;
    if (dna == nullptr) return QZ_E_UNINIT_ARGUMENT;
    // Both halves are held in 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined. High 1 and low 2 give 0x100000002.
    uint64_t high = *reg(kDnaHighOffset);
    uint64_t low = *reg(kDnaLowOffset);
    *dna = high << 32 | low;
    return QZ_OK;
}

int qz_LEDSetState(uint32_t state) { return write_register(kLedOffset, state); }
int qz_LEDGetState(uint32_t* state) { return read_register(kLedOffset, state); }

int qz_GPIOpSetDirection(uint32_t direction) { return write_register(kPDirectionOffset, direction); }
int qz_GPIOpGetDirection(uint32_t* direction) { return read_register(kPDirectionOffset, direction); }
int qz_GPIOnSetDirection(uint32_t direction) { return write_register(kNDirectionOffset, direction); }
int qz_GPIOnGetDirection(uint32_t* direction) { return read_register(kNDirectionOffset, direction); }

int qz_GPIOpSetState(uint32_t state) { return write_register(kPOutputOffset, state); }
// Reads the input register, not the one qz_GPIOpSetState writes, so the result is the level on the
// lines rather than the last value set.
int qz_GPIOpGetState(uint32_t* state) { return read_register(kPInputOffset, state); }
int qz_GPIOnSetState(uint32_t state) { return write_register(kNOutputOffset, state); }
int qz_GPIOnGetState(uint32_t* state) { return read_register(kNInputOffset, state); }

int qz_EnableDigitalLoop(int enable) { return write_register(kDigitalLoopOffset, static_cast<uint32_t>(enable)); }

int qz_DpinReset(void) {
    if (hk == nullptr) return QZ_E_MEM_MAP;
    // Directions go first: a 0 direction bit means input, so the lines stop being outputs before
    // their output bits are cleared. The PLL control register is not part of this reset.
    const uint32_t order[] = {kPDirectionOffset, kNDirectionOffset, kPOutputOffset,
                              kNOutputOffset,    kLedOffset,        kDigitalLoopOffset};
    for (uint32_t offset : order) *reg(offset) = 0;
    return QZ_OK;
}

int qz_DpinSetDirection(qz_dpin_t pin, qz_pin_direction_t direction) {
    Line line;
    int rc = locate(enum_number(pin), &line);
    if (rc != QZ_OK) return rc;
    int dir = enum_number(direction);
    // LEDs are outputs only: asking for output succeeds without a register access, and any other
    // direction is refused.
    if (line.led) return dir == QZ_PIN_DIR_OUT ? QZ_OK : QZ_E_LED_DIRECTION;
    return cmn_SetShiftedValue(reg(line.direction), static_cast<uint32_t>(dir) & 1u, 1u, line.bit);
}

int qz_DpinGetDirection(qz_dpin_t pin, qz_pin_direction_t* direction) {
    Line line;
    int rc = locate(enum_number(pin), &line);
    if (rc != QZ_OK) return rc;
    if (direction == nullptr) return QZ_E_UNINIT_ARGUMENT;
    // Preset for LEDs, which skip the register read below and so report output.
    uint32_t bit = QZ_PIN_DIR_OUT;
    if (!line.led) cmn_GetShiftedValue(reg(line.direction), &bit, 1u, line.bit);
    store_enum_number(direction, static_cast<int>(bit));
    return QZ_OK;
}

int qz_DpinSetState(qz_dpin_t pin, qz_pin_state_t state) {
    Line line;
    int rc = locate(enum_number(pin), &line);
    if (rc != QZ_OK) return rc;
    // An expansion line must already be an output; otherwise the call fails and leaves the output
    // register as it was. LEDs have no direction to check.
    if (!line.led) {
        uint32_t out = 0;
        cmn_GetShiftedValue(reg(line.direction), &out, 1u, line.bit);
        if (out == 0) return QZ_E_WRITE_INPUT_PIN;
    }
    uint32_t level = static_cast<uint32_t>(enum_number(state)) & 1u;
    return cmn_SetShiftedValue(reg(line.output), level, 1u, line.bit);
}

int qz_DpinGetState(qz_dpin_t pin, qz_pin_state_t* state) {
    Line line;
    int rc = locate(enum_number(pin), &line);
    if (rc != QZ_OK) return rc;
    if (state == nullptr) return QZ_E_UNINIT_ARGUMENT;
    uint32_t level = 0;
    // For an LED, input and output name the same register, so this returns the state last written;
    // for P and N it returns the line level.
    cmn_GetShiftedValue(reg(line.input), &level, 1u, line.bit);
    store_enum_number(state, static_cast<int>(level));
    return QZ_OK;
}

}  // extern "C"
