#pragma once

#include "HttpClient.h"
#include "MemoServer.h"
#include "MemoService.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tuvo::test {

inline constexpr const char* kPadType = "application/x-www-form-urlencoded";
inline constexpr std::string_view kRefused = "[\xBD\xC7\xC6\xD0]"; // "[실패]"

// A fresh directory under the temp dir, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

struct RawReply {
    int status = 0;                             // 0: no reply at all
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
};

// Sends the bytes as they stand to 127.0.0.1:port and reads the reply until the server closes
// (or 5 s pass). halfClose shuts our sending side after the bytes, as a client that gave up would.
[[nodiscard]] RawReply RawExchange(int port, std::string_view request, bool halfClose = false);

// A GET in the client's own form, plus "Connection: close" so the raw reader sees the end.
[[nodiscard]] std::string RawGet(std::string_view target);
// A POST as a pad sends it: HTTP/1.0, the body line and its final CR LF counted in Content-Length.
[[nodiscard]] std::string RawStore(std::string_view target, std::string_view bodyLine);

// One connection to 127.0.0.1:port driven byte by byte, for what the client library never sends:
// split writes, pipelining, trickles, peers that stop reading.
class RawConnection {
public:
    // receiveBuffer > 0 shrinks our receive buffer (before connecting), so a reply backs up soon.
    explicit RawConnection(int port, int receiveBuffer = 0);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    [[nodiscard]] bool connected() const { return m_connected; }
    [[nodiscard]] int fd() const { return m_fd; }
    // False once the peer refuses more (closed or reset).
    bool Send(std::string_view bytes);
    // Reads until the server closes or nothing comes for `quiet`, then cuts what came into replies
    // (by Content-Length, chunked framing or the close; interim 1xx replies included).
    [[nodiscard]] std::vector<RawReply> Read(std::chrono::milliseconds quiet = std::chrono::milliseconds(1500));
    // True once a read saw the server's end of the stream (or a reset).
    [[nodiscard]] bool closed() const { return m_closed; }
    // Every byte received so far.
    [[nodiscard]] const std::string& received() const { return m_received; }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    std::string m_received;
};

// Cuts a byte stream of replies; a last reply that is not complete is left out.
[[nodiscard]] std::vector<RawReply> CutReplies(std::string_view bytes, bool closed);

// The real tuvo-service binary as a child process on 127.0.0.1, port 0, with the database and its
// request log (stderr) in dir. The destructor stops it with SIGTERM.
class ServiceChild {
public:
    ServiceChild(const std::string& dir, const std::vector<std::string>& flags);
    ~ServiceChild();
    ServiceChild(const ServiceChild&) = delete;
    ServiceChild& operator=(const ServiceChild&) = delete;

    [[nodiscard]] int port() const { return m_port; }
    // What it printed on stdout up to its listening line (the demo password, say).
    [[nodiscard]] const std::string& Said() const { return m_said; }
    void Signal(int signal) const;
    // The exit status as waitpid gives it; -1 when it has not ended within timeout.
    int WaitForExit(std::chrono::milliseconds timeout);
    [[nodiscard]] std::string Log() const;
    // Resident memory of the process now, in KiB.
    [[nodiscard]] long RssKib() const;

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_port = 0;
    std::string m_said;
    std::string m_logPath;
};

// A member's login values as the service handed them out.
struct Member {
    std::string id;
    std::string pw;
    std::string idKey;
};

// Signs up through the form and logs in with a raw query, as a browser and the client would.
[[nodiscard]] Member JoinOver(int port, const std::string& id, const std::string& password = "secret-pw");

// A tuvo-service on 127.0.0.1, port 0, with its own database, served from a thread. Passwords are
// hashed at libsodium's minimum cost so that logins stay cheap.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    [[nodiscard]] ServiceConfig Config() const;
    // The main form's client and a pad's client, aimed at this server.
    [[nodiscard]] HttpClient MainClient() const { return HttpClient({}, Config()); }
    [[nodiscard]] HttpClient PadClient() const { return HttpClient(kPadType, Config()); }

    // Posts the sign-up form as a browser would (UTF-8, spaces as '+'); gives the status.
    int SignUp(std::string_view id, std::string_view password, std::string_view confirm = {});
    // Signs up and logs in through the client's own Login; the login data then hold the member.
    Member Join(const std::string& id, const std::string& password = "secret-pw");
    // Puts a member's values into the client's login data.
    static void Use(const Member& member);

    // Stores through the client as a pad does (key "0": a new memo). True when stored.
    bool Store(std::string_view key, std::string_view colour, std::string_view title, std::string_view body);
    [[nodiscard]] std::vector<MemoRecord> List();
    // The key of the listed memo with this subject; "" when not listed.
    [[nodiscard]] std::string KeyOf(std::string_view subject);
    // Everything logged so far.
    [[nodiscard]] std::string LogText() const;

    std::unique_ptr<TempDir> m_dir;
    std::unique_ptr<server::MemoServer> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_logMutex;
    std::vector<std::string> m_log;
};

} // namespace tuvo::test
