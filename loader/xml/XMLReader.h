// Reads the bytes of an XML file into an XMLDocument, on expat.
//
// Hostile input is refused rather than followed: no external entity or DTD
// is ever fetched (a reference to an external entity is an error). An
// external DTD may be declared; it is set aside unread, so the document
// means what it holds itself and every entity it does not declare is an
// error. A parameter entity is refused (expat would then let an undeclared
// entity in an attribute value vanish). A document may declare at most
// kMaxEntities entities (which also bounds expat's own recursion through
// nested entities). What a document holds after expansion (names, values,
// text, comments and processing instructions) may reach kExpansionThreshold
// bytes, or kMaxAmplification times the file when that is more: beyond it
// the document is refused with one message, whichever expat version reads
// it. The document model may take at most kMaxModelBytes, text counted with
// its wide form. The model is built and released without recursion, so
// nesting depth costs no stack.
#ifndef QZ_XML_XMLREADER_H
#define QZ_XML_XMLREADER_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "XMLDocument.h"

namespace XML {

class XMLReader {
public:
    static constexpr size_t kMaxEntities = 256;
    static constexpr size_t kMaxModelBytes = 16u * 1024u * 1024u;
    static constexpr size_t kExpansionThreshold = 1024u * 1024u;
    static constexpr size_t kMaxAmplification = 2;

    XMLReader() = default;
    ~XMLReader() = default;
    XMLReader(const XMLReader&) = delete;
    XMLReader& operator=(const XMLReader&) = delete;

    // A document the caller owns (delete), or null with the reasons in
    // GetErrorList(). The bytes need no terminating zero and are not kept.
    // Never throws.
    XMLDocument* XMLReadString(char* bytes, int count);
    // The same for `count` bytes that fill() puts at the place it is given
    // (the parser's own buffer, so they are not copied again); null without
    // an error of its own when fill() returns false.
    XMLDocument* XMLReadFilled(size_t count, const std::function<bool(char*)>& fill) { return Parse(count, fill); }
    // One text per problem of the last read; empty after a successful one.
    std::vector<std::wstring> GetErrorList() const { return errors_; }

private:
    XMLDocument* Parse(size_t count, const std::function<bool(char*)>& fill);

    std::vector<std::wstring> errors_;
};

}  // namespace XML

#endif
