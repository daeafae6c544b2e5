#include "ServerTestSupport.h"

#include "TextOps.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace tuvo::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tuvo-server-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

RawReply RawExchange(int port, std::string_view request, bool halfClose) {
    RawReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return reply;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return reply;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may refuse early (413) and close: read what it said
        sent += static_cast<std::size_t>(n);
    }
    if (halfClose)
        ::shutdown(fd, SHUT_WR);
    std::string raw;
    char buffer[65536];
    for (;;) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);

    const auto headEnd = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/") || headEnd == std::string::npos)
        return reply;
    reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    std::string_view head(raw.data(), headEnd);
    head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
    while (!head.empty()) {
        const auto lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        reply.headers[name] = std::string(Trimmed(line.substr(colon + 1)));
    }
    reply.body = raw.substr(headEnd + 4);
    if (const auto it = reply.headers.find("content-length"); it != reply.headers.end())
        reply.body.resize(std::min(reply.body.size(), static_cast<std::size_t>(std::stoull(it->second))));
    return reply;
}

std::string RawGet(std::string_view target) {
    std::string out = "GET ";
    out.append(target).append(" HTTP/1.1\r\nHost: localhost\r\nAccept: text/html, */*\r\n");
    out.append("User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\nConnection: close\r\n\r\n");
    return out;
}

std::string RawStore(std::string_view target, std::string_view bodyLine) {
    std::string out = "POST ";
    out.append(target).append(" HTTP/1.0\r\nHost: localhost\r\nAccept: text/html, */*\r\n");
    out.append("User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n");
    out.append("Content-Type: application/x-www-form-urlencoded\r\n");
    out.append("Content-Length: ").append(std::to_string(bodyLine.size() + 2)).append("\r\n\r\n");
    out.append(bodyLine).append("\r\n");
    return out;
}

void ServerFixture::SetUp() {
    Logout();
    m_dir = std::make_unique<TempDir>();
    server::ServerOptions options;
    options.dbPath = m_dir->path() + "/memo.db";
    options.threads = 4;
    options.cost = server::MinimumCost();
    options.log = [this](std::string_view line) {
        std::lock_guard lock(m_logMutex);
        m_log.emplace_back(line);
    };
    m_server = std::make_unique<server::MemoServer>(options);
    m_port = m_server->Bind("127.0.0.1", 0);
    m_thread = std::thread([this] { m_server->Serve(); });
}

void ServerFixture::TearDown() {
    m_server->Stop();
    m_thread.join();
    m_server.reset();
    m_dir.reset();
    Logout();
}

ServiceConfig ServerFixture::Config() const {
    ServiceConfig config;
    config.host = "localhost";
    config.port = m_port;
    config.connectTo = "127.0.0.1:" + std::to_string(m_port);
    config.connectTimeout = std::chrono::seconds(5);
    config.stallTimeout = std::chrono::seconds(10);
    return config;
}

int ServerFixture::SignUp(std::string_view id, std::string_view password, std::string_view confirm) {
    // A browser's form encoding: '+' for a space, %XX for the rest outside the unreserved set.
    const auto form = [](std::string_view value) {
        std::string out;
        for (const char c : value)
            out += c == ' ' ? std::string("+") : EncodeQueryValue(std::string_view(&c, 1));
        return out;
    };
    const std::string body =
        "ID=" + form(id) + "&PW=" + form(password) + "&PW2=" + form(confirm.empty() ? password : confirm);
    std::string request = "POST /login/join.php HTTP/1.1\r\nHost: localhost\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    return RawExchange(m_port, request).status;
}

Member ServerFixture::Join(const std::string& id, const std::string& password) {
    EXPECT_EQ(SignUp(id, password), 200) << id;
    auto http = MainClient();
    std::string shown;
    Login(http, id, password,
          {{},
           [&shown](const std::string& m) {
               shown = m;
           }},
          {});
    EXPECT_EQ(LoginState, 1) << shown;
    return {MemberID, MemberPW, MemberIDKEY};
}

void ServerFixture::Use(const Member& member) {
    MemberID = member.id;
    MemberPW = member.pw;
    MemberIDKEY = member.idKey;
    LoginState = 1;
}

bool ServerFixture::Store(std::string_view key, std::string_view colour, std::string_view title,
                          std::string_view body) {
    auto http = PadClient();
    return StoreMemo(http, key, colour, title, body, {});
}

std::vector<MemoRecord> ServerFixture::List() {
    auto http = MainClient();
    std::vector<MemoRecord> out;
    FetchMemoList(http, [&out](MemoRecord&& r) { out.push_back(std::move(r)); });
    return out;
}

std::string ServerFixture::KeyOf(std::string_view subject) {
    for (const auto& r : List())
        if (r.subject == subject)
            return r.key;
    return {};
}

std::string ServerFixture::LogText() const {
    std::lock_guard lock(m_logMutex);
    std::string out;
    for (const auto& line : m_log)
        out.append(line).append("\n");
    return out;
}

} // namespace tuvo::test
