/*
 * Parses a block of XML with expat and builds the document from its callbacks. Parse has the
 * caller fill expat's buffer, drops a byte-order mark, registers the handlers and runs the parser
 * once over the whole input. The handlers keep a stack of open elements, whose top receives new
 * children and text. The first failure is recorded in the builder and stops the parser; Parse then
 * turns it into a located message and discards the partial document.
 */
#include "XMLReader.h"

#include <expat.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "XMLUTF8Buffer.h"
#include "XMLUtf8.h"

namespace XML {

namespace {

const char kOnlyInternalDtd[] = "only an internal DTD without parameter entities is allowed";

}  // namespace

// Builds the model from expat's callbacks. Callbacks run inside C code, so
// none may let an exception out: each one records the failure and stops
// the parser instead.
class DocumentBuilder {
public:
    // Both pointers are borrowed: the parser and the document must live as long as parsing runs.
    DocumentBuilder(XML_Parser parser, XMLDocument* doc) : parser_(parser), doc_(doc) {}

    static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** atts) {
        static_cast<DocumentBuilder*>(self)->Guard([&](DocumentBuilder& b) { b.Start(name, atts); });
    }
    static void XMLCALL OnEnd(void* self, const XML_Char*) {
        static_cast<DocumentBuilder*>(self)->Guard([](DocumentBuilder& b) {
            // The element stays in the document; only its turn as the receiver of children and
            // text ends.
            if (!b.open_.empty()) b.open_.pop_back();
        });
    }
    static void XMLCALL OnText(void* self, const XML_Char* text, int len) {
        static_cast<DocumentBuilder*>(self)->Guard([&](DocumentBuilder& b) { b.Text(text, len); });
    }
    static void XMLCALL OnEntityDecl(void* self, const XML_Char*, int is_parameter_entity, const XML_Char*,
                                     int, const XML_Char*, const XML_Char*, const XML_Char*,
                                     const XML_Char*) {
        static_cast<DocumentBuilder*>(self)->Guard([&](DocumentBuilder& b) {
            if (is_parameter_entity) {
                b.Fail(kOnlyInternalDtd);
            } else if (++b.entities_ > XMLReader::kMaxEntities) {
                b.Fail("too many entity declarations");
            }
        });
    }
    // An external subset, or a parameter entity, turns expat's check of
    // undeclared entities off (an undeclared one in an attribute value
    // would vanish): such a document is refused before its elements.
    static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char* system_id,
                                  const XML_Char* public_id, int) {
        static_cast<DocumentBuilder*>(self)->Guard([&](DocumentBuilder& b) {
            if (system_id != nullptr || public_id != nullptr) b.Fail(kOnlyInternalDtd);
        });
    }
    static int XMLCALL OnNotStandalone(void* self) {
        static_cast<DocumentBuilder*>(self)->Guard([](DocumentBuilder& b) { b.Fail(kOnlyInternalDtd); });
        // The error status makes expat stop as well; the reason recorded by Fail is the one
        // reported.
        return XML_STATUS_ERROR;
    }
    static void XMLCALL OnSkippedEntity(void* self, const XML_Char* name, int) {
        // Skipping would silently drop text; refuse instead.
        static_cast<DocumentBuilder*>(self)->Guard([&](DocumentBuilder& b) {
            b.Fail(std::string("entity '") + name + "' is not declared in the document");
        });
    }
    static int XMLCALL OnExternalEntity(XML_Parser parser, const XML_Char*, const XML_Char*,
                                        const XML_Char*, const XML_Char*) {
        // expat hands this callback the parser rather than the user data, so the builder is
        // fetched from it.
        auto* self = static_cast<DocumentBuilder*>(XML_GetUserData(parser));
        self->Guard([](DocumentBuilder& b) { b.Fail("external entities are not loaded"); });
        return XML_STATUS_ERROR;
    }

    bool failed() const { return failed_; }
    const std::string& failure() const { return failure_; }

private:
    // Runs one callback body and turns whatever it throws into a recorded failure. After a failure
    // it does nothing, because expat may still deliver a callback or two once it has been told to
    // stop.
    template <typename Fn>
    void Guard(Fn&& fn) {
        if (failed_) return;
        try {
            fn(*this);
        } catch (const std::bad_alloc&) {
            Fail("out of memory");
        } catch (...) {
            Fail("internal error");
        }
    }

    // Keeps the first reason only; later calls return at once.
    void Fail(const std::string& why) {
        if (failed_) return;
        // Set before the text is copied, so that the failure stands even if there is no memory for
        // its reason.
        failed_ = true;
        try {
            failure_ = why;
        } catch (...) {
        }
        // XML_FALSE makes the stop final: the parse cannot be resumed.
        XML_StopParser(parser_, XML_FALSE);
    }

    // Counts bytes against the model's limit before they are spent. A false return means that the
    // failure is already recorded and the caller must just leave.
    bool Charge(size_t bytes) {
        // Subtracting avoids an overflow of used_ + bytes, and cannot wrap since used_ never
        // passes the limit. With 100 bytes left, a charge of 100 passes and 101 fails.
        if (bytes > XMLReader::kMaxModelBytes - used_) {
            Fail("document too large");
            return false;
        }
        used_ += bytes;
        return true;
    }

    // The parser is created without namespace processing, so declarations arrive among the
    // ordinary attributes and are told apart here. "xmlns" and "xmlns:a" match, "xmlnsa" does not.
    static bool IsNameSpace(const char* name) {
        return name[0] == 'x' && (std::strcmp(name, "xmlns") == 0 || std::strncmp(name, "xmlns:", 6) == 0);
    }

    void Start(const XML_Char* name, const XML_Char** atts) {
        const size_t length = std::strlen(name);
        // Charging first also keeps the casts to int below exact, as no accepted length exceeds
        // kMaxModelBytes.
        if (!Charge(sizeof(XMLNode) + length)) return;
        // The innermost open element is the parent; the root finds the stack empty and gets null.
        XMLNode* parent = open_.empty() ? nullptr : open_.back();
        XMLNode* node = doc_->NewNode(XMLString(name, static_cast<int>(length)), parent);
        if (parent != nullptr) parent->children_.push_back(node);
        open_.push_back(node);
        // Both lists are sized first: an entry, once made, always finds its place.
        size_t count = 0, declarations = 0;
        // atts alternates names and values up to a null, so count is twice the number of pairs.
        // Three pairs with one declaration give count 6 and reserve two attributes and one
        // declaration.
        for (; atts[count] != nullptr && atts[count + 1] != nullptr; count += 2)
            if (IsNameSpace(atts[count])) ++declarations;
        node->attributes_.reserve(count / 2 - declarations);
        node->namespaces_.reserve(declarations);
        for (size_t i = 0; i < count; i += 2) {
            const size_t nameLength = std::strlen(atts[i]), valueLength = std::strlen(atts[i + 1]);
            // Leaving halfway is fine for the model: the lists hold only finished entries, and the
            // failed document is discarded.
            if (!Charge(sizeof(XMLAttribute) + nameLength + valueLength)) return;
            // expat does not tell which quote the file used; render with '"'.
            if (IsNameSpace(atts[i])) {
                // The constructor moves from its arguments, so it needs named strings; an
                // attribute is built straight from the bytes instead.
                XMLString n(atts[i], static_cast<int>(nameLength));
                XMLString v(atts[i + 1], static_cast<int>(valueLength));
                void* room = doc_->Room(sizeof(XMLNameSpace), alignof(XMLNameSpace));
                // With the place reserved, push_back cannot throw, so a constructed entry is
                // always in the list whose destructor loop ends it.
                node->namespaces_.push_back(new (room) XMLNameSpace(n, v, '"'));
            } else {
                void* room = doc_->Room(sizeof(XMLAttribute), alignof(XMLAttribute));
                node->attributes_.push_back(new (room) XMLAttribute(atts[i], static_cast<int>(nameLength), atts[i + 1],
                                                                    static_cast<int>(valueLength), '"'));
            }
        }
    }

    void Text(const XML_Char* text, int len) {
        if (open_.empty() || len <= 0) return;
        // Text is handed out widened (GetInnerText), so it costs its wide form too.
        if (!Charge(static_cast<size_t>(len) * (1 + sizeof(wchar_t)))) return;
        // expat may deliver one run of text in several pieces, so each is appended.
        open_.back()->text_.append(text, static_cast<size_t>(len));
    }

    XML_Parser parser_;
    XMLDocument* doc_;
    std::vector<XMLNode*> open_;
    size_t entities_ = 0;
    size_t used_ = 0;
    bool failed_ = false;
    std::string failure_;
};

namespace {

struct ParserFree {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// Prefixes a message with the parser's current position, so it must be called before the parser is
// freed. expat counts columns from 0, hence the + 1. The text is decoded because an entity name in
// it may hold UTF-8.
std::wstring Located(XML_Parser parser, const std::string& what) {
    const std::string text = "line " + std::to_string(XML_GetCurrentLineNumber(parser)) +
                             ", column " + std::to_string(XML_GetCurrentColumnNumber(parser) + 1) +
                             ": " + what;
    return utf8::Decode(text.data(), text.size());
}

}  // namespace

XMLDocument* XMLReader::XMLReadString(char* bytes, int count) {
    if (bytes == nullptr || count < 0) {
        errors_.clear();
        try {
            errors_.push_back(L"no input");
        } catch (...) {
        }
        return nullptr;
    }
    return Parse(static_cast<size_t>(count), [&](char* into) {
        // An empty input is accepted here and left for the parser to reject; the copy is skipped
        // because the target may then be null.
        if (count > 0) std::memcpy(into, bytes, static_cast<size_t>(count));
        return true;
    });
}

XMLDocument* XMLReader::Parse(size_t count, const std::function<bool(char*)>& fill) {
    std::unique_ptr<XMLDocument> doc;
    try {
        errors_.clear();
        // expat takes its lengths as int, so a larger count must be refused before the casts.
        if (count > static_cast<size_t>(INT_MAX)) {
            errors_.push_back(L"document too large");
            return nullptr;
        }
        std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
        // The bytes go straight into expat's own buffer, so they are not copied again.
        char* bytes = parser ? static_cast<char*>(XML_GetBuffer(parser.get(), static_cast<int>(count))) : nullptr;
        // A null buffer is an error only when bytes were asked for.
        if (!parser || (bytes == nullptr && count > 0)) {
            errors_.push_back(L"out of memory");
            return nullptr;
        }
        if (!fill(bytes)) return nullptr;
        int length = static_cast<int>(count);
        UTF8Buffer input(bytes, length);
        if (input.ReadBOM()) {
            // expat reads from the start of its buffer, so the rest moves down over the mark: 103
            // bytes with a mark become 100. The areas overlap, hence memmove.
            length -= input.Position();
            std::memmove(bytes, bytes + input.Position(), static_cast<size_t>(length));
        }

        doc.reset(new XMLDocument());
        DocumentBuilder builder(parser.get(), doc.get());
        // Every handler gets this pointer or fetches it, so the builder must stay in place until
        // parsing ends.
        XML_SetUserData(parser.get(), &builder);
        XML_SetElementHandler(parser.get(), &DocumentBuilder::OnStart, &DocumentBuilder::OnEnd);
        XML_SetCharacterDataHandler(parser.get(), &DocumentBuilder::OnText);
        XML_SetEntityDeclHandler(parser.get(), &DocumentBuilder::OnEntityDecl);
        XML_SetSkippedEntityHandler(parser.get(), &DocumentBuilder::OnSkippedEntity);
        XML_SetExternalEntityRefHandler(parser.get(), &DocumentBuilder::OnExternalEntity);
        XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetStartDoctypeDeclHandler(parser.get(), &DocumentBuilder::OnDoctype);
        XML_SetNotStandaloneHandler(parser.get(), &DocumentBuilder::OnNotStandalone);
        // Entity expansion is bounded by size, not only by ratio: past the
        // threshold, entities may add at most as much as the file holds.
        XML_SetBillionLaughsAttackProtectionActivationThreshold(parser.get(), kExpansionThreshold);
        XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), kMaxAmplification);

        // expat asks for a buffer that holds bytes; nothing at all is parsed from none.
        const XML_Status status = length > 0 ? XML_ParseBuffer(parser.get(), length, XML_TRUE)
                                             : XML_Parse(parser.get(), "", 0, XML_TRUE);
        // Checked before the status, since a stopped parser also reports an error, but only a
        // general one about the abort.
        if (builder.failed()) {
            errors_.push_back(Located(parser.get(), builder.failure()));
            return nullptr;
        }
        if (status != XML_STATUS_OK) {
            const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(parser.get()));
            errors_.push_back(Located(parser.get(), text != nullptr ? text : "parse error"));
            return nullptr;
        }
        // Ownership passes to the caller only here; each earlier return lets doc delete the
        // partial model.
        return doc.release();
    } catch (...) {
        // Frees the model first, so that the message has memory to go into. Anything thrown above
        // ends here, also from fill(), and gets the same message.
        doc.reset();
        try {
            errors_.push_back(L"out of memory");
        } catch (...) {
        }
        return nullptr;
    }
}

}  // namespace XML
