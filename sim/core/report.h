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
