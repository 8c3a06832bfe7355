// Generator register window: one small access function per register field.
#include "generate.h"

#include <cmath>

#include "calib_vinta.h"
#include "common.h"
#include "qz.h"

namespace {

// Null until generate_Init succeeds and again after generate_Release. The other functions test
// this pointer alone and answer QZ_E_MEM_MAP when it is null, so data_chA and data_chB must be set
// and cleared together with it.
void* generate = nullptr;           // the mapped window
volatile uint32_t* data_chA = nullptr;
volatile uint32_t* data_chB = nullptr;

bool valid_channel(int channel) { return channel == 0 || channel == 1; }

// The offset counts bytes, hence the addition on a char pointer before the cast to 32-bit words.
// Nothing is tested here: callers make sure the window is mapped first.
volatile uint32_t* word_at(uint32_t offset) {
    return reinterpret_cast<volatile uint32_t*>(static_cast<volatile char*>(generate) + offset);
}

// Both channels share this one register, with the fields of channel B lying GENERATE_CFG_CHB_SHIFT
// bits above those of A.
volatile uint32_t* config() { return word_at(GENERATE_CONFIG_OFFSET); }

// Checks shared by every channel function; on success *block is the channel's registers.
int channel_block(int channel, volatile generate_channel_block_t** block) {
    // The channel is judged before the window, so a bad channel gives QZ_E_PIN_NUMBER even while
    // nothing is mapped. On either failure *block is left as it was.
    if (!valid_channel(channel)) return QZ_E_PIN_NUMBER;
    if (generate == nullptr) return QZ_E_MEM_MAP;
    *block = reinterpret_cast<volatile generate_channel_block_t*>(
        word_at(channel == 0 ? GENERATE_CHA_BLOCK_OFFSET : GENERATE_CHB_BLOCK_OFFSET));
    return QZ_OK;
}

// The same two checks in the same order as channel_block, for functions that need the shared
// register or the table rather than a channel's block.
int config_check(int channel) {
    if (!valid_channel(channel)) return QZ_E_PIN_NUMBER;
    if (generate == nullptr) return QZ_E_MEM_MAP;
    return QZ_OK;
}

uint32_t channel_bit(int channel, uint32_t bit_of_a) {
    return channel == 0 ? bit_of_a : bit_of_a << GENERATE_CFG_CHB_SHIFT;
}

// Only the lowest bit of value counts: 1 and 3 set the bit, 0 and 2 clear it.
int write_config_bit(int channel, uint32_t bit_of_a, int value) {
    int rc = config_check(channel);
    if (rc != QZ_OK) return rc;
    uint32_t bit = channel_bit(channel, bit_of_a);
    return (value & 1) ? cmn_SetBits(config(), bit, bit) : cmn_UnsetBits(config(), bit, bit);
}

// Channel and window errors win over a null pointer, and the getters built on this keep that
// order.
int read_config_bit(int channel, uint32_t bit_of_a, bool* set) {
    int rc = config_check(channel);
    if (rc != QZ_OK) return rc;
    if (set == nullptr) return QZ_E_UNINIT_ARGUMENT;
    uint32_t bit = channel_bit(channel, bit_of_a);
    return cmn_AreBitsSet(*config(), bit, bit, set);
}

// The amplitude and offset fields are sample codes.
constexpr uint32_t kCodeMask = CMN_SAMPLE_MASK;
// Amplitude and offset share one register, amplitude in the low half and offset from bit 16 up.
// Each setter passes kCodeMask so that its write is confined to its own field.
constexpr uint32_t kOffsetShift = 16u;
constexpr uint32_t kTableLength = QZ_ACQ_BUFFER_SIZE;

// Volts coded by a field, undoing the setter's division by the calibrated
// full scale: code / 8192 * full-scale volts.
float field_to_volts(uint32_t field, uint32_t scale, int32_t offset) {
    int32_t code = cmn_CalibCnts(CMN_SAMPLE_BITS, field, offset);
    return cmn_CnvCalibCntToV(CMN_SAMPLE_BITS, code, 1.0f, cmn_CalibFullScaleToVoltage(scale) * 20.0f, 0.0f);
}

// cmn_CnvVToCnt(14, false, 0, 0, sample, 1.0, 0.0), the uncalibrated
// coding of a table value, in a form the compiler can vectorise: clamped to
// +-1.0, times 2^14 / 2 (exact), rounded half away from zero (the fraction
// after truncation is exact), limited to the largest code, in 14 bits. NaN
// codes as 0 V.
inline uint16_t sample_code(float sample) {
    constexpr int32_t kLargest = (1 << (CMN_SAMPLE_BITS - 1)) - 1;
    constexpr float kScale = static_cast<float>(1u << (CMN_SAMPLE_BITS - 1));
    // NaN fails both comparisons and passes through the two clamps unchanged.
    float v = sample > 1.0f ? 1.0f : sample;
    v = v < -1.0f ? -1.0f : v;
    float x = v * kScale;
    // Only NaN differs from itself. It has to go before the integer conversion below, which is
    // undefined for NaN.
    x = x == x ? x : 0.0f;
    int32_t code = static_cast<int32_t>(x);
    const float fraction = x - static_cast<float>(code);
    // Truncation goes towards zero, so the correction moves away from it: -2.5 truncates to -2
    // with a fraction of -0.5 and becomes -3.
    code += static_cast<int32_t>(fraction >= 0.5f) - static_cast<int32_t>(fraction <= -0.5f);
    // Only the positive end needs a limit: 1.0 scales to 8192, one more than 14 signed bits hold,
    // and becomes 8191, while -1.0 gives -8192, which fits.
    code = code > kLargest ? kLargest : code;
    // Negative codes are kept in two's complement, cut to the field: -1 becomes 0x3FFF.
    return static_cast<uint16_t>(static_cast<uint32_t>(code) & CMN_SAMPLE_MASK);
}

uint32_t frequency_to_step(float hertz) {
    // Multiplied in single precision, then the rest in double.
    float scaled = hertz * static_cast<float>(1u << GENERATE_COUNTER_INDEX_SHIFT);
    double step = std::round(static_cast<double>(scaled) / GENERATE_DAC_CLOCK_HZ * kTableLength);
    // Written as a negation so that NaN, as well as a negative step, ends as 0.
    if (!(step >= 0.0)) return 0;
    // Converting a double beyond the range of uint32_t is undefined, so large steps stop at the
    // largest register value.
    if (step >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(step);
}

// Rounds to whole hertz, so a fractional frequency does not read back exactly. A step worth less
// than half a hertz reads as 0, which gen_getBurstPeriod takes for a standing signal.
float step_to_frequency(uint32_t step) {
    return static_cast<float>(std::round(static_cast<double>(step) * GENERATE_DAC_CLOCK_HZ /
                                         GENERATE_COUNTER_PERIOD));
}

}  // namespace

extern "C" {

int generate_Init(void) {
    int rc = cmn_Map(GENERATE_WINDOW_SIZE, GENERATE_WINDOW_VALUE, &generate);
    if (rc != QZ_OK) {
        // Keep the failure value out of the channel functions' way.
        generate = nullptr;
        return rc;
    }
    // The table pointers are derived once, after the mapping has succeeded, and hold until
    // generate_Release.
    data_chA = word_at(GENERATE_CHA_TABLE_OFFSET);
    data_chB = word_at(GENERATE_CHB_TABLE_OFFSET);
    return QZ_OK;
}

void generate_Release(void) {
    // A failed unmap still leaves the window unusable for this library.
    (void)cmn_Unmap(GENERATE_WINDOW_SIZE, &generate);
    // With all three pointers cleared, later calls answer QZ_E_MEM_MAP instead of touching an
    // address that is no longer mapped.
    generate = nullptr;
    data_chA = nullptr;
    data_chB = nullptr;
}

bool generate_IsMapped(void) { return generate != nullptr; }

// Hands out a direct register pointer, which must not be used after generate_Release.
int getChannelPropertiesAddress(volatile generate_channel_block_t** block, int channel) {
    if (block == nullptr) return QZ_E_UNINIT_ARGUMENT;
    return channel_block(channel, block);
}

int generate_setOutputDisable(int channel, int disable) {
    return write_config_bit(channel, GENERATE_CFG_OUTPUT_DISABLE, disable);
}

int generate_getOutputEnabled(int channel, bool* enabled) {
    bool disabled = false;
    int rc = read_config_bit(channel, GENERATE_CFG_OUTPUT_DISABLE, &disabled);
    if (rc != QZ_OK) return rc;
    // read_config_bit was given the local variable, so the caller's pointer has to be tested here.
    if (enabled == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *enabled = !disabled;
    return QZ_OK;
}

int generate_setEnableTempProtection(int channel, int enable) {
    return write_config_bit(channel, GENERATE_CFG_TEMP_PROTECTION, enable);
}

int generate_getEnableTempProtection(int channel, bool* enable) {
    return read_config_bit(channel, GENERATE_CFG_TEMP_PROTECTION, enable);
}

int generate_setLatchTempAlarm(int channel, int value) {
    return write_config_bit(channel, GENERATE_CFG_TEMP_LATCH, value);
}

int generate_getLatchTempAlarm(int channel, bool* value) {
    return read_config_bit(channel, GENERATE_CFG_TEMP_LATCH, value);
}

int generate_getRuntimeTempAlarm(int channel, bool* value) {
    return read_config_bit(channel, GENERATE_CFG_TEMP_RUNTIME, value);
}

// The select is masked to its field, so excess bits are dropped. It is not compared with the
// present one, because triggerIfInternal writes the same select again to restart bursts.
int generate_setTriggerSource(int channel, uint32_t select) {
    int rc = config_check(channel);
    if (rc != QZ_OK) return rc;
    return cmn_SetShiftedValue(config(), select & GENERATE_CFG_TRIG_SELECT_MASK,
                               GENERATE_CFG_TRIG_SELECT_MASK,
                               channel == 0 ? 0 : GENERATE_CFG_CHB_SHIFT);
}

int generate_getTriggerSource(int channel, uint32_t* select) {
    int rc = config_check(channel);
    if (rc != QZ_OK) return rc;
    return cmn_GetShiftedValue(config(), select, GENERATE_CFG_TRIG_SELECT_MASK,
                               channel == 0 ? 0 : GENERATE_CFG_CHB_SHIFT);
}

// Separate from the trigger select: gen_setTriggerSource expresses the gated source as this bit
// plus the EXT_2 select, and gen_getTriggerSource lets the bit win over the select.
int generate_setGatedBurst(int channel, int value) {
    return write_config_bit(channel, GENERATE_CFG_GATED_BURST, value);
}

int generate_getGatedBurst(int channel, int* value) {
    bool set = false;
    int rc = read_config_bit(channel, GENERATE_CFG_GATED_BURST, &set);
    if (rc != QZ_OK) return rc;
    if (value == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *value = set ? 1 : 0;
    return QZ_OK;
}

// The gain only picks the calibration scale here and switches nothing. A code written under one
// gain is not adjusted when the gain changes; the caller has to set the amplitude again.
int generate_setAmplitude(int channel, int gain, float volts) {
    volatile generate_channel_block_t* block = nullptr;
    int rc = channel_block(channel, &block);
    if (rc != QZ_OK) return rc;
    uint32_t scale = calib_getGenScale(static_cast<qz_channel_t>(channel), gain);
    uint32_t code = static_cast<uint32_t>(cmn_CnvVToCnt(CMN_SAMPLE_BITS, false, scale, 0, volts, 1.0f, 0.0f));
    return cmn_SetValue(&block->amplitude_offset, code & kCodeMask, kCodeMask);
}

// The gain must be the one the field was coded with, or the volts are worked out with the wrong
// scale.
int generate_getAmplitude(int channel, int gain, float* volts) {
    volatile generate_channel_block_t* block = nullptr;
    int rc = channel_block(channel, &block);
    if (rc != QZ_OK) return rc;
    if (volts == nullptr) return QZ_E_UNINIT_ARGUMENT;
    uint32_t field = 0;
    (void)cmn_GetValue(&block->amplitude_offset, &field, kCodeMask);  // cannot fail: both pointers are good
    *volts = field_to_volts(field, calib_getGenScale(static_cast<qz_channel_t>(channel), gain), 0);
    return QZ_OK;
}

// Unlike the amplitude, this coding also takes the calibrated offset, which depends on the gain.
// That is why gen_setGainOut applies the cached offset again after a switch.
int generate_setDCOffset(int channel, int gain, float volts) {
    volatile generate_channel_block_t* block = nullptr;
    int rc = channel_block(channel, &block);
    if (rc != QZ_OK) return rc;
    qz_channel_t ch = static_cast<qz_channel_t>(channel);
    uint32_t code = static_cast<uint32_t>(cmn_CnvVToCnt(
        CMN_SAMPLE_BITS, false, calib_getGenScale(ch, gain), calib_getGenOffset(ch, gain), volts, 1.0f, 0.0f));
    return cmn_SetShiftedValue(&block->amplitude_offset, code & kCodeMask, kCodeMask, kOffsetShift);
}

int generate_getDCOffset(int channel, int gain, float* volts) {
    volatile generate_channel_block_t* block = nullptr;
    int rc = channel_block(channel, &block);
    if (rc != QZ_OK) return rc;
    if (volts == nullptr) return QZ_E_UNINIT_ARGUMENT;
    uint32_t field = 0;
    (void)cmn_GetShiftedValue(&block->amplitude_offset, &field, kCodeMask, kOffsetShift);  // cannot fail
    qz_channel_t ch = static_cast<qz_channel_t>(channel);
    *volts = field_to_volts(field, calib_getGenScale(ch, gain), calib_getGenOffset(ch, gain));
    return QZ_OK;
}

// Changes the counter step only. The wrap point also depends on the frequency, so gen_setFrequency
// follows this with synthesize_signal.
int generate_setFrequency(int channel, float hertz) {
    volatile generate_channel_block_t* block = nullptr;
    int rc = channel_block(channel, &block);
    if (rc != QZ_OK) return rc;
    block->counter_step = frequency_to_step(hertz);
    uint32_t bit = channel_bit(channel, GENERATE_CFG_FREQ_BIT);
    return cmn_UnsetBits(config(), bit, bit);
}

int generate_getFrequency(int channel, float* hertz) {
    volatile generate_channel_block_t* block = nullptr;
    int rc = channel_block(channel, &block);
    if (rc != QZ_OK) return rc;
    if (hertz == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *hertz = step_to_frequency(block->counter_step);
    return QZ_OK;
}

// The register holds the last count before the wrap, so the index runs from 0 to length - 1; a
// length of 1 stays on entry 0. A length of 0 underflows to 0xFFFFFFFF.
int generate_setWrapCounter(int channel, uint32_t length) {
    volatile generate_channel_block_t* block = nullptr;
    int rc = channel_block(channel, &block);
    if (rc != QZ_OK) return rc;
    block->counter_wrap = (length << GENERATE_COUNTER_INDEX_SHIFT) - 1u;
    return QZ_OK;
}

// Values pass through raw, without range checks; limits and encoding belong to the callers in
// gen_handler.
#define GENERATE_PLAIN_REGISTER(Name, member)                            \
    int generate_set##Name(int channel, uint32_t value) {                \
        volatile generate_channel_block_t* block = nullptr;              \
        int rc = channel_block(channel, &block);                         \
        if (rc != QZ_OK) return rc;                                      \
        block->member = value;                                           \
        return QZ_OK;                                                    \
    }                                                                    \
    int generate_get##Name(int channel, uint32_t* value) {               \
        volatile generate_channel_block_t* block = nullptr;              \
        int rc = channel_block(channel, &block);                         \
        if (rc != QZ_OK) return rc;                                      \
        if (value == nullptr) return QZ_E_UNINIT_ARGUMENT;               \
        *value = block->member;                                          \
        return QZ_OK;                                                    \
    }

// As gen_handler encodes them, a count of 0 reads as continuous mode, repetitions are stored less
// one (3 as 2, endless as 0xFFFFFFFF), and the delay is in microseconds with 1 standing for none.
GENERATE_PLAIN_REGISTER(BurstCount, burst_count)
GENERATE_PLAIN_REGISTER(BurstRepetitions, burst_repetitions)
GENERATE_PLAIN_REGISTER(BurstDelay, burst_delay)

#undef GENERATE_PLAIN_REGISTER

int generate_simultaneousTrigger(void) {
    if (generate == nullptr) return QZ_E_MEM_MAP;
    // One write, so both channels start on the same clock.
    return cmn_SetBits(config(), 0x00010001u, 0x00010001u);
}

// Pulses the sync bits of both channels, set first and then cleared, so they are left low. Both go
// in the same call, and gen_setFrequency and gen_setPhase send the pulse after rebuilding a table.
int generate_Synchronise(void) {
    if (generate == nullptr) return QZ_E_MEM_MAP;
    const uint32_t both = GENERATE_CFG_SYNC_BIT | (GENERATE_CFG_SYNC_BIT << GENERATE_CFG_CHB_SHIFT);
    (void)cmn_SetBits(config(), both, both);  // the same bits as the clear, which answers for both
    return cmn_UnsetBits(config(), both, both);
}

// Both arrays must hold kTableLength elements, however short the waveform in use is.
void generate_samplesToCodes(const float* samples, uint16_t* codes) {
    for (uint32_t k = 0; k < kTableLength; ++k) codes[k] = sample_code(samples[k]);
}

int generate_writeData(int channel, const float* samples, uint32_t start, uint32_t length) {
    int rc = config_check(channel);
    if (rc != QZ_OK) return rc;
    if (samples == nullptr) return QZ_E_UNINIT_ARGUMENT;
    uint16_t codes[kTableLength];
    generate_samplesToCodes(samples, codes);
    return generate_writeCodes(channel, codes, start, length);
}

// The length only sets the wrap point; all kTableLength codes are read and written whatever it is.
int generate_writeCodes(int channel, const uint16_t* codes, uint32_t start, uint32_t length) {
    int rc = config_check(channel);
    if (rc != QZ_OK) return rc;
    if (codes == nullptr) return QZ_E_UNINIT_ARGUMENT;
    (void)generate_setWrapCounter(channel, length);  // the channel and window were checked
    volatile uint32_t* table = channel == 0 ? data_chA : data_chB;
    // Code k goes to entry (start + k) mod the length, in the order of k:
    // two runs, one 32-bit store per entry. 2^32 is a multiple of the
    // length, so reducing start first changes no entry.
    const uint32_t first = start % kTableLength;
    // With a table of 16 entries and a start of 12, tail is 4: codes 0 to 3 go to entries 12 to
    // 15, and codes 4 to 15 to entries 0 to 11. A start equal to the table length, from a phase of
    // 360 degrees, acts as 0, and the second loop then does nothing.
    const uint32_t tail = kTableLength - first;
    for (uint32_t k = 0; k < tail; ++k) table[first + k] = codes[k];
    for (uint32_t k = tail; k < kTableLength; ++k) table[k - tail] = codes[k];
    return QZ_OK;
}

}  // extern "C"
