#include "StderrLog.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

namespace tuvo::server {
namespace {

using Clock = std::chrono::steady_clock;
// How long the writer goes on after the stop before it leaves the rest behind.
constexpr auto kFlushAtStop = std::chrono::seconds(1);
constexpr int kPollMs = 100;

} // namespace

StderrLog::StderrLog(int fd, std::size_t maxQueued) : m_fd(fd), m_maxQueued(maxQueued) {
    m_writer = std::thread([this] { Run(); });
}

StderrLog::~StderrLog() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_ready.notify_all();
    m_writer.join();
}

void StderrLog::Write(std::string_view line) {
    {
        std::lock_guard lock(m_mutex);
        if (m_lines.size() >= m_maxQueued) {
            ++m_dropped;
            ++m_unreported;
            return;
        }
        std::string text(line);
        text += '\n';
        m_lines.push_back(std::move(text));
    }
    m_ready.notify_one();
}

std::size_t StderrLog::dropped() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

void StderrLog::Run() {
    std::optional<Clock::time_point> giveUp;
    for (;;) {
        std::string text;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stopping || !m_lines.empty(); });
            if (m_stopping && !giveUp)
                giveUp = Clock::now() + kFlushAtStop;
            if (m_lines.empty() || (giveUp && Clock::now() >= *giveUp))
                return;
            if (m_unreported > 0) {
                text = "- log: " + std::to_string(m_unreported) + " lines dropped (the log was not read)\n";
                m_unreported = 0;
            }
            // Everything queued in one write, so that a slow reader costs few wake-ups.
            while (!m_lines.empty()) {
                text += m_lines.front();
                m_lines.pop_front();
            }
        }
        if (!WriteAll(text) && giveUp)
            return;
    }
}

bool StderrLog::WriteAll(std::string_view text) {
    while (!text.empty()) {
        // Wait until the descriptor takes bytes; at the stop only until the flush's end.
        pollfd pfd{m_fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, kPollMs);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0) {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return false;
            continue;
        }
        if ((pfd.revents & (POLLERR | POLLNVAL)) != 0)
            return false;
        // At most a pipe's atomic size at a time: with POLLOUT that much never blocks.
        const std::size_t size = std::min<std::size_t>(text.size(), PIPE_BUF);
        const ssize_t n = ::write(m_fd, text.data(), size);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace tuvo::server
