// Request building: targets, store bodies and whole requests, compared byte for byte.
#include "HttpClient.h"
#include "MemoProtocol.h"
#include "ServiceConfig.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tuvo {
namespace {

using test::kPadContentType;
using test::kTestHost;

// These tests compare the text of requests and addresses with literals, without a network. They
// work from the outside in: BuildRequest with ready-made parts, then the targets of the single
// scripts, then store bodies, and finally whole store requests composed from target, body and
// builder. The login, list, read and delete targets encode their values, whereas a store body
// escapes title and contents but takes the login values raw. This input and expected pair serves
// the suites that need just one string; the login targets pack two values into it.
struct Case {
    const char* name;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
    std::string input;
    std::string expected;
};

// --- BuildRequest -------------------------------------------------------------------------------

struct RequestCase {
    // The bodyLine column leaves out the final line break, because BuildRequest adds it to a POST.
    const char* name;
    friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
    HttpMethod method;
    std::string target;
    std::string contentType;
    std::string bodyLine;
    std::string expected;
};

class BuildRequestTest : public testing::TestWithParam<RequestCase> {};

// Compares the whole text, so the order of the headers and the blank line that ends them are
// covered too.
TEST_P(BuildRequestTest, WholeRequest) {
    const auto& c = GetParam();
    EXPECT_EQ(BuildRequest(c.method, kTestHost, c.target, c.contentType, c.bodyLine), c.expected);
}

// A GET is sent as HTTP/1.1 and stops at the blank line; a POST is sent as HTTP/1.0 with a length
// and a body. The length includes the added line break: "abc" gives 5, an empty line still gives
// 2, and "CONTENTS=x\r\ny" gives 13 + 2 = 15. An empty content type drops that header altogether,
// and a given one is sent even on a GET without a body.
const RequestCase kRequestCases[] = {
    {"MainFormGet", HttpMethod::Get, "/tuvo/module-list.php?ID=kim&PASS=x1&IDKEY=k9", "", "",
     "GET /tuvo/module-list.php?ID=kim&PASS=x1&IDKEY=k9 HTTP/1.1\r\n"
     "Host: memo.example.com\r\n"
     "Accept: text/html, */*\r\n"
     "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
     "\r\n"},
    {"PadGetCarriesContentTypeWithoutBody", HttpMethod::Get, "/tuvo/module-read.php?MKEY=5&ID=kim&IDKEY=k9&PASS=x1",
     kPadContentType, "",
     "GET /tuvo/module-read.php?MKEY=5&ID=kim&IDKEY=k9&PASS=x1 HTTP/1.1\r\n"
     "Host: memo.example.com\r\n"
     "Accept: text/html, */*\r\n"
     "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
     "Content-Type: application/x-www-form-urlencoded\r\n"
     "\r\n"},
    {"PostLengthCountsFinalCrLf", HttpMethod::Post, "/tuvo/module-modify.php", kPadContentType, "abc",
     "POST /tuvo/module-modify.php HTTP/1.0\r\n"
     "Host: memo.example.com\r\n"
     "Accept: text/html, */*\r\n"
     "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
     "Content-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 5\r\n"
     "\r\n"
     "abc\r\n"},
    {"PostEmptyBodyLine", HttpMethod::Post, "/tuvo/module-write.php", kPadContentType, "",
     "POST /tuvo/module-write.php HTTP/1.0\r\n"
     "Host: memo.example.com\r\n"
     "Accept: text/html, */*\r\n"
     "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
     "Content-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 2\r\n"
     "\r\n"
     "\r\n"},
    {"PostWithoutContentType", HttpMethod::Post, "/x", "", "a",
     "POST /x HTTP/1.0\r\n"
     "Host: memo.example.com\r\n"
     "Accept: text/html, */*\r\n"
     "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
     "Content-Length: 3\r\n"
     "\r\n"
     "a\r\n"},
    {"PostBodyWithRawCrLfGoesOutUnchanged", HttpMethod::Post, "/x", kPadContentType, "CONTENTS=x\r\ny",
     "POST /x HTTP/1.0\r\n"
     "Host: memo.example.com\r\n"
     "Accept: text/html, */*\r\n"
     "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
     "Content-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 15\r\n"
     "\r\n"
     "CONTENTS=x\r\ny\r\n"},
};
INSTANTIATE_TEST_SUITE_P(Table, BuildRequestTest, testing::ValuesIn(kRequestCases), test::CaseName());

// --- Targets ------------------------------------------------------------------------------------

class LoginTargetTest : public testing::TestWithParam<Case> {};

// The input is "id\npassword".
TEST_P(LoginTargetTest, Target) {
    // A reference is enough, as GoogleTest keeps the parameter alive while the test runs.
    const std::string& in = GetParam().input;
    // Each input needs its line break. Without one, cut would be npos, cut + 1 would wrap to 0,
    // and the whole text would serve as both id and password.
    const auto cut = in.find('\n');
    EXPECT_EQ(LoginTarget(in.substr(0, cut), in.substr(cut + 1)), GetParam().expected);
}

// Encoding works byte by byte with upper-case hex digits, so the four bytes of the Hangul id
// become %B1%E8%C3%B6. Empty values keep their parameter names, as the input of a lone line break
// shows.
const Case kLoginTargetCases[] = {
    {"Plain", "kim\nsecret", "/tuvo/module-login.php?CHKID=kim&CHKPASS=secret"},
    {"SpaceInId", "kim lee\npw", "/tuvo/module-login.php?CHKID=kim%20lee&CHKPASS=pw"},
    {"LeadingBlankKept", " kim\npw", "/tuvo/module-login.php?CHKID=%20kim&CHKPASS=pw"},
    {"InjectedParameterStaysInsideId", "kim&CHKPASS=x\npw",
     "/tuvo/module-login.php?CHKID=kim%26CHKPASS%3Dx&CHKPASS=pw"},
    {"NumberSignInPassword", "kim\na#b", "/tuvo/module-login.php?CHKID=kim&CHKPASS=a%23b"},
    {"HangulId", "\xB1\xE8\xC3\xB6\npw", "/tuvo/module-login.php?CHKID=%B1%E8%C3%B6&CHKPASS=pw"},
    {"EmptyValues", "\n", "/tuvo/module-login.php?CHKID=&CHKPASS="},
};
INSTANTIATE_TEST_SUITE_P(Table, LoginTargetTest, testing::ValuesIn(kLoginTargetCases), test::CaseName());

class MemoTargetsTest : public test::SessionTest {};

// Parameter order differs between endpoints and is part of the wire form.
TEST_F(MemoTargetsTest, ParameterOrderPerEndpoint) {
    // Three distinct values, so a swapped pair of parameters cannot go unnoticed.
    LogInAs("kim", "x1", "k9");
    EXPECT_EQ(ListTarget(session), "/tuvo/module-list.php?ID=kim&PASS=x1&IDKEY=k9");
    // Reading puts the memo key first and IDKEY before PASS; listing and deleting put PASS before
    // IDKEY, and deleting adds the memo key at the end.
    EXPECT_EQ(ReadTarget(session, "42"), "/tuvo/module-read.php?MKEY=42&ID=kim&IDKEY=k9&PASS=x1");
    EXPECT_EQ(DeleteTarget(session, "42"), "/tuvo/module-delete.php?ID=kim&PASS=x1&IDKEY=k9&MKEY=42");
}

TEST_F(MemoTargetsTest, LoginValuesAndKeyAreQueryEncoded) {
    // Every login value holds a character that would otherwise break the query: a blank, "&" or
    // "#".
    LogInAs("kim lee", "a&b", "k#9");
    EXPECT_EQ(ListTarget(session), "/tuvo/module-list.php?ID=kim%20lee&PASS=a%26b&IDKEY=k%239");
    EXPECT_EQ(ReadTarget(session, "4 2"), "/tuvo/module-read.php?MKEY=4%202&ID=kim%20lee&IDKEY=k%239&PASS=a%26b");
    // The memo key is encoded as well: "4&MKEY=1" stays one value, "4%26MKEY%3D1", and cannot add
    // a second MKEY.
    EXPECT_EQ(DeleteTarget(session, "4&MKEY=1"),
              "/tuvo/module-delete.php?ID=kim%20lee&PASS=a%26b&IDKEY=k%239&MKEY=4%26MKEY%3D1");
}

class StoreTargetTest : public testing::TestWithParam<Case> {};

// StoreMemo's choice between writing a new memo and modifying a stored one, checked here without
// sending anything.
TEST_P(StoreTargetTest, WriteOnlyForKeyZero) {
    EXPECT_EQ(StoreTarget(GetParam().input), GetParam().expected);
}

// Only the exact text "0" selects the write script. " 0", "00" and even an empty key select
// modify, so a caller has to pass "0" itself for a new memo.
const Case kStoreTargetCases[] = {
    {"KeyZeroWrites", "0", "/tuvo/module-write.php"},      {"DoubleZeroModifies", "00", "/tuvo/module-modify.php"},
    {"OtherKeyModifies", "17", "/tuvo/module-modify.php"}, {"BlankZeroModifies", " 0", "/tuvo/module-modify.php"},
    {"EmptyKeyModifies", "", "/tuvo/module-modify.php"},
};
INSTANTIATE_TEST_SUITE_P(Table, StoreTargetTest, testing::ValuesIn(kStoreTargetCases), test::CaseName());

// --- Store body and whole store requests --------------------------------------------------------

class StoreBodyTest : public test::SessionTest {};

// In the same body "&" becomes %26 in the title but stays as it is in the id, and the password
// keeps its blank. The line break in the contents is not escaped either. This differs from the
// targets above, where the login values are encoded.
TEST_F(StoreBodyTest, TitleAndBodyEscapedLoginValuesRaw) {
    LogInAs("kim&x", "p w", "k9");
    EXPECT_EQ(StoreBody(session, "12", "4", "a&b", "x\r\ny"),
              "ID=kim&x&COL=4&IDKEY=k9&PASS=p w&MKEY=12&TITLE=a%26b&CONTENTS=x\r\ny");
}

// Title and contents are escaped from their code page bytes, two per syllable. The blank becomes
// %20, and "%" itself becomes %25, so it cannot be taken for the start of an escape.
TEST_F(StoreBodyTest, HangulTitleAndBody) {
    LogInAs("kim", "x1", "k9");
    EXPECT_EQ(StoreBody(session, "0", "1", "\xB8\xDE\xB8\xF0", "\xB0\xA1 1%"),
              "ID=kim&COL=1&IDKEY=k9&PASS=x1&MKEY=0&TITLE=%B8%DE%B8%F0&CONTENTS=%B0%A1%201%25");
}

// The new "Shopping list" memo: the whole request, whose Content-Length is 74 plus the lengths of
// the three login values.
struct ShoppingCase {
    const char* name;
    friend void PrintTo(const ShoppingCase& c, std::ostream* os) { *os << c.name; }
    std::string id;
    std::string pw;
    std::string key;
    std::string expected;
};

class ShoppingListStoreTest : public test::SessionTest, public testing::WithParamInterface<ShoppingCase> {};

// Joins StoreTarget, StoreBody and BuildRequest the way a store needs them, with the login values
// as the only thing that varies.
TEST_P(ShoppingListStoreTest, WholeRequest) {
    const auto& c = GetParam();
    LogInAs(c.id, c.pw, c.key);
    const std::string request = BuildRequest(HttpMethod::Post, kTestHost, StoreTarget("0"), kPadContentType,
                                             StoreBody(session, "0", "3", "Shopping list", "milk\r\nbread"));
    EXPECT_EQ(request, c.expected);
    // Derives the length from the column sizes, so a slip in an expected literal would show up as
    // well. For the first row, 74 + 3 + 2 + 2 = 81.
    EXPECT_NE(request.find("Content-Length: " + std::to_string(74 + c.id.size() + c.pw.size() + c.key.size()) + "\r\n"),
              std::string::npos);
}

// The empty row shows the fixed part, 74, on its own. In the last row the id counts as 4 bytes,
// not 2 characters, giving 74 + 4 + 16 + 10 = 104; the id also goes out raw here, unlike in a
// login target.
const ShoppingCase kShoppingCases[] = {
    {"ShortLoginValues", "kim", "x1", "k9",
     "POST /tuvo/module-write.php HTTP/1.0\r\n"
     "Host: memo.example.com\r\n"
     "Accept: text/html, */*\r\n"
     "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
     "Content-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 81\r\n"
     "\r\n"
     "ID=kim&COL=3&IDKEY=k9&PASS=x1&MKEY=0&TITLE=Shopping%20list&CONTENTS=milk\r\nbread\r\n"},
    {"EmptyLoginValues", "", "", "",
     "POST /tuvo/module-write.php HTTP/1.0\r\n"
     "Host: memo.example.com\r\n"
     "Accept: text/html, */*\r\n"
     "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
     "Content-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 74\r\n"
     "\r\n"
     "ID=&COL=3&IDKEY=&PASS=&MKEY=0&TITLE=Shopping%20list&CONTENTS=milk\r\nbread\r\n"},
    {"HangulIdLongKey", "\xB1\xE8\xC3\xB6", "5f4dcc3b5aa765d6", "a1b2c3d4e5",
     "POST /tuvo/module-write.php HTTP/1.0\r\n"
     "Host: memo.example.com\r\n"
     "Accept: text/html, */*\r\n"
     "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
     "Content-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 104\r\n"
     "\r\n"
     "ID=\xB1\xE8\xC3\xB6&COL=3&IDKEY=a1b2c3d4e5&PASS=5f4dcc3b5aa765d6&MKEY=0&TITLE=Shopping%20list"
     "&CONTENTS=milk\r\nbread\r\n"},
};
INSTANTIATE_TEST_SUITE_P(Table, ShoppingListStoreTest, testing::ValuesIn(kShoppingCases), test::CaseName());

// --- Addresses of pages opened in browsers ------------------------------------------------------

class BareDomainTest : public testing::TestWithParam<Case> {};

// Cuts up to and including the first dot, except where the host has no dot or is an IPv4 address.
TEST_P(BareDomainTest, DropsFirstLabel) {
    EXPECT_EQ(BareDomain(GetParam().input), GetParam().expected);
}

const Case kBareDomainCases[] = {
    {"ThreeLabels", "memo.example.com", "example.com"},
    {"TwoLabels", "example.com", "com"},
    {"NoDot", "localhost", "localhost"},
    {"Ipv4Address", "127.0.0.1", "127.0.0.1"},
    {"NumericFirstLabel", "1.example.com", "example.com"},
};
INSTANTIATE_TEST_SUITE_P(Table, BareDomainTest, testing::ValuesIn(kBareDomainCases), test::CaseName());

// Port 80 is the default for http, so it is left out of the address; another port follows the host
// after a colon.
TEST(ServiceUrl, PortShownOnlyWhenNot80) {
    ServiceConfig config;
    config.host = "memo.example.com";
    config.port = 80;
    EXPECT_EQ(ServiceUrl(config, "/tuvo/link.php"), "http://memo.example.com/tuvo/link.php");
    // Only the port changes, so the difference between the two addresses comes from it alone.
    config.port = 8080;
    EXPECT_EQ(ServiceUrl(config, "/tuvo/link.php"), "http://memo.example.com:8080/tuvo/link.php");
}

} // namespace
} // namespace tuvo
