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
const char kExternalDtdKept[] = "an external DTD is set aside only in an ASCII-compatible encoding";
const char kExpansionRefused[] = "entity expansion beyond the limit";

// expat's own accounting of expansion counts markup and, in some versions,
// an entity's text more than once; its limits stay well above ours so that
// ours decide, and it only stops expansion that holds nothing (such as
// blanks inside an entity's tags).
constexpr unsigned long long kExpatThreshold = 8u * 1024u * 1024u;
constexpr float kExpatAmplification = 100.0f;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsPubidChar(char c) {
    return IsBlank(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("-'()+,./:=?;!*#@$_%", c) != nullptr;
}

// Reads the prolog's bytes before expat does; used only to find the
// external DTD's identifier, and expat still checks all of it.
class PrologScan {
public:
    PrologScan(char* bytes, size_t count) : p_(bytes), end_(bytes + count) {}

    // Blanks the external identifier of the DOCTYPE declaration, when there
    // is one, so that expat takes the document as standalone (an external
    // subset would make it let undeclared entities pass in attribute
    // values). Lines and columns stay where they were.
    void BlankExternalId() {
        while (SkipBlanks() || SkipPast("<?", "?>") || SkipPast("<!--", "-->")) {
        }
        if (!Take("<!DOCTYPE") || !SkipBlanks()) return;
        while (p_ < end_ && !IsBlank(*p_) && *p_ != '[' && *p_ != '>') ++p_;
        if (!SkipBlanks()) return;
        char* const from = p_;
        if (Take("SYSTEM")) {
            if (!SkipBlanks() || !Literal(false)) return;
        } else if (Take("PUBLIC")) {
            if (!SkipBlanks() || !Literal(true) || !SkipBlanks() || !Literal(false)) return;
        } else {
            return;
        }
        if (p_ == end_ || (!IsBlank(*p_) && *p_ != '[' && *p_ != '>')) return;
        for (char* c = from; c < p_; ++c) {
            if (!IsBlank(*c)) *c = ' ';
        }
    }

private:
    bool Take(const char* word) {
        const size_t n = std::strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }
    bool SkipBlanks() {
        char* const at = p_;
        while (p_ < end_ && IsBlank(*p_)) ++p_;
        return p_ != at;
    }
    bool SkipPast(const char* open, const char* close) {
        char* const at = p_;
        if (!Take(open)) return false;
        for (; p_ < end_; ++p_) {
            if (Take(close)) return true;
        }
        p_ = at;
        return false;
    }
    // A quoted literal; a public one holds only the characters it may.
    bool Literal(bool is_public) {
        if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
        const char quote = *p_++;
        for (; p_ < end_ && *p_ != quote; ++p_) {
            if (is_public && !IsPubidChar(*p_)) return false;
        }
        if (p_ == end_) return false;
        ++p_;
        return true;
    }

    char* p_;
    char* const end_;
};

}  // namespace

// Builds the model from expat's callbacks. Callbacks run inside C code, so
// none may let an exception out: each one records the failure and stops
// the parser instead.
class DocumentBuilder {
public:
    // `expansion_limit`: how many bytes of names, values, text, comments
    // and processing instructions the document may hold after expansion.
    DocumentBuilder(XML_Parser parser, XMLDocument* doc, size_t expansion_limit)
        : parser_(parser), doc_(doc), expansion_limit_(expansion_limit) {}

    static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** atts) {
        static_cast<DocumentBuilder*>(self)->Guard([&](DocumentBuilder& b) { b.Start(name, atts); });
    }
    static void XMLCALL OnEnd(void* self, const XML_Char*) {
        static_cast<DocumentBuilder*>(self)->Guard([](DocumentBuilder& b) {
            if (!b.open_.empty()) b.open_.pop_back();
        });
    }
    static void XMLCALL OnText(void* self, const XML_Char* text, int len) {
        static_cast<DocumentBuilder*>(self)->Guard([&](DocumentBuilder& b) { b.Text(text, len); });
    }
    static void XMLCALL OnComment(void* self, const XML_Char* text) {
        static_cast<DocumentBuilder*>(self)->Guard([&](DocumentBuilder& b) { b.Holds(std::strlen(text)); });
    }
    static void XMLCALL OnInstruction(void* self, const XML_Char* target, const XML_Char* data) {
        static_cast<DocumentBuilder*>(self)->Guard(
            [&](DocumentBuilder& b) { b.Holds(std::strlen(target) + std::strlen(data)); });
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
    // would vanish): such a document is refused before its elements. expat
    // says so before it names the external subset, which reaches it only
    // where the prolog could not be read as ASCII to blank it; the refusal
    // waits for the DOCTYPE's identifier, or its end, to say which it was.
    static int XMLCALL OnNotStandalone(void* self) {
        static_cast<DocumentBuilder*>(self)->not_standalone_ = true;
        return XML_STATUS_OK;
    }
    static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char* system_id,
                                  const XML_Char* public_id, int) {
        static_cast<DocumentBuilder*>(self)->Guard([&](DocumentBuilder& b) {
            if (system_id != nullptr || public_id != nullptr) b.Fail(kExternalDtdKept);
        });
    }
    static void XMLCALL OnDoctypeEnd(void* self) {
        static_cast<DocumentBuilder*>(self)->Guard([](DocumentBuilder& b) {
            if (b.not_standalone_) b.Fail(kOnlyInternalDtd);
        });
    }
    static void XMLCALL OnSkippedEntity(void* self, const XML_Char* name, int) {
        // Skipping would silently drop text; refuse instead.
        static_cast<DocumentBuilder*>(self)->Guard([&](DocumentBuilder& b) {
            b.Fail(std::string("entity '") + name + "' is not declared in the document");
        });
    }
    static int XMLCALL OnExternalEntity(XML_Parser parser, const XML_Char*, const XML_Char*,
                                        const XML_Char*, const XML_Char*) {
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

    // Everything the document holds counts here; without entities it never
    // holds more than the file.
    bool Holds(size_t bytes) {
        if (bytes > expansion_limit_ - held_) {
            Fail(kExpansionRefused);
            return false;
        }
        held_ += bytes;
        return true;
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
        if (!Holds(length) || !Charge(sizeof(XMLNode) + length)) return;
        XMLNode* parent = open_.empty() ? nullptr : open_.back();
        XMLNode* node = doc_->NewNode(XMLString(name, static_cast<int>(length)), parent);
        if (parent != nullptr) parent->children_.push_back(node);
        open_.push_back(node);
        // Both lists are sized first: an entry, once made, always finds its place.
        size_t count = 0, declarations = 0;
        for (; atts[count] != nullptr && atts[count + 1] != nullptr; count += 2)
            if (IsNameSpace(atts[count])) ++declarations;
        node->attributes_.reserve(count / 2 - declarations);
        node->namespaces_.reserve(declarations);
        for (size_t i = 0; i < count; i += 2) {
            const size_t nameLength = std::strlen(atts[i]), valueLength = std::strlen(atts[i + 1]);
            if (!Holds(nameLength + valueLength) || !Charge(sizeof(XMLAttribute) + nameLength + valueLength))
                return;
            // expat does not tell which quote the file used; render with '"'.
            if (IsNameSpace(atts[i])) {
                XMLString n(atts[i], static_cast<int>(nameLength));
                XMLString v(atts[i + 1], static_cast<int>(valueLength));
                void* room = doc_->Room(sizeof(XMLNameSpace), alignof(XMLNameSpace));
                node->namespaces_.push_back(new (room) XMLNameSpace(n, v, '"'));
            } else {
                void* room = doc_->Room(sizeof(XMLAttribute), alignof(XMLAttribute));
                node->attributes_.push_back(new (room) XMLAttribute(atts[i], static_cast<int>(nameLength), atts[i + 1],
                                                                    static_cast<int>(valueLength), '"'));
            }
        }
    }

    void Text(const XML_Char* text, int len) {
        if (len <= 0 || !Holds(static_cast<size_t>(len)) || open_.empty()) return;
        // Text is handed out widened (GetInnerText), so it costs its wide form too.
        if (!Charge(static_cast<size_t>(len) * (1 + sizeof(wchar_t)))) return;
        open_.back()->text_.append(text, static_cast<size_t>(len));
    }

    XML_Parser parser_;
    XMLDocument* doc_;
    const size_t expansion_limit_;
    size_t held_ = 0;
    std::vector<XMLNode*> open_;
    size_t entities_ = 0;
    size_t used_ = 0;
    bool not_standalone_ = false;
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
        if (count > static_cast<size_t>(INT_MAX)) {
            errors_.push_back(L"document too large");
            return nullptr;
        }
        std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
        // The bytes go straight into expat's own buffer, so they are not copied again.
        char* bytes = parser ? static_cast<char*>(XML_GetBuffer(parser.get(), static_cast<int>(count))) : nullptr;
        if (!parser || (bytes == nullptr && count > 0)) {
            errors_.push_back(L"out of memory");
            return nullptr;
        }
        if (!fill(bytes)) return nullptr;
        int length = static_cast<int>(count);
        UTF8Buffer input(bytes, length);
        if (input.ReadBOM()) {
            length -= input.Position();
            std::memmove(bytes, bytes + input.Position(), static_cast<size_t>(length));
        }
        PrologScan(bytes, static_cast<size_t>(length)).BlankExternalId();

        doc.reset(new XMLDocument());
        const size_t file = static_cast<size_t>(length);
        const size_t expansion_limit =
            file > kExpansionThreshold / kMaxAmplification ? file * kMaxAmplification : kExpansionThreshold;
        DocumentBuilder builder(parser.get(), doc.get(), expansion_limit);
        XML_SetUserData(parser.get(), &builder);
        XML_SetElementHandler(parser.get(), &DocumentBuilder::OnStart, &DocumentBuilder::OnEnd);
        XML_SetCharacterDataHandler(parser.get(), &DocumentBuilder::OnText);
        XML_SetCommentHandler(parser.get(), &DocumentBuilder::OnComment);
        XML_SetProcessingInstructionHandler(parser.get(), &DocumentBuilder::OnInstruction);
        XML_SetEntityDeclHandler(parser.get(), &DocumentBuilder::OnEntityDecl);
        XML_SetSkippedEntityHandler(parser.get(), &DocumentBuilder::OnSkippedEntity);
        XML_SetExternalEntityRefHandler(parser.get(), &DocumentBuilder::OnExternalEntity);
        XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetDoctypeDeclHandler(parser.get(), &DocumentBuilder::OnDoctype, &DocumentBuilder::OnDoctypeEnd);
        XML_SetNotStandaloneHandler(parser.get(), &DocumentBuilder::OnNotStandalone);
        XML_SetBillionLaughsAttackProtectionActivationThreshold(parser.get(), kExpatThreshold);
        XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), kExpatAmplification);

        // expat asks for a buffer that holds bytes; nothing at all is parsed from none.
        const XML_Status status = length > 0 ? XML_ParseBuffer(parser.get(), length, XML_TRUE)
                                             : XML_Parse(parser.get(), "", 0, XML_TRUE);
        if (builder.failed()) {
            errors_.push_back(Located(parser.get(), builder.failure()));
            return nullptr;
        }
        if (status != XML_STATUS_OK) {
            const XML_Error code = XML_GetErrorCode(parser.get());
            if (code == XML_ERROR_AMPLIFICATION_LIMIT_BREACH) {
                errors_.push_back(Located(parser.get(), kExpansionRefused));
                return nullptr;
            }
            const XML_LChar* text = XML_ErrorString(code);
            errors_.push_back(Located(parser.get(), text != nullptr ? text : "parse error"));
            return nullptr;
        }
        return doc.release();
    } catch (...) {
        doc.reset();
        try {
            errors_.push_back(L"out of memory");
        } catch (...) {
        }
        return nullptr;
    }
}

}  // namespace XML
