/*
 * Compiles the pattern strings of the command table once into lists of nodes, then resolves a
 * header by trying the entries in table order until one fits and supports the form asked for,
 * query or set. Matching backtracks over optional nodes and collects channel suffixes on the way.
 * A header that fails only by its suffix is remembered, so that the final error can tell it from
 * an unknown one.
 */
#include "scpi_tree.h"

#include <cctype>
#include <stdexcept>

#include "scpi_error.h"

namespace scpi {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Only the given text is folded, so upper_form must already be in capitals.
bool node_equal(std::string_view given, const std::string& upper_form) {
    if (given.size() != upper_form.size()) return false;
    for (size_t i = 0; i < given.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(given[i])) != upper_form[i]) return false;
    return true;
}

}  // namespace

CommandTree::CommandTree(const CommandRule* rules, size_t count) : specs_(rules), count_(count) {
    for (size_t i = 0; i < count; ++i) {
        Entry e{&rules[i], false, {}};
        std::string_view p = rules[i].pattern;
        if (!p.empty() && p[0] == '*') {
            e.common = true;
            p.remove_prefix(1);
        }
        size_t suffixed = 0;
        // Each pass cuts one node off the front of p. "[:SOURce#]:FREQuency" first gives
        // "SOURce#", optional and suffixed, stored as "SOURCE" and "SOUR"; then "FREQuency",
        // stored as "FREQUENCY" and "FREQ".
        while (!p.empty()) {
            PatternNode n;
            std::string_view name;
            if (p[0] == '[') {
                const size_t close = p.find(']');
                if (close == std::string_view::npos) throw std::invalid_argument(rules[i].pattern);
                name = p.substr(1, close - 1);
                if (!name.empty() && name.front() == ':') name.remove_prefix(1);
                if (!name.empty() && name.back() == ':') name.remove_suffix(1);
                n.optional = true;
                p.remove_prefix(close + 1);
            } else {
                if (p[0] == ':') p.remove_prefix(1);
                size_t end = 0;
                while (end < p.size() && p[end] != ':' && p[end] != '[') ++end;
                name = p.substr(0, end);
                p.remove_prefix(end);
            }
            if (!name.empty() && name.back() == '#') {
                n.suffixed = true;
                name.remove_suffix(1);
            }
            n.long_upper = upper(name);
            for (char c : name)
                if (std::isupper(static_cast<unsigned char>(c))) n.short_upper.push_back(c);
            // A name without capitals has no short form and is refused as well as an empty one.
            if (n.long_upper.empty() || n.short_upper.empty()) throw std::invalid_argument(rules[i].pattern);
            suffixed += n.suffixed;
            e.nodes.push_back(std::move(n));
        }
        // The suffix limit keeps the slot index of match() inside Match::suffixes, which is
        // written there without a check.
        if (e.nodes.empty() || suffixed > kMaxSuffixes) throw std::invalid_argument(rules[i].pattern);
        entries_.push_back(std::move(e));
    }
}

int CommandTree::match(const Entry& e, const std::vector<HeaderNode>& nodes, Match* m) {
    // Depth-first over the optional nodes: taken or left out.
    struct Walk {
        const Entry& e;
        const std::vector<HeaderNode>& nodes;
        Match* m;
        // pi is the next pattern node, gi the next given node and slot the next free suffix place.
        // Success needs both lists used up together.
        int run(size_t pi, size_t gi, size_t slot) {
            if (pi == e.nodes.size()) return gi == nodes.size() ? 1 : 0;
            const PatternNode& pn = e.nodes[pi];
            int result = 0;
            if (gi < nodes.size()) {
                const HeaderNode& g = nodes[gi];
                const bool same = node_equal(g.mnemonic, pn.short_upper) || node_equal(g.mnemonic, pn.long_upper);
                // A number on a node whose pattern has no '#' makes the node differ, rather than
                // counting as a suffix out of range.
                if (same && (pn.suffixed || g.suffix == 0)) {
                    int suffix_ok = 1;
                    if (pn.suffixed) {
                        const int s = g.suffix ? g.suffix : kMinChannelSuffix;
                        // The walk goes on with a bad suffix, because -1 may be reported only if
                        // the rest of the header matches too.
                        if (s < kMinChannelSuffix || s > kMaxChannelSuffix) suffix_ok = -1;
                        m->suffixes[slot] = s;
                    }
                    const int rest = run(pi + 1, gi + 1, slot + pn.suffixed);
                    if (rest == 1 && suffix_ok == 1) return 1;
                    if (rest != 0) result = -1;
                }
            }
            if (pn.optional) {
                // A node left out still fills its slot with the default, which keeps later
                // suffixes in their places and overwrites what a failed attempt to take the node
                // wrote there.
                if (pn.suffixed) m->suffixes[slot] = kMinChannelSuffix;
                const int rest = run(pi + 1, gi, slot + pn.suffixed);
                if (rest == 1) return 1;
                if (rest == -1) result = -1;
            }
            return result;
        }
    };
    Walk w{e, nodes, m};
    return w.run(0, 0, 0);
}

CommandTree::Match CommandTree::resolve(const Header& header, const std::vector<HeaderNode>& nodes) const {
    bool suffix_out_of_range = false;
    for (const Entry& e : entries_) {
        if (e.common != header.common) continue;
        const bool allowed = header.query ? e.rule->query != nullptr : e.rule->set != nullptr;
        // Fresh for each entry, so no suffix from an earlier failed match is carried over.
        Match m;
        m.rule = e.rule;
        const int r = match(e, nodes, &m);
        if (r == 1 && allowed) return m;
        // Not thrown at once: a later entry may still match in full.
        if (r == -1 && allowed) suffix_out_of_range = true;
    }
    if (suffix_out_of_range) throw CommandFailure{Error{kHeaderSuffixOutOfRange, {}}};
    throw CommandFailure{Error{kUndefinedHeader, {}}};
}

}  // namespace scpi
