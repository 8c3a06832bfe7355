/*
 * Executes the units of one message in order and gathers path and responses in Progress. run()
 * parses a unit and passes it to run_unit(), which calls the handler with a Call that appends to
 * the reply. A failed handler costs its own unit, a failed parse the rest of the message.
 */
#include "scpi_interpreter.h"

namespace scpi {

void Call::respond(std::string_view text) {
    if (!reply_->empty()) reply_->push_back(';');
    reply_->append(text);
}

// Returns the whole reply so far, so the handler may only append to it.
std::string& Call::begin_response() {
    if (!reply_->empty()) reply_->push_back(';');
    return *reply_;
}

Outcome Interpreter::run_unit(Context& context, const Unit& unit, Progress* progress) const {
    const Header& h = unit.header;
    std::vector<HeaderNode> nodes;
    if (!h.common && !h.absolute) nodes = progress->path;
    nodes.insert(nodes.end(), h.nodes.begin(), h.nodes.end());
    const CommandTree::Match m = tree_.resolve(h, nodes);
    const Arity arity = h.query ? m.rule->query_arity : m.rule->set_arity;
    if (unit.params.size() < arity.min) throw CommandFailure{Error{kMissingParameter, {}}};
    if (unit.params.size() > arity.max) throw CommandFailure{Error{kParameterNotAllowed, {}}};
    if (!h.common) {
        // Without its last node the header becomes the path: after SOUR:FREQ:MODE, a following
        // STEP is looked up as SOUR:FREQ:STEP. Common commands leave the path alone.
        nodes.pop_back();
        progress->path = std::move(nodes);
    }
    Call call(context, unit, m.suffixes, &progress->reply);
    return (h.query ? m.rule->query : m.rule->set)(call);
}

Outcome Interpreter::run(Context& context, std::string_view message, Progress* progress) const {
    Unit unit;
    for (;;) {
        Parser parser(message, progress->offset);
        const size_t unit_start = progress->offset;
        try {
            if (!parser.next(&unit)) break;
        } catch (const CommandFailure& f) {
            context.status.push(f.error);  // nothing after a malformed unit can be trusted
            break;
        }
        // Moved on before the unit runs, so one that fails is not run again.
        progress->offset = parser.offset();
        // A waiting unit runs again as it was: from its own start and path.
        std::vector<HeaderNode> path = progress->path;
        Outcome outcome = Outcome::kDone;
        try {
            outcome = run_unit(context, unit, progress);
        } catch (const CommandFailure& f) {
            context.status.push(f.error);
        }
        if (outcome == Outcome::kWait) {
            progress->offset = unit_start;
            progress->path = std::move(path);
            return Outcome::kWait;
        }
    }
    if (!progress->reply.empty()) progress->reply.push_back('\n');
    return Outcome::kDone;
}

}  // namespace scpi
