// The HTTP exchange against the loopback fake: what goes on the wire, how replies are framed, and
// that every broken reply ends in a ServiceError instead of a hang, a crash or a cut body.
#include "FakeService.h"
#include "HttpClient.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tuvo {
namespace {

using test::FakeConfig;
using test::FakeService;
using test::kPadContentType;
using test::kTestHost;
using test::RefusingPort;
using Then = FakeService::Reply::Then;
using Clock = std::chrono::steady_clock;

// The text of the ServiceError f throws; any other outcome fails the test.
std::string FailureText(const std::function<void()>& f) {
    // Only ServiceError is caught. An exception of another type passes through to GoogleTest,
    // which fails the test with it.
    try {
        f();
    } catch (const ServiceError& e) {
        return e.what();
    }
    // ADD_FAILURE is used because the fatal assertions return without a value and do not compile
    // in a function that returns a string. The caller therefore carries on, with an empty text.
    ADD_FAILURE() << "no ServiceError";
    return {};
}

// A listening socket whose accept queue is full and never drained: the kernel drops further
// connection attempts, so a connect waits until the client gives up.
class BlackholePort : public test::RefusingPort {
public:
    // Starts listening on the socket the base class holds. On Linux a backlog of 0 still lets one
    // connection wait, so the three attempts below are more than enough to fill the queue.
    BlackholePort() {
        ::listen(m_fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(m_port));
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, since an attempt made once the queue is full would otherwise hang the
            // constructor just as it is meant to hang the client.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // The result is ignored: a non-blocking connect normally reports that it is still in
            // progress, and that is all that is needed here.
            static_cast<void>(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
            // The descriptors stay open for the object's lifetime, as the waiting connections are
            // what keeps the queue full.
            m_fillers.push_back(fd);
        }
    }
    ~BlackholePort() {
        for (const int fd : m_fillers)
            ::close(fd);
    }
    // A copy would close the same filler descriptors a second time.
    BlackholePort(const BlackholePort&) = delete;
    BlackholePort& operator=(const BlackholePort&) = delete;

private:
    std::vector<int> m_fillers;
};

class ExchangeTest : public testing::Test {
protected:
    [[nodiscard]] HttpClient MainClient() const { return HttpClient({}, FakeConfig(fake)); }
    [[nodiscard]] HttpClient PadClient() const { return HttpClient(kPadContentType, FakeConfig(fake)); }

    // GoogleTest builds a new fixture object for each test, so pushed replies and recorded
    // requests do not carry over from one test to the next.
    FakeService fake;
};

// --- What goes on the wire ----------------------------------------------------------------------

struct WireCase {
    const char* name;
    // Found by GoogleTest through argument-dependent lookup. Without it a failing LargePost would
    // be described by its raw members rather than by its name.
    friend void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }
    std::string contentType;
    HttpMethod method;
    std::string target;
    std::string bodyLine;
    // Copied into the client's configuration. The request still reaches the fake whatever the
    // value, and BuildRequest is not given a port, so a client that added ":38517" to the Host
    // line would fail the comparison.
    int port;
};

// WithParamInterface rather than TestWithParam, because ExchangeTest already derives from
// testing::Test and a second Test base would make the class ambiguous.
class WireTest : public ExchangeTest, public testing::WithParamInterface<WireCase> {};

// The fake receives exactly the bytes BuildRequest gives: curl adds, drops and reorders nothing,
// and the Host line names the configured host although the connection goes to 127.0.0.1.
TEST_P(WireTest, ReceivedBytesEqualBuiltRequest) {
    const auto& c = GetParam();
    ServiceConfig config = FakeConfig(fake);
    config.port = c.port;
    HttpClient http(c.contentType, config);
    fake.Push(FakeService::Ok("done"));

    const std::string reply = c.method == HttpMethod::Get ? http.Get(c.target) : http.Post(c.target, c.bodyLine);

    EXPECT_EQ(reply, "done");
    // Fatal, as the next line indexes the list. It also fails if the client sent the request
    // twice.
    ASSERT_EQ(fake.RequestCount(), 1u);
    // The expected bytes come from BuildRequest itself, so this checks that the transport leaves
    // them alone, not that their format is right.
    EXPECT_EQ(fake.Requests()[0], BuildRequest(c.method, kTestHost, c.target, c.contentType, c.bodyLine));
}

// BodyWithNulByte gives its length, 15, because a string built from the bare literal would stop at
// the NUL and hold only "CONTENTS=a". The bytes in HangulBody are not valid UTF-8 and must pass
// unconverted. For DotSegmentsNotNormalised, curl's default would be to shorten the path to
// /tuvo/link.php before sending.
const WireCase kWireCases[] = {
    {"MainFormGet", "", HttpMethod::Get, "/tuvo/module-list.php?ID=kim&PASS=x1&IDKEY=k9", "", 80},
    {"PadGetWithContentType", kPadContentType, HttpMethod::Get, "/tuvo/module-read.php?MKEY=5&ID=kim&IDKEY=k9&PASS=x1",
     "", 80},
    {"PadPost", kPadContentType, HttpMethod::Post, "/tuvo/module-write.php",
     "ID=kim&COL=3&IDKEY=k9&PASS=x1&MKEY=0&TITLE=Shopping%20list&CONTENTS=milk\r\nbread", 80},
    {"PostWithoutContentType", "", HttpMethod::Post, "/tuvo/module-modify.php", "a=b", 80},
    // Large enough that curl would otherwise ask for 100-continue.
    {"LargePost", kPadContentType, HttpMethod::Post, "/tuvo/module-modify.php", std::string(200'000, 'x'), 80},
    {"HangulBody", kPadContentType, HttpMethod::Post, "/tuvo/module-modify.php", "TITLE=\xB0\xA1&CONTENTS=\xFE\x80",
     80},
    // Control bytes pass the form escaping raw, a NUL included; the body is sent by its length.
    {"BodyWithNulByte", kPadContentType, HttpMethod::Post, "/tuvo/module-modify.php",
     std::string("CONTENTS=a\0b\r\nc", 15), 80},
    {"HostLineWithoutPortWhenNot80", "", HttpMethod::Get, "/tuvo/link.php", "", 38517},
    {"DotSegmentsNotNormalised", "", HttpMethod::Get, "/tuvo/../tuvo/./link.php", "", 80},
};
INSTANTIATE_TEST_SUITE_P(Table, WireTest, testing::ValuesIn(kWireCases), test::CaseName());

// A proxy named in the environment is not used: the client always connects straight to the host.
TEST_F(ExchangeTest, ProxyEnvironmentIgnored) {
    // Nothing accepts connections on this port, so a client that did use the proxy would get a
    // refused connection instead of the reply.
    RefusingPort deadProxy;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(deadProxy.port());
    // Both spellings are set because curl reads http_proxy in lower case only but all_proxy in
    // either. The client is created afterwards, so it makes no difference whether it looks at the
    // environment at construction or on the request.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        ::setenv(name, proxy.c_str(), 1);
    fake.Push(FakeService::Ok("direct"));
    HttpClient http = MainClient();
    std::string reply;
    // An exception must not leave the test here: the variables belong to the whole process, and
    // without the unsetenv calls below later tests would inherit the dead proxy.
    EXPECT_NO_THROW(reply = http.Get("/tuvo/link.php"));
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    EXPECT_EQ(reply, "direct");
}

// The first reply leaves its connection open and silent; the second GET must not reuse it.
TEST_F(ExchangeTest, EveryRequestOpensItsOwnConnection) {
    // The body is complete at its 3 bytes, so the first Get can return although the fake never
    // closes. A second request sent on that same connection would get no answer and end at the
    // stall limit.
    fake.Push({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none", Then::Stall});
    fake.Push(FakeService::Ok("two"));
    HttpClient http = MainClient();
    EXPECT_EQ(http.Get("/a"), "one");
    EXPECT_EQ(http.Get("/b"), "two");
    EXPECT_EQ(fake.RequestCount(), 2u);
}

// --- Replies that succeed -----------------------------------------------------------------------

std::string HighBytes() {
    std::string bytes;
    // Covers 0x80 to 0xFE, which is 127 bytes, or 7f in hexadecimal: the chunk size written out in
    // HighBytesChunked. Changing the range means changing that size too.
    for (int b = 0x80; b <= 0xFE; ++b)
        bytes += static_cast<char>(b);
    return bytes;
}

struct ReplyCase {
    const char* name;
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
    FakeService::Reply reply;
    std::string expectedBody;
};

class GoodReplyTest : public ExchangeTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(GoodReplyTest, BodyArrivesWhole) {
    fake.Push(GetParam().reply);
    HttpClient http = MainClient();
    EXPECT_EQ(http.Get("/tuvo/module-list.php"), GetParam().expectedBody);
}

// Covers the three ways a body's end is marked: a length, chunks, and the closing of the
// connection. In Chunked the sizes 5 and 6 join to the 11 bytes of "hello world"; a chunk
// extension or a trailer must not leak into the body. The pause of 300 ms stays under the
// one-second stall limit. Content-Encoding and charset are passed over on purpose: the caller gets
// the bytes exactly as they were sent.
const ReplyCase kGoodReplies[] = {
    {"ContentLength", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "hello"},
    {"Chunked",
     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
     "hello world"},
    {"ChunkedWithExtensionAndTrailer",
     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n"},
     "abc"},
    {"CloseDelimitedHttp10", {"HTTP/1.0 200 OK\r\n\r\nuntil the end"}, "until the end"},
    {"CloseDelimitedHttp11", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end"}, "until the end"},
    {"CloseDelimitedAfterPause",
     {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nlate", Then::Close, std::chrono::milliseconds(300)},
     "late"},
    {"HighBytesUnchanged", FakeService::Ok(HighBytes()), HighBytes()},
    {"HighBytesChunked",
     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7f\r\n" + HighBytes() + "\r\n0\r\n\r\n"},
     HighBytes()},
    {"HighBytesCloseDelimited", {"HTTP/1.0 200 OK\r\n\r\n" + HighBytes()}, HighBytes()},
    {"NulByteInBody", FakeService::Ok(std::string("a\0b", 3)), std::string("a\0b", 3)},
    {"ContentEncodingNotDecoded", FakeService::Status("HTTP/1.1 200 OK", "not gzip", "Content-Encoding: gzip\r\n"),
     "not gzip"},
    {"CharsetNotConverted",
     FakeService::Status("HTTP/1.1 200 OK", "\xC7\xD1", "Content-Type: text/html; charset=utf-8\r\n"), "\xC7\xD1"},
    {"InformationalThenOk", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, "ok"},
    {"NoContent", {"HTTP/1.1 204 No Content\r\n\r\n"}, ""},
    {"RepeatedEqualContentLength", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok"}, "ok"},
    {"ContentLengthWithBlanks", {"HTTP/1.1 200 OK\r\nContent-Length:  2 \r\n\r\nok"}, "ok"},
    {"EmptyBody", FakeService::Ok(""), ""},
};
INSTANTIATE_TEST_SUITE_P(Table, GoodReplyTest, testing::ValuesIn(kGoodReplies), test::CaseName());

// --- Replies that fail --------------------------------------------------------------------------

struct FailCase {
    const char* name;
    friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
    FakeService::Reply reply;
    std::string expectedText; // the exact failure text; empty: any text
};

class BadReplyTest : public ExchangeTest, public testing::WithParamInterface<FailCase> {};

TEST_P(BadReplyTest, FailsWithServiceError) {
    const auto& c = GetParam();
    fake.Push(c.reply);
    HttpClient http = MainClient();
    const auto started = Clock::now();
    // The body is discarded because a Get that returns at all is the failure here, and FailureText
    // records it.
    const std::string text = FailureText([&] { static_cast<void>(http.Get("/tuvo/module-list.php")); });
    // Ended by the configured one-second stall limit at the latest: a second without a byte, not
    // an average speed over a longer window, and not curl's own defaults.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    // Cases without an expected text fail inside curl or the system, where the wording is not
    // fixed by this table, so it is enough that there is some message.
    if (c.expectedText.empty())
        EXPECT_FALSE(text.empty());
    else
        EXPECT_EQ(text, c.expectedText);
}

// A status failure is reported as the status line without its HTTP version. Redirects are not
// followed, and a Location header makes even a 200 fail, with "200 OK" as its text. In
// ResetMidChunkedBody the size 64 is hexadecimal, so 100 bytes are announced and 10 sent. For
// "Content-Length: 2abc" curl reads 2 and is content with "ab", so the client has to check the
// header against the body by itself.
const FailCase kBadReplies[] = {
    {"Found302", FakeService::Status("HTTP/1.1 302 Found", "", "Location: http://elsewhere.example/\r\n"), "302 Found"},
    {"MovedWithoutLocation", FakeService::Status("HTTP/1.1 301 Moved Permanently", ""), "301 Moved Permanently"},
    {"OkWithLocation", FakeService::Status("HTTP/1.1 200 OK", "body", "Location: /tuvo/other.php\r\n"), "200 OK"},
    {"OkWithLowerCaseLocation", FakeService::Status("HTTP/1.1 200 OK", "body", "location: /x\r\n"), "200 OK"},
    {"NotFound404", FakeService::Status("HTTP/1.1 404 Not Found", "<html>gone</html>"), "404 Not Found"},
    {"ServerError500", FakeService::Status("HTTP/1.1 500 Internal Server Error", "oops"), "500 Internal Server Error"},
    {"Http10Forbidden", FakeService::Status("HTTP/1.0 403 Forbidden", ""), "403 Forbidden"},
    {"GarbageStatusLine", {"SPAM 200 OK\r\nContent-Length: 2\r\n\r\nok"}, ""},
    {"NotHttpAtAll", {"\x01\x02\x03 hello\r\n\r\n"}, ""},
    {"EmptyReply", {""}, ""},
    {"ResetBeforeAnyByte", {"", Then::Reset}, ""},
    {"ResetMidHeaders", {"HTTP/1.1 200 OK\r\nContent-Le", Then::Reset}, ""},
    {"ResetMidBody", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", Then::Reset}, ""},
    {"ResetMidChunkedBody", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\nonly ten b", Then::Reset}, ""},
    {"ClosedMidHeaders", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"}, ""},
    {"ClosedMidBody", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b"}, ""},
    // Cut off before the blank line that ends the header block: curl alone takes these as an empty
    // body.
    {"StatusLineThenClose", {"HTTP/1.1 200 OK\r\n"}, "connection closed inside the reply's header"},
    {"Http10StatusLineThenClose", {"HTTP/1.0 200 OK\r\n"}, "connection closed inside the reply's header"},
    {"ClosedInsideHeaderLine", {"HTTP/1.1 200 OK\r\nContent-Ty"}, ""},
    {"ClosedAfterHeaderLine", {"HTTP/1.1 200 OK\r\nServer: x\r\n"}, ""},
    // Lengths curl reads leniently, so that it ends the body early.
    {"HexContentLength",
     {"HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n0123456789abcdef"},
     "reply body does not match its Content-Length"},
    {"ContentLengthWithLetters",
     {"HTTP/1.1 200 OK\r\nContent-Length: 2abc\r\n\r\nab"},
     "reply body does not match its Content-Length"},
    {"TwoDifferentContentLengths",
     {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 10\r\n\r\n0123456789"},
     "reply body does not match its Content-Length"},
    {"NegativeContentLength", {"HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nuntil the end"}, ""},
    {"ChunkedClosedBeforeLastChunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}, ""},
    {"BadChunkSize", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"}, ""},
    {"StallBeforeAnyByte", {"", Then::Stall}, ""},
    {"StallMidHeaders", {"HTTP/1.1 200 OK\r\nContent-", Then::Stall}, ""},
    {"StallMidBody", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", Then::Stall}, ""},
    {"StallMidChunkedBody", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", Then::Stall}, ""},
};
INSTANTIATE_TEST_SUITE_P(Table, BadReplyTest, testing::ValuesIn(kBadReplies), test::CaseName());

// Sends its reply in pieces with pauses between them, each pause shorter than the stall limit.
class TrickleServer {
public:
    // Listening begins before the constructor returns, so a client may connect at once; the kernel
    // holds the connection until the thread reaches accept. One connection is served, then the
    // thread ends.
    TrickleServer(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
        ::listen(m_port.fd(), 1);
        m_thread = std::thread([this, pieces = std::move(pieces), pause] {
            const int fd = ::accept(m_port.fd(), nullptr, nullptr);
            if (fd < 0)
                return;
            std::string request;
            char buf[4096];
            // Reads as far as the blank line that ends the request's header, which is the whole of
            // a GET. If the client closes early or an error occurs, the loop stops and the pieces
            // are sent regardless.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            for (const auto& piece : pieces) {
                // The pause comes before each piece, the first one included, so the reply takes at
                // least the number of pieces times the pause.
                std::this_thread::sleep_for(pause);
                // MSG_NOSIGNAL turns writing to a client that has gone into an error, ignored
                // here, where SIGPIPE would end the whole test program.
                static_cast<void>(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL));
            }
            ::close(fd);
        });
    }
    // Waits for the thread, which uses m_port, before the members are destroyed. The thread sits
    // in accept until someone connects, so a test that creates this server must also send it a
    // request, or the join does not return.
    ~TrickleServer() { m_thread.join(); }
    // The thread holds a pointer to this object, which must therefore stay where it is.
    TrickleServer(const TrickleServer&) = delete;
    TrickleServer& operator=(const TrickleServer&) = delete;
    [[nodiscard]] ServiceConfig config() const { return m_port.config(); }

private:
    test::RefusingPort m_port;
    std::thread m_thread;
};

// Bytes that keep coming, however slowly, are not a stall: the limit counts from the last byte.
TEST(ExchangeStall, SlowSteadyReplyIsNotAStall) {
    TrickleServer server({"HTTP/1.1 200 OK\r\n", "Content-Length: 7\r\n", "\r\n", "s", "l", "o", "w", "r", "e", "p"},
                         std::chrono::milliseconds(300));
    ServiceConfig config = server.config();
    // Has to lie between one pause and the whole reply: ten pieces at 300 ms take about 3 seconds,
    // while no single gap comes near 2.
    config.stallTimeout = std::chrono::seconds(2);
    HttpClient http({}, config);
    const auto started = Clock::now();
    EXPECT_EQ(http.Get("/slow"), "slowrep");
    // Shows that the reply really outlasted the limit; without this the test would also pass with
    // a server too quick to prove anything.
    EXPECT_GT(Clock::now() - started, config.stallTimeout);
}

// A failed request leaves the client usable: the next request goes out and succeeds.
TEST_F(ExchangeTest, ClientWorksAfterFailure) {
    fake.Push({"HTTP/1.1 200 OK\r\nContent-Le", Then::Reset});
    fake.Push(FakeService::Ok("again"));
    // The same client object serves both requests, so anything the reset left behind in it would
    // show in the second.
    HttpClient http = MainClient();
    EXPECT_THROW(static_cast<void>(http.Get("/a")), ServiceError);
    EXPECT_EQ(http.Get("/b"), "again");
}

// --- Reply size limit ---------------------------------------------------------------------------

struct SizeCase {
    const char* name;
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
    std::string replyHead; // the body (limit + extra bytes of 'x') follows
    // Added to the limit of 4096: 0 gives the largest body that is still accepted, 1 the smallest
    // that is refused.
    int extra;
    bool fits;
};

class BodyLimitTest : public ExchangeTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(BodyLimitTest, LargerThanLimitFails) {
    constexpr std::size_t kLimit = 4096;
    const auto& c = GetParam();
    const std::string body(kLimit + static_cast<std::size_t>(c.extra), 'x');
    std::string bytes = c.replyHead;
    // The framing is picked from the text of the head, and the part that depends on the body's
    // size is completed here.
    if (bytes.find("chunked") != std::string::npos) {
        char size[32];
        // Chunk sizes are hexadecimal: a body of 4097 bytes is announced as "1001". The whole body
        // goes out as one chunk, followed by the empty last chunk.
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        bytes += size + body + "\r\n0\r\n\r\n";
    } else if (bytes.find("Content-Length") != std::string::npos) {
        // The head in the table stops right after "Content-Length: ", so the number and the blank
        // line that ends the header are added here.
        bytes += std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
        // No size is announced in this form, so the client can notice the excess only by counting
        // the bytes as they come in.
        bytes += body;
    }
    fake.Push({bytes});
    ServiceConfig config = FakeConfig(fake);
    config.maxBodyBytes = kLimit;
    HttpClient http({}, config);
    if (c.fits)
        EXPECT_EQ(http.Get("/big"), body);
    else
        EXPECT_THROW(static_cast<void>(http.Get("/big")), ServiceError);
}

// The last case sends 4096 + 1,048,576 bytes, so the limit is also tried with a body that goes far
// beyond it and not just by one byte.
const SizeCase kSizeCases[] = {
    {"ContentLengthAtLimit", "HTTP/1.1 200 OK\r\nContent-Length: ", 0, true},
    {"ContentLengthOverLimit", "HTTP/1.1 200 OK\r\nContent-Length: ", 1, false},
    {"ChunkedOverLimit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1, false},
    {"CloseDelimitedOverLimit", "HTTP/1.0 200 OK\r\n\r\n", 1, false},
    {"CloseDelimitedFarOverLimit", "HTTP/1.0 200 OK\r\n\r\n", 1 << 20, false},
};
INSTANTIATE_TEST_SUITE_P(Table, BodyLimitTest, testing::ValuesIn(kSizeCases), test::CaseName());

// --- Connection failures ------------------------------------------------------------------------

TEST(ExchangeConnect, RefusedConnectionGivesSocketError) {
    RefusingPort refusing;
    HttpClient http({}, refusing.config());
    const std::string text = FailureText([&] { static_cast<void>(http.Get("/tuvo/module-list.php")); });
    // rfind with position 0 can match only at the very start, so this tests for a prefix and
    // leaves the rest of the text open. On Linux, error 111 is ECONNREFUSED.
    EXPECT_EQ(text.rfind("Socket Error # 111", 0), 0u) << text;
}

// A connection attempt that is never answered ends after the configured connect timeout.
TEST(ExchangeConnect, UnansweredConnectEndsAtConnectTimeout) {
    BlackholePort blackhole;
    ServiceConfig config = blackhole.config();
    config.connectTimeout = std::chrono::milliseconds(300);
    // Set far above the five seconds checked below, so that only the connect timeout can end the
    // attempt in time.
    config.stallTimeout = std::chrono::seconds(60);
    HttpClient http({}, config);
    const auto started = Clock::now();
    EXPECT_THROW(static_cast<void>(http.Get("/tuvo/module-list.php")), ServiceError);
    const auto took = Clock::now() - started;
    // The lower bound shows that the client really waited and was not refused at once. It is a
    // little under the configured 300 ms to leave room for timer inaccuracy.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(5));
}

} // namespace
} // namespace tuvo
