// The SCPI language without a board: framing, parsing, values, header
// resolution with the current path, the status model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scpi_framer.h"
#include "scpi_interpreter.h"
#include "scpi_parser.h"
#include "scpi_status.h"
#include "scpi_tree.h"
#include "scpi_values.h"

namespace {

using scpi::CommandFailure;
using scpi::Param;
using scpi::ParamKind;
using scpi::Parser;
using scpi::Unit;

// A unit as text: header nodes with suffixes, then each parameter by kind.
std::string describe(const Unit& u) {
    // The parser hands over mnemonics without their leading star or colon, so the mark is put back
    // from the flags.
    std::string s = u.header.common ? "*" : (u.header.absolute ? ":" : "");
    for (size_t i = 0; i < u.header.nodes.size(); ++i) {
        if (i) s += ":";
        s += std::string(u.header.nodes[i].mnemonic);
        // A suffix of 0 stands for one that was not written. A written zero cannot be confused
        // with it here, as the parser refuses SOUR0 with -114.
        if (u.header.nodes[i].suffix) s += std::to_string(u.header.nodes[i].suffix);
    }
    if (u.header.query) s += "?";
    for (const Param& p : u.params) {
        switch (p.kind) {
        case ParamKind::kNumeric: {
            char buf[64];
            // For a number, text holds the unit suffix: "1 kHz" prints as N(1,kHz), unscaled,
            // since the parser knows no units to convert to. The copy into a std::string gives %s
            // the terminator it needs.
            std::snprintf(buf, sizeof buf, " N(%.17g%s%s)", p.number, p.text.empty() ? "" : ",",
                          std::string(p.text).c_str());
            s += buf;
            break;
        }
        case ParamKind::kCharacter: s += " C(" + std::string(p.text) + ")"; break;
        case ParamKind::kString: s += " S(" + p.string + ")"; break;
        // The size goes in front of the bytes so that a block cut short or run on shows up even
        // where its content holds line feeds or NULs.
        case ParamKind::kBlock: s += " B(" + std::to_string(p.text.size()) + ":" + std::string(p.text) + ")"; break;
        }
    }
    return s;
}

// The units of a message joined by " ; ", or "E<code>" where parsing stopped.
std::string parse_all(const std::string& message) {
    Parser parser(message);
    // The same Unit is filled by each next(), so parameters left from an earlier unit would show:
    // in "A 1;B 2;;C" the C must come out bare.
    Unit unit;
    std::string out;
    try {
        while (parser.next(&unit)) out += (out.empty() ? "" : " ; ") + describe(unit);
    } catch (const CommandFailure& f) {
        // Units parsed before the failure stay in the text, and nothing after it is tried: "A
        // 1;B$" gives "A N(1) ; E-111".
        out += (out.empty() ? "E" : " ; E") + std::to_string(f.error.code);
    }
    return out;
}

TEST(ScpiParser, ParsesProgramMessages) {
    // Both fields are std::string, not const char*, because some rows hold a NUL and need an
    // explicit length. In the block rows the first digit after # counts the length digits:
    // #15hello is one digit, 5, then five bytes, while #0 runs to the end of the message.
    // ABCDEFGHIJKLM has 13 letters, one over the limit of 12 for a mnemonic, and fails with a
    // different code as a header (-112) than as a parameter (-144).
    struct Case {
        std::string message;
        std::string units;
    } cases[] = {
        {"*IDN?", "*IDN?"},
        {"*rst;*cls", "*rst ; *cls"},
        {"SOUR1:FREQ 1000", "SOUR1:FREQ N(1000)"},
        {":source2:frequency:fixed? max", ":source2:frequency:fixed? C(max)"},
        {"FREQ 1 kHz", "FREQ N(1,kHz)"},
        {"VOLT 500mV", "VOLT N(500,mV)"},
        {"X 2.5E3,-.5,+7,1e-3", "X N(2500) N(-0.5) N(7) N(0.001)"},
        {"X #HFF,#q17,#B101", "X N(255) N(15) N(5)"},
        {"X 'it''s',\"a \"\"b\"\"\"", "X S(it's) S(a \"b\")"},
        {"X #15hello", "X B(5:hello)"},
        {std::string("X #14a\nb\0,3", 12), std::string("X B(4:a\nb\0) N(3)", 16)},
        {"X #0rest of it", "X B(10:rest of it)"},
        {"A 1;B 2;;C", "A N(1) ; B N(2) ; C"},
        {"  A\t1 ,\t2  ;  B  ", "A N(1) N(2) ; B"},
        {std::string("A\0 1", 4), "A N(1)"},  // NUL is white space
        {"", ""},
        {"X 1,", "E-102"},
        {"X 1 2", "E-103"},
        {"X ,1", "E-102"},
        {"X 'open", "E-151"},
        {"X #15abc", "E-161"},
        {"X #2a5abcde", "E-161"},
        {"X 1e", "E-121"},
        {"X -", "E-121"},
        {"X 1e99999", "E-123"},
        {"X #Z1", "E-121"},
        {"X @", "E-102"},
        {"ABCDEFGHIJKLM", "E-112"},
        {"X ABCDEFGHIJKLM", "E-144"},
        {"SOUR0:FREQ 1", "E-114"},
        {"SOUR1,2", "E-111"},
        {"A 1;B$", "A N(1) ; E-111"},
        {"*IDN1?", "E-113"},
        {":", "E-102"},
        {"A:", "E-102"},
        {std::string(300, '1').insert(0, "X "), "E-124"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(parse_all(c.message), c.units);
    }
}

// Case is ignored, so what M means hangs on the unit: MHz and mhz are both 1e6, yet MV and mV are
// both 1e-3. MA is the prefix that says mega outright.
TEST(ScpiParser, UnitsAndPrefixes) {
    struct Case {
        const char* suffix;
        const char* unit;
        bool ok;
        double multiplier;
    } cases[] = {
        {"Hz", "HZ", true, 1},       {"kHz", "HZ", true, 1e3},    {"KHZ", "HZ", true, 1e3},
        {"MHz", "HZ", true, 1e6},    {"mhz", "HZ", true, 1e6},    {"MAHZ", "HZ", true, 1e6},
        {"GHz", "HZ", true, 1e9},    {"mV", "V", true, 1e-3},     {"MV", "V", true, 1e-3},
        {"uV", "V", true, 1e-6},     {"ns", "S", true, 1e-9},     {"ms", "S", true, 1e-3},
        {"us", "S", true, 1e-6},     {"DEG", "DEG", true, 1},     {"V", "HZ", false, 0},
        {"xV", "V", false, 0},       {"kV", "HZ", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.suffix) + " for " + c.unit);
        // Starting from 0 makes a call that reports success without writing the multiplier fail
        // the comparison below.
        double m = 0;
        EXPECT_EQ(scpi::unit_multiplier(c.suffix, c.unit, &m), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(m, c.multiplier);
        }
    }
}

// The value of the first parameter of "X <text>", or the error code it raises.
template <typename F>
std::string value_of(const std::string& text, F convert) {
    // The header X is there only to make the text a parameter list; no command table is consulted.
    const std::string message = "X " + text;
    Parser parser(message);
    Unit unit;
    try {
        // A text without parameters would make at(0) throw std::out_of_range, which the handler
        // below does not catch, so such a row fails the test instead of giving a code.
        parser.next(&unit);
        char buf[64];
        // The cast lets double, integer, bool and choice results share one format. Nine
        // significant digits are just enough to print 125e6 as 125000000 and not with an exponent.
        std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(convert(unit.params.at(0))));
        return buf;
    } catch (const CommandFailure& f) {
        return "E" + std::to_string(f.error.code);
    }
}

TEST(ScpiValues, NumbersBooleansAndChoices) {
    // Minimum, maximum, default and unit, as the MIN, maximum and DEF rows show. The range is
    // checked after the prefix is applied: 125 MHz is exactly the maximum and passes, 126MHz
    // raises -222.
    const scpi::NumberRule freq{0, 125e6, 1000, "HZ"};
    const auto number = [&](const Param& p) { return scpi::to_number(p, freq); };
    const struct { const char* text; const char* value; } numbers[] = {
        {"1 kHz", "1000"}, {"2.5E3", "2500"}, {"MIN", "0"}, {"maximum", "125000000"}, {"DEF", "1000"},
        {"125 MHz", "125000000"}, {"126MHz", "E-222"}, {"-1", "E-222"}, {"1 V", "E-131"},
        {"'1'", "E-104"}, {"MAXI", "E-224"}, {"#H10", "16"},
    };
    for (const auto& c : numbers) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(value_of(c.text, number), c.value);
    }
    const scpi::NumberRule count{-1, 50000, 1, ""};
    // The fraction is rounded, not dropped: 2.6 gives 3.
    EXPECT_EQ(value_of("2.6", [&](const Param& p) { return scpi::to_integer(p, count); }), "3");
    EXPECT_EQ(value_of("3 Hz", [&](const Param& p) { return scpi::to_integer(p, count); }), "E-138");

    // Numbers count as rounded to an integer first, then as true unless zero: 0.4 is false, 2 is
    // true.
    const struct { const char* text; const char* value; } booleans[] = {
        {"ON", "1"}, {"off", "0"}, {"1", "1"}, {"0", "0"}, {"0.4", "0"}, {"2", "1"}, {"YES", "E-224"},
        {"'ON'", "E-224"},
    };
    for (const auto& c : booleans) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(value_of(c.text, [](const Param& p) { return scpi::to_bool(p); }), c.value);
    }
    // The capitals spell the short form. RAMP sits at index 2 but carries 3, so a conversion
    // returning the index would be caught. The array is static so that the lambda below can use it
    // without a capture.
    static const scpi::Choice shapes[] = {{"SINusoid", 0}, {"SQUare", 1}, {"RAMP", 3}};
    const auto shape = [](const Param& p) { return scpi::to_choice(p, shapes, 3); };
    EXPECT_EQ(value_of("sin", shape), "0");
    EXPECT_EQ(value_of("SINUSOID", shape), "0");
    EXPECT_EQ(value_of("SINU", shape), "E-224");  // neither form
    EXPECT_EQ(value_of("ramp", shape), "3");
    // A number is the wrong type of data (-104), not an unknown choice (-224).
    EXPECT_EQ(value_of("1", shape), "E-104");
}

TEST(ScpiFramer, CutsMessagesAtLineFeedsOutsideBlocks) {
    // One framer serves all three passes, so each must leave it ready to start a new message.
    scpi::MessageFramer framer({64, 16});
    // Fed a byte at a time and all at once, the stream gives the same events.
    const std::string stream = std::string("A 1\nX #15a\nb\ncd\n'q\n';\"#1\"\n#0x\ny\n") +
                               "X #299" + std::string(99, 'z') + "\nB\n" + std::string(70, 'L') + "\nC\n";
    // In #15a\nb\ncd the five block bytes are a, LF, b, LF, c; the d follows the block and the
    // next line feed cuts. A quote gives no such cover: 'q ends at its line feed. Nor does #0, so
    // y is a message of its own. The 105-byte and 70-byte messages exceed the 64 allowed; each
    // yields a single overrun and the message after it arrives whole.
    const std::vector<std::string> expected = {"A 1",      "X #15a\nb\ncd", "'q", "';\"#1\"", "#0x",
                                               "y",        "!overrun",     "B", "!overrun", "C"};
    for (size_t chunk : {size_t(1), size_t(7), stream.size()}) {
        SCOPED_TRACE(chunk);
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const std::string piece = stream.substr(at, chunk);
            size_t done = 0;
            // feed() stops at an event and reports in used how far it got, so a piece holding
            // several messages takes several calls.
            while (done < piece.size()) {
                size_t used = 0;
                const auto e = framer.feed(piece.data() + done, piece.size() - done, &used);
                done += used;
                if (e == scpi::MessageFramer::Event::kMessage) got.push_back(framer.message());
                if (e == scpi::MessageFramer::Event::kOverrun) got.push_back("!overrun");
            }
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(framer.pending(), 0u);
    }
}

TEST(ScpiStatus, ErrorQueueEventRegisterAndStatusByte) {
    scpi::StatusModel s;
    // The read also clears the power-on bit, which would otherwise turn up in the comparison after
    // the two errors.
    EXPECT_EQ(s.read_and_clear_esr(), scpi::kEsrPowerOn);
    // Popping an empty queue is allowed and gives the code 0 entry.
    EXPECT_EQ(s.pop().format(), "0,\"No error\"");
    s.push({scpi::kSyntaxError, {}});
    s.push({scpi::kDataOutOfRange, "a \"quoted\" detail"});
    EXPECT_EQ(s.status_byte(), scpi::kStbErrorQueue);
    s.set_ese(scpi::kEsrExecutionError);
    // The request-service bit cannot be enabled in its own mask, so it is dropped from what is
    // stored.
    s.set_sre(scpi::kStbEventSummary | scpi::kStbRequestService);
    EXPECT_EQ(s.sre(), scpi::kStbEventSummary);
    // The -222 pushed earlier counts although its mask came later: the summary is worked out from
    // the event register, ESE and SRE as they stand when read.
    EXPECT_EQ(s.status_byte(), scpi::kStbErrorQueue | scpi::kStbEventSummary | scpi::kStbRequestService);
    EXPECT_EQ(s.pop().format(), "-102,\"Syntax error\"");
    EXPECT_EQ(s.pop().format(), "-222,\"Data out of range;a \"\"quoted\"\" detail\"");
    // Popping the errors has not touched the event register; only reading it does.
    EXPECT_EQ(s.read_and_clear_esr(), scpi::kEsrCommandError | scpi::kEsrExecutionError);
    EXPECT_EQ(s.read_and_clear_esr(), 0);

    for (int i = 0; i < 40; ++i) s.push({scpi::kUndefinedHeader, std::to_string(i)});
    ASSERT_EQ(s.error_count(), scpi::StatusModel::kQueueDepth);
    // The oldest errors are kept and the last place goes to the overflow entry: at a depth of 32,
    // details 0 to 30 come out, then -350, and the later pushes are lost.
    for (size_t i = 0; i + 1 < scpi::StatusModel::kQueueDepth; ++i)
        EXPECT_EQ(s.pop().detail, std::to_string(i));
    EXPECT_EQ(s.pop().format(), "-350,\"Queue overflow\"");
    EXPECT_EQ(s.error_count(), 0u);
    s.push({scpi::kSyntaxError, {}});
    s.clear();
    EXPECT_EQ(s.error_count(), 0u);
    EXPECT_EQ(s.read_and_clear_esr(), 0);
}

// A small command table whose handlers write what they were given.
std::string g_log;

// Suffixes are numbered by the # marks in the rule's pattern. One left out of the header reads as
// 1, and one the pattern does not have as 0: INP2:GAIN logs set(1,2,1), SOUR2:FREQ logs
// set(2,0,1).
scpi::Outcome log_set(scpi::Call& c) {
    g_log += "set(" + std::to_string(c.suffix(0)) + "," + std::to_string(c.suffix(1)) + "," +
             std::to_string(c.count()) + ");";
    return scpi::Outcome::kDone;
}
scpi::Outcome log_query(scpi::Call& c) {
    c.respond("q" + std::to_string(c.suffix(0)));
    return scpi::Outcome::kDone;
}
scpi::Outcome block_query(scpi::Call& c) {
    // Written raw into the reply; the semicolon inside the block must not be mistaken for the one
    // that joins answers.
    c.begin_response() += "#13a;b";
    return scpi::Outcome::kDone;
}
int g_wait_rounds = 0;
scpi::Outcome wait_query(scpi::Call& c) {
    // The decrement happens on the finishing call too, leaving -1, so a test sets the counter
    // before each run.
    if (g_wait_rounds-- > 0) return scpi::Outcome::kWait;
    c.respond("1");
    return scpi::Outcome::kDone;
}

// Each pair bounds the parameter count of the handler before it; a null handler means that form
// does not exist and raises -113. Only FREQuency's query takes an optional parameter, so FREQ? MAX
// answers while VOLT? 1 raises -108.
const scpi::CommandRule kRules[] = {
    {"SOURce#:FREQuency[:FIXed]", log_set, {1, 1}, log_query, {0, 1}, "", ""},
    {"SOURce#:VOLTage[:LEVel]", log_set, {1, 1}, log_query, {0, 0}, "", ""},
    {"SOURce#:VOLTage:OFFSet", log_set, {1, 1}, log_query, {0, 0}, "", ""},
    {"[SENSe#]:INPut#:GAIN", log_set, {1, 1}, nullptr, {0, 0}, "", ""},
    {"OUTPut#[:STATe]", log_set, {1, 1}, log_query, {0, 0}, "", ""},
    {"DATA:BLOCk", nullptr, {0, 0}, block_query, {0, 0}, "", ""},
    {"*OPC", nullptr, {0, 0}, wait_query, {0, 0}, "", ""},
};

struct Result {
    std::string log;
    std::string reply;
    std::vector<int> errors;
};

Result run(const std::string& message) {
    // The tree is built once and shared by every run, while interpreter, context and progress are
    // new each time, so no path or error carries over from one message to the next.
    static const scpi::CommandTree tree(kRules, std::size(kRules));
    scpi::Interpreter interpreter(tree);
    scpi::Context context;
    context.status.clear();
    // Kept outside the loop because a run resumed after kWait goes on from it, with the reply
    // gathered so far.
    scpi::Progress progress;
    g_log.clear();
    while (interpreter.run(context, message, &progress) == scpi::Outcome::kWait) g_log += "wait;";
    Result r{g_log, progress.reply, {}};
    while (context.status.error_count()) r.errors.push_back(context.status.pop().code);
    return r;
}

// A header starts from the node its predecessor's last mnemonic was found under; a leading colon
// returns to the root, and a common command leaves the path alone. An undefined header costs only
// its own unit, as after FOO, whereas a syntax error such as 'x' drops the rest of the message.
TEST(ScpiInterpreter, ResolvesHeadersWithTheCurrentPath) {
    struct Case {
        const char* message;
        const char* log;
        const char* reply;
        std::vector<int> errors;
    } cases[] = {
        {"SOUR2:FREQ 1", "set(2,0,1);", "", {}},
        {"source:frequency:fixed 1", "set(1,0,1);", "", {}},
        {"SOUR2:FREQ?;VOLT?", "", "q2;q2\n", {}},  // the path stays SOURce2
        {"SOUR2:FREQ 1;:SOUR1:VOLT?", "set(2,0,1);", "q1\n", {}},
        {"SOUR2:VOLT 1;OFFS 2", "set(2,0,1);", "", {-113}},  // OFFSet is under VOLTage
        {"SOUR2:VOLT 1;VOLT:OFFS 2;*OPC?;OFFS?", "set(2,0,1);set(2,0,1);", "1;q2\n", {}},
        {"SENS2:INP1:GAIN 1;GAIN 0", "set(2,1,1);set(2,1,1);", "", {}},
        {"SENS2:INP1:GAIN 1;INP2:GAIN 1", "set(2,1,1);", "", {-113}},
        {"INP2:GAIN 1", "set(1,2,1);", "", {}},
        {"OUTP2 1;:OUTP1:STAT?", "set(2,0,1);", "q1\n", {}},
        {"SOUR3:FREQ 1", "", "", {-114}},
        {"SOUR1:FREQ", "", "", {-109}},
        {"SOUR1:FREQ 1,2", "", "", {-108}},
        {"SOUR1:VOLT? 1", "", "", {-108}},
        {"SOUR1:FREQ? MAX", "", "q1\n", {}},
        {"DATA:BLOC 1", "", "", {-113}},  // query only
        {"DATA:BLOC?;:SOUR:FREQ?", "", "#13a;b;q1\n", {}},
        {"FOO;SOUR:FREQ?", "", "q1\n", {-113}},
        {"SOUR:FREQ 1;SOUR:FREQ 2", "set(1,0,1);", "", {-113}},  // relative to SOURce
        {"SOUR:FREQ?;'x';SOUR:FREQ?", "", "q1\n", {-102}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        g_wait_rounds = 0;
        const Result r = run(c.message);
        EXPECT_EQ(r.log, c.log);
        EXPECT_EQ(r.reply, c.reply);
        EXPECT_EQ(r.errors, c.errors);
    }
}

TEST(ScpiInterpreter, AWaitingUnitRunsAgainWithTheRestOfItsMessage) {
    g_wait_rounds = 3;
    const Result r = run("SOUR2:FREQ 1;*OPC?;FREQ?");
    // The set appears once: resuming repeats the waiting unit, not the ones before it.
    EXPECT_EQ(r.log, "set(2,0,1);wait;wait;wait;");
    // FREQ? still resolves under SOURce2, so the path outlives the waits.
    EXPECT_EQ(r.reply, "1;q2\n");
    EXPECT_TRUE(r.errors.empty());
}

TEST(ScpiInterpreter, HundredThousandUnitsInOneMessage) {
    std::string message = "SOUR2:FREQ?";
    for (int i = 1; i < 100000; ++i) message += ";FREQ?";
    const Result r = run(message);
    // Each answer takes three bytes: q2 and a semicolon, or the closing line feed for the last.
    EXPECT_EQ(r.reply.size(), 100000u * 3);
    EXPECT_TRUE(r.errors.empty());
}

}  // namespace
