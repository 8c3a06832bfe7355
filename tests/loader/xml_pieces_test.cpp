// UTF-8 input buffer, attributes, namespace declarations, byte-wise widening.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "XMLAttribute.h"
#include "XMLCommon.h"
#include "XMLNameSpace.h"
#include "XMLUTF8Buffer.h"

namespace {

using XML::UTF8Buffer;
using XML::XMLString;

// Building from numbers keeps embedded zero bytes, which a literal passed as a C string would
// lose, and avoids hex escapes that run on into following letters. The list holds unsigned values
// because 0xEF does not fit a signed char without the explicit cast.
std::string Bytes(std::initializer_list<unsigned> list) {
    std::string s;
    for (unsigned b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Owns the new[] block that a counted read returns, so it is freed when the test leaves early as
// well. delete[] accepts null too.
struct Array {
    explicit Array(char* p) : p(p) {}
    ~Array() { delete[] p; }
    char* p;
};

TEST(UTF8Buffer, ReadBOMSkipsTheMarkOnceAndOnlyAtTheStart) {
    std::string data = Bytes({0xEF, 0xBB, 0xBF, 0x3C});
    UTF8Buffer buf(&data[0], 4);
    EXPECT_EQ(buf.Position(), 0);
    EXPECT_TRUE(buf.ReadBOM());
    EXPECT_EQ(buf.Position(), 3);
    // The position is now 3, so the second call is refused and the '<' stays next to be read.
    EXPECT_FALSE(buf.ReadBOM());
    EXPECT_EQ(buf.Position(), 3);
    EXPECT_EQ(buf.ReadNextANSI(), '<');
    EXPECT_TRUE(buf.IsEnd());

    UTF8Buffer moved(&data[0], 4);
    EXPECT_EQ(moved.ReadNextANSI(), 0);   // 0xEF is no 7-bit character: stays
    EXPECT_EQ(moved.Position(), 0);

    // Two of the three mark bytes are no mark. ReadBOM answers false here, where CheckBuffer
    // throws on an equally short buffer.
    std::string shortMark = Bytes({0xEF, 0xBB});
    UTF8Buffer tooShort(&shortMark[0], 2);
    EXPECT_FALSE(tooShort.ReadBOM());
    EXPECT_EQ(tooShort.Position(), 0);
}

// Only a buffer's own reads move it; this one can be placed anywhere.
class SeekableBuffer : public UTF8Buffer {
public:
    using UTF8Buffer::UTF8Buffer;
    // There is no range check; the caller keeps the position inside the buffer.
    void Seek(int position) { position_ = position; }
};

TEST(UTF8Buffer, ReadBOMRefusesAwayFromTheStartEvenOverAMark) {
    std::string data = Bytes({0xEF, 0xBB, 0xBF, 0x3C});
    SeekableBuffer buf(&data[0], 4);
    // Three bytes are left from position 1, so a lack of bytes cannot explain the refusal.
    // Comparing the buffer's first bytes without looking at the position would wrongly answer
    // true.
    buf.Seek(1);
    EXPECT_FALSE(buf.ReadBOM());
    EXPECT_EQ(buf.Position(), 1);
}

TEST(UTF8Buffer, CheckBufferLooksWithoutMovingAndThrowsBelowThreeBytes) {
    std::string marked = Bytes({0xEF, 0xBB, 0xBF});
    UTF8Buffer withMark(&marked[0], 3);
    EXPECT_TRUE(withMark.CheckBuffer());
    EXPECT_EQ(withMark.Position(), 0);

    std::string plain = "abc";
    UTF8Buffer three(&plain[0], 3);
    EXPECT_FALSE(three.CheckBuffer());

    UTF8Buffer two(&plain[0], 2);
    // The exception is thrown as a pointer, so it has to be caught as one; a handler for a
    // reference would not match.
    try {
        two.CheckBuffer();
        FAIL() << "no exception";
    } catch (std::runtime_error* e) {
        // The handler owns the thrown object and frees it even if the comparison below fails.
        std::unique_ptr<std::runtime_error> owned(e);
        EXPECT_STREQ(e->what(), "UTF8Buffer: CheckUTF8Buffer out of range");
    }
    EXPECT_EQ(two.Position(), 0);
}

TEST(UTF8Buffer, CountedReadsStopAtTheFirstEightBitByte) {
    std::string data = Bytes({0x61, 0x62, 0xC3, 0xA9});
    // Two characters are accepted, 0xC3 stops the read, and the rest of the requested four bytes
    // is zero.
    const std::string expected = Bytes({0x61, 0x62, 0x00, 0x00});

    UTF8Buffer peek(&data[0], 4);
    Array a(peek.ReadANSI(4));
    // The counted constructor compares the zero fill as well; a plain C string would end at the
    // first zero.
    EXPECT_EQ(std::string(a.p, 4), expected);
    EXPECT_EQ(peek.Position(), 0);

    UTF8Buffer next(&data[0], 4);
    Array b(next.ReadNextANSI(4));
    EXPECT_EQ(std::string(b.p, 4), expected);
    // The position moves by the two bytes accepted, not by the four requested, so the next single
    // read meets 0xC3 and returns 0 without moving.
    EXPECT_EQ(next.Position(), 2);
    EXPECT_EQ(next.ReadNextANSI(), 0);
    EXPECT_EQ(next.Position(), 2);
    EXPECT_EQ(next.ReadANSI(), 0);
}

TEST(UTF8Buffer, CountedReadsStopAtTheEndAndFillAllWhenTheyCan) {
    std::string data = "xyz";
    UTF8Buffer buf(&data[0], 3);
    Array full(buf.ReadNextANSI(2));
    EXPECT_EQ(std::string(full.p, 2), "xy");   // no terminator needed: exactly n bytes
    // One byte is left of the three requested: 'z' is delivered and two zeros fill the block.
    Array rest(buf.ReadNextANSI(3));
    EXPECT_EQ(std::string(rest.p, 3), Bytes({'z', 0, 0}));
    EXPECT_TRUE(buf.IsEnd());
    EXPECT_EQ(buf.ReadANSI(), 0);
    EXPECT_EQ(buf.ReadNextANSI(), 0);
    EXPECT_EQ(buf.Position(), 3);

    Array none(buf.ReadNextANSI(-5));   // a negative count reads nothing
    EXPECT_EQ(buf.Position(), 3);
}

TEST(UTF8Buffer, NullBytesMakeAnEmptyBuffer) {
    // The stated length of 10 must not count when there are no bytes, or the reads below would go
    // through a null pointer.
    UTF8Buffer buf(nullptr, 10);
    EXPECT_TRUE(buf.IsEnd());
    EXPECT_FALSE(buf.ReadBOM());
    EXPECT_EQ(buf.ReadNextANSI(), 0);
    // A counted read with nothing to deliver still returns a block of the requested size, all
    // zero.
    Array a(buf.ReadANSI(3));
    EXPECT_EQ(std::string(a.p, 3), std::string(3, '\0'));
}

TEST(GetWString, WidensEachByteUnsignedWithoutDecoding) {
    const std::string bytes = Bytes({0xC3, 0xA9, 0x41});
    const std::wstring w = XML::GetWString(bytes.data(), 3);
    ASSERT_EQ(w.size(), 3u);
    // With a signed char, widening without a cast to unsigned would give a sign-extended value
    // instead of 0xC3.
    EXPECT_EQ(w[0], static_cast<wchar_t>(0xC3));
    EXPECT_EQ(w[1], static_cast<wchar_t>(0xA9));
    EXPECT_EQ(w[2], L'A');
    // A count of 1 cuts the two-byte character in half, which is fine because bytes are not
    // decoded.
    EXPECT_EQ(XML::GetWString(bytes.data(), 1), std::wstring(1, static_cast<wchar_t>(0xC3)));
    // Null is accepted only with a count of zero; null with a positive count, and a negative
    // count, throw.
    EXPECT_EQ(XML::GetWString(nullptr, 0), L"");
    EXPECT_THROW(XML::GetWString(nullptr, 2), std::logic_error);
    EXPECT_THROW(XML::GetWString("ab", -1), std::logic_error);
}

TEST(XMLString, TextsOfEveryLengthCopyMoveAndCompareWhole) {
    // Short texts live in the object, longer ones apart: both kinds, and
    // the lengths where one becomes the other, behave as one.
    for (size_t length : {0u, 1u, 13u, 14u, 15u, 16u, 40u}) {
        std::string text;
        // The alphabet repeats after 26, so the text of 40 runs a to z and then a to n.
        for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
        const XMLString made(text.data(), static_cast<int>(text.size()));
        EXPECT_EQ(std::string(made.getText()), text) << length;
        EXPECT_EQ(made.Lenght(), static_cast<int>(length));
        EXPECT_EQ(XMLString(text.c_str()), made) << length;

        XMLString copy(made);
        XMLString moved(std::move(copy));
        EXPECT_EQ(moved, made) << length;
        EXPECT_STREQ(copy.getText(), "");   // what was moved from is empty

        XMLString assigned("a text long enough to live apart");
        assigned = made;
        EXPECT_EQ(assigned, made) << length;
        // Going through a const reference selects the copy assignment. Source and target are one
        // object, so releasing the old text before copying would lose it.
        const XMLString& same = assigned;
        assigned = same;   // onto itself
        EXPECT_EQ(assigned, made) << length;
        XMLString other("x");
        other = std::move(assigned);
        EXPECT_EQ(other, made) << length;

        // One extra character at the end: a shared prefix must not count as equal.
        XMLString longer((text + "z").c_str());
        EXPECT_NE(longer, made) << length;
        // back() is undefined on an empty string, so length 0 skips this step.
        if (length > 0) {
            std::string changed = text;
            changed.back() = '#';
            EXPECT_NE(XMLString(changed.c_str()), made) << length;
        }
    }
    // Counted texts may hold a zero byte; they compare by all their bytes.
    EXPECT_NE(XMLString("a\0b", 3), XMLString("a\0c", 3));
    // The given count decides the length; searching for a terminator would give 1.
    EXPECT_EQ(XMLString("a\0b", 3).Lenght(), 3);
}

TEST(XMLAttribute, MovesItsStringsAndRendersWithTheQuote) {
    XMLString name("write");
    // The literal is split because 'f' and 'a' are hex digits and would otherwise join the escape
    // before them.
    XMLString value("d\xC3\xA9""faut");   // UTF-8 e-acute
    XML::XMLAttribute attr(name, value, '\'');
    EXPECT_EQ(attr.Name(), L"write");
    EXPECT_STREQ(attr.NameXS().getText(), "write");
    // Value() decodes the UTF-8 into one wide character, while ValueString() returns the two bytes
    // unchanged.
    EXPECT_EQ(attr.Value(), L"d\u00E9faut");
    EXPECT_EQ(attr.ValueString(), "d\xC3\xA9""faut");
    EXPECT_EQ(attr.toWString(), L"write = 'd\u00E9faut'");
    EXPECT_STREQ(name.getText(), "");   // moved from, not copied
    EXPECT_STREQ(value.getText(), "");
    attr.NameXS() = XMLString("mode");   // the member itself, not a copy
    EXPECT_EQ(attr.Name(), L"mode");

    XMLString emptyName("e");
    XMLString emptyValue("");
    XML::XMLAttribute empty(emptyName, emptyValue, '"');
    EXPECT_EQ(empty.toWString(), L"e = \"\"");

    XMLString n8("q");
    XMLString v8("v");
    // 0xB4 is negative in a signed char; widening it as such would render a different character.
    XML::XMLAttribute high(n8, v8, static_cast<char>(0xB4));   // quote widened unsigned
    EXPECT_EQ(high.toWString(), std::wstring(L"q = ") + static_cast<wchar_t>(0xB4) + L"v" +
                                    static_cast<wchar_t>(0xB4));
}

// The name is what follows the first colon: "a:b:c" gives "b:c", and no colon or nothing after it
// gives an empty name. The name is widened byte by byte, so a two-byte UTF-8 letter becomes two
// wide characters, unlike an attribute's value.
TEST(XMLNameSpace, RendersAndSplitsAtTheFirstColon) {
    struct Case {
        const char* full;
        std::wstring name;
    } cases[] = {
        {"xmlns", L""},
        {"xmlns:", L""},
        {"a:b:c", L"b:c"},
        {"xmlns:r", L"r"},
        {"x:\xC3\xA9", std::wstring{static_cast<wchar_t>(0xC3), static_cast<wchar_t>(0xA9)}},
    };
    for (const Case& c : cases) {
        XMLString full(c.full);
        XMLString path("urn:p");
        XML::XMLNameSpace ns(full, path, '"');
        EXPECT_EQ(ns.getName(), c.name) << c.full;
        EXPECT_STREQ(ns.getFullName().getText(), c.full);
        EXPECT_STREQ(ns.getPath().getText(), "urn:p");
    }
    XMLString full("xmlns:r");
    XMLString path("urn:regs");
    XML::XMLNameSpace ns(full, path, '\'');
    EXPECT_EQ(ns.toWString(), L"xmlns:r = 'urn:regs'");
}

}  // namespace
