// Plausibility of a calibration record: every word near what a working board holds.
#include <cstdint>
#include <cstring>

#include "calib_vinta.h"
#include "common.h"

namespace {

// Nominal full scale in volts of each word, in storage order; 0 marks an
// offset word. Blocks 1-2 serve the 20 V range, blocks 3-4 the 1 V range.
constexpr float kOffsetWord = 0.0f;
constexpr float kGenX1 = 1.0f, kGenX5 = 5.0f, kRange20V = 1.0f, kRange1V = 20.0f;
constexpr float kNominal[QZ_CALIB_WORD_COUNT] = {
    kGenX1,    kGenX1,    kOffsetWord, kOffsetWord,  // generator, x1
    kGenX5,    kGenX5,    kOffsetWord, kOffsetWord,  // generator, x5
    kRange20V, kRange20V, kOffsetWord, kOffsetWord,  // front-end block 1
    kRange20V, kRange20V, kOffsetWord, kOffsetWord,  // block 2
    kRange1V,  kRange1V,  kOffsetWord, kOffsetWord,  // block 3
    kRange1V,  kRange1V,  kOffsetWord, kOffsetWord,  // block 4
};
static_assert(sizeof(qz_calib_params_t) == sizeof(uint32_t) * QZ_CALIB_WORD_COUNT, "24 words");

qz_calib_word_check_t check_word(uint32_t word, float nominal) {
    qz_calib_word_check_t c{};
    if (nominal == kOffsetWord) {
        c.value = static_cast<float>(static_cast<int32_t>(word));
        c.low = -QZ_CALIB_OFFSET_LIMIT;
        c.high = QZ_CALIB_OFFSET_LIMIT;
    } else {
        c.value = cmn_CalibFullScaleToVoltage(word);
        c.low = static_cast<float>(nominal * (1.0 - QZ_CALIB_FULL_SCALE_BAND));
        c.high = static_cast<float>(nominal * (1.0 + QZ_CALIB_FULL_SCALE_BAND));
    }
    c.verdict = c.value < c.low ? QZ_CALIB_WORD_BELOW : c.value > c.high ? QZ_CALIB_WORD_ABOVE : QZ_CALIB_WORD_OK;
    return c;
}

}  // namespace

extern "C" int calib_CheckParams(const qz_calib_params_t* params, qz_calib_word_check_t* checks) {
    if (params == nullptr) return QZ_E_UNINIT_ARGUMENT;
    uint32_t words[QZ_CALIB_WORD_COUNT];
    std::memcpy(words, params, sizeof words);
    bool plausible = true;
    for (int i = 0; i < QZ_CALIB_WORD_COUNT; ++i) {
        const qz_calib_word_check_t c = check_word(words[i], kNominal[i]);
        if (c.verdict != QZ_CALIB_WORD_OK) plausible = false;
        if (checks != nullptr) checks[i] = c;
    }
    return plausible ? QZ_OK : QZ_E_OUT_OF_RANGE;
}
