/*
 * Gathers a report as one flat list of items and renders it as indented text or as JSON. Nesting
 * exists only as Begin and End markers around the fields, so the readers of the list follow it
 * with a depth counter, or in json() with braces. Each field is stored in both its text and its
 * JSON form when it is added, which leaves text() and json() only layout to do. Every begin()
 * needs its end(), as json() writes one closing brace per End. select() cuts the list down for
 * good, so it belongs between filling and rendering.
 */
#include "report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace qzsim {
namespace {

std::string json_string(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up (UTF-8) compare above 0x20 and pass through unchanged;
    // as negative chars they would be escaped as control characters.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// "journal lines lost" becomes "journal_lines_lost".
std::string json_key(const std::string& key) {
    std::string k;
    for (char c : key) k += (c == ' ') ? '_' : c;
    return k;
}

}  // namespace

void Report::begin(const std::string& name) { items_.push_back({Item::Begin, name, "", ""}); }
void Report::end() { items_.push_back({Item::End, "", "", ""}); }

void Report::field(const std::string& key, const std::string& value) {
    items_.push_back({Item::Field, key, value, json_string(value)});
}

void Report::field(const std::string& key, double value, const char* unit) {
    char b[64];
    // JSON has no NaN or infinity, so these become null, and the text drops the unit.
    if (!std::isfinite(value)) {
        items_.push_back({Item::Field, key, "n/a", "null"});
        return;
    }
    // Six significant digits in both forms: 1234567 gives 1.23457e+06. The unit goes into the text
    // only.
    std::snprintf(b, sizeof b, "%.6g", value);
    std::string text = b;
    if (unit) text += std::string(" ") + unit;
    items_.push_back({Item::Field, key, text, b});
}

void Report::field(const std::string& key, int64_t value) {
    std::string v = std::to_string(value);
    items_.push_back({Item::Field, key, v, v});
}

void Report::field(const std::string& key, bool value) {
    items_.push_back({Item::Field, key, value ? "yes" : "no", value ? "true" : "false"});
}

// 255 reads 0x000000FF in the text and 255 in JSON, which has no hex numbers.
void Report::hex(const std::string& key, uint32_t value) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08" PRIX32, value);
    items_.push_back({Item::Field, key, b, std::to_string(value)});
}

void Report::code(const std::string& key, int64_t value, const std::string& meaning) {
    const std::string v = std::to_string(value);
    items_.push_back({Item::Field, key, v + " (" + meaning + ")", v});
}

std::vector<std::string> Report::sections() const {
    std::vector<std::string> names;
    int depth = 0;
    for (const auto& it : items_) {
        // The kind is tested first, so depth rises at every Begin, but only one met at depth 0
        // gives a name.
        if (it.kind == Item::Begin && depth++ == 0) names.push_back(it.key);
        if (it.kind == Item::End && depth > 0) --depth;
    }
    return names;
}

// All names are checked before anything is dropped, so an unknown one leaves the report as it was.
// An empty list of names matches no section and empties the report.
bool Report::select(const std::vector<std::string>& names, std::string* unknown) {
    const std::vector<std::string> all = sections();
    auto wanted = [&](const std::string& section) {
        // A section answers to its name as shown in the text or to its JSON key.
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& n) { return n == section || n == json_key(section); });
    };
    for (const std::string& n : names)
        if (std::none_of(all.begin(), all.end(), [&](const std::string& s) { return n == s || n == json_key(s); })) {
            *unknown = n;
            return false;
        }
    std::vector<Item> kept;
    int depth = 0;
    bool keep = false;
    for (const auto& it : items_) {
        // Decided once per outermost section; nested sections and fields, up to the closing End,
        // share its fate.
        if (depth == 0 && it.kind == Item::Begin) keep = wanted(it.key);
        if (it.kind == Item::Begin) ++depth;
        if (keep) kept.push_back(it);
        if (it.kind == Item::End && depth > 0) --depth;
    }
    items_ = std::move(kept);
    return true;
}

std::string Report::text() const {
    std::string out;
    int depth = 0;
    for (const auto& it : items_) {
        // Taken before depth changes, so a heading stands at its parent's level and its fields two
        // spaces further in.
        std::string indent(static_cast<size_t>(depth) * 2, ' ');
        switch (it.kind) {
        case Item::Begin:
            out += indent + it.key + ":\n";
            ++depth;
            break;
        case Item::End:
            if (depth > 0) --depth;
            break;
        case Item::Field:
            out += indent + it.key + ": " + it.text + "\n";
            break;
        }
    }
    return out;
}

std::string Report::json() const {
    std::string out = "{";
    // True while the object being written has no member yet, which is when no comma is due.
    bool first = true;
    for (const auto& it : items_) {
        switch (it.kind) {
        case Item::Begin:
            out += (first ? "" : ",") + json_string(json_key(it.key)) + ":{";
            first = true;
            break;
        case Item::End:
            out += "}";
            // The closed object is itself a member of the one around it, so whatever follows needs
            // a comma.
            first = false;
            break;
        case Item::Field:
            out += (first ? "" : ",") + json_string(json_key(it.key)) + ":" + it.json;
            first = false;
            break;
        }
    }
    return out + "}\n";
}

}  // namespace qzsim
