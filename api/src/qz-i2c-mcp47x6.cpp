/*
 * Keeps an in-memory copy of a DAC's volatile and EEPROM settings and moves it over the I2C bus.
 * readConfig fills both halves, the setters change only the volatile half, and nothing reaches the
 * converter until writeConfig or writeConfigAll sends it. Call readConfig before changing single
 * fields: the writes send the whole configuration and the level, and an image that was never read
 * holds zeros.
 */
#include "qz_mcp47x6.h"

#include "i2c.h"

namespace QZ_MCP47X6 {

namespace {

// The 10- and 12-bit levels sit left-aligned in two bytes, high byte first.
int levelShift(mcp47x6_model model) {
    // Callers act only on a positive shift, so the -1 for other models never becomes a shift
    // count.
    switch (model) {
    case MCP4716: return 6;
    case MCP4726: return 4;
    default: return -1;
    }
}

}  // namespace

mcp47x6::mcp47x6(mcp47x6_model model, const char* node)
    : mcp47x6(model, node, MCP47X6_DEFAULT_ADDRESS) {}

mcp47x6::mcp47x6(mcp47x6_model model, const char* node, unsigned char address)
    : chipModel(model),
      busAddress(address),
      deviceNode(node),
      configBits(0),
      configBitsEeprom(0),
      level(0),
      levelEeprom(0) {}

int mcp47x6::readConfig() {
    uint8_t bytes[I2C_READ_BUFFER_LEN] = {0};
    // The converter always answers with all six bytes; a shorter answer
    // would leave fields unfilled, so it counts as a failed read.
    if (read_to_i2c_buffer(deviceNode, busAddress, 0x00, bytes, 1) < I2C_READ_BUFFER_LEN) return 0;

    configBits = bytes[0] & MCP47X6_CONFIG_MASK;
    // The 8-bit level takes one byte, so the EEPROM half starts at byte 2 instead of byte 3 and
    // the last two bytes go unused.
    if (chipModel == MCP4706) {
        level = bytes[1];
        configBitsEeprom = bytes[2] & MCP47X6_CONFIG_MASK;
        levelEeprom = bytes[3];
        return 1;
    }
    configBitsEeprom = bytes[3] & MCP47X6_CONFIG_MASK;
    int shift = levelShift(chipModel);
    if (shift > 0) {
        // For the MCP4716, bytes 0x80 0x00 form 0x8000, and 0x8000 >> 6 is level 512.
        level = static_cast<uint16_t>(((bytes[1] << 8) | bytes[2]) >> shift);
        levelEeprom = static_cast<uint16_t>(((bytes[4] << 8) | bytes[5]) >> shift);
    }
    return 1;
}

int mcp47x6::writeConfig() {
    // First byte 00 PD1 PD0 ...: the converter's fast write of the volatile level.
    uint8_t pd = static_cast<uint8_t>((configBits & MCP47X6_PWRDN_MASK) << 3);
    // The shift by 3 moves the power-down field from bits 1-2 to bits 4-5 (0x06 becomes 0x30).
    uint8_t first = pd, second = 0;
    switch (chipModel) {
    case MCP4706: second = static_cast<uint8_t>(level & 0xFF); break;
    case MCP4716:
        // Level 1023 goes out as 0x0F in the low nibble and 0xFC in the second byte. Level 1024
        // would wrap to 0 here, so the caller has to limit it first.
        first = static_cast<uint8_t>(pd | ((level >> 6) & 0x0F));
        second = static_cast<uint8_t>((level << 2) & 0xFF);
        break;
    case MCP4726:
        first = static_cast<uint8_t>(pd | ((level >> 8) & 0x0F));
        second = static_cast<uint8_t>(level & 0xFF);
        break;
    default: break;
    }
    int levelWritten = write_to_i2c(deviceNode, busAddress, first, second, 0);
    // The first write has no room for reference and gain; this command carries them and repeats
    // the power-down bits.
    int configWritten = write_to_i2c_command(
        deviceNode, busAddress, static_cast<uint8_t>(MCP47X6_CMD_VOLATILE_CONFIG | (configBits & MCP47X6_CONFIG_MASK)), 0);
    return levelWritten == 0 && configWritten == 0 ? 1 : 0;
}

int mcp47x6::writeConfigAll() {
    uint8_t command = static_cast<uint8_t>(configBits | MCP47X6_CMD_WRITE_ALL);
    int shift = chipModel == MCP4706 ? 8 : levelShift(chipModel);
    // MCP4716 level 512 becomes 0x8000 here and 0x0080 after the swap.
    uint16_t word = shift > 0 ? static_cast<uint16_t>(level << shift) : 0;
    // The converter takes the level high byte first, while a word write puts
    // the low byte on the bus first: swap, or the EEPROM gets a wrong level.
    uint16_t swapped = static_cast<uint16_t>((word >> 8) | (word << 8));
    return write_to_i2c_word(deviceNode, busAddress, command, swapped, 0) == 0 ? 1 : 0;
}

void mcp47x6::setGain(unsigned char gain) {
    configBits = static_cast<uint8_t>((configBits & ~MCP47X6_GAIN_MASK) | (gain & MCP47X6_GAIN_MASK));
}
unsigned char mcp47x6::getGain() const { return configBits & MCP47X6_GAIN_MASK; }
unsigned char mcp47x6::getGainEeprom() const { return configBitsEeprom & MCP47X6_GAIN_MASK; }

void mcp47x6::setVReference(unsigned char vref) {
    // The argument must already sit in bits 3-4: a plain 1 is masked to 0 and selects the supply
    // reference.
    configBits = static_cast<uint8_t>((configBits & ~MCP47X6_VREF_MASK) | (vref & MCP47X6_VREF_MASK));
}
unsigned char mcp47x6::getVReferenc() const { return configBits & MCP47X6_VREF_MASK; }
unsigned char mcp47x6::getVReferencEeprom() const { return configBitsEeprom & MCP47X6_VREF_MASK; }

void mcp47x6::setPowerDown(unsigned char pd) {
    configBits = static_cast<uint8_t>((configBits & ~MCP47X6_PWRDN_MASK) | (pd & MCP47X6_PWRDN_MASK));
}
unsigned char mcp47x6::getPowerDown() const { return configBits & MCP47X6_PWRDN_MASK; }
unsigned char mcp47x6::getPowerDownEeprom() const { return configBitsEeprom & MCP47X6_PWRDN_MASK; }

void mcp47x6::setOutputLevel(unsigned short value) { level = value; }
int16_t mcp47x6::getOutputLevel() const { return static_cast<int16_t>(level); }
int16_t mcp47x6::getOutputLevelEeprom() const { return static_cast<int16_t>(levelEeprom); }

uint16_t mcp47x6::getMaxLevel() const {
    switch (chipModel) {
    case MCP4706: return 255;
    case MCP4716: return 1023;
    case MCP4726: return 4095;
    default: return 0;
    }
}

}  // namespace QZ_MCP47X6
