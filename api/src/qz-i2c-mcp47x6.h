// In-memory image of one MCP4706/MCP4716/MCP4726 single-channel DAC on an
// i2c-dev bus: read its volatile and EEPROM settings, change them here, write
// them back. The object holds no bus state; the converter is the only store.
#ifndef QZ_I2C_MCP47X6_H
#define QZ_I2C_MCP47X6_H

#include <stdint.h>

namespace QZ_MCP47X6 {

enum mcp47x6_model : int32_t {
    MCP4706 = 0,  // 8 bits
    MCP4716 = 1,  // 10 bits
    MCP4726 = 2,  // 12 bits
};

#define MCP47X6_DEFAULT_ADDRESS 0x60

// Configuration bits, in place as the converter holds them.
#define MCP47X6_VREF_MASK 0x18
#define MCP47X6_VREF_VDD 0x00
#define MCP47X6_VREF_PIN_UNBUFFERED 0x10
#define MCP47X6_VREF_PIN_BUFFERED 0x18
#define MCP47X6_PWRDN_MASK 0x06
#define MCP47X6_GAIN_MASK 0x01
#define MCP47X6_CONFIG_MASK 0x1F

// Command bits of the first byte of a write.
#define MCP47X6_CMD_VOLATILE_CONFIG 0x80
#define MCP47X6_CMD_WRITE_ALL 0x60

class mcp47x6 {
public:
    // No bus traffic; every setting starts at 0. deviceNode is not copied
    // and must outlive the object.
    mcp47x6(mcp47x6_model model, const char* deviceNode);
    mcp47x6(mcp47x6_model model, const char* deviceNode, unsigned char address);

    // 1 when the converter delivered all of its settings, else 0; after a 0
    // the image keeps what it held.
    int readConfig();
    // Volatile level (with the power-down bits), then volatile configuration;
    // the second is sent even when the first failed. 1 when both succeeded.
    int writeConfig();
    // Configuration and level to volatile memory and EEPROM at once.
    int writeConfigAll();

    void setGain(unsigned char gain);
    unsigned char getGain() const;
    unsigned char getGainEeprom() const;
    // Arguments and results carry the field in place (0x00, 0x08, 0x10, 0x18).
    void setVReference(unsigned char vref);
    unsigned char getVReferenc() const;
    unsigned char getVReferencEeprom() const;
    // In place: 0x00 (on), 0x02, 0x04, 0x06.
    void setPowerDown(unsigned char pd);
    unsigned char getPowerDown() const;
    unsigned char getPowerDownEeprom() const;
    // Not range-checked: the caller limits to getMaxLevel().
    void setOutputLevel(unsigned short level);
    int16_t getOutputLevel() const;
    int16_t getOutputLevelEeprom() const;
    // 255, 1023 or 4095; 0 for a model outside the family.
    uint16_t getMaxLevel() const;

private:
    mcp47x6_model chipModel;
    uint8_t busAddress;
    const char* deviceNode;
    uint8_t configBits;
    uint8_t configBitsEeprom;
    uint16_t level;
    uint16_t levelEeprom;
};

}  // namespace QZ_MCP47X6

#endif
