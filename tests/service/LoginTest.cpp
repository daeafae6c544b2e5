// Login against the loopback fake: the session a reply grants, what is sent, and what fails.
#include "FakeService.h"
#include "MemoClient.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tuvo {
namespace {

using test::FakeService;
using Then = FakeService::Reply::Then;

// These tests queue a canned reply in a loopback fake, run Login through a real HttpClient and
// inspect the result, the request the fake received, or both. A reply that grants access gives a
// Session, an unfavourable one gives an empty optional, and a broken exchange throws ServiceError.
// Replies must be pushed before LogIn is called. The fake is declared ahead of the client because
// the client's configuration is taken from it, and reverse destruction then removes the client
// first. Three table-driven suites derive from this fixture, so each test gets a fresh fake and
// client.
class LoginTest : public testing::Test {
protected:
    std::optional<Session> LogIn(std::string_view id = "kim", std::string_view pw = "secret") {
        return Login(http, id, pw);
    }

    FakeService fake;
    HttpClient http{{}, test::FakeConfig(fake)};
};

// --- Replies of the login script ----------------------------------------------------------------

struct LoginCase {
    const char* name;
    friend void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }
    std::string reply;
    int state;
    std::string id;
    std::string pw;
    std::string key;
};

class LoginReplyTest : public LoginTest, public testing::WithParamInterface<LoginCase> {};

// The state column is 1 where a session must come back; the remaining columns are compared only
// then.
TEST_P(LoginReplyTest, GrantsSession) {
    const auto& c = GetParam();
    fake.Push(FakeService::Ok(c.reply));
    const std::optional<Session> session = LogIn();
    // Fatal, so a wrong verdict is reported once and the field comparisons are skipped.
    ASSERT_EQ(session.has_value(), c.state == 1);
    if (session) {
        EXPECT_EQ(session->id, c.id);
        EXPECT_EQ(session->password, c.pw);
        EXPECT_EQ(session->idKey, c.key);
    }
    // A refused login also costs exactly one request, so a denial is not retried.
    EXPECT_EQ(fake.RequestCount(), 1u);
}

// The verdict is trimmed, then compared whole and case-sensitively: "[ OK ]" passes, while "ok",
// "OKAY" and an unclosed "AUTH[OK" do not. The verdict alone is enough for a session, so
// "AUTH[OK]" yields one with three empty strings. Hangul bytes come back exactly as the service
// sent them.
const LoginCase kLoginCases[] = {
    {"AuthOkTrimmed", "AUTH[ OK ]ID[kim]PW[x1]IDKEY[k9]", 1, "kim", "x1", "k9"},
    {"ValuesTrimmed", "AUTH[OK]\r\nID[ kim\t]\r\nPW[\r\nx1 ]\r\nIDKEY[  k9]\r\n", 1, "kim", "x1", "k9"},
    {"AuthOkAlone", "AUTH[OK]", 1, "", "", ""},
    {"HangulIdRaw", "AUTH[OK]ID[\xB1\xE8\xC3\xB6]PW[p]IDKEY[k]", 1, "\xB1\xE8\xC3\xB6", "p", "k"},
    {"AuthLowerCase", "AUTH[ok]ID[kim]PW[x1]IDKEY[k9]", 0, "", "", ""},
    {"AuthMissing", "ID[kim]PW[x1]IDKEY[k9]", 0, "", "", ""},
    {"AuthUnclosed", "AUTH[OK", 0, "", "", ""},
    {"AuthLonger", "AUTH[OKAY]ID[kim]", 0, "", "", ""},
    {"AuthFail", "AUTH[FAIL]", 0, "", "", ""},
    {"EmptyReply", "", 0, "", "", ""},
};
INSTANTIATE_TEST_SUITE_P(Table, LoginReplyTest, testing::ValuesIn(kLoginCases), test::CaseName());

// --- What is sent -------------------------------------------------------------------------------

struct TypedCase {
    const char* name;
    friend void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }
    std::string id;
    std::string pw;
    std::string target;
};

class LoginTypedTest : public LoginTest, public testing::WithParamInterface<TypedCase> {};

TEST_P(LoginTypedTest, SentAsTypedAndEncoded) {
    const auto& c = GetParam();
    // Lower-case "ok" is a denial, which is enough here: the request is under test and the
    // returned optional is discarded.
    fake.Push(FakeService::Ok("AUTH[ok]"));
    static_cast<void>(LogIn(c.id, c.pw));
    // Must be fatal, since the next line indexes the first request.
    ASSERT_EQ(fake.RequestCount(), 1u);
    // BuildRequest supplies the expected bytes, so this pins the target and the empty content
    // type; the header text itself is spelled out in the request-building tests.
    EXPECT_EQ(fake.Requests()[0], BuildRequest(HttpMethod::Get, test::kTestHost, c.target, {}));
}

// Reserved characters typed by the user stay inside their own parameter: "kim&CHKPASS=x" becomes
// "kim%26CHKPASS%3Dx", leaving a single real CHKPASS. A leading blank is sent as %20, not trimmed.
const TypedCase kTypedCases[] = {
    {"Plain", "kim", "secret", "/tuvo/module-login.php?CHKID=kim&CHKPASS=secret"},
    {"SpaceInId", "kim lee", "pw", "/tuvo/module-login.php?CHKID=kim%20lee&CHKPASS=pw"},
    {"LeadingBlankKept", " kim", "pw", "/tuvo/module-login.php?CHKID=%20kim&CHKPASS=pw"},
    {"ParameterCannotBeInjected", "kim&CHKPASS=x", "pw", "/tuvo/module-login.php?CHKID=kim%26CHKPASS%3Dx&CHKPASS=pw"},
    {"NumberSignKept", "kim", "a#b\\c", "/tuvo/module-login.php?CHKID=kim&CHKPASS=a%23b%5Cc"},
};
INSTANTIATE_TEST_SUITE_P(Table, LoginTypedTest, testing::ValuesIn(kTypedCases), test::CaseName());

// --- Failures -----------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
    FakeService::Reply reply;
};

class LoginFailureTest : public LoginTest, public testing::WithParamInterface<FailureCase> {};

// No verdict is not a wrong password: the window says "connection error" for these.
TEST_P(LoginFailureTest, ThrowsServiceError) {
    fake.Push(GetParam().reply);
    EXPECT_THROW(static_cast<void>(LogIn()), ServiceError);
}

// Several rows carry "AUTH[OK]" to show that a grant in the body counts for nothing when the
// status or the transfer is bad. ResetMidBody and Stalled promise 50 bytes but deliver the 8 of
// "AUTH[OK]".
const FailureCase kFailureCases[] = {
    {"NotFound", FakeService::Status("HTTP/1.1 404 Not Found", "AUTH[OK]ID[kim]")},
    {"ServerError", FakeService::Status("HTTP/1.1 500 Internal Server Error", "")},
    {"Redirect", FakeService::Status("HTTP/1.1 302 Found", "AUTH[OK]", "Location: /login/\r\n")},
    {"ResetMidBody", {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nAUTH[OK]", Then::Reset}},
    {"Stalled", {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nAUTH[OK]", Then::Stall}},
    // Not a wrong password: the reply never got past its status line.
    {"ClosedAfterStatusLine", {"HTTP/1.1 200 OK\r\n"}},
};
INSTANTIATE_TEST_SUITE_P(Table, LoginFailureTest, testing::ValuesIn(kFailureCases), test::CaseName());

// With no reply at all the caller still sees the same exception type as for a bad status.
TEST_F(LoginTest, RefusedConnectionThrows) {
    test::RefusingPort refusing;
    HttpClient refused({}, refusing.config());
    EXPECT_THROW(static_cast<void>(Login(refused, "kim", "pw")), ServiceError);
}

} // namespace
} // namespace tuvo
