// Slow analog pins: four outputs driven through the analog-mixed-signal
// window, four inputs sampled by the SoC's XADC and read from its IIO files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "qz.h"
#include "qz_layer.h"

namespace {

constexpr int kPins = 4;
constexpr uint32_t kOutputOffset = 0x20;
// The output value sits in bits 16-23 of its register; the shift and the mask are used together
// when it is read back.
constexpr uint32_t kOutputShift = 16;
constexpr uint32_t kOutputMask = 0xFF;
// Raw 156 stands for the full 1.8 V. It is below the mask's 255, so an accepted value fits the
// field.
constexpr uint32_t kOutputRawMax = 156;
constexpr float kOutputVoltsMax = 1.8f;
constexpr float kOutputRawFull = 156.0f;
constexpr uint32_t kInputRawMax = 4095;
constexpr float kInputVoltsMax = 7.0f;
constexpr float kInputRawFull = 4095.0f;

// Indexed by input pin 0-3. The channel numbers in the names do not rise with the index, so
// sorting the list would connect pins to the wrong inputs.
const char* const kInputFiles[kPins] = {
    "/sys/devices/soc0/amba_pl/83c00000.xadc_wiz/iio:device1/in_voltage11_vaux8_raw",
    "/sys/devices/soc0/amba_pl/83c00000.xadc_wiz/iio:device1/in_voltage9_vaux0_raw",
    "/sys/devices/soc0/amba_pl/83c00000.xadc_wiz/iio:device1/in_voltage10_vaux1_raw",
    "/sys/devices/soc0/amba_pl/83c00000.xadc_wiz/iio:device1/in_voltage12_vaux9_raw",
};

bool valid_pin(int pin) { return pin >= 0 && pin < kPins; }

// The registers lie four bytes apart, at 0x20, 0x24, 0x28 and 0x2C. The char pointer makes the
// offsets count in bytes. The caller must have checked the pin and that ams is mapped, as neither
// is tested here.
volatile uint32_t* output_register(int pin) {
    return reinterpret_cast<volatile uint32_t*>(static_cast<volatile char*>(ams) + kOutputOffset +
                                                4u * static_cast<uint32_t>(pin));
}

// These range tests rely on the four numbers of each group being consecutive.
bool is_output(int pin) { return pin >= QZ_AOUT0 && pin <= QZ_AOUT3; }
bool is_input(int pin) { return pin >= QZ_AIN0 && pin <= QZ_AIN3; }

// Reads a decimal number the way "%d" does (leading blanks, optional sign),
// but without the undefined result of a number too long for an int.
int parse_raw(const char* text, uint32_t* raw) {
    // strtol sets errno on overflow but does not clear it, so an older ERANGE would make a good
    // number look out of range.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // No digits were found, which is also the case for an empty text.
    if (end == text) return QZ_E_EEPROM_OPEN;
    if (errno == ERANGE || value < 0 || value > static_cast<long>(kInputRawMax)) return QZ_E_OUT_OF_RANGE;
    *raw = static_cast<uint32_t>(value);
    return QZ_OK;
}

}  // namespace

extern "C" {

// The whole register is written, so its bits outside the value field become 0.
int qz_AOpinSetValueRaw(int pin, uint32_t value) {
    if (!valid_pin(pin)) return QZ_E_PIN_NUMBER;
    if (value > kOutputRawMax) return QZ_E_OUT_OF_RANGE;
    if (ams == nullptr) return QZ_E_MEM_MAP;
    *output_register(pin) = value << kOutputShift;
    return QZ_OK;
}

int qz_AOpinSetValue(int pin, float value) {
    if (!valid_pin(pin)) return QZ_E_PIN_NUMBER;
    // 0.9 V gives 0.9 / 1.8 * 156 = 78, and 0.5 V gives 43.3, cut to raw 43.
    float scaled = value / kOutputVoltsMax * kOutputRawFull;
    // Truncation keeps raw 156 up to just under 157; NaN and anything larger
    // are refused here, before a conversion that would be undefined.
    if (!(scaled < kOutputRawFull + 1.0f)) return QZ_E_OUT_OF_RANGE;
    // Negative voltages are not refused but set the output to 0; converting them to unsigned
    // directly would be undefined.
    uint32_t raw = scaled > 0.0f ? static_cast<uint32_t>(scaled) : 0u;
    return qz_AOpinSetValueRaw(pin, raw);
}

int qz_AOpinGetValueRaw(int pin, uint32_t* value) {
    if (!valid_pin(pin)) return QZ_E_PIN_NUMBER;
    if (ams == nullptr) return QZ_E_MEM_MAP;
    if (value == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *value = (*output_register(pin) >> kOutputShift) & kOutputMask;
    return QZ_OK;
}

int qz_AOpinGetValue(int pin, float* value) {
    if (!valid_pin(pin)) return QZ_E_PIN_NUMBER;
    if (ams == nullptr) return QZ_E_MEM_MAP;
    if (value == nullptr) return QZ_E_UNINIT_ARGUMENT;
    uint32_t raw = 0;
    // The result can be ignored because the checks above already cover each case in which this
    // call fails. Raw 78 reads back as 0.9 V.
    qz_AOpinGetValueRaw(pin, &raw);
    *value = static_cast<float>(raw) / kOutputRawFull * kOutputVoltsMax;
    return QZ_OK;
}

int qz_AOpinReset(void) {
    if (ams == nullptr) return QZ_E_MEM_MAP;
    // With ams mapped, the pin in range and the value 0, none of these calls can fail.
    for (int pin = 0; pin < kPins; ++pin) qz_AOpinSetValueRaw(pin, 0);
    return QZ_OK;
}

int qz_AOpinGetRange(int pin, float* min_val, float* max_val) {
    (void)pin;  // every output has the same range
    if (min_val == nullptr || max_val == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *min_val = 0.0f;
    *max_val = kOutputVoltsMax;
    return QZ_OK;
}

int qz_AIpinGetValueRaw(int pin, uint32_t* value) {
    if (!valid_pin(pin)) return QZ_E_PIN_NUMBER;
    if (value == nullptr) return QZ_E_UNINIT_ARGUMENT;
    // Without the XADC driver there is no file: the same answer as a file
    // without a number, and nothing is read.
    FILE* file = std::fopen(kInputFiles[pin], "r");
    if (file == nullptr) return QZ_E_EEPROM_OPEN;
    char text[64];
    // One byte is kept free for the terminator. A failed read gives length 0, hence an empty text
    // that parse_raw refuses.
    size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    return parse_raw(text, value);
}

int qz_AIpinGetValue(int pin, float* value) {
    if (!valid_pin(pin)) return QZ_E_PIN_NUMBER;
    if (value == nullptr) return QZ_E_UNINIT_ARGUMENT;
    uint32_t raw = 0;
    int rc = qz_AIpinGetValueRaw(pin, &raw);
    // On an error the caller's value stays untouched. Raw 2048 gives 2048 / 4095 * 7, about 3.5 V.
    if (rc == QZ_OK) *value = static_cast<float>(raw) / kInputRawFull * kInputVoltsMax;
    return rc;
}

// Inputs cannot be set, so their numbers are refused like unknown ones.
int qz_ApinSetValueRaw(qz_apin_t pin, uint32_t value) {
    int number = enum_number(pin);
    return is_output(number) ? qz_AOpinSetValueRaw(number, value) : QZ_E_PIN_NUMBER;
}

int qz_ApinSetValue(qz_apin_t pin, float value) {
    int number = enum_number(pin);
    return is_output(number) ? qz_AOpinSetValue(number, value) : QZ_E_PIN_NUMBER;
}

// The output functions get the number as it is, which requires QZ_AOUT0 to be 0, while input
// numbers are brought down to 0-3 by subtracting QZ_AIN0.
int qz_ApinGetValueRaw(qz_apin_t pin, uint32_t* value) {
    int number = enum_number(pin);
    if (is_output(number)) return qz_AOpinGetValueRaw(number, value);
    if (is_input(number)) return qz_AIpinGetValueRaw(number - QZ_AIN0, value);
    return QZ_E_PIN_NUMBER;
}

int qz_ApinGetValue(qz_apin_t pin, float* value) {
    int number = enum_number(pin);
    if (is_output(number)) return qz_AOpinGetValue(number, value);
    if (is_input(number)) return qz_AIpinGetValue(number - QZ_AIN0, value);
    return QZ_E_PIN_NUMBER;
}

// The pin is checked before the pointers, so a wrong pin with null pointers reports the pin.
int qz_ApinGetRange(qz_apin_t pin, float* min_val, float* max_val) {
    int number = enum_number(pin);
    if (!is_output(number) && !is_input(number)) return QZ_E_PIN_NUMBER;
    if (min_val == nullptr || max_val == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *min_val = 0.0f;
    *max_val = is_output(number) ? kOutputVoltsMax : kInputVoltsMax;
    return QZ_OK;
}

// Only the outputs hold a value that can be reset; the inputs are just read.
int qz_ApinReset(void) { return qz_AOpinReset(); }

}  // extern "C"
