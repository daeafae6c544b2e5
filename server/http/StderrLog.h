#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tuvo::server {

// Log lines to a file descriptor (stderr) from a thread of its own, so that no thread serving
// requests ever waits on it: a pipe nobody reads (a stalled journal, a full terminal) would
// otherwise freeze every thread that logs, and the stop with them. At most maxQueued lines wait;
// past that new lines are dropped and counted, and a line saying how many went comes once the
// descriptor takes lines again. Lines are gathered and written together every flushEvery (or
// sooner once 64 KiB wait), so a busy service makes a few writes a second, not one per request.
class StderrLog {
public:
    explicit StderrLog(int fd, std::size_t maxQueued = 10'000,
                       std::chrono::milliseconds flushEvery = std::chrono::milliseconds(50));
    // Writes everything queued while the descriptor takes it, for at most a second more.
    ~StderrLog();
    StderrLog(const StderrLog&) = delete;
    StderrLog& operator=(const StderrLog&) = delete;

    // Queues one line (its line end is added); never blocks on the descriptor.
    void Write(std::string_view line);
    [[nodiscard]] std::size_t dropped() const;

private:
    void Run();
    // Writes all of text; false when the descriptor fails, or takes nothing for a while at the stop.
    bool WriteAll(std::string_view text);

    int m_fd;
    std::size_t m_maxQueued;
    std::chrono::milliseconds m_flushEvery;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::string m_pending;        // whole lines, each with its line end
    std::size_t m_queued = 0;     // lines in m_pending
    std::size_t m_dropped = 0;    // in all
    std::size_t m_unreported = 0; // since the last line that said so
    bool m_stopping = false;
    std::thread m_writer;
};

} // namespace tuvo::server
