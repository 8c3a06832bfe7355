/*
 * Turns error numbers into their standard texts and builds the quoted line that reports an error.
 * format() looks its number up through error_text(), which searches kTexts from the top, and puts
 * the detail inside the same quotes.
 */
#include "scpi_error.h"

namespace scpi {

namespace {

struct Text {
    int code;
    const char* text;
};

// A number without a row here gets only the fallback text, so a new ErrorCode needs its row as
// well. The order of the rows does not matter.
const Text kTexts[] = {
    {kNoError, "No error"},
    {kCommandError, "Command error"},
    {kInvalidCharacter, "Invalid character"},
    {kSyntaxError, "Syntax error"},
    {kInvalidSeparator, "Invalid separator"},
    {kDataTypeError, "Data type error"},
    {kParameterNotAllowed, "Parameter not allowed"},
    {kMissingParameter, "Missing parameter"},
    {kHeaderSeparatorError, "Header separator error"},
    {kMnemonicTooLong, "Program mnemonic too long"},
    {kUndefinedHeader, "Undefined header"},
    {kHeaderSuffixOutOfRange, "Header suffix out of range"},
    {kNumericDataError, "Numeric data error"},
    {kInvalidCharacterInNumber, "Invalid character in number"},
    {kExponentTooLarge, "Exponent too large"},
    {kTooManyDigits, "Too many digits"},
    {kInvalidSuffix, "Invalid suffix"},
    {kSuffixTooLong, "Suffix too long"},
    {kSuffixNotAllowed, "Suffix not allowed"},
    {kCharacterDataTooLong, "Character data too long"},
    {kInvalidStringData, "Invalid string data"},
    {kInvalidBlockData, "Invalid block data"},
    {kExecutionError, "Execution error"},
    {kSettingsConflict, "Settings conflict"},
    {kDataOutOfRange, "Data out of range"},
    {kTooMuchData, "Too much data"},
    {kIllegalParameterValue, "Illegal parameter value"},
    {kHardwareError, "Hardware error"},
    {kHardwareMissing, "Hardware missing"},
    {kDeviceSpecificError, "Device-specific error"},
    {kSelfTestFailed, "Self-test failed"},
    {kQueueOverflow, "Queue overflow"},
    {kInputBufferOverrun, "Input buffer overrun"},
    {kQueryError, "Query error"},
    {kQueryInterrupted, "Query INTERRUPTED"},
    {kQueryUnterminated, "Query UNTERMINATED"},
};

}  // namespace

const char* error_text(int code) {
    for (const Text& t : kTexts)
        if (t.code == code) return t.text;
    return "Unknown error";
}

std::string Error::format() const {
    std::string text = error_text(code);
    // The detail is joined on before quotes are doubled, so a quote in it cannot end the string
    // early: code -222 with the detail ch "A" gives -222,"Data out of range;ch ""A""".
    if (!detail.empty()) text += ";" + detail;
    std::string out = std::to_string(code) + ",\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace scpi
