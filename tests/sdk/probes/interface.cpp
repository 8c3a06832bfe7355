// A program of the SDK's that drives the I2C parts through libqz.so with the
// public headers alone: the bus access, the MAX7311's lines and the
// MCP47x6 class. Prints "interface used" and exits 0, or says what failed.
#include <cmath>
#include <cstdio>

#include "qz.h"
#include "qz_i2c_bus.h"
#include "qz_max7311.h"
#include "qz_mcp47x6.h"

namespace {

const char* const kNode = "/dev/i2c-0";

int failures = 0;

void expect(bool ok, const char* what) {
    if (ok) return;
    std::printf("%s\n", what);
    ++failures;
}

}  // namespace

int main() {
    expect(initControllerDefault() == 1, "initControllerDefault did not initialise the expander");
    expect(setPIN(0x0100, 1) == 0, "setPIN(P8) failed");
    expect(getPIN(0x0100) == 1, "getPIN(P8) does not read the line set");
    uint8_t port2 = 0;
    expect(read_from_i2c(kNode, 0x20, 0x03, &port2, 0) == 0 && port2 == 0x01,
           "read_from_i2c does not read P8 in output port 2");
    expect(setPIN(0x0100, 0) == 0 && getPIN(0x0100) == 0, "setPIN(P8, 0) did not clear the line");

    // The trigger DAC as the library's qz_setExtTriggerLevel leaves it, then
    // level 516 of 1023: 4.99 V at the trigger input.
    QZ_MCP47X6::mcp47x6 dac(QZ_MCP47X6::MCP4716, kNode);
    expect(dac.readConfig() == 1, "mcp47x6::readConfig failed");
    expect(dac.getMaxLevel() == 1023, "mcp47x6::getMaxLevel is not 1023 for the MCP4716");
    dac.setGain(0);
    dac.setPowerDown(0);
    dac.setVReference(MCP47X6_VREF_VDD);
    dac.setOutputLevel(516);
    expect(dac.writeConfig() == 1, "mcp47x6::writeConfig failed");
    float volts = 0.0f;
    expect(qz_getExtTriggerLevel(&volts) == 0 && std::fabs(volts - 4.99355f) < 1e-4f,
           "qz_getExtTriggerLevel does not read the level written");

    if (failures) return 1;
    std::printf("interface used\n");
    return 0;
}
