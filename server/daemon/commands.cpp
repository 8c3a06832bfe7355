/*
 * Carries out the daemon's SCPI commands: handlers turn a call's parameters into board API calls
 * and the results into response text, and a table ties each command pattern to its set and query
 * handlers. Board calls that must succeed go through check(), which throws on a failed status, so
 * what follows such a call runs after success only. Data format, byte order and the pending
 * operation belong to the Session behind the Call. Handlers that have to wait for a capture return
 * kWait before answering anything. They take no locks and share a static sample buffer, so they
 * must run one at a time on the board's owner thread.
 */
#include "commands.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qz.h"
#include "session.h"

namespace qzserver {

namespace {

using scpi::Call;
using scpi::Choice;
using scpi::CommandFailure;
using scpi::NumberRule;
using scpi::Outcome;

constexpr Outcome kDone = Outcome::kDone;
// These 32-bit limits are exact as doubles, which hold every integer up to 2^53, so the range
// rules built from them cut at precisely the intended number.
constexpr double kU32Max = 4294967295.0;
constexpr double kI32Max = 2147483647.0;
constexpr double kI32Min = -2147483648.0;
// What SCPI answers for a number that is none, and for the infinities.
constexpr const char* kNotANumber = "9.91E+37";
// Negative infinity is this text with a minus sign put before it, so it must stay unsigned.
constexpr const char* kInfinity = "9.9E+37";

// An unchecked downcast: each Call that reaches these handlers must have been made with a Session
// as its context, or the reference is invalid.
Session& session(Call& c) { return static_cast<Session&>(c.context()); }
qz_channel_t channel(const Call& c) { return static_cast<qz_channel_t>(c.channel()); }

// Ends the handler by exception, so nothing after it runs. Being noreturn, it may also stand last
// in a function that returns an Outcome, as in decimation(), without a return statement behind it.
[[noreturn]] void fail(int code, const std::string& detail) { throw CommandFailure{scpi::Error{code, detail}}; }

// The standard error a board API status stands for.
int error_of(int status) {
    // Statuses are grouped by what the client can do about them: correct the value, choose another
    // parameter, change a conflicting setting, or look at the hardware. A status without a case of
    // its own falls to the general execution error, so a new library status still gives an error,
    // if a less exact one.
    switch (status) {
    case QZ_E_OUT_OF_RANGE:
    case QZ_E_PIN_NUMBER:
    case QZ_E_BUFFER_TOO_SMALL:
    case QZ_E_NOT_NORMALIZED: return scpi::kDataOutOfRange;
    case QZ_E_INVALID_PARAMETER:
    case QZ_E_UNSUPPORTED: return scpi::kIllegalParameterValue;
    case QZ_E_LED_DIRECTION:
    case QZ_E_READ_ONLY:
    case QZ_E_WRITE_INPUT_PIN: return scpi::kSettingsConflict;
    case QZ_E_MEM_OPEN:
    case QZ_E_MEM_CLOSE:
    case QZ_E_MEM_MAP:
    case QZ_E_MEM_UNMAP: return scpi::kHardwareMissing;
    case QZ_E_EEPROM_OPEN:
    case QZ_E_CALIB_FIND:
    case QZ_E_CALIB_READ:
    case QZ_E_BUS_OPEN:
    case QZ_E_BUS_CLOSE:
    case QZ_E_BUS_ACCESS:
    case QZ_E_BUS_READ:
    case QZ_E_BUS_WRITE:
    case -1: return scpi::kHardwareError;  // a front-end relay that did not switch
    default: return scpi::kExecutionError;
    }
}

// A failed board API call becomes the unit's error, its detail
// "<function> returned <status>: <text>".
void check(int status, const char* function) {
    // QZ_OK is the one status that lets the handler go on. A relay failure of -1 gives the detail
    // "qz_AcqSetGain returned -1" without a text, because qz_GetError is asked just for statuses
    // from 1 to QZ_E_BUS_WRITE; a library status added beyond that one needs this bound moved.
    if (status == QZ_OK) return;
    std::string detail = std::string(function) + " returned " + std::to_string(status);
    if (status > 0 && status <= QZ_E_BUS_WRITE) detail += std::string(": ") + qz_GetError(status);
    fail(error_of(status), detail);
}
// Calls fn and passes its name, spelled as in the source, to check() for the error detail. It
// needs the function's own name: through a pointer the detail would show the pointer's name, which
// is why the setting structs below carry names and call check() themselves.
#define QZ(fn, ...) check(fn(__VA_ARGS__), #fn)

// The number format of most answers. The float 0.1 is 0.100000001490116 as a double and is
// answered as 0.100000001, which reads back as the same float. NaN and the infinities are handled
// first, since printf would write them as words that are no SCPI numbers.
std::string real(double v) {
    if (std::isnan(v)) return kNotANumber;
    if (std::isinf(v)) return v > 0 ? kInfinity : std::string("-") + kInfinity;
    char text[32];
    // Nine significant digits give a float back exactly.
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}
// A double in the fewest digits that give it back exactly (a time in
// seconds from whole nanoseconds needs more than nine).
std::string exact(double v) {
    // to_chars would spell NaN and the infinities as words, so these take the SCPI numbers from
    // real().
    if (!std::isfinite(v)) return real(v);
    char text[32];
    // to_chars writes no terminating zero, so the string is built from the end pointer. The
    // shortest exact form of a double has at most 24 characters and fits. 1.000000001 keeps its
    // ten digits here, where real() would round it to 1.
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    return std::string(text, end);
}
std::string integer(int64_t v) { return std::to_string(v); }
std::string flag(bool v) { return v ? "1" : "0"; }

// The short form of a choice's name, as queries answer.
template <size_t N>
std::string choice_name(const Choice (&choices)[N], int value) {
    // The array is taken by reference so that its length comes with it and the loop needs no
    // count.
    for (const Choice& c : choices) {
        if (c.value != value) continue;
        std::string s;
        // Keeps capitals and digits and drops the small letters: SINusoid gives SIN, EXTernal2
        // gives EXT2, CH1Rising gives CH1R. The spelling of the choice tables therefore decides
        // what queries answer, and a change of case there changes the protocol.
        for (const char* p = c.name; *p; ++p)
            if ((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) s.push_back(*p);
        return s;
    }
    // A value without a name is answered as its number, so a trigger code that was set numerically
    // can still be read back.
    return integer(value);
}

// A query given MINimum, MAXimum or DEFault answers the limit; true when it did.
bool limit_query(Call& c, const NumberRule& rule) {
    // False sends the caller on to read the setting from the board. The callers return as soon as
    // this is true, so a limit is answered without touching the board API, and no second response
    // is added.
    if (c.count() == 0) return false;
    if (c.param(0).kind != scpi::ParamKind::kCharacter)
        fail(scpi::kIllegalParameterValue, "a query takes MIN, MAX or DEF");
    // The same rule serves the set form, so the limits answered are the ones enforced: a frequency
    // query with MAX gives 125000000. A plain number was refused above, as number() would
    // otherwise just echo it back as if it were a setting.
    c.respond(real(c.number(0, rule)));
    return true;
}

// Ranges, defaults and units of the numbers the commands take.
constexpr NumberRule kFrequency{0, 125e6, 1000, "HZ"};
// Each rule lists lowest value, highest value, default and unit, in that order; an empty unit
// marks a bare number.
constexpr NumberRule kAmplitude{0, 5, 1, "V"};
constexpr NumberRule kOffset{-5, 5, 0, "V"};
constexpr NumberRule kPhase{-360, 360, 0, "DEG"};
// A fraction and not a percentage: the default 0.5 is half the period.
constexpr NumberRule kDutyCycle{0, 100, 0.5, ""};
constexpr NumberRule kBurstCount{-1, kI32Max, 1, ""};
constexpr NumberRule kBurstRepetitions{-1, 50000, 1, ""};
constexpr NumberRule kBurstPeriod{1e-6, 500, 1e-6, "S"};
// The range that MIN, MAX and DEF refer to, for the command and the query alike. Numbers sent to
// the command are checked against the wider rule below.
constexpr NumberRule kTriggerDelay{-8192, kI32Max, 0, ""};
// What the delay command takes: the library limits a delay below -8192.
constexpr NumberRule kTriggerDelayTaken{kI32Min, kI32Max, 0, ""};
constexpr NumberRule kTriggerDelayTime{-1000, 1000, 0, "S"};
constexpr NumberRule kTriggerLevel{-20, 20, 0, "V"};
constexpr NumberRule kExternalLevel{0, 9.9, 0, "V"};
// Default and maximum are the same, so a wait without a parameter lasts 1e9 seconds, over 31
// years: in practice until the capture ends.
constexpr NumberRule kWaitLimit{0, 1e9, 1e9, "S"};
constexpr NumberRule kDecimation{1, 65536, 1, ""};
// Covers all 32 bits, so one rule serves each register of lines whatever its width.
constexpr NumberRule kMask{0, kU32Max, 0, ""};
constexpr NumberRule kRegister8{0, 255, 0, ""};
constexpr NumberRule kDigitalPin{0, QZ_DPIN_LAST, 0, ""};
constexpr NumberRule kSlowPin{0, 3, 0, ""};  // an analog output or input
// Counts outputs and inputs in one row, as the range query does; the other analog commands number
// each kind from 0 with kSlowPin.
constexpr NumberRule kAnalogPin{0, 7, 0, ""};
constexpr NumberRule kAnalogVolts{0, 1.8, 0, "V"};
constexpr NumberRule kAnalogRaw{0, 156, 0, ""};
constexpr NumberRule kPosition{0, kU32Max, 0, ""};
// The upper bound is what keeps a read-out within its buffers, which are sized from the count or
// for two full channels. Raising it means enlarging read_out_room() as well.
constexpr NumberRule kCount{0, QZ_ACQ_BUFFER_SIZE, QZ_ACQ_BUFFER_SIZE, ""};
constexpr NumberRule kReference{-20, 20, 0, "V"};
// Runs from the lowest signed to the highest unsigned 32-bit value, so a word may be sent in
// either spelling; calibration_data() folds both to the same bits.
constexpr NumberRule kCalibrationWord{kI32Min, kU32Max, 0, ""};
constexpr NumberRule kSample{-1, 1, 0, ""};
// The numeric alternative to the names in kAcqTriggers: a code in this range is passed on as it
// is.
constexpr NumberRule kTriggerCode{0, 15, 0, ""};

// In the choice tables the capitals and digits of a name form the short form that choice_name()
// answers, and the number beside it goes to the board API or into the session.
const Choice kShapes[] = {
    {"SINusoid", QZ_WAVEFORM_SINE},       {"SQUare", QZ_WAVEFORM_SQUARE},      {"TRIangle", QZ_WAVEFORM_TRIANGLE},
    {"RAMPUp", QZ_WAVEFORM_RAMP_UP},      {"RAMPDown", QZ_WAVEFORM_RAMP_DOWN}, {"DC", QZ_WAVEFORM_DC},
    {"PWM", QZ_WAVEFORM_PWM},             {"ARBitrary", QZ_WAVEFORM_ARBITRARY},
};
const Choice kGenTriggers[] = {
    {"INTernal", QZ_GEN_TRIG_SRC_INTERNAL},
    {"EXTernal2", QZ_GEN_TRIG_SRC_EXT_2},
    {"EXTernal3", QZ_GEN_TRIG_SRC_EXT_3},
    {"GATed", QZ_GEN_TRIG_SRC_GATED_BURST},
};
const Choice kOutputGains[] = {{"X1", QZ_GEN_GAIN_X1}, {"X5", QZ_GEN_GAIN_X5}};
const Choice kInputGains[] = {{"LV", QZ_GAIN_LV}, {"HV", QZ_GAIN_HV}};
// The values are the library's integers for coupling, and coupling_query() folds what it reads to
// 0 or 1 before it looks here.
const Choice kCouplings[] = {{"AC", 0}, {"DC", 1}};
const Choice kAcqTriggers[] = {
    {"DISabled", QZ_TRIG_SRC_DISABLED},      {"NOW", QZ_TRIG_SRC_NOW},
    {"CH1Rising", QZ_TRIG_SRC_CH1_RISING},   {"CH1Falling", QZ_TRIG_SRC_CH1_FALLING},
    {"CH2Rising", QZ_TRIG_SRC_CH2_RISING},   {"CH2Falling", QZ_TRIG_SRC_CH2_FALLING},
    {"EXTRising", QZ_TRIG_SRC_EXT_RISING},   {"EXTFalling", QZ_TRIG_SRC_EXT_FALLING},
    {"GEN1", QZ_TRIG_SRC_GEN1},              {"GEN2", QZ_TRIG_SRC_GEN2},
};
const Choice kDirections[] = {{"INput", QZ_PIN_DIR_IN}, {"OUTput", QZ_PIN_DIR_OUT}};
// The values are DataFormat enumerators turned into integers; format() casts the chosen one
// straight back, so nothing else may be listed here.
const Choice kFormats[] = {
    {"ASCii", static_cast<int>(DataFormat::kAscii)},
    {"REAL", static_cast<int>(DataFormat::kReal32)},
    {"INTeger", static_cast<int>(DataFormat::kInt16)},
};
// The value is the session's swapped flag: 1 means least significant byte first.
const Choice kByteOrders[] = {{"NORMal", 0}, {"SWAPped", 1}};
// The index of a factor is the qz_acq_decimation_t value passed to the library: 1 is 0, 8 is 1, 64
// is 2, up to 65536 at 5. The order must therefore follow that enumeration.
const uint32_t kDecimationFactors[] = {1, 8, 64, 1024, 8192, 65536};

// ---- blocks and number lists

bool host_is_little_endian() {
    // The first byte in memory of the 16-bit number 1 is 1 on a little-endian host and 0 on a
    // big-endian one. It is copied out so that no pointer of another type reads the number.
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Appends values as the session's format says: a comma list, or a
// definite-length block of REAL,32 or INT,16 in its byte order.
template <typename T>
void respond_values(Call& c, const T* values, size_t count, DataFormat format) {
    // The response text may already hold earlier output, so everything below appends and measures
    // from the current size. The element type has to fit the format: callers pass int16_t for
    // INT,16 and float for REAL,32 and ASCii, because the block's length and the byte swap follow
    // sizeof(T).
    std::string& out = c.begin_response();
    if (format == DataFormat::kAscii) {
        // Twelve characters a value is an estimate that saves regrowing the string; longer numbers
        // still fit, as it grows by itself.
        out.reserve(out.size() + count * 12);
        for (size_t i = 0; i < count; ++i) {
            if (i) out.push_back(',');
            out += std::is_floating_point<T>::value ? real(static_cast<double>(values[i]))
                                                    : integer(static_cast<int64_t>(values[i]));
        }
        return;
    }
    // A block begins with #, the number of digits in its length, then the length in bytes. Three
    // 16-bit values are 6 bytes and start with #16; 16384 floats are 65536 bytes and start with
    // #565536.
    const size_t bytes = count * sizeof(T);
    const std::string length = std::to_string(bytes);
    out.reserve(out.size() + 2 + length.size() + bytes + 1);
    out += '#';
    out += std::to_string(length.size());
    out += length;
    // Kept as an offset, not a pointer, since the append that follows may move the string's
    // storage. It marks the first data byte, so the swap leaves the header alone.
    const size_t at = out.size();
    out.append(reinterpret_cast<const char*>(values), bytes);
    // NORMal is the most significant byte first.
    const bool little = session(c).swapped;
    // The values were appended in host order, so they are turned round only when the wanted order
    // differs. On a little-endian host that is the case for NORMal; with SWAPped the bytes go out
    // as they are.
    if (little != host_is_little_endian()) {
        for (size_t i = 0; i < count; ++i) {
            char* v = &out[at + i * sizeof(T)];
            // Exchanges bytes from both ends inwards: one exchange for a 16-bit value, two for a
            // 32-bit one.
            for (size_t a = 0, b = sizeof(T) - 1; a < b; ++a, --b) std::swap(v[a], v[b]);
        }
    }
}

// Floats of a REAL,32 block in the session's byte order.
std::vector<float> block_floats(Call& c, std::string_view block) {
    // A remainder means the client sent another type or cut the block short, so it is refused
    // instead of dropping the odd bytes: 12 bytes give three floats, 10 bytes an error.
    if (block.size() % sizeof(float)) fail(scpi::kInvalidBlockData, "a REAL,32 block holds 4 bytes a value");
    std::vector<float> values(block.size() / sizeof(float));
    // Copied and not read in place, because the block is a stretch of message text with no promise
    // of float alignment.
    std::memcpy(values.data(), block.data(), block.size());
    // The mirror of the swap in respond_values(): both use the session's byte order, so a block
    // that trace_query() answered in REAL can be sent back unchanged under the same setting.
    if (session(c).swapped != host_is_little_endian()) {
        for (float& f : values) {
            char* v = reinterpret_cast<char*>(&f);
            std::swap(v[0], v[3]);
            std::swap(v[1], v[2]);
        }
    }
    return values;
}

// ---- common commands

std::string identity_model() {
    uint32_t id = 0;
    // A failed read is not raised as an error here, so the identity query still answers, with the
    // bare model name, when the board cannot be reached.
    if (qz_IdGetID(&id) != QZ_OK) return "QZ";
    char text[16];
    // Eight upper-case hex digits with leading zeros, so an ID of 26 gives QZ-0000001A: 11
    // characters and the terminating zero, within the 16 reserved.
    std::snprintf(text, sizeof text, "QZ-%08X", static_cast<unsigned>(id));
    return text;
}

// The library's version without its revision in parentheses.
std::string library_version() {
    std::string v = qz_GetVersion();
    // Without a space find() gives npos, and substr() then keeps the whole text.
    return v.substr(0, v.find(' '));
}

Outcome idn_query(Call& c) {
    // Four fields separated by commas. A comma inside one of them would shift the rest for a
    // client that splits the answer.
    c.respond("Quazel," + identity_model() + "," + session(c).board().serial + "," + library_version());
    return kDone;
}
Outcome rst(Call& c) {
    // The board comes first: if its reset fails, the exception leaves the session's settings and
    // its pending operation as they were.
    QZ(qz_Reset);
    // The reset ended any capture, so the armed mark goes with it; left standing it would describe
    // a capture the engine no longer runs.
    session(c).board().capture_armed = false;
    session(c).reset_settings();
    session(c).forget_operation_complete();
    return kDone;
}
Outcome cls(Call& c) {
    // Touches the status and the remembered *OPC but not the board, so a running capture goes on.
    c.context().status.clear();
    session(c).forget_operation_complete();
    return kDone;
}
Outcome ese(Call& c) {
    // The rule limits the value to 0-255, so the cast to eight bits loses nothing.
    c.context().status.set_ese(static_cast<uint8_t>(c.integer(0, kRegister8)));
    return kDone;
}
Outcome ese_query(Call& c) {
    c.respond(integer(c.context().status.ese()));
    return kDone;
}
Outcome esr_query(Call& c) {
    // Settled before the read, so a capture that has completed by now shows in this answer's
    // operation complete bit and not in the next one. After the read would be too late, since
    // reading clears the register.
    session(c).settle_operation_complete();
    c.respond(integer(c.context().status.read_and_clear_esr()));
    return kDone;
}
Outcome sre(Call& c) {
    c.context().status.set_sre(static_cast<uint8_t>(c.integer(0, kRegister8)));
    return kDone;
}
Outcome sre_query(Call& c) {
    c.respond(integer(c.context().status.sre()));
    return kDone;
}
Outcome stb_query(Call& c) {
    // The event bit of the status byte depends on the event register, so a completed operation has
    // to be entered there before the byte is formed.
    session(c).settle_operation_complete();
    c.respond(integer(c.context().status.status_byte()));
    return kDone;
}
Outcome opc(Call& c) {
    // Returns at once: this only notes that the completion is to be reported. esr_query() and
    // stb_query() settle it when they look.
    session(c).arm_operation_complete();
    return kDone;
}
Outcome opc_query(Call& c) {
    // Waits before anything is answered, so the handler can be run again from its start without
    // leaving a partial response. With no capture pending it answers 1 straight away.
    if (session(c).operation_pending()) return Outcome::kWait;
    c.respond("1");
    return kDone;
}
// The same condition as the *OPC query but without an answer: its whole effect is to hold back
// what follows on this connection.
Outcome wai(Call& c) { return session(c).operation_pending() ? Outcome::kWait : kDone; }
Outcome tst_query(Call& c) {
    // The board answers when its windows are mapped and its identification reads.
    uint32_t id = 0;
    // The status is compared directly and not passed to check(), because here a failure is the
    // answer 1 and not an error.
    c.respond(qz_IdGetID(&id) == QZ_OK ? "0" : "1");
    return kDone;
}
Outcome trg(Call&) {
    // The argument 2 selects both outputs in one call; two calls, one per channel as gen_trigger()
    // makes, would start them one after the other.
    QZ(qz_GenTrigger, 2);
    return kDone;
}

// ---- SYSTem

Outcome error_query(Call& c) {
    // pop() takes the entry out of the queue, so a client reads errors one by one until it gets
    // the number 0.
    c.respond(c.context().status.pop().format());
    return kDone;
}
Outcome error_count_query(Call& c) {
    c.respond(integer(static_cast<int64_t>(c.context().status.error_count())));
    return kDone;
}
Outcome version_query(Call& c) {
    c.respond("1999.0");
    return kDone;
}
Outcome library_query(Call& c) {
    // The full version with its revision, quoted because it may hold spaces and parentheses; the
    // identity query uses the shortened form.
    c.respond("\"" + std::string(qz_GetVersion()) + "\"");
    return kDone;
}

// ---- SOURce: the generator

// A float setting of an output, set and read through a pair of functions.
struct FloatSetting {
    // Functions are held together with their names, because check() needs the name for its error
    // detail and a pointer cannot supply it. Setter and getter must belong to the same quantity,
    // as both templates below take whatever stands here.
    int (*set)(qz_channel_t, float);
    const char* set_name;
    int (*get)(qz_channel_t, float*);
    const char* get_name;
    const NumberRule* rule;
};
// These objects are template arguments by reference, which needs static storage duration; at
// namespace scope they have it. Function, name and rule have to be kept in step by hand, as
// nothing checks that a name matches its function.
constexpr FloatSetting kGenFrequency{qz_GenFreq, "qz_GenFreq", qz_GenGetFreq, "qz_GenGetFreq", &kFrequency};
constexpr FloatSetting kGenAmplitude{qz_GenAmp, "qz_GenAmp", qz_GenGetAmp, "qz_GenGetAmp", &kAmplitude};
constexpr FloatSetting kGenOffset{qz_GenOffset, "qz_GenOffset", qz_GenGetOffset, "qz_GenGetOffset", &kOffset};
constexpr FloatSetting kGenPhase{qz_GenPhase, "qz_GenPhase", qz_GenGetPhase, "qz_GenGetPhase", &kPhase};
constexpr FloatSetting kGenDutyCycle{qz_GenDutyCycle, "qz_GenDutyCycle", qz_GenGetDutyCycle, "qz_GenGetDutyCycle",
                                     &kDutyCycle};

// One instance per setting, each an ordinary function whose address the command table can hold. A
// value out of range is refused by number() before the board is called.
template <const FloatSetting& S>
Outcome set_float(Call& c) {
    check(S.set(channel(c), static_cast<float>(c.number(0, *S.rule))), S.set_name);
    return kDone;
}
template <const FloatSetting& S>
Outcome get_float(Call& c) {
    // A limit is answered first; otherwise the setting is read back from the library, so the
    // answer shows what the board really took, rounding included, and not what was sent.
    if (limit_query(c, *S.rule)) return kDone;
    float v = 0;
    check(S.get(channel(c), &v), S.get_name);
    c.respond(real(v));
    return kDone;
}

// A flag of an output.
struct BoolSetting {
    // Like FloatSetting but without a rule, since a flag has no limits to ask for; that is why the
    // queries of these settings take no parameter.
    int (*set)(qz_channel_t, bool);
    const char* set_name;
    int (*get)(qz_channel_t, bool*);
    const char* get_name;
};
constexpr BoolSetting kProtection{qz_SetEnableTempProtection, "qz_SetEnableTempProtection",
                                  qz_GetEnableTempProtection, "qz_GetEnableTempProtection"};
constexpr BoolSetting kLatch{qz_SetLatchTempAlarm, "qz_SetLatchTempAlarm", qz_GetLatchTempAlarm,
                             "qz_GetLatchTempAlarm"};

template <const BoolSetting& S>
Outcome set_bool(Call& c) {
    // The parameter is converted before the setter runs, so a word that is no boolean leaves the
    // output as it was.
    check(S.set(channel(c), c.boolean(0)), S.set_name);
    return kDone;
}
template <const BoolSetting& S>
Outcome get_bool(Call& c) {
    bool v = false;
    check(S.get(channel(c), &v), S.get_name);
    c.respond(flag(v));
    return kDone;
}

Outcome shape(Call& c) {
    // choice() gives a value from kShapes, so the cast yields an enumerator the library knows.
    QZ(qz_GenWaveform, channel(c), static_cast<qz_waveform_t>(c.choice(0, kShapes)));
    return kDone;
}
Outcome shape_query(Call& c) {
    qz_waveform_t v = QZ_WAVEFORM_SINE;
    QZ(qz_GenGetWaveform, channel(c), &v);
    c.respond(choice_name(kShapes, v));
    return kDone;
}

Outcome trace(Call& c) {
    std::vector<float> samples;
    // Two ways to send a waveform: one block of floats, or plain numbers. The first parameter
    // decides, and a block must then stand alone, as mixing the two would leave the sample order
    // unclear.
    if (c.param(0).kind == scpi::ParamKind::kBlock) {
        if (c.count() > 1) fail(scpi::kParameterNotAllowed, "a block is the only parameter");
        samples = block_floats(c, c.block(0));
    } else {
        samples.reserve(c.count());
        // Written as numbers, each sample is checked against -1 to 1 one at a time, so one bad
        // number refuses the whole waveform before the board sees any of it.
        for (size_t i = 0; i < c.count(); ++i) samples.push_back(static_cast<float>(c.number(i, kSample)));
    }
    // Needed for the block form, whose size the table's limit on the number of parameters does not
    // bound: a block counts as one parameter however long it is.
    if (samples.size() > QZ_ACQ_BUFFER_SIZE) fail(scpi::kTooMuchData, "at most 16384 samples");
    QZ(qz_GenArbWaveform, channel(c), samples.data(), static_cast<uint32_t>(samples.size()));
    return kDone;
}
Outcome trace_query(Call& c) {
    // The library is given no capacity, so the array has room for the longest waveform, 16384
    // samples, and length tells how many of them count.
    std::vector<float> samples(QZ_ACQ_BUFFER_SIZE);
    uint32_t length = 0;
    QZ(qz_GenGetArbWaveform, channel(c), samples.data(), &length);
    // The samples are floats, so INTeger is answered as a REAL block; passing it on would announce
    // 16-bit values for 4-byte elements.
    const DataFormat f = session(c).format == DataFormat::kAscii ? DataFormat::kAscii : DataFormat::kReal32;
    respond_values(c, samples.data(), length, f);
    return kDone;
}

Outcome burst(Call& c) {
    // ON and OFF are turned into the two generator modes; burst_query() reverses this by comparing
    // with the burst mode.
    QZ(qz_GenMode, channel(c), c.boolean(0) ? QZ_GEN_MODE_BURST : QZ_GEN_MODE_CONTINUOUS);
    return kDone;
}
Outcome burst_query(Call& c) {
    qz_gen_mode_t v = QZ_GEN_MODE_CONTINUOUS;
    QZ(qz_GenGetMode, channel(c), &v);
    c.respond(flag(v == QZ_GEN_MODE_BURST));
    return kDone;
}
Outcome cycles(Call& c) {
    QZ(qz_GenBurstCount, channel(c), static_cast<int>(c.integer(0, kBurstCount)));
    return kDone;
}
Outcome cycles_query(Call& c) {
    // Answers the range of the rule. The count read further down comes from the registers and may
    // differ from what was sent: -1 is written as 0 and reads so.
    if (limit_query(c, kBurstCount)) return kDone;
    int v = 0;
    QZ(qz_GenGetBurstCount, channel(c), &v);
    c.respond(integer(v));
    return kDone;
}
Outcome repetitions(Call& c) {
    QZ(qz_GenBurstRepetitions, channel(c), static_cast<int>(c.integer(0, kBurstRepetitions)));
    return kDone;
}
Outcome repetitions_query(Call& c) {
    // MIN is -1, the value for endless bursts, although the count read back for an endless setting
    // is 0.
    if (limit_query(c, kBurstRepetitions)) return kDone;
    int v = 0;
    QZ(qz_GenGetBurstRepetitions, channel(c), &v);
    c.respond(integer(v));
    return kDone;
}
Outcome period(Call& c) {
    // Seconds become whole microseconds, rounded to the nearest: a product a hair below 3 would
    // otherwise be cut to 2. The longest period, 500 s, is 500000000 microseconds and fits 32
    // bits.
    const double us = std::nearbyint(c.number(0, kBurstPeriod) * 1e6);
    QZ(qz_GenBurstPeriod, channel(c), static_cast<uint32_t>(us));
    return kDone;
}
Outcome period_query(Call& c) {
    if (limit_query(c, kBurstPeriod)) return kDone;
    uint32_t us = 0;
    QZ(qz_GenGetBurstPeriod, channel(c), &us);
    // At most 500000000 microseconds are nine digits, which is as many as real() writes, so no
    // microsecond is lost in the answer.
    c.respond(real(us * 1e-6));
    return kDone;
}
Outcome gen_trigger_source(Call& c) {
    QZ(qz_GenTriggerSource, channel(c), static_cast<qz_gen_trig_src_t>(c.choice(0, kGenTriggers)));
    return kDone;
}
Outcome gen_trigger_source_query(Call& c) {
    qz_gen_trig_src_t v = QZ_GEN_TRIG_SRC_INTERNAL;
    QZ(qz_GenGetTriggerSource, channel(c), &v);
    c.respond(choice_name(kGenTriggers, v));
    return kDone;
}
Outcome gen_trigger(Call& c) {
    // Starts the addressed output alone; *TRG uses the same function for both at once.
    QZ(qz_GenTrigger, static_cast<uint32_t>(channel(c)));
    return kDone;
}
Outcome gen_reset(Call&) {
    QZ(qz_GenReset);
    return kDone;
}

// ---- OUTPut

Outcome output(Call& c) {
    // The library has separate calls for on and off, so the flag selects the function and is not
    // passed as an argument.
    if (c.boolean(0)) {
        QZ(qz_GenOutEnable, channel(c));
    } else {
        QZ(qz_GenOutDisable, channel(c));
    }
    return kDone;
}
Outcome output_query(Call& c) {
    bool v = false;
    QZ(qz_GenOutIsEnabled, channel(c), &v);
    c.respond(flag(v));
    return kDone;
}
Outcome output_gain(Call& c) {
    QZ(qz_GenSetGainOut, channel(c), c.choice(0, kOutputGains));
    return kDone;
}
Outcome output_gain_query(Call& c) {
    int v = 0;
    QZ(qz_GenGetGainOut, channel(c), &v);
    // Any nonzero reading counts as X5, so the name found does not depend on the library giving
    // back exactly the enumerator that was set.
    c.respond(choice_name(kOutputGains, v ? QZ_GEN_GAIN_X5 : QZ_GEN_GAIN_X1));
    return kDone;
}
Outcome tripped_query(Call& c) {
    bool v = false;
    QZ(qz_GetRuntimeTempAlarm, channel(c), &v);
    c.respond(flag(v));
    return kDone;
}

// ---- ACQuire and INPut

Outcome decimation(Call& c) {
    // Two checks with different errors: 70000 is outside the rule's range and fails here, while
    // 100 is inside it, matches no factor and fails after the loop.
    const int64_t factor = c.integer(0, kDecimation);
    for (size_t i = 0; i < std::size(kDecimationFactors); ++i) {
        if (kDecimationFactors[i] == factor) {
            // The library takes the factor's place in the list, not the factor: 1024 is passed as
            // 3. The query asks for the factor itself and needs no table.
            QZ(qz_AcqSetDecimation, static_cast<qz_acq_decimation_t>(i));
            return kDone;
        }
    }
    fail(scpi::kIllegalParameterValue, "the decimation is 1, 8, 64, 1024, 8192 or 65536");
}
Outcome decimation_query(Call& c) {
    if (limit_query(c, kDecimation)) return kDone;
    uint32_t v = 0;
    QZ(qz_AcqGetDecimationFactor, &v);
    c.respond(integer(v));
    return kDone;
}
Outcome sample_rate_query(Call& c) {
    float v = 0;
    QZ(qz_AcqGetSamplingRateHz, &v);
    c.respond(real(v));
    return kDone;
}
Outcome averaging(Call& c) {
    QZ(qz_AcqSetAveraging, c.boolean(0));
    return kDone;
}
Outcome averaging_query(Call& c) {
    bool v = false;
    QZ(qz_AcqGetAveraging, &v);
    c.respond(flag(v));
    return kDone;
}
Outcome keep(Call& c) {
    QZ(qz_AcqSetArmKeep, c.boolean(0));
    return kDone;
}
Outcome keep_query(Call& c) {
    bool v = false;
    QZ(qz_AcqGetArmKeep, &v);
    c.respond(flag(v));
    return kDone;
}
// A zero sleep: an emulated engine sees the registers as they are now
// (the board's own engine does at once).
void let_the_engine_see() {
    timespec none{0, 0};
    nanosleep(&none, nullptr);
}

Outcome arm(Call& c) {
    // Disarmed first, so that the engine sees a new arming even when it
    // was still armed, and the old capture's trigger status is gone before
    // anyone looks.
    QZ(qz_AcqStop);
    // Without this look between stop and start an emulated engine could see both register writes
    // at once and miss that it had been disarmed.
    let_the_engine_see();
    QZ(qz_AcqStart);
    let_the_engine_see();
    // Noted last: if the stop or the start fails, the exception skips this, and the session does
    // not wait for a capture that was not armed.
    session(c).arm_capture();
    return kDone;
}
Outcome stop(Call& c) {
    QZ(qz_AcqStop);
    // Cleared after the stop succeeded, so a failed call leaves the mark as it was. The wait
    // handlers then see the capture as ended.
    session(c).board().capture_armed = false;
    return kDone;
}
Outcome acq_reset(Call& c) {
    QZ(qz_AcqReset);
    // The reset takes the arming with the settings, so the mark is cleared here too, as in stop().
    session(c).board().capture_armed = false;
    return kDone;
}
Outcome wait_query(Call& c) {
    // Keeps no state of its own: limit and condition are worked out afresh at each run, and the
    // time already waited comes from the session.
    Session& s = session(c);
    const double limit = c.count() ? c.number(0, kWaitLimit) : kWaitLimit.def;
    // Waits while a capture is pending and the limit is not used up. A session with nothing
    // pending is answered at once, and a limit of 0 turns the query into a plain look at the
    // trigger.
    if (s.operation_pending() && s.waited() < limit) return Outcome::kWait;
    // Reached by completion and by timeout alike, so the state is read from the board to tell them
    // apart. A timeout is no error; it answers 0.
    qz_acq_trig_state_t state = QZ_TRIG_STATE_WAITING;
    QZ(qz_AcqGetTriggerState, &state);
    c.respond(flag(state == QZ_TRIG_STATE_TRIGGERED));
    return kDone;
}
Outcome acq_trigger_source(Call& c) {
    // The form of the parameter selects the reading: a number is taken as a raw code from 0 to 15,
    // anything else is looked up among the names.
    const int code = c.param(0).kind == scpi::ParamKind::kNumeric ? static_cast<int>(c.integer(0, kTriggerCode))
                                                                  : c.choice(0, kAcqTriggers);
    QZ(qz_AcqSetTriggerSrc, static_cast<uint32_t>(code));
    return kDone;
}
Outcome acq_trigger_source_query(Call& c) {
    uint32_t v = 0;
    QZ(qz_AcqGetTriggerSrc, &v);
    c.respond(choice_name(kAcqTriggers, static_cast<int>(v)));
    return kDone;
}
Outcome trigger_state_query(Call& c) {
    qz_acq_trig_state_t v = QZ_TRIG_STATE_WAITING;
    QZ(qz_AcqGetTriggerState, &v);
    c.respond(v == QZ_TRIG_STATE_TRIGGERED ? "TD" : "WAIT");
    return kDone;
}
Outcome delay(Call& c) {
    // MIN, MAX and DEF refer to the documented range, so MIN gives -8192. A plain number may go
    // down to the lowest 32-bit value and is left to the library to limit: -10000 is passed on and
    // not refused.
    const bool limit = c.param(0).kind == scpi::ParamKind::kCharacter;  // MIN, MAX, DEF
    QZ(qz_AcqSetTriggerDelay, static_cast<int32_t>(c.integer(0, limit ? kTriggerDelay : kTriggerDelayTaken)));
    return kDone;
}
Outcome delay_query(Call& c) {
    if (limit_query(c, kTriggerDelay)) return kDone;
    int32_t v = 0;
    QZ(qz_AcqGetTriggerDelay, &v);
    c.respond(integer(v));
    return kDone;
}
Outcome delay_time(Call& c) {
    // Rounded to the nearest nanosecond, as the product seldom comes out whole. The range ends at
    // 1000 s, or 1e12 ns, which exceeds 32 bits and needs the 64-bit type.
    QZ(qz_AcqSetTriggerDelayNs, static_cast<int64_t>(std::nearbyint(c.number(0, kTriggerDelayTime) * 1e9)));
    return kDone;
}
Outcome delay_time_query(Call& c) {
    if (limit_query(c, kTriggerDelayTime)) return kDone;
    int64_t ns = 0;
    QZ(qz_AcqGetTriggerDelayNs, &ns);
    // 1000 s in nanoseconds has 13 digits, more than real() writes, hence exact().
    c.respond(exact(static_cast<double>(ns) * 1e-9));
    return kDone;
}
Outcome hysteresis(Call& c) {
    // Borrows the rule of the trigger level, so a change to that range changes the hysteresis too.
    QZ(qz_AcqSetTriggerHyst, static_cast<float>(c.number(0, kTriggerLevel)));
    return kDone;
}
Outcome hysteresis_query(Call& c) {
    if (limit_query(c, kTriggerLevel)) return kDone;
    float v = 0;
    QZ(qz_AcqGetTriggerHyst, &v);
    c.respond(real(v));
    return kDone;
}
Outcome external_level(Call& c) {
    // The external input has its own level source and range; level() handles the two measuring
    // inputs through the same library function.
    QZ(qz_AcqSetTriggerLevel, QZ_TRIG_LEVEL_EXT, static_cast<float>(c.number(0, kExternalLevel)));
    return kDone;
}
Outcome external_level_query(Call& c) {
    if (limit_query(c, kExternalLevel)) return kDone;
    float v = 0;
    QZ(qz_AcqGetTriggerLevel, QZ_TRIG_LEVEL_EXT, &v);
    c.respond(real(v));
    return kDone;
}
Outcome position_query(Call& c, int (*get)(uint32_t*), const char* name) {
    uint32_t v = 0;
    // The function arrives as a pointer, so its name is passed beside it for the error detail.
    // Each wrapper must name the function it hands over.
    check(get(&v), name);
    c.respond(integer(v));
    return kDone;
}
Outcome write_pointer_query(Call& c) { return position_query(c, qz_AcqGetWritePointer, "qz_AcqGetWritePointer"); }
Outcome trigger_pointer_query(Call& c) {
    return position_query(c, qz_AcqGetWritePointerAtTrig, "qz_AcqGetWritePointerAtTrig");
}
Outcome pretrigger_query(Call& c) {
    return position_query(c, qz_AcqGetPreTriggerCounter, "qz_AcqGetPreTriggerCounter");
}
Outcome points_query(Call& c) { return position_query(c, qz_AcqGetBufSize, "qz_AcqGetBufSize"); }

Outcome input_gain(Call& c) {
    QZ(qz_AcqSetGain, channel(c), static_cast<qz_acq_gain_t>(c.choice(0, kInputGains)));
    return kDone;
}
Outcome input_gain_query(Call& c) {
    qz_acq_gain_t v = QZ_GAIN_LV;
    QZ(qz_AcqGetGain, channel(c), &v);
    c.respond(choice_name(kInputGains, v));
    return kDone;
}
Outcome input_range_query(Call& c) {
    float v = 0;
    QZ(qz_AcqGetGainV, channel(c), &v);
    c.respond(real(v));
    return kDone;
}
Outcome coupling(Call& c) {
    QZ(qz_AcqSetAC_DC, channel(c), c.choice(0, kCouplings));
    return kDone;
}
Outcome coupling_query(Call& c) {
    int v = 0;
    QZ(qz_AcqGetAC_DC, channel(c), &v);
    c.respond(choice_name(kCouplings, v ? 1 : 0));
    // placeholder
    return kDone;
}
Outcome level(Call& c) {
    // The channel number is used directly as the level source, which relies on both enumerations
    // giving the two inputs the same values.
    QZ(qz_AcqSetTriggerLevel, static_cast<qz_trig_level_src_t>(channel(c)),
       static_cast<float>(c.number(0, kTriggerLevel)));
    return kDone;
}
Outcome level_query(Call& c) {
    if (limit_query(c, kTriggerLevel)) return kDone;
    float v = 0;
    QZ(qz_AcqGetTriggerLevel, static_cast<qz_trig_level_src_t>(channel(c)), &v);
    c.respond(real(v));
    return kDone;
}

// Room for both buffers in volts, kept for every read-out: only the board's
// owner thread runs commands.
float* read_out_room() {
    // Made at the first read-out and never resized, so the pointer stays valid: 32768 floats, 128
    // KiB. Each read-out overwrites the last, so the samples must be copied into the response
    // before the handler returns.
    static std::vector<float> room(2 * QZ_ACQ_BUFFER_SIZE);
    return room.data();
}

// Where a read-out starts and how many samples it takes: the parameters,
// else the oldest sample and the whole buffer.
void window(Call& c, uint32_t* start, uint32_t* count) {
    // Both parameters are optional: none means the whole buffer from its oldest sample, a start
    // alone the whole buffer from there. The count is at most 16384 either way, and the callers
    // size their arrays on that.
    if (c.count() > 0) {
        *start = static_cast<uint32_t>(c.integer(0, kPosition));
    } else {
        // The write pointer is the newest sample, and in a ring the oldest lies one further on:
        // from 16383 the next position is 16384, which is normalized to 0.
        QZ(qz_AcqGetWritePointer, start);
        *start = qz_AcqGetNormalizedDataPos(*start + 1);
    }
    *count = c.count() > 1 ? static_cast<uint32_t>(c.integer(1, kCount)) : QZ_ACQ_BUFFER_SIZE;
}

Outcome input_data_query(Call& c) {
    uint32_t start = 0, count = 0;
    window(c, &start, &count);
    const DataFormat format = session(c).format;
    // INTeger reads raw codes, while ASCii and REAL both read volts, so the element type handed to
    // respond_values() fits the format.
    if (format == DataFormat::kInt16) {
        std::vector<int16_t> codes(count);
        // count goes in as the room available and comes back as the number of samples delivered,
        // so the response is built from the value after the call.
        QZ(qz_AcqGetDataRaw, channel(c), start, &count, codes.data());
        respond_values(c, codes.data(), count, format);
    } else {
        std::vector<float> volts(count);
        QZ(qz_AcqGetDataV, channel(c), start, &count, volts.data());
        respond_values(c, volts.data(), count, format);
    }
    return kDone;
}
Outcome acq_data_query(Call& c) {
    uint32_t start = 0, count = 0;
    window(c, &start, &count);
    const DataFormat format = session(c).format;
    // Input 1's samples, then input 2's, in one answer.
    if (format == DataFormat::kInt16) {
        std::vector<int16_t> codes(2 * static_cast<size_t>(count));
        uint32_t got = count;
        QZ(qz_AcqGetDataRaw, QZ_CH_1, start, &got, codes.data());
        uint32_t got2 = count;
        // The second input is written directly behind the samples the first one delivered, not at
        // a fixed middle, so the answer has no gap. Its own count starts from the request again,
        // and the array has room for twice that.
        QZ(qz_AcqGetDataRaw, QZ_CH_2, start, &got2, codes.data() + got);
        respond_values(c, codes.data(), static_cast<size_t>(got) + got2, format);
    } else {
        float* volts = read_out_room();
        uint32_t got = count;
        QZ(qz_AcqGetDataV2, start, &got, volts, volts + count);
        respond_values(c, volts, 2 * static_cast<size_t>(got), format);
    }
    return kDone;
}

// ---- FORMat

Outcome format(Call& c) {
    const DataFormat f = static_cast<DataFormat>(c.choice(0, kFormats));
    if (c.count() > 1) {
        // The width is optional but must be the format's own: REAL,32 and INT,16 pass, REAL,16
        // fails, and ASCii takes no width at all.
        const int64_t bits = c.integer(1, NumberRule{0, 64, 0, ""});
        if ((f == DataFormat::kReal32 && bits != 32) || (f == DataFormat::kInt16 && bits != 16) ||
            f == DataFormat::kAscii)
            fail(scpi::kIllegalParameterValue, "the formats are ASCii, REAL,32 and INTeger,16");
    }
    // Stored after the checks, so a refused command leaves the earlier format in force.
    session(c).format = f;
    return kDone;
}
Outcome format_query(Call& c) {
    switch (session(c).format) {
    // The answers are spelled so that the set form accepts them, which lets a client save the
    // format and restore it later.
    case DataFormat::kAscii: c.respond("ASC"); break;
    case DataFormat::kReal32: c.respond("REAL,32"); break;
    case DataFormat::kInt16: c.respond("INT,16"); break;
    }
    return kDone;
}
Outcome border(Call& c) {
    // Applies to blocks in both directions: the samples answered and the waveform received by
    // trace().
    session(c).swapped = c.choice(0, kByteOrders) != 0;
    return kDone;
}
Outcome border_query(Call& c) {
    c.respond(session(c).swapped ? "SWAP" : "NORM");
    return kDone;
}

// ---- HOUSekeeping and DIGital

Outcome id_query(Call& c) {
    uint32_t v = 0;
    QZ(qz_IdGetID, &v);
    c.respond(integer(v));
    return kDone;
}
Outcome dna_query(Call& c) {
    uint64_t v = 0;
    QZ(qz_IdGetDNA, &v);
    c.respond(std::to_string(v));
    return kDone;
}
Outcome pll(Call& c) {
    QZ(qz_SetPllControlEnable, c.boolean(0));
    return kDone;
}
Outcome pll_query(Call& c) {
    bool v = false;
    QZ(qz_GetPllControlEnable, &v);
    c.respond(flag(v));
    return kDone;
}
Outcome pll_locked_query(Call& c) {
    bool v = false;
    QZ(qz_GetPllControlLocked, &v);
    c.respond(flag(v));
    return kDone;
}

// A register of lines, set and read whole.
struct MaskRegister {
    // Pairs of functions with their names, as in FloatSetting; a mask needs no rule of its own,
    // since all registers share kMask.
    int (*set)(uint32_t);
    const char* set_name;
    int (*get)(uint32_t*);
    const char* get_name;
};
constexpr MaskRegister kLeds{qz_LEDSetState, "qz_LEDSetState", qz_LEDGetState, "qz_LEDGetState"};
constexpr MaskRegister kPDirection{qz_GPIOpSetDirection, "qz_GPIOpSetDirection", qz_GPIOpGetDirection,
                                   "qz_GPIOpGetDirection"};
constexpr MaskRegister kPState{qz_GPIOpSetState, "qz_GPIOpSetState", qz_GPIOpGetState, "qz_GPIOpGetState"};
constexpr MaskRegister kNDirection{qz_GPIOnSetDirection, "qz_GPIOnSetDirection", qz_GPIOnGetDirection,
                                   "qz_GPIOnGetDirection"};
constexpr MaskRegister kNState{qz_GPIOnSetState, "qz_GPIOnSetState", qz_GPIOnGetState, "qz_GPIOnGetState"};

template <const MaskRegister& R>
Outcome set_mask(Call& c) {
    // The whole register is replaced. To change one line a client must send the other bits as
    // well, or use the pin commands.
    check(R.set(static_cast<uint32_t>(c.integer(0, kMask))), R.set_name);
    return kDone;
}
template <const MaskRegister& R>
Outcome get_mask(Call& c) {
    uint32_t v = 0;
    check(R.get(&v), R.get_name);
    c.respond(integer(v));
    return kDone;
}

// Reads the pin from the first parameter for both forms; in the set commands the direction or
// level follows as the second.
qz_dpin_t digital_pin(const Call& c) { return static_cast<qz_dpin_t>(c.integer(0, kDigitalPin)); }

Outcome pin_direction(Call& c) {
    // Both parameters are converted before the library is called, in no fixed order, so an error
    // in either leaves the pin untouched.
    QZ(qz_DpinSetDirection, digital_pin(c), static_cast<qz_pin_direction_t>(c.choice(1, kDirections)));
    return kDone;
}
Outcome pin_direction_query(Call& c) {
    qz_pin_direction_t v = QZ_PIN_DIR_IN;
    QZ(qz_DpinGetDirection, digital_pin(c), &v);
    c.respond(choice_name(kDirections, v));
    return kDone;
}
Outcome pin_state(Call& c) {
    QZ(qz_DpinSetState, digital_pin(c), c.boolean(1) ? QZ_PIN_HIGH : QZ_PIN_LOW);
    return kDone;
}
Outcome pin_state_query(Call& c) {
    qz_pin_state_t v = QZ_PIN_LOW;
    QZ(qz_DpinGetState, digital_pin(c), &v);
    c.respond(flag(v == QZ_PIN_HIGH));
    return kDone;
}
Outcome loopback(Call& c) {
    QZ(qz_EnableDigitalLoop, c.boolean(0) ? 1 : 0);
    return kDone;
}
Outcome digital_reset(Call&) {
    QZ(qz_DpinReset);
    return kDone;
}

// ---- ANALog

Outcome analog_out(Call& c) {
    // Pin and voltage are checked before the call; outputs are numbered 0 to 3 here, as inputs are
    // in analog_in_query().
    QZ(qz_AOpinSetValue, static_cast<int>(c.integer(0, kSlowPin)), static_cast<float>(c.number(1, kAnalogVolts)));
    return kDone;
}
Outcome analog_out_query(Call& c) {
    float v = 0;
    QZ(qz_AOpinGetValue, static_cast<int>(c.integer(0, kSlowPin)), &v);
    c.respond(real(v));
    return kDone;
}
Outcome analog_out_raw(Call& c) {
    QZ(qz_AOpinSetValueRaw, static_cast<int>(c.integer(0, kSlowPin)),
       static_cast<uint32_t>(c.integer(1, kAnalogRaw)));
    return kDone;
}
Outcome analog_out_raw_query(Call& c) {
    uint32_t v = 0;
    QZ(qz_AOpinGetValueRaw, static_cast<int>(c.integer(0, kSlowPin)), &v);
    c.respond(integer(v));
    return kDone;
}
Outcome analog_in_query(Call& c) {
    float v = 0;
    QZ(qz_AIpinGetValue, static_cast<int>(c.integer(0, kSlowPin)), &v);
    c.respond(real(v));
    return kDone;
}
Outcome analog_in_raw_query(Call& c) {
    uint32_t v = 0;
    QZ(qz_AIpinGetValueRaw, static_cast<int>(c.integer(0, kSlowPin)), &v);
    c.respond(integer(v));
    return kDone;
}
Outcome analog_range_query(Call& c) {
    float low = 0, high = 0;
    // The one query that numbers outputs and inputs together: input 0 is pin 4 here.
    QZ(qz_ApinGetRange, static_cast<qz_apin_t>(c.integer(0, kAnalogPin)), &low, &high);
    c.respond(real(low) + "," + real(high));
    return kDone;
}
Outcome analog_reset(Call&) {
    QZ(qz_ApinReset);
    return kDone;
}

// ---- CALibration

Outcome calibration_data(Call& c) {
    uint32_t words[QZ_CALIB_WORD_COUNT];
    // Masking to 32 bits keeps the two's complement pattern, so -5 and 4294967291 both become
    // 0xFFFFFFFB. All words are converted before the write, so one bad word leaves the EEPROM as
    // it was.
    for (size_t i = 0; i < QZ_CALIB_WORD_COUNT; ++i)
        words[i] = static_cast<uint32_t>(static_cast<int64_t>(c.integer(i, kCalibrationWord)) & 0xFFFFFFFF);
    qz_calib_params_t record;
    // The words are copied over the record in one piece, which is right just as long as the record
    // consists of these words without padding or further fields.
    static_assert(sizeof record == sizeof words, "the record is its words");
    std::memcpy(&record, words, sizeof record);
    QZ(qz_CalibrationWriteParams, record);
    return kDone;
}
// A record's 24 words as CALibration:DATA? answers them.
void respond_record(Call& c, const qz_calib_params_t& record) {
    uint32_t words[QZ_CALIB_WORD_COUNT];
    std::memcpy(words, &record, sizeof words);
    std::string out;
    // Offsets are signed, full scales not: each word as the record types it.
    for (size_t i = 0; i < QZ_CALIB_WORD_COUNT; ++i) {
        // The words come in groups of four, two full scales followed by two offsets. The pattern
        // 0xFFFFFFFB is answered as -5 at index 2 and as 4294967291 at index 0. A record laid out
        // otherwise would need another test here.
        const bool offset = (i % 4) >= 2;
        if (i) out += ',';
        out += offset ? integer(static_cast<int32_t>(words[i])) : integer(words[i]);
    }
    c.respond(out);
}
Outcome calibration_data_query(Call& c) {
    respond_record(c, qz_GetCalibrationSettings());
    return kDone;
}
Outcome calibration_load(Call&) {
    QZ(qz_CalibInit);
    return kDone;
}
Outcome calibration_reset(Call&) {
    QZ(qz_CalibrationReset);
    return kDone;
}
Outcome calibration_restore(Call&) {
    QZ(qz_CalibrationSetCachedParams);
    return kDone;
}
// The number of implausible words of the record in use (0: plausible).
Outcome calibration_check_query(Call& c) {
    const qz_calib_params_t record = qz_GetCalibrationSettings();
    qz_calib_word_check_t checks[QZ_CALIB_WORD_COUNT];
    qz_CalibrationCheck(&record, checks);
    int bad = 0;
    // The comparison adds 1 for each word with a verdict other than ok, whether it lies below or
    // above its limits.
    for (const qz_calib_word_check_t& w : checks) bad += w.verdict != QZ_CALIB_WORD_OK;
    c.respond(integer(bad));
    return kDone;
}
Outcome calibration_detail_query(Call& c) {
    const qz_calib_params_t record = qz_GetCalibrationSettings();
    qz_calib_word_check_t checks[QZ_CALIB_WORD_COUNT];
    qz_CalibrationCheck(&record, checks);
    std::string out;
    for (const qz_calib_word_check_t& w : checks) {
        if (!out.empty()) out += ',';
        // Four fields a word, in the record's order, so the 24 words give 96 fields, and word n,
        // counted from 0, starts at field 4n.
        out += integer(w.verdict) + "," + real(w.value) + "," + real(w.low) + "," + real(w.high);
    }
    c.respond(out);
    return kDone;
}
// A procedure's command stores what it measures; its query measures into a
// copy of the record in use, answers that and stores nothing.
Outcome input_offset(Call& c, qz_calib_params_t* out) {
    QZ(qz_CalibrateFrontEndOffset, channel(c), static_cast<qz_acq_gain_t>(c.choice(0, kInputGains)), out);
    return kDone;
}
Outcome input_scale(Call& c, qz_calib_params_t* out) {
    const float reference = static_cast<float>(c.number(1, kReference));
    // The two ranges have separate library functions, and the one for the wrong range would alter
    // the other scale. The reference voltage was checked before either can start.
    if (c.choice(0, kInputGains) == QZ_GAIN_LV) {
        QZ(qz_CalibrateFrontEndScaleLV, channel(c), reference, out);
    } else {
        QZ(qz_CalibrateFrontEndScaleHV, channel(c), reference, out);
    }
    return kDone;
}
Outcome output_all(Call& c, qz_calib_params_t* out) {
    QZ(qz_CalibrateBackEnd, channel(c), out);
    return kDone;
}
template <Outcome (*Procedure)(Call&, qz_calib_params_t*)>
Outcome calibrate(Call& c) {
    // A null record is the sign for a procedure to store its result; the query form passes an
    // address instead.
    return Procedure(c, nullptr);
}
template <Outcome (*Procedure)(Call&, qz_calib_params_t*)>
Outcome calibrate_query(Call& c) {
    qz_calib_params_t record = qz_GetCalibrationSettings();
    // The returned Outcome can be dropped: a procedure that fails throws, and the answer below is
    // then not reached.
    Procedure(c, &record);
    respond_record(c, record);
    return kDone;
}
Outcome calibrate_output_offset(Call& c) {
    // This function takes no record to fill, so the command has no query form; the same holds for
    // calibrate_output_scale().
    QZ(qz_CalibrateBackEndOffset, channel(c));
    return kDone;
}
Outcome calibrate_output_scale(Call& c) {
    QZ(qz_CalibrateBackEndScale, channel(c));
    return kDone;
}

// Each pair is the least and the most parameters a form takes. Handlers such as trace() and
// delay() look at the first parameter without asking for the count, so a row's lower number must
// cover all that its handler reads unconditionally.
constexpr scpi::Arity kNone{0, 0};
constexpr scpi::Arity kOne{1, 1};
constexpr scpi::Arity kTwo{2, 2};
constexpr scpi::Arity kLimit{0, 1};  // a query's optional MIN, MAX or DEF
constexpr scpi::Arity kWindow{0, 2};

// Each row holds the pattern, the set handler with its arity, the query handler with its arity,
// the parameter text and the summary. A null handler marks a form that does not exist. Parameter
// texts escape the bar with a backslash because command_reference() puts them in a Markdown table,
// where a bare bar would end the cell. Rows of one subsystem must stay together, or its heading is
// printed twice.
const scpi::CommandRule kCommands[] = {
    {"*IDN", nullptr, kNone, idn_query, kNone, "", "Identity: maker, model (QZ- and the ID register), serial number (0 when the EEPROM has none), library version."},
    {"*RST", rst, kNone, nullptr, kNone, "", "Every block of the board to its defaults; this connection's data format to ASCii, NORMal."},
    {"*CLS", cls, kNone, nullptr, kNone, "", "Clears the error queue and the event status register, and forgets an *OPC."},
    {"*ESE", ese, kOne, ese_query, kNone, "<mask 0-255>", "Event status enable register."},
    {"*ESR", nullptr, kNone, esr_query, kNone, "", "Event status register, cleared by reading."},
    {"*OPC", opc, kNone, opc_query, kNone, "", "Operation complete: the query answers 1 once the capture this connection armed is complete (or stopped, or armed anew); the command sets the register's bit 0 then."},
    {"*SRE", sre, kOne, sre_query, kNone, "<mask 0-255>", "Service request enable register."},
    {"*STB", nullptr, kNone, stb_query, kNone, "", "Status byte: bit 2 errors queued, bit 5 an enabled event, bit 6 a service request."},
    {"*TST", nullptr, kNone, tst_query, kNone, "", "Self-test: 0 when the board's registers answer."},
    {"*WAI", wai, kNone, nullptr, kNone, "", "Runs this connection's next commands only once the capture it armed is complete (or stopped, or armed anew)."},
    {"*TRG", trg, kNone, nullptr, kNone, "", "A burst on both outputs at the same instant."},

    {"SYSTem:ERRor[:NEXT]", nullptr, kNone, error_query, kNone, "", "The oldest error: <number>,\"<text>[;<detail>]\"; 0,\"No error\" when none."},
    {"SYSTem:ERRor:COUNt", nullptr, kNone, error_count_query, kNone, "", "Errors in the queue."},
    {"SYSTem:VERSion", nullptr, kNone, version_query, kNone, "", "The SCPI version: 1999.0."},
    {"SYSTem:LIBrary[:VERSion]", nullptr, kNone, library_query, kNone, "", "The board library's version, as a string."},

    {"SOURce#:FUNCtion[:SHAPe]", shape, kOne, shape_query, kNone, "SINusoid\\|SQUare\\|TRIangle\\|RAMPUp\\|RAMPDown\\|DC\\|PWM\\|ARBitrary", "Waveform of the output."},
    {"SOURce#:FREQuency[:FIXed]", set_float<kGenFrequency>, kOne, get_float<kGenFrequency>, kLimit, "<Hz 0-125e6>", "Frequency; read back in whole hertz."},
    {"SOURce#:VOLTage[:LEVel][:IMMediate][:AMPLitude]", set_float<kGenAmplitude>, kOne, get_float<kGenAmplitude>, kLimit, "<V 0-5>", "Amplitude: the output swings this far each side of its offset."},
    {"SOURce#:VOLTage[:LEVel][:IMMediate]:OFFSet", set_float<kGenOffset>, kOne, get_float<kGenOffset>, kLimit, "<V -5-5>", "DC offset."},
    {"SOURce#:PHASe[:ADJust]", set_float<kGenPhase>, kOne, get_float<kGenPhase>, kLimit, "<DEG -360-360>", "Phase at which the period starts; read as 0 to 360."},
    {"SOURce#:DCYCle", set_float<kGenDutyCycle>, kOne, get_float<kGenDutyCycle>, kLimit, "<fraction 0-100>", "Duty cycle of PWM as a fraction (1 and more: high throughout)."},
    {"SOURce#:TRACe[:DATA]", trace, scpi::Arity{1, QZ_ACQ_BUFFER_SIZE}, trace_query, kNone, "<block REAL,32>\\|<sample>,... (-1 to 1, at most 16384)", "Samples of the ARBitrary waveform: a block of floats in the FORMat:BORDer order, or as many numbers; the query answers in the FORMat:DATA (INTeger as REAL)."},
    {"SOURce#:BURSt[:STATe]", burst, kOne, burst_query, kNone, "ON\\|OFF\\|1\\|0", "Bursts (ON) or continuous play."},
    {"SOURce#:BURSt:NCYCles", cycles, kOne, cycles_query, kLimit, "<periods -1-2147483647>", "Periods per burst (-1 writes 0: continuous)."},
    {"SOURce#:BURSt:COUNt", repetitions, kOne, repetitions_query, kLimit, "<bursts 1-50000, -1 endless>", "Bursts a trigger starts; endless reads 0."},
    {"SOURce#:BURSt:PERiod", period, kOne, period_query, kLimit, "<S 1e-6-500>", "From one burst's start to the next, in whole microseconds; read back from the registers."},
    {"SOURce#:TRIGger:SOURce", gen_trigger_source, kOne, gen_trigger_source_query, kNone, "INTernal\\|EXTernal2\\|EXTernal3\\|GATed", "What starts the output: internal (continuous play) or the external trigger (bursts)."},
    {"SOURce#:TRIGger[:IMMediate]", gen_trigger, kNone, nullptr, kNone, "", "A burst now, switching the output to bursts."},
    {"SOURce:RESet", gen_reset, kNone, nullptr, kNone, "", "Both outputs to their defaults."},

    {"OUTPut#[:STATe]", output, kOne, output_query, kNone, "ON\\|OFF\\|1\\|0", "The output plays (ON) or rests."},
    {"OUTPut#:GAIN", output_gain, kOne, output_gain_query, kNone, "X1\\|X5", "Output gain relay; set it before the amplitude."},
    {"OUTPut#:PROTection[:STATe]", set_bool<kProtection>, kOne, get_bool<kProtection>, kNone, "ON\\|OFF\\|1\\|0", "Temperature protection: 0 V while the driver's alarm is on."},
    {"OUTPut#:PROTection:LATCh", set_bool<kLatch>, kOne, get_bool<kLatch>, kNone, "ON\\|OFF\\|1\\|0", "Temperature alarm latch."},
    {"OUTPut#:PROTection:TRIPped", nullptr, kNone, tripped_query, kNone, "", "1 while the driver's temperature alarm is raised."},

    {"ACQuire:DECimation", decimation, kOne, decimation_query, kLimit, "1\\|8\\|64\\|1024\\|8192\\|65536", "Converter samples per stored sample."},
    {"ACQuire:SRATe", nullptr, kNone, sample_rate_query, kNone, "", "Stored samples per second."},
    {"ACQuire:AVERage", averaging, kOne, averaging_query, kNone, "ON\\|OFF\\|1\\|0", "Each stored sample the mean of the samples it spans."},
    {"ACQuire:KEEP", keep, kOne, keep_query, kNone, "ON\\|OFF\\|1\\|0", "After a capture the engine writes on (arm keep)."},
    {"ACQuire:ARM", arm, kNone, nullptr, kNone, "", "Arms a capture (an operation *OPC and *WAI wait for)."},
    {"ACQuire:STOP", stop, kNone, nullptr, kNone, "", "Disarms the engine; a pending capture ends."},
    {"ACQuire:RESet", acq_reset, kNone, nullptr, kNone, "", "Acquisition settings to their defaults."},
    {"ACQuire:WAIT", nullptr, kNone, wait_query, kLimit, "[<S>]", "Waits up to the time given (board time) for the capture this connection armed; 1 when the trigger state is TD, else 0."},
    {"ACQuire:TRIGger:SOURce", acq_trigger_source, kOne, acq_trigger_source_query, kNone, "DISabled\\|NOW\\|CH1Rising\\|CH1Falling\\|CH2Rising\\|CH2Falling\\|EXTRising\\|EXTFalling\\|GEN1\\|GEN2\\|<code 0-15>", "Trigger source."},
    {"ACQuire:TRIGger:STATe", nullptr, kNone, trigger_state_query, kNone, "", "TD when the trigger fired and the capture is complete, else WAIT."},
    {"ACQuire:TRIGger:DELay", delay, kOne, delay_query, kLimit, "<samples -8192-2147483647>", "Samples written after the trigger, less 8192 (0: the trigger mid-buffer)."},
    {"ACQuire:TRIGger:DELay:TIME", delay_time, kOne, delay_time_query, kLimit, "<S -1000-1000>", "The delay as a time, kept across decimation changes."},
    {"ACQuire:TRIGger:HYSTeresis", hysteresis, kOne, hysteresis_query, kLimit, "<V>", "Trigger hysteresis of both inputs."},
    {"ACQuire:TRIGger:EXTernal:LEVel", external_level, kOne, external_level_query, kLimit, "<V 0-9.9>", "External trigger threshold."},
    {"ACQuire:POSition:WRITe", nullptr, kNone, write_pointer_query, kNone, "", "Buffer position of the newest sample."},
    {"ACQuire:POSition:TRIGger", nullptr, kNone, trigger_pointer_query, kNone, "", "Buffer position of the trigger sample."},
    {"ACQuire:PRETrigger", nullptr, kNone, pretrigger_query, kNone, "", "Samples written since arming before the trigger."},
    {"ACQuire:POINts", nullptr, kNone, points_query, kNone, "", "Samples in each buffer: 16384."},
    {"ACQuire:DATA", nullptr, kNone, acq_data_query, kWindow, "[<start>[,<count 0-16384>]]", "Both inputs, input 1's samples then input 2's, from start (default: the oldest sample), count each (default 16384), wrapping; volts, or calibrated codes as INTeger,16."},

    {"INPut#:GAIN", input_gain, kOne, input_gain_query, kNone, "LV\\|HV", "Input range: LV 1 V, HV 20 V."},
    {"INPut#:RANGe", nullptr, kNone, input_range_query, kNone, "", "Full scale of the range in volts."},
    {"INPut#:COUPling", coupling, kOne, coupling_query, kNone, "AC\\|DC", "Input coupling."},
    {"INPut#:LEVel", level, kOne, level_query, kLimit, "<V>", "Trigger level of the input, within its range."},
    {"INPut#:DATA", nullptr, kNone, input_data_query, kWindow, "[<start>[,<count 0-16384>]]", "The input's samples, as ACQuire:DATA? gives them."},

    {"FORMat[:DATA]", format, scpi::Arity{1, 2}, format_query, kNone, "ASCii\\|REAL[,32]\\|INTeger[,16]", "How samples are answered: numbers, or a block of 32-bit floats or 16-bit integers (this connection only)."},
    {"FORMat:BORDer", border, kOne, border_query, kNone, "NORMal\\|SWAPped", "Byte order of blocks: NORMal most significant byte first (this connection only)."},

    {"HOUSekeeping:ID", nullptr, kNone, id_query, kNone, "", "The identification register."},
    {"HOUSekeeping:DNA", nullptr, kNone, dna_query, kNone, "", "The FPGA's 64-bit device DNA."},
    {"HOUSekeeping:LED", set_mask<kLeds>, kOne, get_mask<kLeds>, kNone, "<mask>", "The eight LEDs: bit n lights LED n."},
    {"HOUSekeeping:PLL[:ENABle]", pll, kOne, pll_query, kNone, "ON\\|OFF\\|1\\|0", "PLL control."},
    {"HOUSekeeping:PLL:LOCKed", nullptr, kNone, pll_locked_query, kNone, "", "1 when the PLL is locked."},

    {"DIGital:P:DIRection", set_mask<kPDirection>, kOne, get_mask<kPDirection>, kNone, "<mask>", "Directions of lines P0-P7: bit set, an output."},
    {"DIGital:P[:STATe]", set_mask<kPState>, kOne, get_mask<kPState>, kNone, "<mask>", "Levels P0-P7 drive; the query reads the levels seen."},
    {"DIGital:N:DIRection", set_mask<kNDirection>, kOne, get_mask<kNDirection>, kNone, "<mask>", "Directions of lines N0-N31."},
    {"DIGital:N[:STATe]", set_mask<kNState>, kOne, get_mask<kNState>, kNone, "<mask>", "Levels N0-N31 drive; the query reads the levels seen."},
    {"DIGital:PIN:DIRection", pin_direction, kTwo, pin_direction_query, kOne, "<pin 0-47>,INput\\|OUTput", "Direction of one pin (0-7 the LEDs, 8-15 P0-P7, 16-47 N0-N31); the query takes the pin."},
    {"DIGital:PIN[:STATe]", pin_state, kTwo, pin_state_query, kOne, "<pin 0-47>,ON\\|OFF\\|1\\|0", "Level of one pin; the query takes the pin."},
    {"DIGital:LOOPback", loopback, kOne, nullptr, kNone, "ON\\|OFF\\|1\\|0", "Each P line looped back to the N line of its number."},
    {"DIGital:RESet", digital_reset, kNone, nullptr, kNone, "", "Digital pins to their defaults."},

    {"ANALog:OUTPut[:VOLTage]", analog_out, kTwo, analog_out_query, kOne, "<pin 0-3>,<V 0-1.8>", "An analog output; the query takes the pin."},
    {"ANALog:OUTPut:RAW", analog_out_raw, kTwo, analog_out_raw_query, kOne, "<pin 0-3>,<raw 0-156>", "An analog output in raw units."},
    {"ANALog:INPut[:VOLTage]", nullptr, kNone, analog_in_query, kOne, "<pin 0-3>", "An analog input in volts."},
    {"ANALog:INPut:RAW", nullptr, kNone, analog_in_raw_query, kOne, "<pin 0-3>", "An analog input in raw units (0-4095)."},
    {"ANALog:RANGe", nullptr, kNone, analog_range_query, kOne, "<pin 0-7>", "Low and high end of an analog pin (0-3 outputs, 4-7 inputs 0-3)."},
    {"ANALog:RESet", analog_reset, kNone, nullptr, kNone, "", "All analog outputs to 0 V."},

    {"CALibration:DATA", calibration_data, scpi::Arity{QZ_CALIB_WORD_COUNT, QZ_CALIB_WORD_COUNT}, calibration_data_query, kNone, "<word>,... (24)", "The record: the query answers the one in use; the command writes the EEPROM only (CALibration:LOAD takes it)."},
    {"CALibration:LOAD", calibration_load, kNone, nullptr, kNone, "", "Reads the record from the EEPROM into use."},
    {"CALibration:RESet", calibration_reset, kNone, nullptr, kNone, "", "Writes and uses the nominal record."},
    {"CALibration:RESTore", calibration_restore, kNone, nullptr, kNone, "", "Puts back the record saved when a procedure last started."},
    {"CALibration:CHECk", nullptr, kNone, calibration_check_query, kNone, "", "Implausible words of the record in use (0: plausible)."},
    {"CALibration:CHECk:DETail", nullptr, kNone, calibration_detail_query, kNone, "", "Per word: verdict (0 ok, 1 below, 2 above), value, low, high."},
    {"CALibration:INPut#:OFFSet", calibrate<input_offset>, kOne, calibrate_query<input_offset>, kOne, "LV\\|HV", "Front-end offset of a range, the input at 0 V; the query answers the record in use with the result, storing nothing."},
    {"CALibration:INPut#:SCALe", calibrate<input_scale>, kTwo, calibrate_query<input_scale>, kTwo, "LV\\|HV,<reference V>", "Front-end scale of a range, a known reference at the input; the query answers without storing."},
    {"CALibration:OUTPut#:OFFSet", calibrate_output_offset, kNone, nullptr, kNone, "", "Back-end offset, the output looped back to its input."},
    {"CALibration:OUTPut#:SCALe", calibrate_output_scale, kNone, nullptr, kNone, "", "Back-end full scale, looped back."},
    {"CALibration:OUTPut#[:ALL]", calibrate<output_all>, kNone, calibrate_query<output_all>, kNone, "", "Back-end full scale and offset, looped back; the query answers without storing."},
};

// The subsystem a pattern belongs to: its first node's long form.
std::string subsystem_of(const char* pattern) {
    // The starred commands have no tree, so they are gathered under one name.
    if (pattern[0] == '*') return "Common commands";
    std::string s;
    // Stops at the first colon, channel mark or bracket, so SOURce#:PHASe and SOURce:RESet both
    // give SOURce and share a heading, and FORMat[:DATA] gives FORMat.
    for (const char* p = pattern; *p && *p != ':' && *p != '#' && *p != '['; ++p) s.push_back(*p);
    return s;
}

}  // namespace

// The table is static, so the pointer stays valid for the life of the program and the caller frees
// nothing; count must point to a variable.
const scpi::CommandRule* command_specs(size_t* count) {
    *count = std::size(kCommands);
    return kCommands;
}

std::string command_reference() {
    std::string out;
    std::string current;
    for (const scpi::CommandRule& c : kCommands) {
        const std::string subsystem = subsystem_of(c.pattern);
        // A heading and a new table start whenever the subsystem differs from the previous row's.
        // As current begins empty, the first row opens one as well.
        if (subsystem != current) {
            current = subsystem;
            out += "\n### " + subsystem + "\n\n| Command | Forms | Parameters | What |\n|---|---|---|---|\n";
        }
        std::string forms;
        // The forms are derived from the handlers present, so the reference cannot list a form
        // that has none: *RST shows set, *IDN shows query, *ESE shows both.
        if (c.set) forms += "set";
        if (c.query) forms += forms.empty() ? "query" : ", query";
        // Empty parameters leave the cell blank; quoting them would print a stray pair of
        // backquotes.
        const std::string params = c.params[0] ? std::string("`") + c.params + "`" : "";
        out += std::string("| `") + c.pattern + "` | " + forms + " | " + params + " | " + c.summary + " |\n";
    }
    return out;
}

}  // namespace qzserver
