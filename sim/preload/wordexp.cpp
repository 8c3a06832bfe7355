// wordexp expands pathname patterns with libc's own glob, beneath the
// interposers, so "/sys/*" would expand against the host's /sys. On a board
// each word that is a plain pattern (unquoted *, ? or [, and nothing for
// the shell to expand first) is expanded here with the interposed glob and
// handed on to libc's wordexp quoted: the board's names, or the word itself
// where nothing matches, as wordexp gives it. Words with $, ` or ~ are
// libc's to expand.
#include <glob.h>
#include <wordexp.h>

#include <cstring>
#include <string>

#include "dispatch.h"
#include "real.h"

namespace d = qzsim::dispatch;
namespace r = qzsim::real;

namespace {

std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void add_literal(char c, std::string* pattern, std::string* literal) {
    if (std::strchr("*?[]\\", c)) *pattern += '\\';
    *pattern += c;
    *literal += c;
}

// One word of words from at: its pattern for glob (quoted characters
// escaped) and its text after quote removal; false when the word is not a
// plain pattern. *at ends past the word.
bool scan_word(const std::string& words, size_t* at, std::string* pattern, std::string* literal) {
    bool glob_char = false, expands = false;
    char quote = 0;
    size_t i = *at;
    for (; i < words.size(); ++i) {
        const char c = words[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else add_literal(c, pattern, literal);
        } else if (quote == '"') {
            if (c == '"') quote = 0;
            else if (c == '\\' && i + 1 < words.size() && std::strchr("$`\"\\\n", words[i + 1])) add_literal(words[++i], pattern, literal);
            else if (c == '$' || c == '`') expands = true;
            else add_literal(c, pattern, literal);
        } else if (c == ' ' || c == '\t' || c == '\n') {
            break;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\' && i + 1 < words.size()) {
            add_literal(words[++i], pattern, literal);
        } else if (std::strchr("$`~|&;<>(){}", c)) {
            expands = true;  // libc's to expand, or to refuse
        } else {
            if (c == '*' || c == '?' || c == '[') glob_char = true;
            *pattern += c;
            *literal += c;
        }
    }
    *at = i;
    return glob_char && !expands && !quote;
}

// words with each plain pattern expanded by the interposed glob.
std::string with_patterns_expanded(const std::string& words) {
    std::string out;
    size_t at = 0;
    while (at < words.size()) {
        if (std::strchr(" \t\n", words[at])) {
            out += words[at++];
            continue;
        }
        const size_t start = at;
        std::string pattern, literal;
        if (!scan_word(words, &at, &pattern, &literal)) {
            out.append(words, start, at - start);
            continue;
        }
        glob_t g{};
        if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i) out += (i ? " " : "") + quoted(g.gl_pathv[i]);
        } else {
            out += quoted(literal);
        }
        globfree(&g);
    }
    return out;
}

}  // namespace

extern "C" int wordexp(const char* words, wordexp_t* we, int flags) {
    if (!d::active() || !words) return r::next_wordexp()(words, we, flags);
    return r::next_wordexp()(with_patterns_expanded(words).c_str(), we, flags);
}
