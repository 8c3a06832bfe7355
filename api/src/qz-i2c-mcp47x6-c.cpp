// External trigger threshold, set by the MCP4716 at 0x60 on "/dev/i2c-0".
// The trigger input reaches the comparator through a 1:3 divider, so the
// threshold at the input is three times the DAC output; with the 3.3 V supply
// as reference the DAC's full scale is 9.9 V at the input.
#include <cmath>

#include "qz_mcp47x6.h"
#include "qz.h"

using QZ_MCP47X6::mcp47x6;

namespace {

const char* const kNode = "/dev/i2c-0";
const double kFullScaleVolts = 3.3;  // supply, also wired to the VREF pin
const float kInputDivider = 3.0f;

mcp47x6 triggerDac() { return mcp47x6(QZ_MCP47X6::MCP4716, kNode, MCP47X6_DEFAULT_ADDRESS); }

}  // namespace

extern "C" int qz_setExtTriggerLevel(float volts) {
    // NaN is no level at all; refused before any bus traffic.
    if (std::isnan(volts)) return 1;
    mcp47x6 dac = triggerDac();
    if (!dac.readConfig()) return 2;
    // Powered up, gain 1, supply reference; the EEPROM keeps its settings.
    dac.setGain(0);
    dac.setPowerDown(0);
    dac.setVReference(MCP47X6_VREF_VDD);
    const uint16_t max = dac.getMaxLevel();
    // Both signs set the same threshold: the comparator sees the magnitude.
    double code = static_cast<double>(std::fabs(volts / kInputDivider)) / kFullScaleVolts * max;
    // Compared as a double so that any magnitude (infinity too) limits to max.
    uint16_t level = code > max ? max : static_cast<uint16_t>(code);
    dac.setOutputLevel(level);
    return dac.writeConfig() ? 0 : 3;
}

extern "C" int qz_getExtTriggerLevel(float* volts) {
    if (volts == nullptr) return QZ_E_UNINIT_ARGUMENT;
    mcp47x6 dac = triggerDac();
    if (!dac.readConfig()) return 2;
    if (dac.getPowerDown() != 0) {
        *volts = 0.0f;
        return 0;
    }
    float ratio = static_cast<float>(static_cast<uint16_t>(dac.getOutputLevel())) / dac.getMaxLevel();
    double out = ratio * kFullScaleVolts;
    // Gain 2 doubles the output only with the VREF pin as reference (the
    // converter ignores the bit on the supply reference), and the output
    // cannot rise above the supply.
    if (dac.getGain() && (dac.getVReferenc() & MCP47X6_VREF_PIN_UNBUFFERED)) out *= 2.0;
    if (out > kFullScaleVolts) out = kFullScaleVolts;
    *volts = static_cast<float>(out) * kInputDivider;
    return 0;
}
