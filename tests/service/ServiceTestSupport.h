#pragma once

#include "FakeService.h"
#include "MemoProtocol.h"
#include "ServiceConfig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace tuvo::test {

// Names each instance of a table-driven test by its case's name.
struct CaseName {
    template <class Case> std::string operator()(const testing::TestParamInfo<Case>& p) const { return p.param.name; }
};

// The host the Host line must name; the TCP connection goes to the fake instead.
inline constexpr const char* kTestHost = "memo.example.com";
inline constexpr const char* kPadContentType = "application/x-www-form-urlencoded";

// A client configuration aimed at a loopback port ("127.0.0.1:PORT"), with short limits so
// failing cases end quickly.
inline ServiceConfig TestConfig(std::string connectTo) {
    ServiceConfig config;
    config.host = kTestHost;
    config.port = 80;
    config.connectTo = std::move(connectTo);
    config.connectTimeout = std::chrono::seconds(2);
    config.stallTimeout = std::chrono::seconds(1);
    return config;
}

inline ServiceConfig FakeConfig(const FakeService& fake) {
    return TestConfig(fake.connectTo());
}

// A loopback socket that is bound but not listening: connecting to it is refused.
class RefusingPort {
public:
    RefusingPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(m_fd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] int fd() const { return m_fd; }
    [[nodiscard]] ServiceConfig config() const { return TestConfig("127.0.0.1:" + std::to_string(m_port)); }

protected:
    int m_fd = -1;
    int m_port = 0;
};

// A test with a member's session at hand.
class SessionTest : public testing::Test {
protected:
    void LogInAs(std::string id, std::string pw, std::string key) {
        session = Session{std::move(id), std::move(pw), std::move(key)};
    }

    Session session;
};

} // namespace tuvo::test
