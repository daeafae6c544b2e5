/*
 * Runs a small TLS server on a loopback port for client tests, with certificates made on the spot
 * by the openssl command. One worker thread takes connections one at a time: it does the
 * handshake, reads a request, records it and sends the reply last set. The test thread and the
 * worker share the reply and the recorded requests under m_mutex. Set the reply before the client
 * sends, since the worker copies it as soon as the request is read. The destructor wakes the
 * worker through a pipe and joins it before anything it uses is released.
 */
#include "TlsTestServer.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace tuvo::test {
namespace {

namespace fs = std::filesystem;

// P-256 keys: quick to make, and every TLS library takes them.
constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";

// Runs inside dir, so arguments can name files without a path. The log is overwritten by each
// command and, on failure, becomes the text of the exception.
void RunOpenssl(const fs::path& dir, const std::string& arguments) {
    const fs::path log = dir / "openssl.log";
    const std::string command = "cd '" + dir.string() + "' && openssl " + arguments + " >'" + log.string() + "' 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::ifstream in(log);
        throw std::runtime_error("openssl " + arguments + ":\n" +
                                 std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
}

class PkiFolder {
public:
    PkiFolder() {
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer; afterwards pattern
        // holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "tuvo-tls-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a folder for test certificates: " +
                                     std::string(std::strerror(errno)));
        m_dir = pattern;
        // Must come before the server certificate, which is signed with ca.pem and ca.key.
        RunOpenssl(m_dir, std::string("req -x509 ") + kNewKey + " -subj '/CN=tuvo test CA' -keyout ca.key -out ca.pem");
        // This authority signs nothing here. A client given only other.pem has no ground to accept
        // the server.
        RunOpenssl(m_dir,
                   std::string("req -x509 ") + kNewKey + " -subj '/CN=tuvo other CA' -keyout other.key -out other.pem");
        RunOpenssl(m_dir, std::string("req ") + kNewKey +
                              " -subj /CN=localhost -CA ca.pem -CAkey ca.key -keyout server.key -out server.pem"
                              " -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                              " -addext basicConstraints=critical,CA:FALSE");
        // The order must match the fields of TestPki; all are strings, so a swap would still
        // compile.
        m_pki = {(m_dir / "ca.pem").string(), (m_dir / "other.pem").string(), (m_dir / "server.pem").string(),
                 (m_dir / "server.key").string()};
    }
    ~PkiFolder() {
        // With an error code remove_all reports failure instead of throwing, which a destructor
        // must not do.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    // A copy would delete the folder while the other object still hands out paths into it.
    PkiFolder(const PkiFolder&) = delete;
    PkiFolder& operator=(const PkiFolder&) = delete;

    [[nodiscard]] const TestPki& pki() const { return m_pki; }

private:
    fs::path m_dir;
    TestPki m_pki;
};

std::string OpensslErrors() {
    std::string text;
    // ERR_get_error takes the oldest entry off the thread's queue and gives 0 once it is empty, so
    // this also clears the queue.
    while (const unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += buf;
        text += '\n';
    }
    return text;
}

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The header block, then Content-Length bytes of body; stops early when the client closes.
std::string ReadRequest(SSL* ssl) {
    std::string data;
    // Stays npos until the end of the header block is seen; from then on it is the full size of
    // the request.
    std::size_t need = std::string::npos;
    char buf[16384];
    while (need == std::string::npos || data.size() < need) {
        // One call returns at most one TLS record, so a large body takes many turns.
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
        if (need == std::string::npos) {
            // Searches all data so far, as the blank line may be split between two reads.
            const auto end = data.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            std::size_t length = 0;
            const auto cl = data.find("Content-Length: ");
            // A match beyond end would be text in the body, not a header line.
            if (cl != std::string::npos && cl < end)
                length = std::stoul(data.substr(cl + 16));
            // With the blank line found at 100 and a length of 5, the request is complete at 109
            // bytes.
            need = end + 4 + length;
        }
    }
    return data;
}

} // namespace

const TestPki& Pki() {
    // Made on the first call and kept until the program ends, so the slow key and certificate work
    // is done once and the returned reference stays valid.
    static const PkiFolder folder;
    return folder.pki();
}

TlsTestServer::TlsTestServer(const TestPki& pki) {
    // A client that gives up mid-reply must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (!m_ctx || SSL_CTX_use_certificate_chain_file(m_ctx, pki.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, pki.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // A constructor that throws gets no destructor call, so the context is freed here;
        // SSL_CTX_free accepts null.
        SSL_CTX_free(m_ctx);
        throw std::runtime_error("TLS test server: " + OpensslErrors());
    }
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so the kernel picks a free one and getsockname writes it back. Since
    // the socket already listens, a client may connect before the thread gets to accept.
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 16) != 0 || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        SSL_CTX_free(m_ctx);
        throw std::runtime_error(std::string("TLS test server: ") + std::strerror(errno));
    }
    m_port = ntohs(addr.sin_port);
    // Started last, because Run uses the listening socket and the pipe at once.
    m_thread = std::thread([this] { Run(); });
}

TlsTestServer::~TlsTestServer() {
    [[maybe_unused]] const auto w = ::write(m_wakePipe[1], "x", 1);
    // Waits for a connection still being served; closing the descriptors or freeing the context
    // earlier would pull them from under Run.
    m_thread.join();
    ::close(m_listenFd);
    ::close(m_wakePipe[0]);
    ::close(m_wakePipe[1]);
    SSL_CTX_free(m_ctx);
}

std::string TlsTestServer::connectTo() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

void TlsTestServer::SetReply(std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_reply = std::move(bytes);
}

std::vector<std::string> TlsTestServer::Requests() const {
    // Gives a copy, so the caller can look through it while the worker adds more. A request is
    // recorded before its reply goes out, so a client that has its reply finds its request here.
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void TlsTestServer::Run() {
    for (;;) {
        // Built anew each turn so that revents starts at 0: when a signal interrupts poll, both
        // checks below fail and the loop simply waits again.
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN)
            return;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                Serve(fd);
                ::close(fd);
            }
        }
    }
}

void TlsTestServer::Serve(int fd) {
    // Only so that a client which stops half-way cannot hold the thread for ever.
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Freeing the SSL object does not close fd, which SSL_set_fd leaves to its owner; Run closes
    // it after this returns.
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(m_ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return; // the client refused the certificate, or spoke no TLS
    }
    // curl checks the host name once the handshake is done, so a client that refuses the name
    // still completes it, then closes without a byte.
    const std::string request = ReadRequest(ssl.get());
    // Not recorded, so a client that refuses the host name leaves Requests() empty.
    if (request.empty())
        return;
    std::string reply;
    {
        // Held only for the record and the copy; the write below may block on a slow client and
        // must not hold up the test thread.
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        reply = m_reply;
    }
    std::string_view rest = reply;
    while (!rest.empty()) {
        const int n = SSL_write(ssl.get(), rest.data(), static_cast<int>(rest.size()));
        if (n <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Sends the TLS close notice, by which a client reading a reply without a length can tell its
    // end from a cut connection.
    SSL_shutdown(ssl.get());
    // Wait for the client's close so that closing here cannot reset a reply still in flight.
    ::shutdown(fd, SHUT_WR);
    // What arrives is thrown away unread. The loop ends when the client closes, or when the
    // receive limit set above runs out.
    char drain[4096];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    ERR_clear_error();
}

} // namespace tuvo::test
