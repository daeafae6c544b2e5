// The client's own requests over HTTPS against the real tuvo-service binary, the client trusting a
// throwaway certificate authority made for the run: the whole road of a memo, and a service whose
// certificate the client cannot trust gets nothing of the request.
#include "ServerTestSupport.h"

#include "HttpClient.h"
#include "MemoClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tuvo::test {
namespace {

struct Pki {
    std::string caFile;
    std::string otherCaFile;
    std::string certFile;
    std::string keyFile;
};

// An authority, a server certificate it signed for localhost and 127.0.0.1, and a second
// authority that signed nothing.
Pki MakePki(const std::string& dir) {
    const std::string q = "'" + dir + "/";
    const std::vector<std::string> steps = {
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=tuvo-test-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
            q + "ca.key' -out " + q + "ca.pem'",
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=tuvo-other-ca "
        "-addext basicConstraints=critical,CA:TRUE -keyout " +
            q + "other.key' -out " + q + "other.pem'",
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -keyout " + q +
            "server.key' -out " + q + "server.csr'",
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
        "extendedKeyUsage=serverAuth\\n' > " +
            q + "server.ext'",
        "openssl x509 -req -days 1 -in " + q + "server.csr' -CA " + q + "ca.pem' -CAkey " + q +
            "ca.key' -CAcreateserial -extfile " + q + "server.ext' -out " + q + "server.pem'",
    };
    for (const auto& step : steps) {
        const std::string command = step + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("openssl failed: " + step);
    }
    return {dir + "/ca.pem", dir + "/other.pem", dir + "/server.pem", dir + "/server.key"};
}

ServiceConfig HttpsTo(int port, std::string caFile) {
    ServiceConfig config;
    config.scheme = Scheme::Https;
    config.host = "localhost";
    config.port = port;
    config.connectTo = "127.0.0.1:" + std::to_string(port);
    config.caFile = std::move(caFile);
    return config;
}

class TlsEndToEndTest : public testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        TUVO_SKIP_WITHOUT_CLUSTER(GetParam());
        m_database = std::make_unique<TestDatabase>(GetParam(), m_dir.path());
    }

    TempDir m_dir;
    std::unique_ptr<TestDatabase> m_database;
};

TEST_P(TlsEndToEndTest, MemoRoadOverHttps) {
    const Pki pki = MakePki(m_dir.path());
    ServiceChild service(m_dir.path(), {"--demo", "--tls-cert", pki.certFile, "--tls-key", pki.keyFile},
                         m_database->where());
    const std::string& said = service.Said();
    const auto at = said.find("demo password: ");
    ASSERT_NE(at, std::string::npos) << said;
    const std::string password = said.substr(at + 15, said.find('\n', at) - at - 15);

    const ServiceConfig config = HttpsTo(service.port(), pki.caFile);
    HttpClient mainForm({}, config);
    HttpClient pad(kPadType, config);

    const std::optional<Session> login = Login(mainForm, "demo", password);
    ASSERT_TRUE(login);
    const Session& session = *login;

    const std::string title = "\xB8\xDE\xB8\xF0 & 100%";      // "메모 & 100%"
    const std::string body = "milk\r\n\xB6\xC8 bread\r\nend"; // an extension-area syllable inside
    ASSERT_TRUE(StoreMemo(pad, session, "0", "3", title, body));
    std::vector<MemoRecord> listed;
    FetchMemoList(mainForm, session, [&listed](MemoRecord&& r) { listed.push_back(std::move(r)); });
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].subject, title);
    EXPECT_EQ(listed[0].color, "3");

    const MemoContent read = ReadMemo(pad, session, listed[0].key);
    EXPECT_EQ(read.title, title);
    EXPECT_EQ(read.body, body);
    EXPECT_EQ(read.color, "3");

    ASSERT_TRUE(StoreMemo(pad, session, listed[0].key, "5", title, body + "\r\nmore"));
    EXPECT_EQ(ReadMemo(pad, session, listed[0].key).body, body + "\r\nmore");
    EXPECT_NO_THROW(DeleteMemo(mainForm, session, listed[0].key));
    listed.clear();
    FetchMemoList(mainForm, session, [&listed](MemoRecord&& r) { listed.push_back(std::move(r)); });
    EXPECT_TRUE(listed.empty());

    // A client that trusts another authority refuses the service before a byte of the request
    // (which carries the password) goes out.
    const auto logins = [&service] {
        const std::string log = service.Log();
        std::size_t n = 0;
        for (auto i = log.find("module-login.php"); i != std::string::npos; i = log.find("module-login.php", i + 1))
            ++n;
        return n;
    };
    ASSERT_EQ(logins(), 1u);
    HttpClient stranger({}, HttpsTo(service.port(), pki.otherCaFile));
    try {
        static_cast<void>(stranger.Get(LoginTarget("demo", password)));
        ADD_FAILURE() << "no ServiceError";
    } catch (const ServiceError& e) {
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    // Had the request gone through, its line would be there within a moment.
    for (int i = 0; i < 30 && logins() == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(logins(), 1u);
}

TUVO_ON_ENGINES(TlsEndToEndTest);

} // namespace
} // namespace tuvo::test
