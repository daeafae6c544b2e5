// The log writer on a real pipe: a reader that never reads costs the threads that log nothing,
// lines past the queue are dropped and counted, and once the pipe is read again the lines come
// whole and in order, with a line saying how many went.
#include "StderrLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace tuvo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads until what came ends with `last` (or 20 s pass, which only bounds a hang).
std::string ReadUntil(int fd, std::string_view last) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string out;
    char buffer[65536];
    for (const auto until = Clock::now() + 20s; Clock::now() < until && !out.ends_with(last);) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            break;
        std::this_thread::sleep_for(10ms);
    }
    return out;
}

TEST(StderrLogTest, APipeNobodyReadsHoldsNoWriterUp) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const std::string line(100, 'x');
    std::size_t dropped = 0;
    std::string read;
    {
        server::StderrLog log(pipeFds[1], 1000);
        // Far more than the pipe (64 KiB) and the queue hold.
        const auto start = Clock::now();
        for (int i = 0; i < 20'000; ++i)
            log.Write(line);
        EXPECT_LT(Clock::now() - start, 2s) << "a writer waited on the pipe";
        dropped = log.dropped();
        EXPECT_GT(dropped, 0u);
        // The reader comes back: what was queued comes, then a line saying how many went.
        std::thread reader([&] { read = ReadUntil(pipeFds[0], "last\n"); });
        std::this_thread::sleep_for(300ms);
        log.Write("last");
        reader.join();
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_NE(read.find(line + "\n" + line + "\n"), std::string::npos);
    // Drops may be told in more than one line (the writer picks up lines between them): they add up.
    std::size_t told = 0;
    for (auto at = read.find("- log: "); at != std::string::npos; at = read.find("- log: ", at + 1))
        told += std::stoul(read.substr(at + 7));
    EXPECT_EQ(told, dropped);
    EXPECT_TRUE(read.ends_with("last\n")) << read.substr(read.size() > 200 ? read.size() - 200 : 0);
}

// A socket of records shows each write the log makes as one record: lines that come one at a time
// over a steady load are gathered, not written one by one, and none is left behind at the stop.
TEST(StderrLogTest, LinesAreGatheredIntoFewWritesAndAllComeAtTheStop) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    constexpr int kLines = 200;
    {
        server::StderrLog log(fds[1], 10'000, 50ms);
        for (int i = 0; i < kLines; ++i) {
            log.Write("line " + std::to_string(i));
            std::this_thread::sleep_for(2ms); // a request every 2 ms, about 0.5 s in all
        }
    }
    ::shutdown(fds[1], SHUT_WR);
    std::string read;
    int writes = 0;
    char buffer[65536];
    for (ssize_t n = 0; (n = ::read(fds[0], buffer, sizeof buffer)) > 0; ++writes)
        read.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::close(fds[1]);
    std::string expected;
    for (int i = 0; i < kLines; ++i)
        expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(read, expected);
    // One write per 50 ms and the last one at the stop: about a dozen, far from one per line.
    EXPECT_LE(writes, 40) << "writes for " << kLines << " lines";
}

// At the stop a pipe that is never read again delays the end by a second at most.
TEST(StderrLogTest, StopsSoonWhenThePipeStaysFull) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const auto start = Clock::now();
    {
        server::StderrLog log(pipeFds[1], 1000);
        for (int i = 0; i < 5'000; ++i)
            log.Write(std::string(100, 'y'));
    }
    EXPECT_LT(Clock::now() - start, 3s);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

} // namespace
} // namespace tuvo::test
