// Pages the core keeps whole per target (HttpCore::HandlePage): the handler runs once per target,
// every later request gets the same bytes in the framing its own request asks for, and made-up
// queries can neither fill memory nor be served another target's page.
#include "ServerTestSupport.h"

#include "HttpCore.h"

#include <atomic>

namespace tuvo::test {
namespace {

class KeptPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        server::HttpOptions options;
        options.ioThreads = 1;
        options.workerThreads = 1;
        options.hashThreads = 1;
        m_core = std::make_unique<server::HttpCore>(options, [](std::string_view) {});
        m_core->HandlePage("/page", [this](const server::HttpRequest& request) {
            ++m_runs;
            server::HttpReply reply;
            reply.status = request.target.find("missing") != std::string::npos ? 404 : 200;
            reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
            reply.body = "page for " + request.target;
            return reply;
        });
        m_port = m_core->Bind("127.0.0.1", 0);
        m_thread = std::thread([this] { m_core->Serve(); });
    }
    void TearDown() override {
        m_core->Stop();
        m_thread.join();
    }
    RawReply Get(const std::string& target, const std::string& method = "GET", const std::string& version = "1.1") {
        return RawExchange(m_port, method + " " + target + " HTTP/" + version + "\r\nHost: localhost\r\n" +
                                       (version == "1.1" ? "Connection: close\r\n" : "") + "\r\n");
    }

    std::unique_ptr<server::HttpCore> m_core;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<int> m_runs{0};
};

TEST_F(KeptPageTest, OneRunPerTargetThenTheSameBytesInEachRequestsFraming) {
    const RawReply first = Get("/page?V=1");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "page for /page?V=1");
    EXPECT_EQ(first.headers.at("connection"), "close");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Get("/page?V=1").body, first.body);
    EXPECT_EQ(m_runs, 1);

    // Another target is another page, never the one kept for the first.
    EXPECT_EQ(Get("/page?V=2").body, "page for /page?V=2");
    EXPECT_EQ(m_runs, 2);

    // HEAD: the head alone, with the length GET would have; HTTP/1.0: closed after it.
    const RawReply head = Get("/page?V=1", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers.at("content-length"), std::to_string(first.body.size()));
    const RawReply old = Get("/page?V=1", "GET", "1.0");
    EXPECT_EQ(old.body, first.body);
    EXPECT_EQ(old.headers.at("connection"), "close");
    EXPECT_EQ(m_runs, 2);

    // Kept-alive: two requests on one connection, both answered from the kept bytes.
    RawConnection connection(m_port);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.Send("GET /page?V=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                "GET /page?V=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const auto replies = connection.ReadReplies(2);
    ASSERT_EQ(replies.size(), 2U);
    EXPECT_EQ(replies[1].body, first.body);
    EXPECT_EQ(replies[1].headers.count("connection"), 0U);
    EXPECT_EQ(m_runs, 2);
}

TEST_F(KeptPageTest, OnlyOkRepliesAreKeptAndOnlySoManyTargets) {
    EXPECT_EQ(Get("/page?missing").status, 404);
    EXPECT_EQ(Get("/page?missing").status, 404);
    EXPECT_EQ(m_runs, 2) << "an error page is run every time";

    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(Get("/page?n=" + std::to_string(i)).status, 200);
    const int afterFirst = m_runs;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(Get("/page?n=" + std::to_string(i)).body, "page for /page?n=" + std::to_string(i));
    // 64 targets are kept; the other 36 run again, and still get their own page.
    EXPECT_EQ(m_runs - afterFirst, 36);
}

} // namespace
} // namespace tuvo::test
