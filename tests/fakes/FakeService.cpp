/*
 * Runs a small HTTP server on the loopback interface, on a thread of its own, so that tests can
 * script replies and inspect what was sent. Run accepts a connection and Serve takes it from
 * reading to closing before the next is accepted, so a delayed reply holds up later connections. A
 * reply comes from the pushed queue first, otherwise from the handler. One mutex guards the state
 * shared with the test's threads, and a pipe wakes the server thread for shutdown.
 */
#include "FakeService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tuvo::test {
namespace {

// Reads one request: the header block, then Content-Length bytes of body. Gives up after a second
// of silence so a half-sent request cannot hold the thread.
std::string ReadRequest(int fd, int wakeFd) {
    std::string data;
    // npos means the end of the headers has not been seen yet, so the loop keeps reading whatever
    // the size of data.
    std::size_t need = std::string::npos;
    char buf[8192];
    while (need == std::string::npos || data.size() < need) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // A timeout, a poll error or the shutdown byte ends the read, and the caller gets the
        // bytes received so far.
        if (poll(fds, 2, 1000) <= 0 || (fds[1].revents & POLLIN))
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
        if (need == std::string::npos) {
            const auto end = data.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            std::size_t length = 0;
            const auto cl = data.find("Content-Length: ");
            // A match beyond the header block is body text and must not set the length. Without
            // the header the length stays 0 and the request ends at the blank line.
            if (cl != std::string::npos && cl < end)
                length = std::stoul(data.substr(cl + 16));
            // With the blank line found at 96 and a length of 20, the request is complete at 96 +
            // 4 + 20 = 120 bytes.
            need = end + 4 + length;
        }
    }
    return data;
}

void SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test process. One send may take only part of the bytes, hence the
        // loop.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

FakeService::FakeService() : m_handler([](const std::string&) { return Ok(""); }) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 64) != 0 || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(m_wakePipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("fake service: ") + std::strerror(errno));
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Run(); });
}

FakeService::~FakeService() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // Nothing reads this byte, so the pipe stays readable and ends every later poll on it too,
    // whether in Run, in ReadRequest or during a reply's delay.
    [[maybe_unused]] const auto w = ::write(m_wakePipe[1], "x", 1);
    m_thread.join();
    for (const int fd : m_stalled)
        ::close(fd);
    ::close(m_listenFd);
    ::close(m_wakePipe[0]);
    ::close(m_wakePipe[1]);
}

std::string FakeService::connectTo() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

void FakeService::Push(Reply reply) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(reply));
}

void FakeService::SetHandler(Handler handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

std::vector<std::string> FakeService::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t FakeService::RequestCount() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

// Returns at once if n requests are already recorded, and false if the timeout passes first.
// ClearRequests sets the count back to zero.
bool FakeService::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= n; });
}

void FakeService::ClearRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

// The extra headers are inserted as given, so each must bring its own CRLF.
FakeService::Reply FakeService::Status(std::string_view statusLine, std::string_view body,
                                       std::string_view extraHeaders) {
    std::string bytes(statusLine);
    bytes += "\r\n";
    bytes += extraHeaders;
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    bytes += body;
    return Reply{std::move(bytes)};
}

// "GET /a?b=1 HTTP/1.1" gives "/a?b=1".
std::string FakeService::TargetOf(const std::string& request) {
    const auto start = request.find(' ');
    if (start == std::string::npos)
        return {};
    const auto end = request.find(" HTTP/", start + 1);
    return request.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

std::string FakeService::BodyOf(const std::string& request) {
    const auto end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

void FakeService::Run() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN)
            return;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                Serve(fd);
        }
    }
}

void FakeService::Serve(int fd) {
    std::string request = ReadRequest(fd, m_wakePipe[0]);
    Reply reply;
    bool queued = false;
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the reply is chosen or delayed, so a test can act while the client is
        // still waiting for its answer.
        m_requests.push_back(request);
        if (!m_queue.empty()) {
            reply = std::move(m_queue.front());
            m_queue.pop_front();
            queued = true;
        } else {
            // Copied so that it runs after the lock is released and may itself call methods that
            // take the mutex.
            handler = m_handler;
        }
    }
    m_changed.notify_all();
    if (!queued)
        reply = handler(request);
    if (reply.delay.count() > 0) {
        pollfd wake{m_wakePipe[0], POLLIN, 0};
        poll(&wake, 1, static_cast<int>(reply.delay.count()));
    }
    SendAll(fd, reply.bytes);
    switch (reply.then) {
    case Reply::Then::Close:
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        break;
    case Reply::Then::Reset: {
        // Lingering for zero seconds makes close send a reset instead of an orderly end.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        break;
    }
    case Reply::Then::Stall: {
        std::lock_guard lock(m_mutex);
        // Left open with no end of stream, so the client sees silence after the bytes; the
        // destructor closes it.
        m_stalled.push_back(fd);
        break;
    }
    }
}

} // namespace tuvo::test
