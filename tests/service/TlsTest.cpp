// The exchange over https against a loopback TLS server with a throwaway authority: the request
// bytes inside TLS are those of plain http, replies arrive whole, and a certificate that cannot be
// trusted for the host ends the request before a byte of it leaves.
#include "HttpClient.h"
#include "ServiceTestSupport.h"
#include "TlsTestServer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tuvo {
namespace {

using test::kPadContentType;
using test::Pki;
using test::TlsTestServer;

// The name the server's certificate carries.
constexpr const char* kTlsHost = "localhost";

std::string OkReply(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

class TlsTest : public testing::Test {
protected:
    // An https client for host, its connection going to the server, trusting the test authority.
    [[nodiscard]] ServiceConfig Config(std::string host = kTlsHost) const {
        ServiceConfig config = test::TestConfig(server.connectTo());
        config.scheme = Scheme::Https;
        config.host = std::move(host);
        config.port = 443;
        config.caFile = Pki().caFile;
        return config;
    }

    TlsTestServer server{Pki()};
};

// --- What goes inside TLS -----------------------------------------------------------------------

struct WireCase {
    const char* name;
    friend void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }
    std::string contentType;
    HttpMethod method;
    std::string target;
    std::string bodyLine;
    int port;
};

class TlsWireTest : public TlsTest, public testing::WithParamInterface<WireCase> {};

// Byte for byte what BuildRequest gives, as over plain http: TLS must not bring curl's own header
// lines back, nor a port into the Host line.
TEST_P(TlsWireTest, ReceivedBytesEqualBuiltRequest) {
    const auto& c = GetParam();
    ServiceConfig config = Config();
    config.port = c.port;
    HttpClient http(c.contentType, config);
    server.SetReply(OkReply("done"));

    const std::string reply = c.method == HttpMethod::Get ? http.Get(c.target) : http.Post(c.target, c.bodyLine);

    EXPECT_EQ(reply, "done");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], BuildRequest(c.method, kTlsHost, c.target, c.contentType, c.bodyLine));
}

const WireCase kWireCases[] = {
    {"MainFormGet", "", HttpMethod::Get, "/tuvo/module-list.php?ID=kim&PASS=x1&IDKEY=k9", "", 443},
    {"PadPost", kPadContentType, HttpMethod::Post, "/tuvo/module-write.php",
     "ID=kim&COL=3&IDKEY=k9&PASS=x1&MKEY=0&TITLE=Shopping%20list&CONTENTS=milk\r\nbread", 443},
    // Spans many TLS records; large enough that curl would otherwise ask for 100-continue.
    {"LargePost", kPadContentType, HttpMethod::Post, "/tuvo/module-modify.php", std::string(200'000, 'x'), 443},
    {"HostLineWithoutPortWhenNot443", "", HttpMethod::Get, "/tuvo/link.php", "", 8443},
};
INSTANTIATE_TEST_SUITE_P(Table, TlsWireTest, testing::ValuesIn(kWireCases), test::CaseName());

// --- Replies ------------------------------------------------------------------------------------

std::string AllByteValues() {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    return bytes;
}

struct ReplyCase {
    const char* name;
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
    std::string reply;
    std::string body;
};

class TlsReplyTest : public TlsTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(TlsReplyTest, BodyArrivesWhole) {
    server.SetReply(GetParam().reply);
    HttpClient http({}, Config());
    EXPECT_EQ(http.Get("/tuvo/module-list.php"), GetParam().body);
}

const ReplyCase kReplyCases[] = {
    {"AllByteValues", OkReply(AllByteValues()), AllByteValues()},
    // Far more than one TLS record (16 KiB) holds.
    {"OneMebibyte", OkReply(std::string(1 << 20, '\xB0')), std::string(1 << 20, '\xB0')},
    {"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
    {"EndsWithClose", "HTTP/1.0 200 OK\r\n\r\nto the end", "to the end"},
};
INSTANTIATE_TEST_SUITE_P(Table, TlsReplyTest, testing::ValuesIn(kReplyCases), test::CaseName());

// --- Refused certificates -----------------------------------------------------------------------

enum class Trust { TestAuthority, OtherAuthority, SystemStore };

struct RefusalCase {
    const char* name;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
    std::string host;
    Trust trust;
};

class TlsRefusalTest : public TlsTest, public testing::WithParamInterface<RefusalCase> {};

// The request is a ServiceError saying why, and the server never sees it: the target carries the
// member's password.
TEST_P(TlsRefusalTest, RequestFailsBeforeItIsSent) {
    const auto& c = GetParam();
    ServiceConfig config = Config(c.host);
    config.caFile = c.trust == Trust::TestAuthority    ? Pki().caFile
                    : c.trust == Trust::OtherAuthority ? Pki().otherCaFile
                                                       : std::string();
    server.SetReply(OkReply("secret"));
    HttpClient http({}, config);

    std::string text;
    try {
        static_cast<void>(http.Get("/tuvo/module-list.php?ID=kim&PASS=x1&IDKEY=k9"));
        ADD_FAILURE() << "no ServiceError";
    } catch (const ServiceError& e) {
        text = e.what();
    }

    EXPECT_NE(text.find("certificate"), std::string::npos) << text;
    EXPECT_TRUE(server.Requests().empty());
}

const RefusalCase kRefusalCases[] = {
    {"SignedByAnUntrustedAuthority", kTlsHost, Trust::OtherAuthority},
    // An empty caFile means the system's authorities, which never signed the test certificate.
    {"UnknownToTheSystemStore", kTlsHost, Trust::SystemStore},
    // Trusted authority, but the certificate names localhost, not the host asked for.
    {"IssuedForAnotherHost", test::kTestHost, Trust::TestAuthority},
};
INSTANTIATE_TEST_SUITE_P(Table, TlsRefusalTest, testing::ValuesIn(kRefusalCases), test::CaseName());

// --- Page addresses -----------------------------------------------------------------------------

struct UrlCase {
    const char* name;
    friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }
    Scheme scheme;
    int port;
    std::string expected;
};

class ServiceUrlSchemeTest : public testing::TestWithParam<UrlCase> {};

// Pages open with the scheme requests use; the port is left out only where it is the scheme's own.
TEST_P(ServiceUrlSchemeTest, FollowsTheScheme) {
    ServiceConfig config;
    config.scheme = GetParam().scheme;
    config.host = "memo.example.com";
    config.port = GetParam().port;
    EXPECT_EQ(ServiceUrl(config, "/tuvo/link.php"), GetParam().expected);
}

const UrlCase kUrlCases[] = {
    {"HttpOn80", Scheme::Http, 80, "http://memo.example.com/tuvo/link.php"},
    {"HttpOn443", Scheme::Http, 443, "http://memo.example.com:443/tuvo/link.php"},
    {"HttpsOn443", Scheme::Https, 443, "https://memo.example.com/tuvo/link.php"},
    {"HttpsOn80", Scheme::Https, 80, "https://memo.example.com:80/tuvo/link.php"},
    {"HttpsOn8443", Scheme::Https, 8443, "https://memo.example.com:8443/tuvo/link.php"},
};
INSTANTIATE_TEST_SUITE_P(Table, ServiceUrlSchemeTest, testing::ValuesIn(kUrlCases), test::CaseName());

} // namespace
} // namespace tuvo
