// The XML reader core: document model, text conversions, errors, hostile input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "XMLReader.h"

namespace {

using XML::XMLDocument;
using XML::XMLNode;
using XML::XMLReader;
using XML::XMLString;

// The result of one read, owned apart from the reader. A refused text leaves doc null and the
// reasons in errors.
struct Parsed {
    std::unique_ptr<XMLDocument> doc;
    std::vector<std::wstring> errors;
};

// The text is taken by value because XMLReadString wants a writable pointer. Text and reader both
// die on return, so the errors are copied out first, and every test that uses the document
// afterwards also relies on it holding its own data.
Parsed Parse(std::string text) {
    Parsed p;
    auto reader = std::make_unique<XMLReader>();
    p.doc.reset(reader->XMLReadString(&text[0], static_cast<int>(text.size())));
    p.errors = reader->GetErrorList();
    return p;
}

// Gives one UTF-8 string with a line per error, fit for find() with narrow text and for failure
// messages.
std::string Joined(const std::vector<std::wstring>& errors) {
    std::string out;
    for (const auto& e : errors) out += XMLString::toString(e) + "\n";
    return out;
}

// Covers what becomes a node, an attribute, a namespace or text, and in which order nodes are
// found.
TEST(XMLReader, BuildsElementsAttributesAndTextInDocumentOrder) {
    Parsed p = Parse(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<root xmlns:r='urn:regs' kind=\"chip\">\n"
        "  <!-- a comment is no child -->\n"
        "  <outer><item n='1'>caf\xC3\xA9 &amp; <![CDATA[<raw>]]><sub/>tail</item></outer>\n"
        "  <item n='2'/>\n"
        "  <?pi ignored?>\n"
        "</root>");
    ASSERT_TRUE(p.errors.empty()) << Joined(p.errors);
    ASSERT_NE(p.doc, nullptr);

    XMLNode* root = p.doc->Root();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Name().getText(), "root");
    // Only the two elements count; the comment, the processing instruction and the whitespace
    // between them add no child.
    ASSERT_EQ(root->GetChildNodes().size(), 2u);
    EXPECT_STREQ(root->GetChildNodes()[0]->Name().getText(), "outer");
    EXPECT_STREQ(root->GetChildNodes()[1]->Name().getText(), "item");

    // Namespace declarations are kept apart from the attributes.
    ASSERT_NE(root->GetAttributesByName(XMLString("kind")), nullptr);
    EXPECT_EQ(root->GetAttributesByName(XMLString("kind"))->Value(), L"chip");
    EXPECT_EQ(root->GetAttributesByName(XMLString("xmlns:r")), nullptr);
    ASSERT_EQ(root->GetNameSpaces().size(), 1u);
    EXPECT_EQ(root->GetNameSpaces()[0]->getName(), L"r");
    EXPECT_STREQ(root->GetNameSpaces()[0]->getPath().getText(), "urn:regs");

    // The first of a name in document order is the nested one.
    XMLNode* item = p.doc->FindFirstNodeByName(XMLString("item"));
    ASSERT_NE(item, nullptr);
    // The value 1 tells the nested item from its namesake, a direct child of the root with n='2'.
    // The search goes down into "outer" before it moves on to the next sibling.
    EXPECT_EQ(item->GetAttributesByName(XMLString("n"))->ValueString(), "1");
    EXPECT_EQ(item->Parent(), root->GetChildNodes()[0]);
    // The inner text joins the pieces on both sides of <sub/>: the decoded letter, the resolved
    // &amp;, the CDATA content taken literally, and "tail".
    EXPECT_EQ(item->GetInnerText(), L"caf\u00E9 & <raw>tail");
    ASSERT_EQ(item->GetChildNodes().size(), 1u);
    EXPECT_EQ(item->GetChildNodes()[0]->GetInnerText(), L"");
    EXPECT_EQ(item->GetAttributesByName(XMLString("missing")), nullptr);

    EXPECT_EQ(p.doc->FindFirstNodeByName(XMLString("nothing")), nullptr);
    EXPECT_EQ(p.doc->FindFirstNodeByName(XMLString("pi")), nullptr);
}

TEST(XMLReader, TheDocumentOutlivesReaderAndBytes) {
    // Declared outside the block so that it is still reachable after the reader and the bytes are
    // gone.
    XMLDocument* doc;
    {
        std::string text = "\xEF\xBB\xBF<a><b>x</b></a>";   // with a byte-order mark
        XMLReader reader;
        doc = reader.XMLReadString(&text[0], static_cast<int>(text.size()));
        ASSERT_TRUE(reader.GetErrorList().empty()) << Joined(reader.GetErrorList());
        // Overwrites the bytes while they still exist: a document that pointed into them would now
        // show '#' instead of "x".
        text.assign(text.size(), '#');
    }
    std::unique_ptr<XMLDocument> owned(doc);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->FindFirstNodeByName(XMLString("b"))->GetInnerText(), L"x");
}

TEST(XMLReader, ReportsEachReadsOwnErrors) {
    const char* bad[] = {
        "",                                   // no element
        "<a><b></a>",                         // mismatched tag
        "<a x='1' x='2'/>",                   // duplicate attribute
        "<a>&undefined;</a>",                 // undeclared entity
        "<a/><b/>",                           // junk after the root
        "<a>\xC3</a>",                        // broken UTF-8
        "<?xml version='1.0' encoding='KOI8-R'?><a/>",   // encoding expat does not know
    };
    // One reader serves all the texts, so an error list that was not cleared between reads would
    // show up at the good document below.
    XMLReader reader;
    for (const char* text : bad) {
        std::string copy = text;
        std::unique_ptr<XMLDocument> doc(reader.XMLReadString(&copy[0], static_cast<int>(copy.size())));
        EXPECT_EQ(doc, nullptr) << text;
        ASSERT_FALSE(reader.GetErrorList().empty()) << text;
        // rfind with start position 0 can only match at the beginning, so this checks that the
        // first error starts with its line.
        EXPECT_EQ(XMLString::toString(reader.GetErrorList()[0]).rfind("line ", 0), 0u)
            << Joined(reader.GetErrorList());
    }
    std::string good = "<a/>";
    std::unique_ptr<XMLDocument> doc(reader.XMLReadString(&good[0], 4));
    // A read after seven failures succeeds and leaves the list empty: neither errors nor parser
    // state carry over.
    EXPECT_NE(doc, nullptr);
    EXPECT_TRUE(reader.GetErrorList().empty());

    // Null bytes and a negative count are reported like a parse error, with a null document and an
    // entry in the list, not by an exception.
    EXPECT_EQ(reader.XMLReadString(nullptr, 4), nullptr);
    EXPECT_FALSE(reader.GetErrorList().empty());
    EXPECT_EQ(reader.XMLReadString(&good[0], -1), nullptr);
    EXPECT_FALSE(reader.GetErrorList().empty());
}

TEST(XMLReader, ReadsOnlyCountBytesWithoutATerminator) {
    std::string text = "<a>12</a>GARBAGE";
    XMLReader reader;
    // "<a>12</a>" is 3 + 2 + 4 = 9 bytes. One byte more would bring in text after the root, which
    // is an error.
    std::unique_ptr<XMLDocument> doc(reader.XMLReadString(&text[0], 9));
    ASSERT_NE(doc, nullptr) << Joined(reader.GetErrorList());
    EXPECT_EQ(doc->Root()->GetInnerText(), L"12");
}

TEST(XMLReader, LoadsNoExternalEntityOrDtd) {
    char path[] = "/tmp/qz_xml_ext_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(path);
        out << "<!ENTITY secret 'SECRET'>\n<!ATTLIST r extra CDATA 'loaded'>\n";
    }
    const std::string file = path;

    // The external subset is never fetched: its default attribute is not
    // there and its entity is undeclared.
    Parsed subset = Parse("<!DOCTYPE r SYSTEM '" + file + "'><r/>");
    ASSERT_NE(subset.doc, nullptr) << Joined(subset.errors);
    EXPECT_EQ(subset.doc->Root()->GetAttributesByName(XMLString("extra")), nullptr);
    Parsed used = Parse("<!DOCTYPE r SYSTEM '" + file + "'><r>&secret;</r>");
    EXPECT_EQ(used.doc, nullptr);
    EXPECT_NE(Joined(used.errors).find("undefined entity"), std::string::npos) << Joined(used.errors);

    // A reference to an external general entity is an error.
    Parsed external = Parse("<!DOCTYPE r [<!ENTITY e SYSTEM '" + file + "'>]><r>&e;</r>");
    EXPECT_EQ(external.doc, nullptr);
    EXPECT_NE(Joined(external.errors).find("external entities are not loaded"), std::string::npos)
        << Joined(external.errors);

    // So is a parameter entity pulling in a file.
    Parsed param = Parse("<!DOCTYPE r [<!ENTITY % p SYSTEM '" + file + "'>%p;]><r>&secret;</r>");
    EXPECT_EQ(param.doc, nullptr);
    std::remove(path);
}

TEST(XMLReader, AnExternalDtdIsDeclaredButNeverRead) {
    // What the document itself holds loads as if the declaration were not there.
    const char* loads[] = {
        "<!DOCTYPE regs SYSTEM \"regs.dtd\"><regs v='1'>x</regs>",
        "<!DOCTYPE regs PUBLIC \"-//Quazel//regs\" 'regs.dtd'><regs v='1'>x</regs>",
        ("<?xml version='1.0' standalone='no'?>\n<!-- set -->\n<?pi x?>\n"
         "<!DOCTYPE\tregs\nSYSTEM\n'a\"b.dtd'><regs v='1'>x</regs>"),
        "<?xml version='1.0' standalone='yes'?><!DOCTYPE regs SYSTEM 'regs.dtd'><regs v='1'>x</regs>",
        "\xEF\xBB\xBF<!DOCTYPE regs SYSTEM 'regs.dtd'><regs v='1'>x</regs>",
        "<!DOCTYPE regs SYSTEM 'regs.dtd'[<!ENTITY one '1'>]><regs v='&one;'>x</regs>",
        "<!DOCTYPE regs PUBLIC '-//q' \"regs.dtd\" [<!ENTITY x 'x'>]><regs v='&#49;'>&x;</regs>",
    };
    for (const char* text : loads) {
        Parsed p = Parse(text);
        ASSERT_NE(p.doc, nullptr) << text << ": " << Joined(p.errors);
        EXPECT_EQ(p.doc->Root()->GetAttributesByName(XMLString("v"))->Value(), L"1") << text;
        EXPECT_EQ(p.doc->Root()->GetInnerText(), L"x") << text;
    }
    // Only an ASCII-compatible prolog is read ahead of expat; in UTF-16 the
    // declaration stays, and the document is refused rather than read with
    // undeclared entities let through.
    const auto utf16 = [](const std::string& ascii) {
        std::string out = "\xFF\xFE";
        for (char c : ascii) out += std::string{c, '\0'};
        return out;
    };
    Parsed wide = Parse(utf16("<r v='1'>x</r>"));
    ASSERT_NE(wide.doc, nullptr) << Joined(wide.errors);
    EXPECT_EQ(wide.doc->Root()->GetInnerText(), L"x");
    Parsed kept = Parse(utf16("<!DOCTYPE r SYSTEM 'regs.dtd'><r v='1'>x</r>"));
    EXPECT_EQ(kept.doc, nullptr);
    EXPECT_NE(Joined(kept.errors).find("an external DTD is set aside only in an ASCII-compatible encoding"),
              std::string::npos)
        << Joined(kept.errors);
    // An error is still placed where it is in the file (at the closing tag's name).
    Parsed late = Parse("<!DOCTYPE regs SYSTEM 'regs.dtd'>\n<regs><a></regs>");
    EXPECT_EQ(Joined(late.errors), "line 2, column 12: mismatched tag\n");
}

TEST(XMLReader, EveryUndeclaredEntityIsAnError) {
    // A parameter entity would let expat drop an undeclared entity from an
    // attribute value without a word; an external DTD, never read, declares
    // nothing.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"<!DOCTYPE r SYSTEM 'rs.dtd'><r value='&on;'/>", "undefined entity"},
        {"<!DOCTYPE r PUBLIC '-//q//rs' 'rs.dtd'><r value='&on;'/>", "undefined entity"},
        {"<!DOCTYPE r SYSTEM 'rs.dtd'><r>&on;</r>", "undefined entity"},
        {"<!DOCTYPE r SYSTEM 'rs.dtd' [<!ENTITY v '&on;'>]><r value='&v;'/>", "undefined entity"},
        {"<!DOCTYPE r [<!ENTITY % p ''>%p;]><r write='val&mode;ue'/>", "only an internal DTD"},
        {"<!DOCTYPE r [<!ENTITY % p \"<!ENTITY on '1'>\">%p;]><r value='&on;'/>", "only an internal DTD"},
        {"<?xml version='1.0' standalone='yes'?><!DOCTYPE r [<!ENTITY % p ''>%p;]><r value='1'/>",
         "only an internal DTD"},
        {"<!DOCTYPE r [%undeclared;]><r value='1'/>", "only an internal DTD"},
        {"<r value='&on;'/>", "undefined entity"},
        {"<!DOCTYPE r [<!ENTITY off '0'>]><r value='&on;'/>", "undefined entity"},
        {"<!DOCTYPE r [<!ENTITY off '0'>]><r>&on;</r>", "undefined entity"},
    };
    for (const auto& c : cases) {
        Parsed p = Parse(c.text);
        EXPECT_EQ(p.doc, nullptr) << c.text;
        EXPECT_NE(Joined(p.errors).find(c.error), std::string::npos) << c.text << ": " << Joined(p.errors);
    }
    // A declared entity of an internal DTD is fine.
    Parsed declared = Parse("<!DOCTYPE r [<!ENTITY on '1'>]><r value='&on;'/>");
    ASSERT_NE(declared.doc, nullptr) << Joined(declared.errors);
    EXPECT_EQ(declared.doc->Root()->GetAttributesByName(XMLString("value"))->Value(), L"1");
}

// A document whose one element <r> holds `uses` copies of a `chunk`-byte
// entity, in its text or in an attribute, then `literal` bytes of its own.
// What it expands to is every name, value and text it holds after expansion:
// 1 + chunk * uses + literal bytes ('r', or 'r' and 'v' for the attribute).
std::string Expanding(size_t chunk, size_t uses, size_t literal, bool in_attribute = false) {
    std::string refs;
    for (size_t i = 0; i < uses; ++i) refs += "&a;";
    const std::string head = "<!DOCTYPE r [<!ENTITY a '" + std::string(chunk, 'x') + "'>]><r";
    if (in_attribute) return head + " v='" + refs + std::string(literal - 1, 'y') + "'/>";
    return head + ">" + refs + std::string(literal, 'y') + "</r>";
}

TEST(XMLReader, EntityExpansionIsBoundedBySize) {
    const std::string refused = "entity expansion beyond the limit";
    const size_t threshold = XMLReader::kExpansionThreshold;
    // A small document may expand to the threshold, in text or attributes.
    const size_t kb = 1024, uses = threshold / kb - 1, literal = threshold - 1 - kb * uses;
    // A larger one to twice its own size: each literal byte adds one to
    // both, so the first try tells how many make the two equal.
    const std::string probe = Expanding(100000, 8, 0);
    const size_t ratio_literal = 1 + 100000 * 8 - 2 * probe.size();
    ASSERT_GT(1 + 100000 * 8 + ratio_literal, threshold);   // the ratio decides, not the threshold
    const struct {
        std::string text;
        bool loads;
    } cases[] = {
        {Expanding(kb, uses, literal), true},
        {Expanding(kb, uses, literal + 1), false},
        {Expanding(kb, uses, literal, true), true},
        {Expanding(kb, uses, literal + 1, true), false},
        {Expanding(100000, 8, ratio_literal), true},
        {Expanding(100000, 8, ratio_literal - 1), false},
        // 190 KB of file expanding into 15 MB of one element's text.
        {"<!DOCTYPE r [<!ENTITY a '" + std::string(190000, 'x') + "'><!ENTITY b '" + [] {
             std::string t;
             for (int i = 0; i < 79; ++i) t += "&a;";
             return t;
         }() + "'>]><r><bus_name>&b;</bus_name></r>",
         false},
    };
    for (const auto& c : cases) {
        Parsed p = Parse(c.text);
        const std::string what = std::to_string(c.text.size()) + " bytes: " + Joined(p.errors);
        if (c.loads) {
            ASSERT_NE(p.doc, nullptr) << what;
        } else {
            EXPECT_EQ(p.doc, nullptr) << what;
            EXPECT_EQ(Joined(p.errors).substr(Joined(p.errors).find(": ", 5) + 2), refused + "\n") << what;
        }
    }
}

TEST(XMLReader, InternalEntitiesExpandWithinLimits) {
    // Two levels: &ww; becomes &w;&w;, which becomes "widewide". Attribute values and element text
    // both have to resolve it.
    Parsed p = Parse("<!DOCTYPE r [<!ENTITY w 'wide'><!ENTITY ww '&w;&w;'>]><r v='&ww;'>&ww;</r>");
    ASSERT_NE(p.doc, nullptr) << Joined(p.errors);
    EXPECT_EQ(p.doc->Root()->GetInnerText(), L"widewide");
    EXPECT_EQ(p.doc->Root()->GetAttributesByName(XMLString("v"))->Value(), L"widewide");
}

TEST(XMLReader, RefusesEntityAmplification) {
    std::string text = "<!DOCTYPE r [<!ENTITY l0 'lollollollollollollollollollol'>";
    for (int i = 1; i <= 9; ++i) {
        text += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k) text += "&l" + std::to_string(i - 1) + ";";
        text += "'>";
    }
    text += "]><r>&l9;</r>";
    Parsed p = Parse(text);
    EXPECT_EQ(p.doc, nullptr);
    EXPECT_NE(Joined(p.errors).find("entity expansion beyond the limit"), std::string::npos) << Joined(p.errors);
}

TEST(XMLReader, RefusesTooManyEntityDeclarations) {
    std::string text = "<!DOCTYPE r [";
    // The loop includes kMaxEntities itself, which makes one declaration more than the limit. Each
    // entity refers to the previous one and the root uses none, so the declarations alone must
    // cause the refusal.
    for (size_t i = 0; i <= XMLReader::kMaxEntities; ++i) {
        text += "<!ENTITY e" + std::to_string(i) + " '" + (i ? "&e" + std::to_string(i - 1) + ";" : "x") + "'>";
    }
    text += "]><r/>";
    Parsed p = Parse(text);
    EXPECT_EQ(p.doc, nullptr);
    EXPECT_NE(Joined(p.errors).find("too many entity declarations"), std::string::npos)
        << Joined(p.errors);
}

TEST(XMLReader, DeepNestingCostsNoStack) {
    // Deep enough that a parse, search or release calling itself once per level would put 80000
    // frames on the stack.
    const int depth = 80000;
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    text += "<leaf>in</leaf>";
    for (int i = 0; i < depth; ++i) text += "</a>";
    Parsed p = Parse(text);
    ASSERT_NE(p.doc, nullptr) << Joined(p.errors);
    XMLNode* leaf = p.doc->FindFirstNodeByName(XMLString("leaf"));
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->GetInnerText(), L"in");
    // The 80000 nested elements plus the leaf.
    EXPECT_EQ(p.doc->NodeCount(), static_cast<size_t>(depth + 1));
    p.doc.reset();   // released without recursion
}

TEST(XMLReader, RefusesADocumentBeyondTheModelBudget) {
    // Text costs its wide form as well as its own bytes.
    const size_t text_budget = XMLReader::kMaxModelBytes / (1 + sizeof(wchar_t));
    std::string text = "<a>" + std::string(text_budget + 1, 'x') + "</a>";
    Parsed p = Parse(text);
    EXPECT_EQ(p.doc, nullptr);
    EXPECT_NE(Joined(p.errors).find("document too large"), std::string::npos) << Joined(p.errors);
    // 1000 characters below the budget leave room for what the element itself costs, so this
    // document has to fit.
    Parsed within = Parse("<a>" + std::string(text_budget - 1000, 'x') + "</a>");
    EXPECT_NE(within.doc, nullptr) << Joined(within.errors);
}

TEST(XMLString, ConvertsUtf8RegardlessOfLocale) {
    // One character for each UTF-8 length from one to four bytes, 1 + 2 + 3 + 4 = 10 in all, which
    // is the byte length checked below.
    const std::wstring wide = L"a\u00E9\u20AC\U0001F600";
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(XMLString::toString(wide), utf8);
    EXPECT_EQ(XMLString(utf8.c_str()).toWString(), wide);
    EXPECT_EQ(XMLString(utf8.c_str()).Lenght(), 10);

    // What is not text becomes U+FFFD, never dropped or passed through raw.
    EXPECT_EQ(XMLString::toString(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    // 0x110000 is one past the last Unicode code point, and 0xD800 above is half a surrogate pair;
    // neither has a UTF-8 form.
    EXPECT_EQ(XMLString::toString(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
    // The sequence breaks off at the end of the text, so the decoder must not read on past it.
    EXPECT_EQ(XMLString("x\xC3").toWString(), L"x\uFFFD");
    // Both bytes of the bad sequence become a single U+FFFD, and decoding resumes at the '!'. The
    // surrogate below does the same with three bytes.
    EXPECT_EQ(XMLString("\xC0\xAF!").toWString(), L"\uFFFD!");      // overlong
    EXPECT_EQ(XMLString("\xED\xA0\x80!").toWString(), L"\uFFFD!");  // encoded surrogate

    EXPECT_STREQ(XMLString(nullptr).getText(), "");
    EXPECT_EQ(XMLString("abc", 2).Lenght(), 2);
    XMLString moved("name");
    XMLString target;
    target = std::move(moved);
    EXPECT_STREQ(target.getText(), "name");
}

}  // namespace
