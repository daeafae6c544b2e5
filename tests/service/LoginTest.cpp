// Login and logout against the loopback fake: the login data, the messages and the hook order.
#include "FakeService.h"
#include "MemoService.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tuvo {
namespace {

using test::FakeService;
using test::HookRecorder;
using Then = FakeService::Reply::Then;

const std::string kWrongPassword = "잘못된 비밀번호입니다";
const std::string kConnectionError = "연결에러입니다";

class LoginTest : public test::LoginDataTest {
protected:
    void LogIn(std::string_view id = "kim", std::string_view pw = "secret") {
        Login(http, id, pw, recorder.hooks(), [this] {
            ++postLoginRuns;
            seenInPostLogin = {MemberID, MemberPW, MemberIDKEY, std::to_string(LoginState)};
        });
    }

    FakeService fake;
    HttpClient http{{}, test::FakeConfig(fake)};
    HookRecorder recorder{&fake};
    int postLoginRuns = 0;
    std::vector<std::string> seenInPostLogin;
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

TEST_P(LoginReplyTest, SetsLoginData) {
    const auto& c = GetParam();
    fake.Push(FakeService::Ok(c.reply));
    LogIn();
    EXPECT_EQ(LoginState, c.state);
    EXPECT_EQ(MemberID, c.id);
    EXPECT_EQ(MemberPW, c.pw);
    EXPECT_EQ(MemberIDKEY, c.key);
    EXPECT_EQ(recorder.messages, c.state ? std::vector<std::string>{} : std::vector<std::string>{kWrongPassword});
    EXPECT_EQ(postLoginRuns, c.state);
    // One pass of the message pump, before the request went out.
    EXPECT_EQ(recorder.pumpsAtRequestCount, std::vector<std::size_t>{0});
}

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
    fake.Push(FakeService::Ok("AUTH[ok]"));
    LogIn(c.id, c.pw);
    ASSERT_EQ(fake.RequestCount(), 1u);
    EXPECT_EQ(fake.Requests()[0], BuildRequest(HttpMethod::Get, test::kTestHost, c.target, {}));
}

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

TEST_P(LoginFailureTest, ConnectionErrorAndLoggedOut) {
    fake.Push(GetParam().reply);
    LogIn();
    EXPECT_EQ(LoginState, 0);
    EXPECT_EQ(recorder.messages, std::vector<std::string>{kConnectionError});
    EXPECT_EQ(postLoginRuns, 0);
    EXPECT_EQ(MemberID, "");
}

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

TEST_F(LoginTest, RefusedConnectionIsConnectionError) {
    test::RefusingPort refusing;
    HttpClient refused({}, refusing.config());
    Login(refused, "kim", "pw", recorder.hooks(), [this] { ++postLoginRuns; });
    EXPECT_EQ(LoginState, 0);
    EXPECT_EQ(recorder.messages, std::vector<std::string>{kConnectionError});
    EXPECT_EQ(postLoginRuns, 0);
}

// A failed login after a good one logs out again.
TEST_F(LoginTest, FailureAfterEarlierLoginLogsOut) {
    fake.Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x1]IDKEY[k9]"));
    fake.Push(FakeService::Status("HTTP/1.1 500 Internal Server Error", ""));
    LogIn();
    ASSERT_EQ(LoginState, 1);
    LogIn();
    EXPECT_EQ(LoginState, 0);
    EXPECT_EQ(recorder.messages, std::vector<std::string>{kConnectionError});
}

// --- The post-login hook ------------------------------------------------------------------------

TEST_F(LoginTest, PostLoginRunsOnceWithDataFilled) {
    fake.Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x1]IDKEY[k9]"));
    LogIn();
    EXPECT_EQ(postLoginRuns, 1);
    EXPECT_EQ(seenInPostLogin, (std::vector<std::string>{"kim", "x1", "k9", "1"}));
}

// A failing post-login step counts as a connection error; the data it saw stay filled.
TEST_F(LoginTest, ThrowingPostLoginIsConnectionError) {
    fake.Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x1]IDKEY[k9]"));
    Login(http, "kim", "pw", recorder.hooks(), [] { throw ServiceError("500 Internal Server Error"); });
    EXPECT_EQ(LoginState, 0);
    EXPECT_EQ(recorder.messages, std::vector<std::string>{kConnectionError});
    EXPECT_EQ(MemberID, "kim");
    EXPECT_EQ(MemberPW, "x1");
    EXPECT_EQ(MemberIDKEY, "k9");
}

TEST_F(LoginTest, WithoutPostLoginHook) {
    fake.Push(FakeService::Ok("AUTH[OK]ID[kim]"));
    Login(http, "kim", "pw", recorder.hooks(), {});
    EXPECT_EQ(LoginState, 1);
    EXPECT_EQ(MemberID, "kim");
}

// --- Logout -------------------------------------------------------------------------------------

TEST_F(LoginTest, LogoutEmptiesLoginData) {
    fake.Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x1]IDKEY[k9]"));
    LogIn();
    ASSERT_EQ(LoginState, 1);
    Logout();
    EXPECT_EQ(LoginState, 0);
    EXPECT_EQ(MemberID, "");
    EXPECT_EQ(MemberPW, "");
    EXPECT_EQ(MemberIDKEY, "");
    EXPECT_EQ(fake.RequestCount(), 1u); // logging out asks nothing of the service
}

} // namespace
} // namespace tuvo
