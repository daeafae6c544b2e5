// Sign-up, login and password change, through the service's pages and the client's own login.
#include "ServerTestSupport.h"

#include "TextOps.h"

#include <optional>

namespace tuvo::test {
namespace {

// Checks the life of a member's credentials over HTTP: signing up, logging in, changing the
// password, and signing up when the operator has closed it. Most tests create a member first, then
// judge the outcome by the reply's status or its AUTH, ID, PW and IDKEY fields. Whether a session
// is alive is tested by making it current with Use() and storing a memo with it. Refusals are
// followed by a login where it matters, to show that the old state still holds.
class MemberTest : public ServerTest {};

// A sign-up and the status it must get: 200 when the member is created, 409 when the ID is taken,
// 400 when the ID or password breaks a rule or the confirmation differs.
struct SignUpCase {
    const char* name;
    // GoogleTest finds this overload by argument lookup and prints the case's name where it would
    // otherwise dump the object's bytes.
    friend void PrintTo(const SignUpCase& c, std::ostream* os) { *os << c.name; }
    std::string id;
    std::string password;
    std::string confirm; // empty: same as password
    int status;
};

class SignUpTest : public ServerCaseTest<SignUpCase> {};

TEST_P(SignUpTest, AnswersWithStatus) {
    // Done before every case so that the id_taken rows meet an existing member; the other rows use
    // different IDs and are not affected.
    ASSERT_EQ(SignUp("taken", "password1"), 200);
    const auto& c = Case();
    EXPECT_EQ(SignUp(c.id, c.password, c.confirm), c.status);
}

// The length rows sit right at the limits: an ID of 32 characters passes and one of 33 fails,
// while passwords of 3 and 129 bytes lie just outside the allowed 4 to 128.
const SignUpCase kSignUpCases[] = {
    {"plain", "kim", "password1", "", 200},
    {"all_allowed_characters", "Kim_2.x-y", "password1", "", 200},
    {"longest_id", std::string(32, 'a'), "password1", "", 200},
    {"id_taken", "taken", "other-pw", "", 409},
    {"id_taken_in_other_case", "TAKEN", "other-pw", "", 409},
    {"id_too_long", std::string(33, 'a'), "password1", "", 400},
    {"id_empty", "", "password1", "", 400},
    {"id_with_blank", "ki m", "password1", "", 400},
    {"id_with_ampersand", "kim&COL=1", "password1", "", 400},
    {"id_with_bracket", "kim]", "password1", "", 400},
    {"id_in_hangul", "\xEA\xB9\x80", "password1", "", 400},
    {"confirm_differs", "lee", "password1", "password2", 400},
    {"password_too_short", "lee", "abc", "", 400},
    {"password_too_long", "lee", std::string(129, 'p'), "", 400},
    {"password_outside_code_page_949", "lee", "pw\xF0\x9F\x98\x80pw", "", 400}, // an emoji
    // A client that sends its login query as it stands could never log in with these.
    {"password_with_space", "lee", "pass word", "", 400},
    {"password_with_percent", "lee", "pass%41word", "", 400},
    {"password_with_ampersand", "lee", "pass&word", "", 400},
    {"password_with_hash", "lee", "pass#word", "", 400},
    {"password_with_plus", "lee", "pass+word", "", 400},
};

TUVO_ON_ENGINES_WITH(SignUpTest, kSignUpCases);

TEST_P(MemberTest, LoginGivesRandomSessionValuesNeverThePassword) {
    ASSERT_EQ(SignUp("kim", "password1"), 200);
    auto http = MainClient();
    // Two logins with the same password, so the values of one session can be compared with those
    // of the next.
    const std::string first = http.Get(LoginTarget("kim", "password1"));
    const std::string second = http.Get(LoginTarget("kim", "password1"));
    for (const auto& reply : {first, second}) {
        EXPECT_EQ(ExtractBetween(reply, "AUTH[", "]"), "OK");
        EXPECT_EQ(ExtractBetween(reply, "ID[", "]"), "kim");
        const std::string pw = ExtractBetween(reply, "PW[", "]");
        const std::string key = ExtractBetween(reply, "IDKEY[", "]");
        EXPECT_EQ(pw.size(), 32u);
        EXPECT_EQ(key.size(), 32u);
        // Letters and digits only: such values need no escaping in a query and cannot contain the
        // "]" that ends a field in the reply.
        EXPECT_EQ(pw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                  std::string::npos);
        EXPECT_NE(pw, key);
        EXPECT_EQ(reply.find("password1"), std::string::npos);
        // An encoded Argon2 hash carries the algorithm's name, so this would catch a password hash
        // in the reply.
        EXPECT_EQ(reply.find("argon2"), std::string::npos);
    }
    EXPECT_NE(ExtractBetween(first, "PW[", "]"), ExtractBetween(second, "PW[", "]"));

    // Both sessions stay usable side by side.
    for (const auto& reply : {first, second}) {
        // The fields go in the order ID, password, ID key. The session's password is the PW value
        // from the reply, not the one the member typed.
        Use({ExtractBetween(reply, "ID[", "]"), ExtractBetween(reply, "PW[", "]"),
             ExtractBetween(reply, "IDKEY[", "]")});
        EXPECT_TRUE(Store("0", "1", "from " + m_session.password.substr(0, 4), "x"));
    }
    // Each session stored one memo, and the second one lists both: sessions of one member share
    // the same memos.
    EXPECT_EQ(List().size(), 2u);
}

TEST_P(MemberTest, LoginRefusesWrongPasswordAndUnknownMember) {
    ASSERT_EQ(SignUp("kim", "password1"), 200);
    struct Attempt {
        std::string id;
        std::string password;
        bool ok;
    };
    // The first row shows that the right pair works. The others are near misses: another letter
    // case, a blank after the password or before the ID (neither is trimmed away), an empty
    // password and an unknown member.
    const Attempt attempts[] = {
        {"kim", "password1", true},   {"kim", "password2", false},
        {"kim", "Password1", false},  {"kim", "password1 ", false},
        {"kim", "", false},           {"nobody", "password1", false},
        {" kim", "password1", false}, {"", "", false},
    };
    for (const auto& a : attempts) {
        auto http = MainClient();
        // A refusal is a verdict: no session, and no failed request either.
        std::optional<Session> session;
        EXPECT_NO_THROW(session = Login(http, a.id, a.password)) << "[" << a.id << "] [" << a.password << "]";
        EXPECT_EQ(session.has_value(), a.ok) << "[" << a.id << "] [" << a.password << "]";
    }
    auto http = MainClient();
    // Missing parameters get the same plain verdict as a wrong password, not an error.
    EXPECT_EQ(http.Get("/tuvo/module-login.php?CHKID=kim"), "AUTH[NO]");
    EXPECT_EQ(http.Get("/tuvo/module-login.php"), "AUTH[NO]");
}

TEST_P(MemberTest, LoginIgnoresCaseOfIdAndAnswersTheSignedUpSpelling) {
    ASSERT_EQ(SignUp("Kim.Lee", "password1"), 200);
    auto http = MainClient();
    const std::optional<Session> session = Login(http, "kim.lee", "password1");
    ASSERT_TRUE(session);
    // The spelling matters after login: memo requests refuse an ID in another letter case, so the
    // client has to go on with the one from the reply.
    EXPECT_EQ(session->id, "Kim.Lee");
    Use(*session);
    EXPECT_TRUE(Store("0", "2", "t", "b"));
}

TEST_P(MemberTest, PasswordsKeepEveryByte) {
    // Punctuation a raw login query carries as it stands, and Hangul: the form posts UTF-8, the
    // client logs in with code page 949 bytes.
    const std::string hangulUtf8 = "\xEB\xB9\x84\xEB\xB0\x80\xEB\xB2\x88\xED\x98\xB8"; // "비밀번호"
    // The same four syllables, two bytes each here against three each in UTF-8. The service has to
    // match the two encodings for the login to work.
    const std::string hangulCp949 = "\xBA\xF1\xB9\xD0\xB9\xF8\xC8\xA3";
    ASSERT_EQ(SignUp("marks", "a=b?c!~*'"), 200);
    ASSERT_EQ(SignUp("hangul", hangulUtf8), 200);
    struct Attempt {
        const char* id;
        std::string password;
        bool ok;
    };
    // The refused "marks" rows lack the last character or have another in its place, so a password
    // cut or altered at its punctuation would show. The last row sends the UTF-8 bytes at login,
    // where they do not stand for the same text.
    const Attempt attempts[] = {
        {"marks", "a=b?c!~*'", true},  {"marks", "a=b?c!~*", false},  {"marks", "a=b?c!~*\"", false},
        {"hangul", hangulCp949, true}, {"hangul", hangulUtf8, false},
    };
    for (const auto& a : attempts) {
        auto http = MainClient();
        EXPECT_EQ(Login(http, a.id, a.password).has_value(), a.ok) << a.id << " [" << a.password << "]";
    }
}

TEST_P(MemberTest, ProfilePageChangesThePasswordAfterCheckingTheCurrentOne) {
    // This session is opened before any change and kept to the end, to see which changes it
    // survives.
    const Session member = Join("kim", "password1");
    // Posts the form as raw bytes and returns the status alone. The body is sent as it stands, so
    // it must already be form-encoded.
    const auto change = [this](std::string_view body) {
        std::string request = "POST /login/modify.php HTTP/1.1\r\nHost: localhost\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
        return RawExchange(m_port, request).status;
    };
    // Logs in with a new client each time, so the answer depends on the password and not on an
    // earlier connection.
    const auto canLogIn = [this](const std::string& password) {
        auto http = MainClient();
        return Login(http, "kim", password).has_value();
    };
    // A wrong current password and an unknown ID both get 403, so the status does not tell which
    // of the two was wrong.
    EXPECT_EQ(change("ID=kim&PW=wrong&NEWPW=password2&NEWPW2=password2"), 403);
    EXPECT_EQ(change("ID=nobody&PW=password1&NEWPW=password2&NEWPW2=password2"), 403);
    // Here the current password is right and the new one is at fault: first the two entries
    // differ, then "pw" is shorter than four bytes.
    EXPECT_EQ(change("ID=kim&PW=password1&NEWPW=password2&NEWPW2=password3"), 400);
    EXPECT_EQ(change("ID=kim&PW=password1&NEWPW=pw&NEWPW2=pw"), 400);
    // After four refusals the old password must still work; a change written before its checks
    // would fail here.
    EXPECT_TRUE(canLogIn("password1"));

    EXPECT_EQ(change("ID=kim&PW=password1&NEWPW=password2&NEWPW2=password2"), 200);
    EXPECT_FALSE(canLogIn("password1"));
    EXPECT_TRUE(canLogIn("password2"));
    // A client still logged in keeps working: ending its session would drop what its pads hold.
    Use(member);
    EXPECT_TRUE(Store("0", "1", "after change", "x"));

    // Unless the member asks for every session to end.
    EXPECT_EQ(change("ID=kim&PW=password2&NEWPW=password3&NEWPW2=password3&ENDSESSIONS=1"), 200);
    // The same session that outlived the first change is now refused, so ENDSESSIONS reaches
    // sessions opened under an earlier password.
    Use(member);
    EXPECT_FALSE(Store("0", "1", "after ending sessions", "x"));
    EXPECT_TRUE(canLogIn("password3"));
}

TUVO_ON_ENGINES(MemberTest);

// Sign-up closed by the operator: the page says so and whom to ask, and no POST of any shape
// creates a member, while members the operator added log in as before.
class ClosedSignUpTest : public ServerTest {
protected:
    // The contact holds angle brackets on purpose: the page test below needs them to see that the
    // text is escaped.
    void Configure(server::ServerOptions& options) override { options.signUp = {false, "운영자 <admin@example.org>"}; }
};

TEST_P(ClosedSignUpTest, TheJoinPageNamesTheContactAndNoPostCreatesAMember) {
    const RawReply page = RawExchange(m_port, RawGet("/login/join.htm"));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("신규가입을 받지 않습니다"), std::string::npos) << page.body;
    // The brackets must arrive as entities. Sent raw, a browser would read the address as a tag
    // and not show it.
    EXPECT_NE(page.body.find("운영자 &lt;admin@example.org&gt;"), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<form"), std::string::npos) << "a closed page offers no form";

    // A well-formed form, an unreadable one and a multipart one: all refused alike.
    EXPECT_EQ(SignUp("kim", "password1"), 403);
    // The three bytes "%zz" are neither a multipart part, which would open with "--x", nor a valid
    // percent escape. Getting 403 and not 400 shows that the refusal does not hinge on the body
    // being readable.
    const std::string broken = "POST /login/join.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                               "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 3\r\n\r\n%zz";
    EXPECT_EQ(RawExchange(m_port, broken).status, 403);
    auto http = MainClient();
    EXPECT_FALSE(Login(http, "kim", "password1"));

    // Sets the password directly in the store, past the closed page. No "lee" exists before this,
    // so the call also creates the member.
    m_server->store().SetPassword("lee", "password1");
    EXPECT_TRUE(Login(http, "lee", "password1"));
}

TUVO_ON_ENGINES(ClosedSignUpTest);

} // namespace
} // namespace tuvo::test
