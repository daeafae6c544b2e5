// Requests sent off the caller's thread: the same bytes and verdicts as the blocking client, and
// one request that hangs holds up no other.
#include "ExchangeQueue.h"
#include "FakeService.h"
#include "HttpClient.h"
#include "MemoProtocol.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tuvo {
namespace {

using test::FakeService;
using Then = FakeService::Reply::Then;

// Outcomes as they arrive on the worker thread.
class Outcomes {
public:
    // The callback captures this, so an Outcomes must outlive the queue it is handed to; the tests
    // declare it before the queue, which is therefore destroyed first. The label is copied into
    // the callback and tells requests apart when several are outstanding.
    ExchangeQueue::Done Sink(std::string label) {
        return [this, label](ExchangeOutcome&& outcome) {
            std::lock_guard lock(m_mutex);
            m_arrived.emplace_back(label, std::move(outcome));
            m_changed.notify_all();
        };
    }
    // Counts everything that has arrived since construction, as nothing is ever removed, and
    // returns false on timeout. The count is checked under the mutex before sleeping, so an
    // outcome that came before the call is not missed.
    bool WaitFor(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_arrived.size() >= n; });
    }
    // Returns a copy taken under the lock, so a test can look through it while the worker thread
    // may still be adding outcomes.
    std::vector<std::pair<std::string, ExchangeOutcome>> arrived() {
        std::lock_guard lock(m_mutex);
        return m_arrived;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, ExchangeOutcome>> m_arrived;
};

TEST(ExchangeQueueTest, SameBytesAsTheBlockingClient) {
    // The body holds a percent escape and a raw line break, so escaping it a second time or
    // rewriting the line end would show in the comparison.
    FakeService fake;
    const WireRequest store{HttpMethod::Post, "/tuvo/module-write.php", "ID=kim&TITLE=a%20b&CONTENTS=x\r\ny",
                            std::string(kFormContentType)};
    // This client takes the content type once, at construction, whereas the queue gets it with
    // each WireRequest.
    HttpClient blocking(store.contentType, test::FakeConfig(fake));
    fake.Push(FakeService::Ok("[OK]"));
    static_cast<void>(blocking.Post(store.target, store.bodyLine));

    Outcomes outcomes;
    {
        ExchangeQueue queue(test::FakeConfig(fake));
        fake.Push(FakeService::Ok("[OK]"));
        queue.Start(store, outcomes.Sink("store"));
        // The wait has to be inside the block: leaving it destroys the queue, and a request still
        // outstanding then is never reported.
        ASSERT_TRUE(outcomes.WaitFor(1));
    }
    ASSERT_EQ(fake.RequestCount(), 2u);
    // The blocking Post returned before the queue existed, so entry 0 is its request and entry 1
    // the queue's.
    EXPECT_EQ(fake.Requests()[1], fake.Requests()[0]);
    const auto arrived = outcomes.arrived();
    EXPECT_TRUE(arrived[0].second.ok());
    EXPECT_EQ(arrived[0].second.body, "[OK]");
}

struct FailureCase {
    const char* name;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a
    // dump of its bytes.
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
    FakeService::Reply reply;
    std::string failure;
    // Whether the client may take it for the service being out of reach (and go offline).
    bool unreachable;
};

class ExchangeQueueFailureTest : public testing::TestWithParam<FailureCase> {};

// A reply not received whole is a failure, with the text the blocking client throws.
TEST_P(ExchangeQueueFailureTest, ReportsFailure) {
    FakeService fake;
    fake.Push(GetParam().reply);
    Outcomes outcomes;
    ExchangeQueue queue(test::FakeConfig(fake));
    queue.Start({HttpMethod::Get, "/tuvo/module-list.php", {}, {}}, outcomes.Sink("list"));
    ASSERT_TRUE(outcomes.WaitFor(1));
    const ExchangeOutcome outcome = outcomes.arrived()[0].second;
    // Fatal, because the next line dereferences failure, which a successful outcome would not
    // have.
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(*outcome.failure, GetParam().failure);
    EXPECT_EQ(outcome.unreachable, GetParam().unreachable);
}

// An answer of 500 or 404 shows the service is there, so unreachable stays false; 503, 504 and
// replies that break off set it. In CutShort the header promises 50 bytes and AUTH[OK] is 8, hence
// the 42 in the text. Stalled sends the same bytes but keeps the connection open, so it ends by
// timeout instead.
const FailureCase kFailures[] = {
    {"ServerError", FakeService::Status("HTTP/1.1 500 Internal Server Error", "x"), "500 Internal Server Error", false},
    {"NotFound", FakeService::Status("HTTP/1.1 404 Not Found", "x"), "404 Not Found", false},
    {"GatewayNoService", FakeService::Status("HTTP/1.1 503 Service Unavailable", "x"), "503 Service Unavailable", true},
    {"GatewayTimeout", FakeService::Status("HTTP/1.1 504 Gateway Timeout", "x"), "504 Gateway Timeout", true},
    {"CutShort",
     {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nAUTH[OK]"},
     "transfer closed with 42 bytes remaining to read",
     true},
    {"Stalled", {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nAUTH[OK]", Then::Stall}, "Read timed out.", true},
    {"ClosedInHeader", {"HTTP/1.1 200 OK\r\n"}, "connection closed inside the reply's header", true},
};
INSTANTIATE_TEST_SUITE_P(Table, ExchangeQueueFailureTest, testing::ValuesIn(kFailures), test::CaseName());

TEST(ExchangeQueueTest, RefusedConnectionIsFailure) {
    test::RefusingPort refusing;
    Outcomes outcomes;
    ExchangeQueue queue(refusing.config());
    queue.Start({HttpMethod::Get, "/", {}, {}}, outcomes.Sink("x"));
    ASSERT_TRUE(outcomes.WaitFor(1));
    const ExchangeOutcome outcome = outcomes.arrived()[0].second;
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.failure->find("Socket Error # 111"), std::string::npos) << *outcome.failure;
    EXPECT_TRUE(outcome.unreachable);
}

// A store the service holds does not keep a later request waiting.
TEST(ExchangeQueueTest, HangingRequestHoldsUpNoOther) {
    FakeService fake;
    ServiceConfig config = test::FakeConfig(fake);
    // Far longer than the five seconds allowed below, so the held request cannot time out and
    // report first.
    config.stallTimeout = std::chrono::seconds(30);
    fake.Push({"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n[O", Then::Stall});
    fake.Push(FakeService::Ok("AUTH[OK]"));
    Outcomes outcomes;
    ExchangeQueue queue(config);
    queue.Start({HttpMethod::Post, "/tuvo/module-modify.php", "MKEY=1", {}}, outcomes.Sink("held"));
    // Lets the first request reach the fake before the second is started; otherwise the login
    // could draw the stalling reply.
    ASSERT_TRUE(fake.WaitForRequests(1));
    queue.Start({HttpMethod::Get, "/tuvo/module-login.php", {}, {}}, outcomes.Sink("login"));
    ASSERT_TRUE(outcomes.WaitFor(1, std::chrono::seconds(5)));
    const auto arrived = outcomes.arrived();
    // Started second but first to arrive, which is only possible if the held request does not
    // block it.
    EXPECT_EQ(arrived[0].first, "login");
    EXPECT_EQ(arrived[0].second.body, "AUTH[OK]");
}

// Going away with a request outstanding neither waits for it nor reports it.
TEST(ExchangeQueueTest, DestroyedWithRequestOutstanding) {
    FakeService fake;
    ServiceConfig config = test::FakeConfig(fake);
    config.stallTimeout = std::chrono::seconds(30);
    fake.Push({"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n[O", Then::Stall});
    Outcomes outcomes;
    {
        ExchangeQueue queue(config);
        queue.Start({HttpMethod::Get, "/", {}, {}}, outcomes.Sink("held"));
        // Makes sure the request is really in flight when the block ends and the queue is
        // destroyed.
        ASSERT_TRUE(fake.WaitForRequests(1));
    }
    // Read after the destructor has returned, so a report made while the queue was shutting down
    // would be in the list.
    EXPECT_TRUE(outcomes.arrived().empty());
}

} // namespace
} // namespace tuvo
