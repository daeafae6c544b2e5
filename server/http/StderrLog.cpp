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
// Waiting lines this large are written at once, without waiting for the timer.
constexpr std::size_t kFlushBytes = 64 * 1024;

} // namespace

StderrLog::StderrLog(int fd, std::size_t maxQueued, std::chrono::milliseconds flushEvery)
    : m_fd(fd), m_maxQueued(maxQueued), m_flushEvery(flushEvery) {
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
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_queued >= m_maxQueued) {
            ++m_dropped;
            ++m_unreported;
            return;
        }
        // The writer sleeps without a deadline only while nothing waits: it is woken for the first
        // line, which starts its timer, and for a full buffer; every other line costs no wake-up.
        wake = m_pending.empty();
        m_pending.append(line).push_back('\n');
        ++m_queued;
        wake = wake || m_pending.size() >= kFlushBytes;
    }
    if (wake)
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
            m_ready.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
            // The first line waits for the lines that follow it within the flush period.
            m_ready.wait_for(lock, m_flushEvery, [this] { return m_stopping || m_pending.size() >= kFlushBytes; });
            if (m_stopping && !giveUp)
                giveUp = Clock::now() + kFlushAtStop;
            if (m_pending.empty() || (giveUp && Clock::now() >= *giveUp))
                return;
            if (m_unreported > 0) {
                text = "- log: " + std::to_string(m_unreported) + " lines dropped (the log was not read)\n";
                m_unreported = 0;
            }
            // Everything queued in one write, so that a slow reader costs few wake-ups.
            text += m_pending;
            m_pending.clear();
            m_queued = 0;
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
