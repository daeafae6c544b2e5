// The HTTP layer of the real tuvo-service binary against clients that do not play by the rules:
// smuggled framing, pipelining, trickles, floods, peers that stop reading, a stop signal mid-store,
// and the same core over TLS. Deadlines are shortened by flags so that every case stays quick.
#include "ServerTestSupport.h"

#include "HttpCore.h"

#include "Options.h"
#include "TextOps.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <thread>

namespace tuvo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short deadlines: a stage the peer drags out ends within a second.
const std::vector<std::string> kQuickFlags = {"--head-timeout-ms", "800", "--body-timeout-ms",  "800",
                                              "--idle-timeout-ms", "800", "--write-timeout-ms", "800",
                                              "--io-threads",      "2",   "--threads",          "2"};

std::vector<std::string> With(std::vector<std::string> flags, const std::vector<std::string>& more) {
    flags.insert(flags.end(), more.begin(), more.end());
    return flags;
}

std::string Get(std::string_view target, std::string_view extra = {}) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) + "\r\n";
}

// A new memo's store line, without the final CR LF that RawStore adds.
std::string StoreLine(const Session& m, std::string_view title, std::string_view contents) {
    return "ID=" + m.id + "&COL=1&IDKEY=" + m.idKey + "&PASS=" + m.password + "&MKEY=0&TITLE=" + std::string(title) +
           "&CONTENTS=" + std::string(contents);
}

std::string Post(std::string_view target, std::string_view fields, std::string_view body) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(fields) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class TransportFixture : public ::testing::Test, public EngineParam {
protected:
    void SetUp() override {
        TUVO_SKIP_WITHOUT_CLUSTER(engine());
        m_database = std::make_unique<TestDatabase>(engine(), m_dir.path());
    }
    void Start(const std::vector<std::string>& flags = kQuickFlags) {
        m_service = std::make_unique<ServiceChild>(m_dir.path(), flags, m_database->where());
        m_port = m_service->port();
    }
    // The request log, once `line` is in it (lines are written as replies go out).
    std::string LogHolding(std::string_view line) {
        std::string log;
        for (int i = 0; i < 200; ++i) {
            log = m_service->Log();
            if (log.find(line) != std::string::npos)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return log;
    }
    // A member whose list (12 titles of 900 KB, 11 MB) is far longer than any socket buffers hold.
    Session JoinWithLongList(const std::string& id) {
        const Session m = JoinOver(m_port, id);
        for (int i = 0; i < 12; ++i) {
            const std::string title = std::to_string(i) + std::string(900'000, 'a');
            EXPECT_EQ(RawExchange(m_port, RawStore("/tuvo/module-write.php", StoreLine(m, title, "x"))).body, "[OK]");
        }
        return m;
    }
    // A plain request on a fresh connection still gets its answer.
    void ExpectServing() {
        const auto reply = RawExchange(m_port, RawGet("/tuvo/link.php"));
        EXPECT_EQ(reply.status, 200);
    }

    TempDir m_dir;
    std::unique_ptr<TestDatabase> m_database;
    std::unique_ptr<ServiceChild> m_service;
    int m_port = 0;
};

class TransportTest : public TransportFixture, public ::testing::WithParamInterface<Engine> {
public:
    [[nodiscard]] Engine engine() const override { return GetParam(); }
};

template <class C>
class TransportCaseTest : public TransportFixture, public ::testing::WithParamInterface<std::tuple<Engine, C>> {
public:
    [[nodiscard]] Engine engine() const override { return std::get<0>(this->GetParam()); }
    [[nodiscard]] const C& Case() const { return std::get<1>(this->GetParam()); }
};

// Request shapes, each on one connection: what comes back, in order, and whether the service
// then closes the connection.
struct WireCase {
    const char* name;
    friend void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }
    std::string bytes;
    std::string later; // sent 100 ms after the first bytes, on the same connection
    std::vector<int> statuses;
    bool closes;
    std::vector<std::string> bodies = {}; // each reply's body holds the one at its index
    std::string logged = {};              // a line of the request log holds this
};

const std::string kInner = Get("/tuvo/notice.php?VERSION=inner");

std::string Fields(int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += "X-Field-" + std::to_string(i) + ": v\r\n";
    return out;
}

const WireCase kWireCases[] = {
    // A body is a body, whatever it holds, and also on a GET: read to its end and dropped.
    {"get_with_a_body_holding_a_request",
     "GET /tuvo/notice.php?VERSION=outer HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
         std::to_string(kInner.size()) + "\r\n\r\n",
     kInner,
     {200},
     false,
     {"outer"}},
    // Framing two parties could read differently (RFC 9112 sections 6.1 and 6.3): refused, closed.
    {"content_length_and_chunked",
     "POST /tuvo/module-write.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
         kInner,
     "",
     {400},
     true,
     {},
     "127.0.0.1 POST /tuvo/module-write.php 400 "},
    {"chunked_and_content_length",
     "POST /tuvo/module-write.php HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
     "Content-Length: 5\r\n\r\n0\r\n\r\n" +
         kInner,
     "",
     {400},
     true},
    {"two_equal_content_lengths",
     "POST /tuvo/module-write.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n"
     "ID=" +
         kInner,
     "",
     {400},
     true},
    {"content_length_list",
     "POST /tuvo/module-write.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3, 3\r\n\r\nID=" + kInner,
     "",
     {400},
     true},
    {"transfer_coding_not_chunked",
     "POST /tuvo/module-write.php HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n" + kInner,
     "",
     {400},
     true},
    {"transfer_codings_before_chunked",
     "POST /tuvo/module-write.php HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
     "0\r\n\r\n" +
         kInner,
     "",
     {400},
     true},
    {"identity_before_chunked",
     "POST /tuvo/module-write.php HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: identity, chunked\r\n\r\n"
     "0\r\n\r\n" +
         kInner,
     "",
     {400},
     true},
    // RFC 9112 section 3.2: one Host on every HTTP/1.1 request.
    {"http11_without_host", "GET /tuvo/link.php HTTP/1.1\r\n\r\n", "", {400}, true},
    {"two_hosts", "GET /tuvo/link.php HTTP/1.1\r\nHost: localhost\r\nHost: other.example\r\n\r\n", "", {400}, true},
    {"http10_without_host_is_fine", "GET /tuvo/link.php HTTP/1.0\r\n\r\n", "", {200}, true},
    {"chunk_size_not_hex",
     "POST /tuvo/module-write.php HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
     "zz\r\nID=\r\n0\r\n\r\n" +
         kInner,
     "",
     {400},
     true},
    {"chunk_longer_than_its_size",
     "POST /tuvo/module-write.php HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
     "2\r\nID=kim\r\n0\r\n\r\n" +
         kInner,
     "",
     {400},
     true},
    // Pipelined requests are all answered, in order.
    {"three_pipelined_gets",
     Get("/tuvo/notice.php?VERSION=first") + Get("/tuvo/notice.php?VERSION=second") +
         Get("/tuvo/notice.php?VERSION=third"),
     "",
     {200, 200, 200},
     false,
     {"first", "second", "third"}},
    {"request_split_across_writes",
     "GET /tuvo/notice.php?VER",
     "SION=joined HTTP/1.1\r\nHost: localhost\r\n\r\n",
     {200},
     false,
     {"joined"}},
    // Heads past 16 KiB or 100 fields.
    {"head_over_16_kib",
     Get("/tuvo/link.php", "X-Big: " + std::string(17 * 1024, 'a') + "\r\n"),
     "",
     {431},
     true,
     {},
     "127.0.0.1 GET /tuvo/link.php 431 "},
    {"101_fields", Get("/tuvo/link.php", Fields(100)), "", {431}, true, {}, "127.0.0.1 GET /tuvo/link.php 431 "},
    {"100_fields", Get("/tuvo/link.php", Fields(99)), "", {200}, false},
    {"body_over_one_mebibyte_announced",
     "POST /tuvo/module-write.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048577\r\n\r\nID=",
     "",
     {413},
     true,
     {},
     "127.0.0.1 POST /tuvo/module-write.php 413 "},
    // A store as multipart form data: nothing here reads that.
    {"multipart_store",
     Post("/tuvo/module-write.php", "Content-Type: multipart/form-data; boundary=b\r\nConnection: close\r\n",
          "--b\r\nContent-Disposition: form-data; name=\"ID\"\r\n\r\nkim\r\n--b--\r\n"),
     "",
     {415},
     true,
     {},
     "127.0.0.1 POST /tuvo/module-write.php 415 "},
    {"not_http", "HELLO\r\n\r\n", "", {400}, true, {}, "127.0.0.1 - - 400 "},
    // Persistence: HTTP/1.1 keeps the connection unless told otherwise, HTTP/1.0 only when asked.
    {"http11_keeps_alive",
     Get("/tuvo/notice.php?VERSION=one"),
     Get("/tuvo/notice.php?VERSION=two"),
     {200, 200},
     false,
     {"one", "two"}},
    {"http11_close", Get("/tuvo/link.php", "Connection: close\r\n"), "", {200}, true},
    {"http10_closes", "GET /tuvo/link.php HTTP/1.0\r\n\r\n", "", {200}, true},
    {"http10_keep_alive",
     "GET /tuvo/notice.php?VERSION=one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     "GET /tuvo/notice.php?VERSION=two HTTP/1.0\r\n\r\n",
     {200, 200},
     true,
     {"one", "two"}},
    // RFC 9112 section 6.1: HTTP/1.0 with a Transfer-Encoding closes after its answer, keep-alive or not.
    {"http10_chunked_keep_alive_closes",
     "GET /tuvo/notice.php?VERSION=one HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\n\r\n",
     kInner,
     {200},
     true,
     {"one"}},
    // A client that waits for a go-ahead before its body gets one.
    {"expect_100_continue",
     "POST /login/join.php HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nConnection: close\r\n"
     "Content-Length: 31\r\n\r\n",
     "ID=lee&PW=password1&PW2=passwor",
     {100, 400},
     true},
};

class WireTest : public TransportCaseTest<WireCase> {};

TEST_P(WireTest, AnswersInOrderAndClosesWhenItMust) {
    const auto& c = Case();
    Start();
    RawConnection connection(m_port);
    ASSERT_TRUE(connection.connected());
    connection.Send(c.bytes);
    if (!c.later.empty()) {
        std::this_thread::sleep_for(100ms);
        connection.Send(c.later);
    }
    std::vector<RawReply> replies;
    if (c.closes) {
        replies = connection.ReadToClose();
    } else {
        // Kept open: a request of our own goes after the case's, and its answer must be the next
        // one, so a reply too many (a body answered as a request) shows before it.
        replies = connection.ReadReplies(c.statuses.size());
        ASSERT_TRUE(connection.Send(Get("/tuvo/notice.php?VERSION=sentinel")));
        replies = connection.ReadReplies(c.statuses.size() + 1);
        ASSERT_FALSE(replies.empty());
        EXPECT_NE(replies.back().body.find("sentinel"), std::string::npos) << replies.back().body;
        replies.pop_back();
    }
    std::vector<int> statuses;
    for (const auto& r : replies)
        statuses.push_back(r.status);
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(connection.closed(), c.closes);
    for (std::size_t i = 0; i < c.bodies.size() && i < replies.size(); ++i)
        EXPECT_NE(replies[i].body.find(c.bodies[i]), std::string::npos) << i << ": " << replies[i].body;
    EXPECT_EQ(connection.received().find("inner"), std::string::npos) << "a body was answered as a request";
    if (!c.logged.empty()) {
        const auto log = LogHolding(c.logged);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    ExpectServing();
}

TUVO_ON_ENGINES_WITH(WireTest, kWireCases);

// Many connections each sending a byte now and then hold nothing up, and each is closed by its
// head deadline however steadily it keeps sending. The deadline is long here (3 s) so that on a
// loaded machine the requests beside the tricklers are still answered well before it.
TEST_P(TransportTest, TricklingConnectionsNeitherBlockOthersNorOutliveTheHeadDeadline) {
    Start(With(kQuickFlags, {"--head-timeout-ms", "3000"}));
    constexpr int kTricklers = 100;
    std::vector<std::unique_ptr<RawConnection>> tricklers;
    for (int i = 0; i < kTricklers; ++i) {
        tricklers.push_back(std::make_unique<RawConnection>(m_port));
        ASSERT_TRUE(tricklers.back()->connected());
    }
    // A head that never ends: the X-Slow value grows by a byte each round.
    const std::string head = "GET /tuvo/link.php HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
    const auto trickle = [&](std::size_t round) {
        const char byte = round < head.size() ? head[round] : 'a';
        for (auto& t : tricklers)
            (void)t->Send(std::string_view(&byte, 1));
    };
    // A trickler the service has given up on has something to read: its 408, or the close.
    const auto openTricklers = [&] {
        int open = 0;
        for (auto& t : tricklers) {
            pollfd pfd{t->fd(), POLLIN, 0};
            open += ::poll(&pfd, 1, 0) == 0;
        }
        return open;
    };
    const auto start = Clock::now();
    std::size_t round = 0;
    trickle(round++);
    for (int i = 0; i < 5; ++i) {
        trickle(round++);
        const auto reply = RawExchange(m_port, RawGet("/tuvo/link.php"));
        EXPECT_EQ(reply.status, 200);
        // Answered while every trickler still holds its half head.
        EXPECT_EQ(openTricklers(), kTricklers) << "request " << i << " waited for the tricklers' deadline";
        std::this_thread::sleep_for(100ms);
    }
    // Kept trickling, every one is dropped all the same, and none before its deadline.
    std::optional<Clock::duration> firstDropped;
    while (Clock::now() - start < 30s) {
        const int open = openTricklers();
        if (!firstDropped && open < kTricklers)
            firstDropped = Clock::now() - start;
        if (open == 0)
            break;
        trickle(round++);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(openTricklers(), 0) << "tricklers still open after 30 s";
    ASSERT_TRUE(firstDropped.has_value());
    EXPECT_GE(*firstDropped, 2500ms);
    int closed = 0;
    for (auto& t : tricklers) {
        (void)t->ReadToClose(2000ms);
        closed += t->closed();
    }
    EXPECT_EQ(closed, kTricklers);
    EXPECT_NE(LogHolding("127.0.0.1 - - 408 ").find("127.0.0.1 - - 408 "), std::string::npos);
}

// Each stage has its own deadline, counted from the stage's start, never pushed back by bytes.
struct DeadlineCase {
    const char* name;
    friend void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }
    std::string opening; // sent at once
    std::string trickle; // then one byte every 50 ms
};

const DeadlineCase kDeadlines[] = {
    {"idle_before_any_byte", "", ""},
    {"idle_after_a_reply", Get("/tuvo/link.php"), ""},
    {"head_trickled", "G", "ET /tuvo/link.php HTTP/1.1\r\nHost: localhost\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"body_trickled", "POST /login/join.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 500\r\n\r\n",
     "ID=lee&PW=password1&PW2=password1&ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"},
};

class DeadlineTest : public TransportCaseTest<DeadlineCase> {};

TEST_P(DeadlineTest, ClosesTheConnectionOnTime) {
    const auto& c = Case();
    Start();
    RawConnection connection(m_port);
    ASSERT_TRUE(connection.connected());
    const auto start = Clock::now();
    connection.Send(c.opening);
    // A byte every 50 ms for up to 8 s, the trickle's last byte over again once it is spent: were
    // the deadline (800 ms) pushed back by bytes, the connection would outlive the trickle.
    for (std::size_t i = 0; !c.trickle.empty() && !connection.closed() && Clock::now() - start < 8s; ++i) {
        if (!connection.Send(c.trickle.substr(std::min(i, c.trickle.size() - 1), 1)))
            break;
        (void)connection.Read(50ms);
    }
    (void)connection.ReadToClose();
    const auto took = Clock::now() - start;
    EXPECT_TRUE(connection.closed());
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 4000ms);
    // Nothing half-sent was taken: the trickled sign-up did not happen.
    EXPECT_EQ(RawExchange(m_port, RawGet("/tuvo/module-login.php?CHKID=lee&CHKPASS=password1")).body, "AUTH[NO]");
}

TUVO_ON_ENGINES_WITH(DeadlineTest, kDeadlines);

// Replies the peer does not read are dropped once the write deadline passes; the service goes on.
// Behind a reverse proxy the forwarded address stands for the peer, in the log and for the
// login throttle; from a peer that is not a named proxy the header counts for nothing. HAProxy's
// "option forwardfor" adds a line of its own after any the client sent: every line counts, in
// order, as one list, so the client's own line never stands for it. The same holds for
// X-Forwarded-Proto, which decides whether the history page's cookie is Secure.
TEST_P(TransportTest, ForwardedAddressCountsOnlyFromATrustedProxy) {
    const std::string forwarded = "GET /tuvo/link.php HTTP/1.1\r\nHost: localhost\r\n"
                                  "X-Forwarded-For: 10.9.8.7\r\nX-Forwarded-For: 198.51.100.7, 203.0.113.9\r\n"
                                  "Connection: close\r\n\r\n";
    const std::string twoLines = "GET /tuvo/notice.php HTTP/1.1\r\nHost: localhost\r\n"
                                 "X-Forwarded-For: 203.0.113.9\r\nX-Forwarded-For: 198.51.100.7\r\n"
                                 "Connection: close\r\n\r\n";
    Start(With(kQuickFlags, {"--trusted-proxy", "127.0.0.1"}));
    EXPECT_EQ(RawExchange(m_port, forwarded).status, 200);
    EXPECT_NE(LogHolding("203.0.113.9 GET /tuvo/link.php 200").find("203.0.113.9 GET /tuvo/link.php 200"),
              std::string::npos);
    EXPECT_EQ(RawExchange(m_port, twoLines).status, 200);
    const auto both = LogHolding("198.51.100.7 GET /tuvo/notice.php 200");
    EXPECT_NE(both.find("198.51.100.7 GET /tuvo/notice.php 200"), std::string::npos) << both;
    EXPECT_EQ(both.find("203.0.113.9 GET /tuvo/notice.php"), std::string::npos) << both;
    EXPECT_EQ(both.find("10.9.8.7"), std::string::npos) << both;
    // The next service writes on after this one's lines in the same log file.
    const std::size_t earlier = m_service->Log().size();
    m_service.reset();
    Start(With(kQuickFlags, {"--trusted-proxy", "192.0.2.1"}));
    EXPECT_EQ(RawExchange(m_port, forwarded).status, 200);
    const auto log = LogHolding("127.0.0.1 GET /tuvo/link.php 200").substr(earlier);
    EXPECT_NE(log.find("127.0.0.1 GET /tuvo/link.php 200"), std::string::npos);
    EXPECT_EQ(log.find("203.0.113.9"), std::string::npos);
}

struct PeerCase {
    const char* name;
    friend void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }
    std::string peer;
    std::string forwardedFor;
    std::vector<std::string> trusted;
    std::string expected;
};

class RequestPeerTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(RequestPeerTest, StandsForTheRightAddress) {
    const auto& c = GetParam();
    EXPECT_EQ(server::RequestPeer(c.peer, c.forwardedFor, c.trusted), c.expected);
}

const PeerCase kPeerCases[] = {
    {"NoProxyNamed", "127.0.0.1", "203.0.113.9", {}, "127.0.0.1"},
    {"PeerNotAProxy", "127.0.0.1", "203.0.113.9", {"192.0.2.1"}, "127.0.0.1"},
    {"TrustedProxy", "127.0.0.1", "203.0.113.9", {"127.0.0.1"}, "203.0.113.9"},
    // Earlier entries are whatever the client wrote itself; the proxy appends the one it saw.
    {"LastEntryWins", "127.0.0.1", "10.0.0.1, 198.51.100.7 ,203.0.113.9", {"127.0.0.1"}, "203.0.113.9"},
    {"Ipv6Forwarded", "127.0.0.1", "2001:db8::1", {"127.0.0.1"}, "2001:db8::1"},
    {"Ipv6ProxyWrittenAnotherWay", "::1", "203.0.113.9", {"0:0:0:0:0:0:0:1"}, "203.0.113.9"},
    {"NotAnAddress", "127.0.0.1", "203.0.113.9, evil\r\nX: y", {"127.0.0.1"}, "127.0.0.1"},
    {"PortAttached", "127.0.0.1", "203.0.113.9:4711", {"127.0.0.1"}, "127.0.0.1"},
    {"EmptyHeader", "127.0.0.1", "", {"127.0.0.1"}, "127.0.0.1"},
    // Empty list elements are skipped (RFC 9110 section 5.6.1).
    {"TrailingComma", "127.0.0.1", "203.0.113.9, ,", {"127.0.0.1"}, "203.0.113.9"},
    // Proxies of ours in a chain are passed over from the right; the first other address is the
    // client, whatever it wrote further left.
    {"ChainOfTrustedProxies",
     "127.0.0.1",
     "198.51.100.7, 203.0.113.9, 10.0.0.2, 127.0.0.1",
     {"127.0.0.1", "10.0.0.2"},
     "203.0.113.9"},
    {"OnlyTrustedProxies", "127.0.0.1", "10.0.0.2, 127.0.0.1", {"127.0.0.1", "10.0.0.2"}, "10.0.0.2"},
    {"JunkLeftOfATrustedProxy", "127.0.0.1", "203.0.113.9, evil, 10.0.0.2", {"127.0.0.1", "10.0.0.2"}, "10.0.0.2"},
    // An IPv6 zone is a number or an interface's name, taken whole or not at all.
    {"NumericZone", "127.0.0.1", "fe80::1%4000000000", {"127.0.0.1"}, "fe80::1%4000000000"},
    {"InterfaceZone", "127.0.0.1", "fe80::1%lo", {"127.0.0.1"}, "fe80::1%lo"},
    {"JunkAfterAZone", "127.0.0.1", "2001:db8::1%7evil", {"127.0.0.1"}, "127.0.0.1"},
    {"ZoneNamingNoInterface", "127.0.0.1", "fe80::1%nosuchif0", {"127.0.0.1"}, "127.0.0.1"},
    {"EmptyZone", "127.0.0.1", "fe80::1%", {"127.0.0.1"}, "127.0.0.1"},
    {"ZoneOnAnIpv4Address", "127.0.0.1", "203.0.113.9%1", {"127.0.0.1"}, "127.0.0.1"},
    // Asio would read an address up to a NUL and never see what follows.
    {"NulInAnEntry", "127.0.0.1", std::string("fe80::1\0junk", 12), {"127.0.0.1"}, "127.0.0.1"},
};
INSTANTIATE_TEST_SUITE_P(Table, RequestPeerTest, ::testing::ValuesIn(kPeerCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(PeerGroupTest, Ipv6CountsByItsSlash64) {
    EXPECT_EQ(server::PeerGroup("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(server::PeerGroup("2001:db8:1:2::ffff"), server::PeerGroup("2001:db8:1:2:aaaa::1"));
    EXPECT_NE(server::PeerGroup("2001:db8:1:2::1"), server::PeerGroup("2001:db8:1:3::1"));
    EXPECT_EQ(server::PeerGroup("203.0.113.9"), "203.0.113.9");
    EXPECT_EQ(server::PeerGroup("::ffff:203.0.113.9"), "::ffff:203.0.113.9");
    EXPECT_EQ(server::PeerGroup("-"), "-");
}

TEST_P(TransportTest, ReplyNobodyReadsIsDroppedAtTheWriteDeadline) {
    Start();
    const Session m = JoinOver(m_port, "kim");
    const std::string big(400 * 1024, 'x');
    ASSERT_EQ(RawExchange(m_port, RawStore("/tuvo/module-write.php", StoreLine(m, "big", big))).body, "[OK]");
    const std::string key = ExtractBetween(RawExchange(m_port, RawGet(ListTarget(m))).body, "[mkey!]", "[/mkey!]");
    ASSERT_FALSE(key.empty());
    std::string reads;
    constexpr int kReads = 40; // 16 MB of replies, far past what the socket buffers hold
    for (int i = 0; i < kReads; ++i)
        reads += Get("/tuvo/module-read.php?MKEY=" + key + "&ID=" + m.id + "&PASS=" + m.password + "&IDKEY=" + m.idKey);
    RawConnection slow(m_port, 4096);
    ASSERT_TRUE(slow.Send(reads));
    std::this_thread::sleep_for(2000ms); // past the 800 ms write deadline without reading
    const auto replies = slow.Read(500ms);
    EXPECT_TRUE(slow.closed());
    EXPECT_LT(replies.size(), static_cast<std::size_t>(kReads));
    EXPECT_LT(slow.received().size(), kReads * big.size());
    ExpectServing();
    // The reply cut short is logged as cut, not as a read that went well.
    const std::string log = LogHolding("cut: not read in time");
    const auto cut = log.find(" cut: not read in time\n");
    ASSERT_NE(cut, std::string::npos) << log;
    const std::string line = log.substr(log.rfind('\n', cut) + 1, cut - log.rfind('\n', cut));
    EXPECT_NE(line.find("127.0.0.1 GET /tuvo/module-read.php 200 "), std::string::npos) << line;
}

// A million header fields (13.9 MB): refused after the first 16 KiB, closed, and the service keeps
// none of it.
TEST_P(TransportTest, HeaderFloodGets431AndCostsNoMemory) {
    Start();
    ExpectServing();
    const long before = m_service->RssKib();
    std::string flood = "GET /tuvo/link.php HTTP/1.1\r\nHost: localhost\r\n";
    flood.reserve(14'000'000);
    char field[32];
    for (int i = 0; i < 1'000'000; ++i) {
        const int n = std::snprintf(field, sizeof field, "X-F%06d: v\r\n", i);
        flood.append(field, static_cast<std::size_t>(n));
    }
    flood += "\r\n";
    RawConnection connection(m_port);
    std::thread sender([&] { connection.Send(flood); });
    const auto replies = connection.Read(3000ms);
    sender.join();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0].status, 431);
    EXPECT_TRUE(connection.closed());
    ExpectServing();
    // The old core kept ~150 MB of such a head; a few MB of noise is all that may show here.
    EXPECT_LT(m_service->RssKib() - before, 16 * 1024) << before << " KiB before";
}

// SIGTERM: no new connections, but the store whose body is still on its way is answered and kept.
TEST_P(TransportTest, StopSignalLetsTheStoreInFlightFinish) {
    Start(With(kQuickFlags, {"--body-timeout-ms", "5000"}));
    const Session m = JoinOver(m_port, "kim");
    const std::string body = StoreLine(m, "in-flight", "kept") + "\r\n";
    const std::string request = Post(
        "/tuvo/module-write.php", "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n", body);
    // The service has the store's head when it asks for the body; the body waits for the stop.
    RawConnection store(m_port);
    ASSERT_TRUE(store.Send(request.substr(0, request.size() - body.size())));
    const auto goAhead = store.ReadReplies(1);
    ASSERT_EQ(goAhead.size(), 1u);
    ASSERT_EQ(goAhead[0].status, 100);
    // An idle connection, known to the service: it has had its answer.
    RawConnection idle(m_port);
    ASSERT_TRUE(idle.Send(Get("/tuvo/link.php")));
    ASSERT_EQ(idle.ReadReplies(1).size(), 1u);
    m_service->Signal(SIGTERM);
    bool refused = false;
    for (const auto until = Clock::now() + 10s; !refused && Clock::now() < until;) {
        refused = !RawConnection(m_port).connected();
        if (!refused)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(refused) << "still accepting after SIGTERM";
    (void)idle.ReadToClose();
    EXPECT_TRUE(idle.closed()) << "an idle connection outlived the stop";
    ASSERT_TRUE(store.Send(body));
    const auto replies = store.ReadReplies(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].body, "[OK]");
    EXPECT_EQ(replies[1].headers.at("connection"), "close");
    const int status = m_service->WaitForExit(20000ms);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    Start();
    EXPECT_NE(RawExchange(m_port, RawGet(ListTarget(m))).body.find("in-flight"), std::string::npos);
}

// Stores held up by a lock taken elsewhere (another session holds the member's row) while one
// worker takes them in turn: SIGTERM ends the process within its bound all the same (the lock
// timeout ends the wait), the stores that had not started are dropped unanswered, and nothing is
// committed that was not answered, not even once the lock is gone.
TEST_P(TransportTest, StopDropsWorkNotStartedAndCommitsNothingUnanswered) {
    if (engine() != Engine::Postgres)
        GTEST_SKIP() << "the row lock is taken from outside the service";
    Start(With(kQuickFlags, {"--threads", "1", "--drain-timeout-ms", "1000"}));
    const Session m = JoinOver(m_port, "kim");
    server::PgConnection holder(m_database->where());
    holder.Execute("BEGIN");
    ASSERT_EQ(holder.Run("SELECT 1 FROM members WHERE login = 'kim' FOR UPDATE").Rows(), 1);
    std::vector<std::unique_ptr<RawConnection>> stores;
    for (int i = 0; i < 5; ++i) {
        stores.push_back(std::make_unique<RawConnection>(m_port));
        ASSERT_TRUE(
            stores.back()->Send(RawStore("/tuvo/module-write.php", StoreLine(m, "queued" + std::to_string(i), "x"))));
    }
    std::this_thread::sleep_for(300ms);
    const auto signalled = Clock::now();
    m_service->Signal(SIGTERM);
    const int status = m_service->WaitForExit(12000ms);
    EXPECT_LT(Clock::now() - signalled, 12000ms);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    holder.Execute("ROLLBACK");
    int answered = 0;
    for (auto& store : stores) {
        const auto replies = store->ReadToClose(2000ms);
        answered += !replies.empty() && replies[0].body == "[OK]";
    }
    server::PgConnection check(m_database->where());
    EXPECT_EQ(check.Run("SELECT count(*) FROM memos").Int(0, 0), answered);
    EXPECT_LT(answered, 5);
}

// At the connection limit accepting waits; the next connection is served once one closes.
TEST_P(TransportTest, ConnectionsPastTheLimitWaitTheirTurn) {
    Start(With(kQuickFlags, {"--max-connections", "3", "--idle-timeout-ms", "1500"}));
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawConnection>(m_port));
        ASSERT_TRUE(held.back()->Send(Get("/tuvo/link.php")));
        ASSERT_EQ(held.back()->ReadReplies(1).size(), 1u);
    }
    const auto start = Clock::now();
    const auto reply = RawExchange(m_port, RawGet("/tuvo/link.php"));
    EXPECT_EQ(reply.status, 200);
    // Not before the idle deadline (1.5 s) freed a place.
    EXPECT_GE(Clock::now() - start, 1000ms);
    (void)held.front()->ReadToClose();
    EXPECT_TRUE(held.front()->closed());
}

// A list past 64 KiB streams: chunked to HTTP/1.1, delimited by the close to HTTP/1.0, the same
// bytes either way; a short one keeps its Content-Length.
TEST_P(TransportTest, LongListsStream) {
    Start();
    const Session m = JoinOver(m_port, "kim");
    const auto list = [&](std::string_view version) {
        RawConnection c(m_port);
        c.Send("GET " + ListTarget(m) + " HTTP/" + std::string(version) + "\r\nHost: localhost\r\n\r\n");
        auto replies = c.Read(1000ms);
        return replies.empty() ? RawReply{} : replies[0];
    };
    ASSERT_EQ(RawExchange(m_port, RawStore("/tuvo/module-write.php", StoreLine(m, "short", "x"))).body, "[OK]");
    const auto shortList = list("1.1");
    EXPECT_EQ(shortList.headers.count("transfer-encoding"), 0u);
    EXPECT_EQ(shortList.headers.at("content-length"), std::to_string(shortList.body.size()));

    constexpr int kMemos = 90;
    for (int i = 0; i < kMemos; ++i) {
        const std::string title = "t" + std::to_string(i) + std::string(1000, 'a');
        ASSERT_EQ(RawExchange(m_port, RawStore("/tuvo/module-write.php", StoreLine(m, title, "x"))).body, "[OK]") << i;
    }
    const auto chunked = list("1.1");
    EXPECT_EQ(chunked.status, 200);
    EXPECT_EQ(chunked.headers.at("transfer-encoding"), "chunked");
    EXPECT_EQ(chunked.headers.count("content-length"), 0u);
    EXPECT_GT(chunked.body.size(), 90'000u);
    int records = 0;
    CutMemoList(chunked.body, [&records](MemoRecord&&) { ++records; });
    EXPECT_EQ(records, kMemos + 1);

    const auto closeDelimited = list("1.0");
    EXPECT_EQ(closeDelimited.status, 200);
    EXPECT_EQ(closeDelimited.headers.count("transfer-encoding"), 0u);
    EXPECT_EQ(closeDelimited.headers.count("content-length"), 0u);
    EXPECT_EQ(closeDelimited.headers.at("connection"), "close");
    EXPECT_EQ(closeDelimited.body, chunked.body);
}

// HTTPS with a throwaway self-signed certificate: the same answers over TLS 1.2 and 1.3, nothing
// older, and nothing for a client that speaks plain HTTP to it.
class TlsTransportTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        if (IsSkipped())
            return;
        // An RSA key, with which a server could also agree to static RSA key exchange.
        const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
                                m_dir.path() + "/key.pem' -out '" + m_dir.path() + "/cert.pem' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl req failed";
        Start(With(kQuickFlags, {"--tls-cert", m_dir.path() + "/cert.pem", "--tls-key", m_dir.path() + "/key.pem"}));
    }

    // One request over TLS limited to [minVersion, maxVersion] (and, for TLS 1.2, to the given
    // cipher suites); the raw reply bytes, or nullopt when the handshake fails.
    std::optional<std::string> TlsExchange(int minVersion, int maxVersion, std::string_view request,
                                           const char* ciphers = nullptr) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, minVersion);
        SSL_CTX_set_max_proto_version(ctx, maxVersion);
        SSL_CTX_set_security_level(ctx, 0); // let the client offer old versions: the server must refuse
        if (ciphers != nullptr)
            SSL_CTX_set_cipher_list(ctx, ciphers);
        RawConnection tcp(m_port);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, tcp.fd());
        std::optional<std::string> out;
        if (SSL_connect(ssl) == 1) {
            SSL_write(ssl, request.data(), static_cast<int>(request.size()));
            std::string reply;
            char buffer[16384];
            int n = 0;
            while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
                reply.append(buffer, static_cast<std::size_t>(n));
            out = reply;
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return out;
    }
};

TUVO_ON_ENGINES(TransportTest);

// Stalled list readers: a member whose list (11 MB) is far longer than any socket buffers hold,
// and list requests on connections with a 4 KiB receive buffer that are never read.
class StalledListTest : public TransportFixture, public ::testing::WithParamInterface<Engine> {
public:
    [[nodiscard]] Engine engine() const override { return GetParam(); }

protected:
    // Opens count list requests that are never read; gives once at least `started` of them have
    // the start of their reply waiting (their stream is under way).
    void Stall(const Session& m, int count, int started) {
        for (int i = 0; i < count; ++i) {
            m_stalled.push_back(std::make_unique<RawConnection>(m_port, 4096));
            ASSERT_TRUE(m_stalled.back()->Send(Get(ListTarget(m))));
        }
        const auto answered = [&] {
            int n = 0;
            for (auto& c : m_stalled) {
                pollfd pfd{c->fd(), POLLIN, 0};
                n += ::poll(&pfd, 1, 0) == 1;
            }
            return n;
        };
        for (const auto until = Clock::now() + 30s; answered() < started && Clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(answered(), started);
    }
    // A request on a fresh connection, answered within a deadline that only bounds a hang.
    RawReply Ask(const std::string& request) {
        RawConnection c(m_port);
        EXPECT_TRUE(c.Send(request));
        const auto replies = c.ReadReplies(1);
        return replies.empty() ? RawReply{} : replies[0];
    }

    std::vector<std::unique_ptr<RawConnection>> m_stalled;
};

// With two workers and six lists nobody reads, and a write deadline a minute off, the rest of the
// service is answered: a stalled reader holds memory, never a worker.
TEST_P(StalledListTest, ReadersThatNeverReadHoldNoWorker) {
    Start(With(kQuickFlags, {"--threads", "2", "--write-timeout-ms", "60000", "--max-streams-per-member", "100",
                             "--max-streams-per-peer", "100"}));
    const Session big = JoinWithLongList("big");
    const Session kim = JoinOver(m_port, "kim");
    ExpectServing();
    const long before = m_service->RssKib();
    Stall(big, 6, 6);
    std::this_thread::sleep_for(500ms);
    // Each stalled reader holds a piece of its 11 MB list (and a slice going out), not the list:
    // all six together hold less than one list would. Under the address sanitizer freed memory stays
    // resident in its quarantine, so the resident size says nothing of what a reader holds there.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(m_service->RssKib() - before, 10'000) << before << " KiB before six stalled readers";
#else
    static_cast<void>(before);
#endif
    const auto stored = Ask(Post("/tuvo/module-write.php", "Content-Type: application/x-www-form-urlencoded\r\n",
                                 StoreLine(kim, "beside", "x") + "\r\n"));
    EXPECT_EQ(stored.body, "[OK]");
    const auto listed = Ask(Get(ListTarget(kim)));
    EXPECT_NE(listed.body.find("beside"), std::string::npos) << listed.status;
    EXPECT_EQ(Ask(Get("/healthz")).status, 200);
}

// SIGTERM while lists stall: the drain cuts them when its time is up, a store in flight is still
// committed and answered, and the process ends with status 0 within the drain and the 5 s a stop
// may take past it. The write deadline (10 minutes) is far past that bound: only the drain ends
// the stalled lists.
TEST_P(StalledListTest, StopSignalEndsStalledListsAndKeepsTheStoreInFlight) {
    Start(With(kQuickFlags,
               {"--write-timeout-ms", "600000", "--drain-timeout-ms", "2000", "--body-timeout-ms", "20000"}));
    const Session big = JoinWithLongList("big");
    const Session kim = JoinOver(m_port, "kim");
    Stall(big, 2, 2);
    const std::string body = StoreLine(kim, "in-flight", "kept") + "\r\n";
    const std::string request = Post(
        "/tuvo/module-write.php", "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n", body);
    RawConnection store(m_port);
    ASSERT_TRUE(store.Send(request.substr(0, request.size() - body.size())));
    ASSERT_EQ(store.ReadReplies(1).size(), 1u);
    const auto signalled = Clock::now();
    m_service->Signal(SIGTERM);
    ASSERT_TRUE(store.Send(body));
    const auto replies = store.ReadReplies(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].body, "[OK]");
    // The bound is 2 s + 5 s; the margin is for a loaded machine.
    const int status = m_service->WaitForExit(12000ms);
    const auto took = Clock::now() - signalled;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "still running, or ended with " << status;
    EXPECT_LT(took, 12000ms);

    Start();
    EXPECT_NE(RawExchange(m_port, RawGet(ListTarget(kim))).body.find("in-flight"), std::string::npos);
}

// An HTTP/1.0 list ends where the connection closes, so one the drain cuts ends with a reset:
// an orderly close would pass a cut list for a whole one (RFC 9112 section 6.3).
TEST_P(StalledListTest, Http10ListCutByTheDrainEndsWithAReset) {
    Start(With(kQuickFlags, {"--write-timeout-ms", "600000", "--drain-timeout-ms", "1000"}));
    const Session big = JoinWithLongList("big");
    RawConnection reader(m_port, 4096);
    ASSERT_TRUE(reader.Send("GET " + ListTarget(big) + " HTTP/1.0\r\n\r\n"));
    pollfd pfd{reader.fd(), POLLIN, 30000};
    ASSERT_EQ(::poll(&pfd, 1, 30000), 1) << "the list never started";
    m_service->Signal(SIGTERM);
    EXPECT_NE(m_service->WaitForExit(12000ms), -1);
    // Read what came; its end must be a reset, not the end of the stream.
    char buffer[65536];
    ssize_t n = 0;
    std::size_t got = 0;
    while ((n = ::recv(reader.fd(), buffer, sizeof buffer, 0)) > 0)
        got += static_cast<std::size_t>(n);
    const int error = errno;
    EXPECT_EQ(n, -1) << "an orderly end after " << got << " bytes";
    EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
    EXPECT_LT(got, 12u * 900'000u);
}

// A reader that keeps just ahead of the write deadline would hold its place among the long
// streams for hours: past the write deadline a long list must keep to --min-stream-rate on
// average, or it is cut. This one reads up to 16 KiB every 20 ms through a 16 KiB receive buffer
// (a few hundred KB/s: each 64 KiB well within the 3 s write deadline).
struct SlowReaderCase {
    const char* name;
    friend void PrintTo(const SlowReaderCase& c, std::ostream* os) { *os << c.name; }
    std::string minRate;
    bool cut; // within 8 s
};

const SlowReaderCase kSlowReaders[] = {
    {"below_the_minimum_rate", "16777216", true},
    {"above_the_minimum_rate", "4096", false},
    {"no_minimum_rate", "0", false},
};

class SlowReaderTest : public TransportCaseTest<SlowReaderCase> {};

TEST_P(SlowReaderTest, ALongListBelowTheMinimumRateIsCut) {
    Start(With(kQuickFlags, {"--write-timeout-ms", "3000", "--min-stream-rate", Case().minRate}));
    // More than the kernel's socket buffers take at once, so the service is still writing.
    const Session big = JoinWithLongList("big");
    RawConnection reader(m_port, 16384);
    ASSERT_TRUE(reader.Send(Get(ListTarget(big))));
    std::size_t got = 0;
    bool ended = false;
    char buffer[16384];
    for (const auto until = Clock::now() + 8s; !ended && Clock::now() < until;) {
        const ssize_t n = ::recv(reader.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            ended = true;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ended, Case().cut) << got << " bytes read";
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, 12u * 900'000u);
}

TUVO_ON_ENGINES_WITH(SlowReaderTest, kSlowReaders);

// One peer holds at most --max-connections-per-peer connections; one more is reset unanswered
// until a place comes free. A trusted proxy speaks for many and is not counted.
struct PeerConnectionCase {
    const char* name;
    friend void PrintTo(const PeerConnectionCase& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> flags;
    bool limited;
};

const PeerConnectionCase kPeerConnections[] = {
    {"limited", {"--max-connections-per-peer", "3"}, true},
    {"trusted_proxy_not_counted", {"--max-connections-per-peer", "3", "--trusted-proxy", "127.0.0.1"}, false},
    {"no_limit", {"--max-connections-per-peer", "0"}, false},
};

class PeerConnectionTest : public TransportCaseTest<PeerConnectionCase> {};

TEST_P(PeerConnectionTest, OneMoreConnectionFromThePeerIsReset) {
    Start(With(With(kQuickFlags, {"--idle-timeout-ms", "20000"}), Case().flags));
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawConnection>(m_port));
        ASSERT_TRUE(held.back()->Send(Get("/tuvo/link.php")));
        ASSERT_EQ(held.back()->ReadReplies(1).size(), 1u);
    }
    const auto fourth = RawExchange(m_port, RawGet("/tuvo/link.php"));
    EXPECT_EQ(fourth.status, Case().limited ? 0 : 200);
    held.pop_back(); // a place comes free once the service notices
    RawReply again;
    for (const auto until = Clock::now() + 10s; again.status != 200 && Clock::now() < until;) {
        again = RawExchange(m_port, RawGet("/tuvo/link.php"));
        if (again.status != 200)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(again.status, 200);
}

TUVO_ON_ENGINES_WITH(PeerConnectionTest, kPeerConnections);

// A second SIGTERM while the drain waits (60 s here) ends the process at once.
TEST_P(StalledListTest, SecondSignalEndsAtOnce) {
    Start(With(kQuickFlags, {"--write-timeout-ms", "600000", "--drain-timeout-ms", "60000"}));
    const Session big = JoinWithLongList("big");
    Stall(big, 1, 1);
    m_service->Signal(SIGTERM);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_service->WaitForExit(10ms), -1) << "ended before the drain's time was up";
    const auto second = Clock::now();
    m_service->Signal(SIGTERM);
    const int status = m_service->WaitForExit(10000ms);
    EXPECT_NE(status, -1);
    EXPECT_LT(Clock::now() - second, 3000ms);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// Long lists going out at once are bounded per member and per peer address: one more gets 503 with
// a Retry-After, a short list is never refused, and a place comes free when a reader leaves.
struct StreamLimitCase {
    const char* name;
    friend void PrintTo(const StreamLimitCase& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> flags;
    // X-Forwarded-For of the two stalled lists and of the third, from a trusted proxy; none: sent
    // from 127.0.0.1 itself.
    std::vector<std::string> forwardedFor = {};
    // Each of the three lists is another member's: sign-up costs nothing, so one party may hold
    // as many members as it likes, and the bound per peer must hold all the same.
    bool membersOfTheirOwn = false;
    int third = 503; // what the third list gets
};

const StreamLimitCase kStreamLimits[] = {
    {"per_member", {"--max-streams-per-member", "2"}},
    {"per_peer", {"--max-streams-per-peer", "2", "--max-streams-per-member", "100"}},
    {"in_all", {"--max-streams", "2", "--max-streams-per-member", "100"}},
    // One /64 is one party, however many of its addresses it uses.
    {"per_ipv6_64",
     {"--max-streams-per-peer", "2", "--max-streams-per-member", "100", "--trusted-proxy", "127.0.0.1"},
     {"2001:db8:1:2::1", "2001:db8:1:2:ffff::2", "2001:db8:1:2::3"}},
    {"per_peer_over_many_members", {"--max-streams-per-peer", "2"}, {}, true},
    {"per_ipv6_64_over_many_members",
     {"--max-streams-per-peer", "2", "--trusted-proxy", "127.0.0.1"},
     {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3"},
     true},
    // Another /64 is another party, whose list goes out: a limit that ignored the forwarded address
    // or took all of 2001:db8:: for one party would refuse it.
    {"another_ipv6_64_is_another_party",
     {"--max-streams-per-peer", "2", "--max-streams-per-member", "100", "--trusted-proxy", "127.0.0.1"},
     {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:3::1"},
     false,
     200},
};

class StreamLimitTest : public TransportCaseTest<StreamLimitCase> {};

TEST_P(StreamLimitTest, OneMoreLongListGets503UntilAReaderLeaves) {
    Start(With(With(kQuickFlags, {"--write-timeout-ms", "60000"}), Case().flags));
    const Session big = JoinWithLongList("big");
    const Session kim = JoinOver(m_port, "kim");
    std::vector<Session> owners = {big, big, big};
    if (Case().membersOfTheirOwn)
        owners = {big, JoinWithLongList("big2"), JoinWithLongList("big3")};
    const auto from = [&](std::size_t i) {
        return Case().forwardedFor.empty() ? std::string() : "X-Forwarded-For: " + Case().forwardedFor[i] + "\r\n";
    };
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(m_port, 4096));
        ASSERT_TRUE(stalled.back()->Send(
            Get(ListTarget(owners[static_cast<std::size_t>(i)]), from(static_cast<std::size_t>(i)))));
        pollfd pfd{stalled.back()->fd(), POLLIN, 30000};
        ASSERT_EQ(::poll(&pfd, 1, 30000), 1) << "list " << i << " never started";
    }
    RawConnection third(m_port);
    ASSERT_TRUE(third.Send(Get(ListTarget(owners[2]), from(2))));
    const auto refused = third.ReadReplies(1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, Case().third);
    if (Case().third == 503)
        EXPECT_EQ(refused[0].headers.count("retry-after"), 1u);
    else
        EXPECT_GT(refused[0].body.size(), 12u * 900'000u);
    // A short list goes out whole, and counts against nothing.
    EXPECT_EQ(RawExchange(m_port, RawGet(ListTarget(kim))).status, 200);

    stalled.pop_back(); // the reader leaves; its place comes free once the service notices
    RawReply again;
    for (const auto until = Clock::now() + 30s; again.status != 200 && Clock::now() < until;) {
        RawConnection c(m_port);
        ASSERT_TRUE(c.Send(Get(ListTarget(big))));
        const auto replies = c.ReadReplies(1);
        again = replies.empty() ? RawReply{} : replies[0];
        if (again.status != 200)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(again.status, 200);
    EXPECT_GT(again.body.size(), 12u * 900'000u);
}

TUVO_ON_ENGINES_WITH(StreamLimitTest, kStreamLimits);

TUVO_ON_ENGINES(StalledListTest);

TEST_P(TlsTransportTest, ServesHttpsFromTls12On) {
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        const auto reply = TlsExchange(version, version,
                                       "GET /tuvo/notice.php?VERSION=tls HTTP/1.1\r\nHost: localhost\r\n"
                                       "Connection: close\r\n\r\n");
        ASSERT_TRUE(reply) << version;
        const auto replies = CutReplies(*reply, true);
        ASSERT_EQ(replies.size(), 1u) << *reply;
        EXPECT_EQ(replies[0].status, 200);
        EXPECT_NE(replies[0].body.find("tls"), std::string::npos);
        // Over the service's own TLS, browsers are told to come back over HTTPS alone.
        ASSERT_EQ(replies[0].headers.count("strict-transport-security"), 1u) << *reply;
        EXPECT_EQ(replies[0].headers.at("strict-transport-security"), "max-age=31536000");
    }
    EXPECT_FALSE(TlsExchange(TLS1_VERSION, TLS1_1_VERSION, "GET / HTTP/1.1\r\n\r\n")) << "TLS 1.1 was taken";
    const auto plain = RawExchange(m_port, RawGet("/tuvo/link.php"));
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(LogHolding("127.0.0.1 GET /tuvo/notice.php 200 ").find("127.0.0.1 GET /tuvo/notice.php 200 "),
              std::string::npos);
}

// TLS 1.2 is offered with forward secrecy and AEAD only: a client limited to static RSA or to CBC
// suites gets no connection.
TEST_P(TlsTransportTest, Tls12OffersEcdheWithAeadOnly) {
    const std::string get = "GET /tuvo/link.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    for (const char* refused : {"AES128-SHA", "AES256-GCM-SHA384", "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA384"})
        EXPECT_FALSE(TlsExchange(TLS1_2_VERSION, TLS1_2_VERSION, get, refused)) << refused << " was taken";
    for (const char* taken : {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305"})
        EXPECT_TRUE(TlsExchange(TLS1_2_VERSION, TLS1_2_VERSION, get, taken)) << taken << " was refused";
}

TUVO_ON_ENGINES(TlsTransportTest);

// A private key anyone but the service's user and root may read keeps the service from starting,
// saying so; one only they may read is taken, also when an ACL makes `stat` show it as 0440 (how
// systemd hands LoadCredential files over: root's, 0400, plus an entry for the service's user).
struct KeyAccessCase {
    const char* name;
    friend void PrintTo(const KeyAccessCase& c, std::ostream* os) { *os << c.name; }
    mode_t mode;
    // An access ACL of (tag, permissions, id) entries, "self" standing for our own user; none when
    // empty. Tags and permissions as in acl(5).
    std::vector<std::tuple<int, int, long>> acl;
    bool taken;
    std::string who = {}; // named in the refusal
};

constexpr int kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
constexpr long kSelf = -2;
constexpr long kNoId = -1;

const KeyAccessCase kKeyAccess[] = {
    {"owner_alone", 0600, {}, true},
    {"owner_read_only", 0400, {}, true},
    {"group_may_read", 0640, {}, false, "group"},
    {"others_may_read", 0604, {}, false, "others"},
    {"anyone_may_read", 0644, {}, false, "group"},
    {"group_may_write", 0620, {}, false, "group"},
    {"systemd_credential",
     0400,
     {{kUserObj, 4, kNoId}, {kUser, 4, kSelf}, {kGroupObj, 0, kNoId}, {kMask, 4, kNoId}, {kOther, 0, kNoId}},
     true},
    {"acl_names_another_user",
     0400,
     {{kUserObj, 4, kNoId}, {kUser, 4, 65534}, {kGroupObj, 0, kNoId}, {kMask, 4, kNoId}, {kOther, 0, kNoId}},
     false,
     "user 65534"},
    {"acl_names_a_group",
     0400,
     {{kUserObj, 4, kNoId}, {kGroupObj, 0, kNoId}, {kGroup, 4, 65534}, {kMask, 4, kNoId}, {kOther, 0, kNoId}},
     false,
     "group 65534"},
    {"acl_owning_group_reads",
     0400,
     {{kUserObj, 4, kNoId}, {kUser, 4, kSelf}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId}, {kOther, 0, kNoId}},
     false,
     "group"},
    // The mask takes the other user's read away: stat shows 0400, nobody else reads.
    {"acl_entry_masked_away",
     0400,
     {{kUserObj, 4, kNoId}, {kUser, 4, 65534}, {kGroupObj, 0, kNoId}, {kMask, 0, kNoId}, {kOther, 0, kNoId}},
     true},
};

class TlsKeyTest : public ::testing::TestWithParam<KeyAccessCase> {};

TEST_P(TlsKeyTest, OnlyTheServicesUserAndRootMayReadTheKey) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string key = dir.path() + "/key.pem";
    const std::string cert = dir.path() + "/cert.pem";
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=localhost -keyout '" +
                            key + "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl req failed";
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    if (!c.acl.empty()) {
        // The kernel's form of an access ACL: version 2, then (tag, permissions, id), little-endian.
        std::string bytes = {2, 0, 0, 0};
        for (const auto& [tag, perm, id] : c.acl) {
            const auto u32 = static_cast<std::uint32_t>(id == kSelf ? static_cast<long>(::geteuid()) : id);
            for (const unsigned value : {static_cast<unsigned>(tag), static_cast<unsigned>(perm)})
                bytes += {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
            for (int shift = 0; shift < 32; shift += 8)
                bytes += static_cast<char>((u32 >> shift) & 0xFF);
        }
        if (::setxattr(key.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) != 0)
            GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    }
    server::HttpOptions options;
    options.tlsCertFile = cert;
    options.tlsKeyFile = key;
    if (c.taken) {
        EXPECT_NO_THROW(server::HttpCore(options, {}));
        return;
    }
    try {
        server::HttpCore core(options, {});
        ADD_FAILURE() << "the key was taken";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("chmod 600 " + key), std::string::npos) << what;
        EXPECT_NE(what.find("open to " + c.who + " ("), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TlsKeyTest, ::testing::ValuesIn(kKeyAccess),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TransportOptionsTest, FlagsAndTheirDefaults) {
    const auto defaults = server::ParseCommandLine({});
    EXPECT_EQ(defaults.headTimeout, 10'000ms);
    EXPECT_EQ(defaults.bodyTimeout, 30'000ms);
    EXPECT_EQ(defaults.idleTimeout, 5'000ms);
    EXPECT_EQ(defaults.writeTimeout, 30'000ms);
    EXPECT_EQ(defaults.maxConnections, 10'000u);
    EXPECT_EQ(defaults.maxConnectionsPerPeer, 256u);
    EXPECT_EQ(defaults.minStreamRate, 4096u);
    EXPECT_EQ(defaults.ioThreads, 0u);
    const auto set = server::ParseCommandLine(
        {"--head-timeout-ms",  "1", "--body-timeout-ms", "2", "--idle-timeout-ms",          "3",
         "--write-timeout-ms", "4", "--io-threads",      "5", "--max-connections",          "6",
         "--tls-cert",         "c", "--tls-key",         "k", "--max-connections-per-peer", "0",
         "--min-stream-rate",  "0"});
    EXPECT_EQ(set.headTimeout, 1ms);
    EXPECT_EQ(set.bodyTimeout, 2ms);
    EXPECT_EQ(set.idleTimeout, 3ms);
    EXPECT_EQ(set.writeTimeout, 4ms);
    EXPECT_EQ(set.ioThreads, 5u);
    EXPECT_EQ(set.maxConnections, 6u);
    EXPECT_EQ(set.maxConnectionsPerPeer, 0u);
    EXPECT_EQ(set.minStreamRate, 0u);
    EXPECT_EQ(set.tlsCert, "c");
    EXPECT_EQ(set.tlsKey, "k");
    const std::vector<std::vector<std::string>> bad = {
        {"--head-timeout-ms", "0"},
        {"--idle-timeout-ms", "x"},
        {"--max-connections", "0"},
        {"--io-threads", "-1"},
        {"--tls-cert", "c"},
        {"--tls-key", "k"},
        {"--max-connections-per-peer", "x"},
        {"--min-stream-rate", "-5"},
    };
    for (const auto& args : bad)
        EXPECT_THROW((void)server::ParseCommandLine(args), std::invalid_argument) << args[0] << " " << args[1];
}

} // namespace
} // namespace tuvo::test
