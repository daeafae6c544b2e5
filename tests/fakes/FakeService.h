#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tuvo::test {

// A loopback stand-in for the memo service: listens on 127.0.0.1, port 0, in a thread of its own,
// records every request's raw bytes and answers scripted bytes, one connection per request.
class FakeService {
public:
    struct Reply {
        enum class Then {
            Close, // send the bytes, then close normally
            Reset, // send the bytes, then reset the connection (RST)
            Stall, // send the bytes, then keep the connection open and silent until stopped
        };
        std::string bytes;
        Then then = Then::Close;
        std::chrono::milliseconds delay{0}; // wait this long before answering
    };
    using Handler = std::function<Reply(const std::string& request)>;

    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    [[nodiscard]] int port() const { return m_port; }
    // For ServiceConfig::connectTo.
    [[nodiscard]] std::string connectTo() const;

    // Replies are taken in order, one per connection; when none is queued the handler answers
    // (by default: 200 with an empty body).
    void Push(Reply reply);
    void SetHandler(Handler handler);

    // Raw bytes of every request received so far, in order of arrival.
    [[nodiscard]] std::vector<std::string> Requests() const;
    [[nodiscard]] std::size_t RequestCount() const;
    // Waits until at least n requests were received; false on timeout.
    bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void ClearRequests();

    // A complete reply: status line, optional extra header lines (each ending CR LF), a
    // Content-Length and the body.
    [[nodiscard]] static Reply Status(std::string_view statusLine, std::string_view body,
                                      std::string_view extraHeaders = {});
    [[nodiscard]] static Reply Ok(std::string_view body) { return Status("HTTP/1.1 200 OK", body); }
    // The request target of a raw request ("/tuvo/module-list.php?ID=..").
    [[nodiscard]] static std::string TargetOf(const std::string& request);
    // The body of a raw request (after the blank line).
    [[nodiscard]] static std::string BodyOf(const std::string& request);

private:
    void Run();
    void Serve(int fd);

    int m_listenFd = -1;
    int m_port = 0;
    int m_wakePipe[2] = {-1, -1};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<Reply> m_queue;
    Handler m_handler;
    std::vector<std::string> m_requests;
    std::vector<int> m_stalled;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace tuvo::test
