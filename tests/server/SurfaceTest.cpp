// What surrounds the memo requests: the reply headers, the HTML pages and the request log.
#include "ServerTestSupport.h"

#include "Options.h"
#include "Protocol.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

namespace tuvo::test {
namespace {

// Checks what a client sees around the memo data: content types and protective headers, escaping
// in the HTML pages, and what the request log keeps. These tests send raw requests to a server
// their fixture provides and run on each engine, the pages from a table of cases. The
// ServerOptionsTest cases start no server; they call the option parser and the default-path
// function directly, and one of them changes the process environment and has to put it back.
class SurfaceTest : public ServerTest {};

TEST_P(SurfaceTest, MemoRepliesArePlainCodePage949Text) {
    const Session m = Join("kim");
    // The list request carries keys that Join did not hand out, and still the reply must be a 200
    // in plain text, with no redirect to a page.
    for (const std::string target :
         {"/tuvo/module-login.php?CHKID=kim&CHKPASS=secret-pw", "/tuvo/module-list.php?ID=kim&PASS=x&IDKEY=y"}) {
        const auto reply = RawExchange(m_port, RawGet(target));
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=windows-949");
        EXPECT_EQ(reply.headers.at("cache-control"), "no-store");
        EXPECT_EQ(reply.headers.count("location"), 0u);
    }
}

struct PageCase {
    const char* name;
    friend void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }
    std::string target;
    // Searched for byte by byte in the body, so it is written as the page's HTML has it.
    std::string mustHold;
};

class PageTest : public ServerCaseTest<PageCase> {};

TEST_P(PageTest, ServesKoreanUtf8Html) {
    const auto& c = Case();
    const auto reply = RawExchange(m_port, RawGet(c.target));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(reply.body.find("<meta charset=\"utf-8\">"), std::string::npos);
    // The page's name as UTF-8 bytes, three to a syllable (U+D22C, U+BCF4), so a body sent in code
    // page 949 would fail here even if its header claimed utf-8.
    EXPECT_NE(reply.body.find("\xED\x88\xAC\xEB\xB3\xB4"), std::string::npos) << "no 투보 in " << reply.body;
    EXPECT_NE(reply.body.find(c.mustHold), std::string::npos) << reply.body;
    // No other site may frame it (its forms could be clicked through a page on top), and nothing
    // is sniffed.
    EXPECT_EQ(reply.headers.at("x-frame-options"), "DENY");
    // Only this directive is looked for, so the policy may hold others beside it. A missing header
    // makes at() throw, which fails the test.
    EXPECT_NE(reply.headers.at("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(reply.headers.at("x-content-type-options"), "nosniff");
}

// The notice and help pages must repeat the version from the query, and the profile page must put
// the ID into its form; the others are recognized by a fixed piece of their markup.
const PageCase kPages[] = {
    {"notice", "/tuvo/notice.php?VERSION=0.9x", "0.9x"},
    {"links", "/tuvo/link.php", "/login/join.htm"},
    {"banner", "/tuvo/ad.php", "overflow:hidden;width:189px;height:38px"},
    {"help", "/util/help_tuvo.php?VERSION=0.9x", "0.9x"},
    {"join", "/login/join.htm", "action=\"/login/join.php\""},
    {"profile", "/login/modify.php?ID=kim", "name=\"ID\" value=\"kim\""},
};

TUVO_ON_ENGINES_WITH(PageTest, kPages);

TEST_P(SurfaceTest, PagesEscapeWhatTheRequestSays) {
    // Decodes to "><script>x</script>, which would close the quoted value attribute and open a
    // script if it were copied into the form as it is.
    const auto profile = RawExchange(m_port, RawGet("/login/modify.php?ID=%22%3E%3Cscript%3Ex%3C/script%3E"));
    EXPECT_EQ(profile.body.find("<script>"), std::string::npos);
    EXPECT_NE(profile.body.find("&quot;&gt;&lt;script&gt;"), std::string::npos);
    const auto notice = RawExchange(m_port, RawGet("/tuvo/notice.php?VERSION=%3Cq%3E"));
    EXPECT_EQ(notice.body.find("<q>"), std::string::npos);
    EXPECT_NE(notice.body.find("&lt;q&gt;"), std::string::npos);
}

TEST_P(SurfaceTest, LogsEachRequestWithoutQueryOrSecrets) {
    const Session m = Join("kim", "Sup3r-Secret");
    ASSERT_TRUE(Store("0", "1", "t", "body"));
    auto main = MainClient();
    EXPECT_EQ(List().size(), 1u);
    (void)main.Get(DeleteTarget(m, KeyOf("t")));
    (void)RawExchange(m_port, RawGet("/nope?PASS=" + m.password));

    // A line is written just after its reply went out: give the last ones a moment.
    std::string log = LogText();
    // Waits at most 200 times 10 ms, about two seconds, for seven lines. Running out is no failure
    // in itself; the checks below then show what is absent.
    for (int i = 0; i < 200 && std::count(log.begin(), log.end(), '\n') < 7; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = LogText();
    }
    // The password as typed and both values of the session, which were sent in queries and forms
    // above.
    for (const std::string& secret : {std::string("Sup3r-Secret"), m.password, m.idKey})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    // Stronger than the search for secrets: no question mark at all means queries are dropped
    // whole, whatever they hold.
    EXPECT_EQ(log.find('?'), std::string::npos) << log;
    // Each entry is method, path and status with a space after it. The order of the lines is not
    // checked.
    for (const char* line :
         {"GET /tuvo/module-login.php 200 ", "POST /tuvo/module-write.php 200 ", "GET /tuvo/module-list.php 200 ",
          "GET /tuvo/module-delete.php 200 ", "POST /login/join.php 200 ", "GET /nope 404 "})
        EXPECT_NE(log.find(line), std::string::npos) << line << " not in\n" << log;
}

TUVO_ON_ENGINES(SurfaceTest);

// The command line and the store check are pure: tables straight against the functions.
struct ListenCase {
    const char* text;
    // Empty when the text must be refused.
    std::optional<server::ListenAddress> expected;
};

TEST(ServerOptionsTest, ParsesListenAddresses) {
    // An IPv6 host needs brackets, which are stripped from the result; without them, as in
    // ::1:8080, the port could not be told from the address. Port 0 is valid and 65535 the
    // highest; an empty host or port is refused.
    const ListenCase cases[] = {
        {"127.0.0.1:8080", server::ListenAddress{"127.0.0.1", 8080}},
        {"[::1]:0", server::ListenAddress{"::1", 0}},
        {"localhost:65535", server::ListenAddress{"localhost", 65535}},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {":8080", std::nullopt},
        {"::1:8080", std::nullopt},
        {"127.0.0.1:80x", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = server::ParseListen(c.text);
        // Has to stop the test on a mismatch, because the lines below read c.expected whenever a
        // result came back.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->host, c.expected->host) << c.text;
            EXPECT_EQ(got->port, c.expected->port) << c.text;
        }
    }
    EXPECT_THROW((void)server::ParseCommandLine({"--listen"}), std::invalid_argument);
    EXPECT_THROW((void)server::ParseCommandLine({"--bogus"}), std::invalid_argument);
    const auto cl = server::ParseCommandLine({"--db", "/tmp/x.db", "--demo", "--listen", "[::1]:9"});
    EXPECT_EQ(cl.dbPath, "/tmp/x.db");
    EXPECT_TRUE(cl.demo);
    EXPECT_EQ(cl.listen.host, "::1");
}

TEST(ServerOptionsTest, SyncStandbyRequirementIsOnOffOrLeftToTheUri) {
    // Three states, not two: without the flag the option stays empty, which differs from an
    // explicit off. An empty optional does not compare equal to false, so the checks below tell
    // them apart.
    EXPECT_EQ(server::ParseCommandLine({}).requireSyncStandby, std::nullopt);
    EXPECT_EQ(server::ParseCommandLine({"--require-sync-standby", "on"}).requireSyncStandby, true);
    EXPECT_EQ(server::ParseCommandLine({"--require-sync-standby", "off"}).requireSyncStandby, false);
    // Only the exact lower-case words count; an empty value is an error, not a way to leave the
    // option unset.
    for (const char* bad : {"yes", "", "ON"})
        EXPECT_THROW((void)server::ParseCommandLine({"--require-sync-standby", bad}), std::invalid_argument) << bad;
    EXPECT_THROW((void)server::ParseCommandLine({"--require-sync-standby"}), std::invalid_argument);
}

TEST(ServerOptionsTest, DefaultDatabaseFollowsXdgDataHome) {
    const char* oldXdg = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer getenv returned; after that, oldXdg serves
    // only to tell whether the variable was set.
    const std::string saved = oldXdg ? oldXdg : "";
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("XDG_DATA_HOME", "/data/x", 1);
    // An absolute XDG_DATA_HOME is used directly, with tuvo/tuvo-service.db appended; HOME plays
    // no part until the next case.
    EXPECT_EQ(server::DefaultDbPath(), "/data/x/tuvo/tuvo-service.db");
    ::setenv("XDG_DATA_HOME", "relative", 1); // not absolute: ignored, as the XDG rules say
    ::setenv("HOME", "/home/u", 1);
    // EXPECT and not ASSERT, so that a failure still reaches the lines restoring the environment
    // for later tests in this process.
    EXPECT_EQ(server::DefaultDbPath(), "/home/u/.local/share/tuvo/tuvo-service.db");
    ::setenv("HOME", savedHome.c_str(), 1);
    // A variable that was not set is removed again, since set-but-empty is a different state from
    // unset.
    if (oldXdg)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace tuvo::test
