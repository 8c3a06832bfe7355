// qz-sim verbs: each registers itself from its own source file.
#ifndef QZSIM_VERB_H
#define QZSIM_VERB_H

#include <string>
#include <vector>

namespace qzsim {

struct Verb {
    const char* name;
    const char* usage;     // e.g. "peek DIR WINDOW OFFSET [COUNT]"
    const char* summary;   // one line for --help
    // args excludes the verb itself; returns the process exit status.
    int (*run)(const std::vector<std::string>& args);
};

void register_verb(const Verb& verb);
const std::vector<Verb>& verbs();
// Prints "qz-sim: <message>" to stderr and returns 2.
int fail(const std::string& message);
int usage_error(const Verb& verb);

}  // namespace qzsim

#define QZSIM_REGISTER_VERB(ident, ...)                                  \
    namespace {                                                          \
    struct ident##VerbRegistrar {                                        \
        ident##VerbRegistrar() { ::qzsim::register_verb(__VA_ARGS__); }  \
    } ident##_verb_registrar_instance;                                   \
    }

#endif
