// Standard SCPI error numbers and their texts (SCPI-99, IEEE 488.2).
#ifndef QZ_SCPI_ERROR_H
#define QZ_SCPI_ERROR_H

#include <string>

namespace scpi {

enum ErrorCode : int {
    kNoError = 0,
    kCommandError = -100,
    kInvalidCharacter = -101,
    kSyntaxError = -102,
    kInvalidSeparator = -103,
    kDataTypeError = -104,
    kParameterNotAllowed = -108,
    kMissingParameter = -109,
    kHeaderSeparatorError = -111,
    kMnemonicTooLong = -112,
    kUndefinedHeader = -113,
    kHeaderSuffixOutOfRange = -114,
    kNumericDataError = -120,
    kInvalidCharacterInNumber = -121,
    kExponentTooLarge = -123,
    kTooManyDigits = -124,
    kInvalidSuffix = -131,
    kSuffixTooLong = -134,
    kSuffixNotAllowed = -138,
    kCharacterDataTooLong = -144,
    kInvalidStringData = -151,
    kInvalidBlockData = -161,
    kExecutionError = -200,
    kSettingsConflict = -221,
    kDataOutOfRange = -222,
    kTooMuchData = -223,
    kIllegalParameterValue = -224,
    kHardwareError = -240,
    kHardwareMissing = -241,
    kDeviceSpecificError = -300,
    kSelfTestFailed = -330,
    kQueueOverflow = -350,
    kInputBufferOverrun = -363,
    kQueryError = -400,
    kQueryInterrupted = -410,
    kQueryUnterminated = -420,
};

// The standard text of a number; "Unknown error" for one not in the table.
const char* error_text(int code);

// One entry of the error queue: the number and its text, with the
// device-dependent detail after a ';' when there is one.
struct Error {
    int code = kNoError;
    std::string detail;

    // The queue's answer: <code>,"<text>[;<detail>]" with quotes doubled.
    std::string format() const;
};

// Raised by a command's handler or the parser to stop a program message unit.
struct CommandFailure {
    Error error;
};

}  // namespace scpi

#endif
