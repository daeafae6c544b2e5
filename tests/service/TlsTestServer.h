#pragma once

#include <openssl/ssl.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tuvo::test {

// Throwaway certificates, made with the openssl tool once per test program in a temporary folder
// that goes when the program ends.
struct TestPki {
    std::string caFile;      // the authority that signed the server certificate
    std::string otherCaFile; // an authority that signed nothing the server shows
    std::string certFile;    // the server's certificate: localhost and 127.0.0.1
    std::string keyFile;
};

// Throws std::runtime_error with the tool's output when a certificate cannot be made.
[[nodiscard]] const TestPki& Pki();

// A loopback TLS server on 127.0.0.1, port 0, in a thread of its own: records every request's
// bytes as they arrive inside TLS and answers each with the same scripted bytes, one connection
// per request, ending with TLS's close_notify.
class TlsTestServer {
public:
    explicit TlsTestServer(const TestPki& pki);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    // For ServiceConfig::connectTo.
    [[nodiscard]] std::string connectTo() const;

    void SetReply(std::string bytes);
    // The bytes of every request that arrived, in order of arrival.
    [[nodiscard]] std::vector<std::string> Requests() const;

private:
    void Run();
    void Serve(int fd);

    SSL_CTX* m_ctx = nullptr;
    int m_listenFd = -1;
    int m_port = 0;
    int m_wakePipe[2] = {-1, -1};
    mutable std::mutex m_mutex;
    std::string m_reply;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

} // namespace tuvo::test
