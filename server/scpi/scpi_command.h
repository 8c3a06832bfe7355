// The command table's entries and what a handler is given: the resolved
// header's suffixes, the parameters with their conversions, the reply.
#ifndef QZ_SCPI_COMMAND_H
#define QZ_SCPI_COMMAND_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scpi_parser.h"
#include "scpi_status.h"
#include "scpi_values.h"

namespace scpi {

// Per connection: the status model; the daemon adds its own settings.
class Context {
public:
    virtual ~Context() = default;
    StatusModel status;
};

// A handler ends its unit, or asks to be run again later (*WAI, *OPC?
// while an operation is pending); the rest of the message waits with it.
enum class Outcome { kDone, kWait };

class Call;
using Handler = Outcome (*)(Call&);

// Parameters a form of a command takes: at least min, at most max.
struct Arity {
    uint16_t min;
    uint16_t max;
};

// One command. The pattern has long forms with the short form in capitals,
// optional nodes in brackets and '#' where a node takes a channel suffix
// (1 or 2, default 1): "SOURce#:FREQuency[:FIXed]", "*IDN".
struct CommandRule {
    const char* pattern;
    Handler set;     // the command form; nullptr: query only
    Arity set_arity;
    Handler query;   // the query form ('?'); nullptr: no query
    Arity query_arity;
    const char* params;   // for the reference: what the parameters are
    const char* summary;  // for the reference: what it does, what a query answers
};

// Suffixes a header node may take.
constexpr int kMinChannelSuffix = 1;
constexpr int kMaxChannelSuffix = 2;
constexpr size_t kMaxSuffixes = 4;

class Call {
public:
    Call(Context& context, const Unit& unit, const std::array<int, kMaxSuffixes>& suffixes, std::string* reply)
        : context_(context), unit_(unit), suffixes_(suffixes), reply_(reply) {}

    Context& context() { return context_; }
    bool query() const { return unit_.header.query; }
    // The k-th '#' node's suffix, 1 or 2.
    int suffix(size_t k = 0) const { return suffixes_[k]; }
    // The channel of the first '#' node as the board numbers it: 0 or 1.
    int channel() const { return suffixes_[0] - 1; }

    size_t count() const { return unit_.params.size(); }
    const Param& param(size_t i) const { return unit_.params[i]; }
    double number(size_t i, const NumberRule& rule) const { return to_number(param(i), rule); }
    int64_t integer(size_t i, const NumberRule& rule) const { return to_integer(param(i), rule); }
    bool boolean(size_t i) const { return to_bool(param(i)); }
    template <size_t N>
    int choice(size_t i, const Choice (&choices)[N]) const {
        return to_choice(param(i), choices, N);
    }
    std::string_view block(size_t i) const { return to_block(param(i)); }
    std::string_view text(size_t i) const { return to_text(param(i)); }

    // Appends one response; responses of one message are joined with ';'.
    void respond(std::string_view text);
    // Room for a response the handler writes itself (a block).
    std::string& begin_response();

private:
    Context& context_;
    const Unit& unit_;
    std::array<int, kMaxSuffixes> suffixes_;
    std::string* reply_;
};

}  // namespace scpi

#endif
