/**
 * @file qz_mcp47x6.h
 * @brief In-memory image of one MCP4706/MCP4716/MCP4726 single-channel DAC.
 *
 * Read the converter's volatile and EEPROM settings over an i2c-dev bus,
 * change them here, write them back. The object holds no bus state; the
 * converter is the only store. The board's external trigger threshold is an
 * MCP4716 at 0x60 on /dev/i2c-0 (qz_setExtTriggerLevel() sets it in volts).
 */
#ifndef QZ_MCP47X6_H
#define QZ_MCP47X6_H

#include <stdint.h>

#include "qz.h"

/** The converter's own names. */
namespace QZ_MCP47X6 {

/** Which converter of the family. */
enum mcp47x6_model : int32_t {
    MCP4706 = 0, /**< 8 bits, levels 0 to 255. */
    MCP4716 = 1, /**< 10 bits, levels 0 to 1023. */
    MCP4726 = 2, /**< 12 bits, levels 0 to 4095. */
};

/** The family's address unless another is given. */
#define MCP47X6_DEFAULT_ADDRESS 0x60

/** Reference selection bits of the configuration. */
#define MCP47X6_VREF_MASK 0x18
/** Reference: the supply. */
#define MCP47X6_VREF_VDD 0x00
/** Reference: the VREF pin, unbuffered. */
#define MCP47X6_VREF_PIN_UNBUFFERED 0x10
/** Reference: the VREF pin, buffered. */
#define MCP47X6_VREF_PIN_BUFFERED 0x18
/** Power-down selection bits of the configuration (0: powered up). */
#define MCP47X6_PWRDN_MASK 0x06
/** Gain bit of the configuration (1: gain 2). */
#define MCP47X6_GAIN_MASK 0x01
/** Every configuration bit. */
#define MCP47X6_CONFIG_MASK 0x1F

/** Command bits of a volatile configuration write. */
#define MCP47X6_CMD_VOLATILE_CONFIG 0x80
/** Command bits of a write of everything, volatile and EEPROM. */
#define MCP47X6_CMD_WRITE_ALL 0x60

/** One converter: its settings as last read or as changed since. */
class QZ_API mcp47x6 {
public:
    /**
     * At address #MCP47X6_DEFAULT_ADDRESS. No bus traffic; every setting
     * starts at 0.
     * @param model      Which converter.
     * @param deviceNode Bus node path; not copied, must outlive the object.
     */
    mcp47x6(mcp47x6_model model, const char* deviceNode);
    /**
     * At another address.
     * @param model      Which converter.
     * @param deviceNode Bus node path; not copied, must outlive the object.
     * @param address    7-bit address.
     */
    mcp47x6(mcp47x6_model model, const char* deviceNode, unsigned char address);

    /**
     * Reads every setting from the converter.
     * @return 1 when it delivered them, else 0 (the image keeps what it held).
     */
    int readConfig();
    /**
     * Writes the volatile level (with the power-down bits), then the volatile
     * configuration; the second is sent even when the first failed.
     * @return 1 when both succeeded, else 0.
     */
    int writeConfig();
    /**
     * Writes configuration and level to volatile memory and EEPROM at once.
     * @return 1 on success, else 0.
     */
    int writeConfigAll();

    /** @param gain Bit 0 becomes the gain bit. */
    void setGain(unsigned char gain);
    /** @return The gain bit, 0 or 1. */
    unsigned char getGain() const;
    /** @return The gain bit stored in the EEPROM. */
    unsigned char getGainEeprom() const;
    /** @param vref The reference field in place: 0x00, 0x08, 0x10 or 0x18. */
    void setVReference(unsigned char vref);
    /** @return The reference field in place. */
    unsigned char getVReferenc() const;
    /** @return The reference field stored in the EEPROM, in place. */
    unsigned char getVReferencEeprom() const;
    /** @param pd The power-down field in place: 0x00 (on), 0x02, 0x04 or 0x06. */
    void setPowerDown(unsigned char pd);
    /** @return The power-down field in place. */
    unsigned char getPowerDown() const;
    /** @return The power-down field stored in the EEPROM, in place. */
    unsigned char getPowerDownEeprom() const;
    /** @param level The output level; not range-checked: keep to getMaxLevel(). */
    void setOutputLevel(unsigned short level);
    /** @return The volatile output level. */
    int16_t getOutputLevel() const;
    /** @return The output level stored in the EEPROM. */
    int16_t getOutputLevelEeprom() const;
    /** @return 255, 1023 or 4095; 0 for a model outside the family. */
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

#endif /* QZ_MCP47X6_H */
