// What "qz-sim show" prints: each device contributes sections of fields,
// rendered as text for a person or as JSON.
#ifndef QZSIM_REPORT_H
#define QZSIM_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

namespace qzsim {

class Report {
public:
    void begin(const std::string& name);   // nested object / indented block
    void end();
    void field(const std::string& key, const std::string& value);
    void field(const std::string& key, const char* value) { field(key, std::string(value)); }
    void field(const std::string& key, double value, const char* unit = nullptr);
    void field(const std::string& key, int64_t value);
    void field(const std::string& key, bool value);
    void hex(const std::string& key, uint32_t value);
    // A code and what it means: "2 (input 1 rising)" as text, the number in JSON.
    void code(const std::string& key, int64_t value, const std::string& meaning);

    // The names of the top-level sections, in order.
    std::vector<std::string> sections() const;
    // Keeps only the top-level sections named (as shown, or with
    // underscores for blanks as in JSON); false, keeping all, when a name
    // is not one of them.
    bool select(const std::vector<std::string>& names, std::string* unknown);

    std::string text() const;
    std::string json() const;

private:
    struct Item {
        enum Kind { Begin, End, Field } kind;
        std::string key, text, json;
    };
    std::vector<Item> items_;
};

}  // namespace qzsim

#endif
