// Resolves headers against the command table: long and short forms, any
// case, optional nodes, channel suffixes, and the current path that
// SCPI-99 keeps between the units of one message.
#ifndef QZ_SCPI_TREE_H
#define QZ_SCPI_TREE_H

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "scpi_command.h"
#include "scpi_parser.h"

namespace scpi {

class CommandTree {
public:
    // The rules must outlive the tree. A malformed pattern is a defect of
    // the table: the constructor throws std::invalid_argument naming it.
    CommandTree(const CommandRule* rules, size_t count);

    struct Match {
        const CommandRule* rule = nullptr;
        std::array<int, kMaxSuffixes> suffixes{};
    };

    // The command of a header whose nodes are absolute; throws
    // CommandFailure (-113, -114) when there is none.
    Match resolve(const Header& header, const std::vector<HeaderNode>& nodes) const;

    const CommandRule* rules() const { return specs_; }
    size_t size() const { return count_; }

private:
    struct PatternNode {
        std::string long_upper;
        std::string short_upper;
        bool optional = false;
        bool suffixed = false;
    };
    struct Entry {
        const CommandRule* rule;
        bool common;
        std::vector<PatternNode> nodes;
    };

    // 1: matched; 0: no match; -1: matched but for a suffix out of range.
    static int match(const Entry& e, const std::vector<HeaderNode>& nodes, Match* m);

    const CommandRule* specs_;
    size_t count_;
    std::vector<Entry> entries_;
};

}  // namespace scpi

#endif
