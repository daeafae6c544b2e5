/*
 * Checks EncodeFormText, EncodeQueryValue, ExtractBetween and Trimmed against tables of inputs and
 * exact results. Each table feeds one parameterized test, and CaseName turns a row's name into the
 * test's name, so names must be unique within a table and fit for a test name. The two encoders
 * also get a plain test that covers all 256 byte values, where a table would only sample them.
 * Texts are handled as raw bytes, with Hangul written as two-byte syllables.
 */
#include "TextOps.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

namespace tuvo {
namespace {

// Row type shared by the two encoder tables and the Trimmed table. The texts are std::string
// rather than const char* so that a row can hold NUL bytes.
struct Case {
    const char* name;
    // GoogleTest finds this by argument-dependent look-up when it prints a parameter; without it a
    // failing row would show as a dump of the object's bytes.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
    std::string input;
    std::string expected;
};

std::string Repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Every byte value once, for the whole-alphabet checks below.
std::string AllBytes() {
    std::string all;
    // The counter must be wider than a byte: an unsigned char would wrap from 255 to 0 and the
    // loop would never end.
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    return all;
}

// --- EncodeFormText ---------------------------------------------------------------------------

class EncodeFormTextTest : public testing::TestWithParam<Case> {};

TEST_P(EncodeFormTextTest, EscapesExactly) {
    EXPECT_EQ(EncodeFormText(GetParam().input), GetParam().expected);
}

// Here '=' and CR LF stay raw while '&' is escaped, so x=y&z becomes x=y%26z. The row with a NUL
// passes its length, 5, since a plain literal would end at the NUL. LongMixedText grows from 6 to
// 12 bytes per piece, 18006 to 36012 in all, so input and output positions drift apart.
const Case kEncodeFormCases[] = {
    {"Empty", "", ""},
    {"SpaceBetweenLetters", "a b", "a%20b"},
    {"PercentSign", "50%", "50%25"},
    {"EqualsRawAmpersandEscaped", "x=y&z", "x=y%26z"},
    {"PlusSign", "a+b", "a%2Bb"},
    {"HangulSyllable", "\xB0\xA1", "%B0%A1"},
    {"HangulWithAscii", "\xC7\xD1\xB1\xDB abc", "%C7%D1%B1%DB%20abc"},
    {"CrLfStaysRaw", "line1\r\nline2", "line1\r\nline2"},
    {"TabAndNulStayRaw", std::string("a\tb\0c", 5), std::string("a\tb\0c", 5)},
    {"WholeEscapeSet", " `!@#$%^&*()_+|\\/", "%20%60%21%40%23%24%25%5E%26%2A%28%29%5F%2B%7C%5C%2F"},
    {"PunctuationOutsideTheSetPassesRaw", "-.=?:;,\"'<>[]{}~", "-.=?:;,\"'<>[]{}~"},
    {"LettersAndDigitsPassRaw", "AZaz09", "AZaz09"},
    {"HighBoundaryBytes", "\x7F\x80\xFF", "\x7F%80%FF"},
    {"AlreadyEscapedIsEscapedAgain", "%20", "%2520"},
    // Long texts are escaped in blocks; nothing may be lost or doubled where blocks meet.
    {"LongHangulText", Repeat("\xB0\xA1", 5000) + "a b", Repeat("%B0%A1", 5000) + "a%20b"},
    {"LongMixedText", Repeat("x \xC7\xD1\r\n", 3001), Repeat("x%20%C7%D1\r\n", 3001)},
};
INSTANTIATE_TEST_SUITE_P(Table, EncodeFormTextTest, testing::ValuesIn(kEncodeFormCases), test::CaseName());

// Over all 256 byte values: exactly the 17 listed bytes and 0x80..0xFF are escaped, as %XX with
// upper-case hex, and nothing else changes.
TEST(EncodeFormText, EscapesOnlyTheSetAndHighBytes) {
    const std::string_view set = " `!@#$%^&*()_+|\\/";
    for (int b = 0; b < 256; ++b) {
        // Built by count, so byte 0 gives a string of one NUL and not an empty one.
        const std::string one(1, static_cast<char>(b));
        // The high half is tested on the int, because a char holding 0x80 or more is negative
        // where char is signed.
        const bool escaped = b >= 0x80 || set.find(static_cast<char>(b)) != std::string_view::npos;
        // Room for '%', two digits and the closing NUL: byte 0x26 gives "%26".
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", b);
        EXPECT_EQ(EncodeFormText(one), escaped ? std::string(hex) : one) << "byte " << b;
    }
}

// --- EncodeQueryValue ---------------------------------------------------------------------------

class EncodeQueryValueTest : public testing::TestWithParam<Case> {};

TEST_P(EncodeQueryValueTest, EscapesExactly) {
    EXPECT_EQ(EncodeQueryValue(GetParam().input), GetParam().expected);
}

// Stricter than the form table: '=', CR, LF and NUL are escaped too. Thus kim&CHKPASS=x stays one
// value, kim%26CHKPASS%3Dx, and cannot add a second parameter.
const Case kEncodeQueryCases[] = {
    {"Empty", "", ""},
    {"UnreservedPassRaw", "AZaz09-._~", "AZaz09-._~"},
    {"Space", "kim lee", "kim%20lee"},
    {"InjectedParameter", "kim&CHKPASS=x", "kim%26CHKPASS%3Dx"},
    {"NumberSign", "a#b", "a%23b"},
    {"Backslash", "a\\b", "a%5Cb"},
    {"Slash", "a/b", "a%2Fb"},
    {"QuestionMark", "a?b", "a%3Fb"},
    {"Plus", "a+b", "a%2Bb"},
    {"Percent", "100%", "100%25"},
    {"CrLf", "a\r\nb", "a%0D%0Ab"},
    {"NulByte", std::string("a\0b", 3), "a%00b"},
    {"HangulUpperCaseHex", "\xB1\xE8", "%B1%E8"},
    {"Byte7FAndFF", "\x7F\xFF", "%7F%FF"},
};
INSTANTIATE_TEST_SUITE_P(Table, EncodeQueryValueTest, testing::ValuesIn(kEncodeQueryCases), test::CaseName());

// The result never holds a byte that could end or split a query value or the request line.
TEST(EncodeQueryValue, OutputIsUnreservedOrPercentOnly) {
    // Looks only at which bytes come out, not at whether they are the right ones; the table above
    // covers that.
    for (const char c : EncodeQueryValue(AllBytes())) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~' || c == '%';
        // Going through unsigned char makes byte 0xB0 print as 176 and not as a negative number.
        EXPECT_TRUE(ok) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
    }
}

// --- ExtractBetween -----------------------------------------------------------------------------

struct ExtractCase {
    const char* name;
    friend void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }
    std::string data;
    std::string startMarker;
    std::string endMarker;
    // An empty text stands for a missing marker as well as for an empty value; the result does not
    // tell them apart.
    std::string expected;
};

class ExtractBetweenTest : public testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractBetweenTest, FindsValue) {
    const auto& c = GetParam();
    EXPECT_EQ(ExtractBetween(c.data, c.startMarker, c.endMarker), c.expected);
}

// The end marker counts only after the start marker. In "[[x]]" the start is at 0, the value
// begins at 1 and the first ']' from there is at 3, which gives "[x". In "]AUTH[OK" the only ']'
// comes too early, so the result is empty.
const ExtractCase kExtractCases[] = {
    {"AuthValue", "xxAUTH[OK]ID[7]", "AUTH[", "]", "OK"},
    {"IdValue", "xxAUTH[OK]ID[7]", "ID[", "]", "7"},
    {"EndMarkerOnlyBeforeStart", "]AUTH[OK", "AUTH[", "]", ""},
    {"FirstStartMarkerDecides", "A[1]A[2]", "A[", "]", "1"},
    {"FirstEndMarkerAfterStartDecides", "A[1]2]", "A[", "]", "1"},
    {"EmptyValue", "AUTH[]", "AUTH[", "]", ""},
    {"MissingStartMarker", "ID[7]", "AUTH[", "]", ""},
    {"MissingEndMarker", "AUTH[OK", "AUTH[", "]", ""},
    {"CaseSensitive", "auth[OK]", "AUTH[", "]", ""},
    {"EmptyData", "", "AUTH[", "]", ""},
    {"UntrimmedValue", "AUTH[ OK \r\n]", "AUTH[", "]", " OK \r\n"},
    {"MarkersAtDataEnds", "AUTH[OK]", "AUTH[", "]", "OK"},
    {"StartMarkerLongerThanData", "AU", "AUTH[", "]", ""},
    {"EndMarkerOverlapsStart", "[[x]]", "[", "]", "[x"},
    {"MultiByteEndMarker", "brenvash-20f-title[a]b]newxhs;zqeqtail", "brenvash-20f-title[", "]newxhs;zqeq", "a]b"},
    {"HangulValue", "[\xBD\xC7\xC6\xD0]", "[", "]", "\xBD\xC7\xC6\xD0"},
    {"NulBytesInData", std::string("A[\0x\0]", 6), "A[", "]", std::string("\0x\0", 3)},
};
INSTANTIATE_TEST_SUITE_P(Table, ExtractBetweenTest, testing::ValuesIn(kExtractCases), test::CaseName());

// --- Trimmed ------------------------------------------------------------------------------------

class TrimmedTest : public testing::TestWithParam<Case> {};

TEST_P(TrimmedTest, DropsLowBytesAtEnds) {
    EXPECT_EQ(Trimmed(GetParam().input), GetParam().expected);
}

// The limit lies between 0x20, which is dropped, and 0x21, which is kept. HighBytesKept guards
// against comparing signed chars, where 0xB0 would be negative and look like a low byte.
const Case kTrimmedCases[] = {
    {"Empty", "", ""},
    {"BlanksOnly", " \t\r\n ", ""},
    {"BothEnds", "  OK \r\n", "OK"},
    {"InnerBlanksKept", " a b ", "a b"},
    {"ControlBytesAndNul", std::string("\0\x01\x1F OK\x20\0", 8), "OK"},
    {"ByteAbove20Kept", "\x21x\x7F", "\x21x\x7F"},
    {"HighBytesKept", " \xB0\xA1 ", "\xB0\xA1"},
    {"NothingToTrim", "kim", "kim"},
};
INSTANTIATE_TEST_SUITE_P(Table, TrimmedTest, testing::ValuesIn(kTrimmedCases), test::CaseName());

} // namespace
} // namespace tuvo
