// What the HTTP core adds to every exchange whatever the route: a Date on each reply (a kept page's
// too, which is not frozen at the time it was kept), a refusal on the head alone before a body is
// read or invited, and "::" taking IPv4 peers, which are written as IPv4.
#include "ServerTestSupport.h"

#include "HttpCore.h"

#include <atomic>
#include <ctime>

namespace tuvo::test {
namespace {

using namespace std::chrono_literals;

// The seconds since the epoch an IMF-fixdate names (RFC 9110 section 5.6.7); -1 when it is not one.
long long FixDate(const std::string& text) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0' || text.size() != 29)
        return -1;
    return static_cast<long long>(::timegm(&tm));
}

class CoreFieldsTest : public ::testing::Test {
protected:
    void Start(const std::string& host = "127.0.0.1") {
        server::HttpOptions options;
        options.ioThreads = 1;
        options.workerThreads = 1;
        options.hashThreads = 1;
        options.bodyTimeout = 5000ms;
        m_core = std::make_unique<server::HttpCore>(options, [](std::string_view) {});
        const auto echo = [this](const server::HttpRequest& request) {
            ++m_handled;
            server::HttpReply reply;
            reply.body = request.peer + " " + request.body;
            return reply;
        };
        m_core->HandlePage("/page", echo);
        m_core->Handle("POST", "/open", server::Pool::Worker, echo);
        m_core->Handle("POST", "/closed", server::Pool::Worker, echo);
        m_core->RefuseBeforeBody("POST", "/closed", [](const server::HttpRequest& head) {
            server::HttpReply refusal;
            refusal.status = 403;
            refusal.body = "closed to " + head.peer;
            return std::optional<server::HttpReply>(refusal);
        });
        m_core->RefuseBeforeBody("POST", "/open",
                                 [](const server::HttpRequest&) { return std::optional<server::HttpReply>(); });
        m_port = m_core->Bind(host, 0);
        m_thread = std::thread([this] { m_core->Serve(); });
    }
    void TearDown() override {
        if (m_core) {
            m_core->Stop();
            m_thread.join();
        }
    }

    std::unique_ptr<server::HttpCore> m_core;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<int> m_handled{0};
};

TEST_F(CoreFieldsTest, EveryReplyCarriesTheDateOfItsOwnSending) {
    Start();
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"kept_page", RawGet("/page"), 200},
        {"kept_page_again", RawGet("/page"), 200},
        {"handled", RawStore("/open", "x"), 200},
        {"no_route", RawGet("/none"), 404},
        {"the_cores_own_refusal", "GET /page HTTP/1.1\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        const auto before = std::time(nullptr);
        const RawReply reply = RawExchange(m_port, c.request);
        EXPECT_EQ(reply.status, c.status) << c.name;
        ASSERT_EQ(reply.headers.count("date"), 1u) << c.name;
        const long long date = FixDate(reply.headers.at("date"));
        EXPECT_GE(date, before - 1) << c.name << ": " << reply.headers.at("date");
        EXPECT_LE(date, std::time(nullptr) + 1) << c.name << ": " << reply.headers.at("date");
        EXPECT_EQ(reply.headers.count("strict-transport-security"), 0u) << c.name << ": plain HTTP";
    }
    // The page is kept, its Date is not.
    const std::string first = RawExchange(m_port, RawGet("/page")).headers.at("date");
    std::this_thread::sleep_for(1100ms);
    EXPECT_NE(RawExchange(m_port, RawGet("/page")).headers.at("date"), first);
}

// A route that refuses on the head answers before the body: no 100 Continue asks for it, the
// handler never runs, and the connection closes (the unread body is no next request).
TEST_F(CoreFieldsTest, ARefusalOnTheHeadComesBeforeTheBodyIsAskedFor) {
    Start();
    const std::string head = "Host: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n";
    RawConnection refused(m_port);
    ASSERT_TRUE(refused.Send("POST /closed HTTP/1.1\r\n" + head));
    const auto replies = refused.ReadToClose(3000ms);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 403);
    EXPECT_EQ(replies[0].body, "closed to 127.0.0.1");
    EXPECT_EQ(replies[0].headers.at("connection"), "close");
    EXPECT_TRUE(refused.closed());
    EXPECT_EQ(m_handled, 0);

    // A judge that lets the request go: the body is asked for and read as always.
    RawConnection open(m_port);
    ASSERT_TRUE(
        open.Send("POST /open HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    const auto interim = open.ReadReplies(1, 3000ms);
    ASSERT_EQ(interim.size(), 1u);
    EXPECT_EQ(interim[0].status, 100);
    ASSERT_TRUE(open.Send("body"));
    const auto answered = open.ReadReplies(2, 3000ms); // the 100 Continue, then the answer
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered.back().status, 200);
    EXPECT_EQ(answered.back().body, "127.0.0.1 body");
}

TEST_F(CoreFieldsTest, EveryIpv6AddressTakesIpv4PeersTooWrittenAsIpv4) {
    Start("::");
    const RawReply reply = RawExchange(m_port, RawGet("/page"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "127.0.0.1 ");
}

// The whole service closed to sign-ups: its join form is refused on the head, with the page
// that says whom to ask, before any of the form is sent.
TEST(SignUpClosedTest, RefusedBeforeTheFormIsSent) {
    TempDir dir;
    ServiceChild service(dir.path(), {"--signup", "closed"});
    RawConnection c(service.port());
    ASSERT_TRUE(c.Send("POST /login/join.php HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                       "application/x-www-form-urlencoded\r\nExpect: 100-continue\r\nContent-Length: 40\r\n\r\n"));
    const auto replies = c.ReadToClose(5000ms);
    ASSERT_EQ(replies.size(), 1u) << c.received();
    EXPECT_EQ(replies[0].status, 403);
    EXPECT_NE(replies[0].body.find("신규가입"), std::string::npos);
}

} // namespace
} // namespace tuvo::test
