#pragma once

#include "HttpClient.h"
#include "MemoClient.h"
#include "MemoServer.h"
#include "PgDatabase.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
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

// The databases the service runs on; every store and service test runs on each.
enum class Engine { Sqlite, Postgres };
inline constexpr Engine kEngines[] = {Engine::Sqlite, Engine::Postgres};
[[nodiscard]] std::string EngineName(Engine engine);
void PrintTo(Engine engine, std::ostream* os);

// The test cluster's URI (its postgres database) from TUVO_TEST_PG_URI, which the server tests'
// CTest fixture sets; empty when unset (PostgreSQL cases are then skipped).
[[nodiscard]] std::string PgTestUri();
// uri with its database name replaced.
[[nodiscard]] std::string WithDatabase(std::string_view uri, std::string_view name);

// A database of one test's own: a file in dir, or a database made on the test cluster for this
// test alone (so tests run side by side) and dropped with everything connected to it.
class TestDatabase {
public:
    TestDatabase(Engine engine, const std::string& dir);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    [[nodiscard]] Engine engine() const { return m_engine; }
    // What --db and OpenStorage take: the file path, or the database's URI.
    [[nodiscard]] const std::string& where() const { return m_where; }
    // PostgreSQL: the database's name, and a connection to the cluster's postgres database for
    // looking at (or cutting) the service's connections.
    [[nodiscard]] const std::string& name() const { return m_name; }
    [[nodiscard]] server::PgConnection& Admin();
    // Runs a statement without parameters on the database itself, bypassing the service.
    void Execute(const char* sql);
    // A second thing to ask of the database, which must be empty: for SQLite whether a
    // checkpoint waiting on every reader gets through, for PostgreSQL whether any connection to
    // it is inside a statement or transaction.
    [[nodiscard]] std::string ReadersLeftOpen();

private:
    Engine m_engine;
    std::string m_where;
    std::string m_name;
    std::unique_ptr<server::PgConnection> m_admin;
};

// Base of the fixtures that run once per engine: the engine comes from the test's parameter.
class EngineParam {
public:
    virtual ~EngineParam() = default;
    [[nodiscard]] virtual Engine engine() const = 0;
};

// Test names: "sqlite", "postgresql", or that and the case's name ("sqlite_plain").
struct EngineTestName {
    std::string operator()(const ::testing::TestParamInfo<Engine>& info) const { return EngineName(info.param); }
    template <class Case> std::string operator()(const ::testing::TestParamInfo<std::tuple<Engine, Case>>& info) const {
        return EngineName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    }
};

// Every engine with every case of a table.
template <class Case, std::size_t N> auto OnEngines(const Case (&cases)[N]) {
    return ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(cases));
}

// A fixture once per engine (TEST_P), and once per engine and case of a table.
#define TUVO_ON_ENGINES(Suite)                                                                                         \
    INSTANTIATE_TEST_SUITE_P(Engines, Suite, ::testing::ValuesIn(::tuvo::test::kEngines),                              \
                             ::tuvo::test::EngineTestName())
#define TUVO_ON_ENGINES_WITH(Suite, cases)                                                                             \
    INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::tuvo::test::OnEngines(cases), ::tuvo::test::EngineTestName())

// Skips a PostgreSQL case when no test cluster was given.
#define TUVO_SKIP_WITHOUT_CLUSTER(engine)                                                                              \
    do {                                                                                                               \
        if ((engine) == ::tuvo::test::Engine::Postgres && ::tuvo::test::PgTestUri().empty())                           \
            GTEST_SKIP() << "TUVO_TEST_PG_URI is not set: no PostgreSQL test cluster";                                 \
    } while (false)

struct RawReply {
    int status = 0;                             // 0: no reply at all
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
    std::vector<std::string> cookies; // every Set-Cookie value, in order (headers keeps one)
};

// A TCP connection to 127.0.0.1:port with 5 s send and receive timeouts; -1 when it fails.
[[nodiscard]] int ConnectLoopback(int port);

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
    // Reads until `count` complete replies have come or the server closes; the deadline only bounds
    // a hang, it is no measure.
    std::vector<RawReply> ReadReplies(std::size_t count,
                                      std::chrono::milliseconds deadline = std::chrono::milliseconds(20000));
    // Reads until the server closes the connection (or the deadline, which only bounds a hang).
    std::vector<RawReply> ReadToClose(std::chrono::milliseconds deadline = std::chrono::milliseconds(20000));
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
// The same, without copying bodies out when bodies is false: to count complete replies cheaply.
[[nodiscard]] std::vector<RawReply> CutReplies(std::string_view bytes, bool closed, bool bodies);

// The real tuvo-service binary as a child process on 127.0.0.1, port 0, with its request log
// (stderr) in dir and its database at db (empty: dir/memo.db). The destructor stops it with SIGTERM.
class ServiceChild {
public:
    ServiceChild(const std::string& dir, const std::vector<std::string>& flags, const std::string& db = {});
    ~ServiceChild();
    ServiceChild(const ServiceChild&) = delete;
    ServiceChild& operator=(const ServiceChild&) = delete;

    [[nodiscard]] int port() const { return m_port; }
    // What it printed on stdout up to its listening line (the demo password, say).
    [[nodiscard]] const std::string& Said() const { return m_said; }
    void Signal(int signal) const;
    // The exit status as waitpid gives it; -1 when it has not ended within timeout.
    int WaitForExit(std::chrono::milliseconds timeout);
    // Everything logged before the call (it waits out the service's log batching).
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

struct ProgramRun {
    int exit = -1;
    std::string out; // stdout and stderr together
};

// The real binary with these arguments, to its end; input is its standard input (a pipe, never a
// terminal).
[[nodiscard]] ProgramRun RunService(const std::vector<std::string>& args, std::string_view input = {});
// Any program by its path, the same way.
[[nodiscard]] ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                                    std::string_view input = {});

// Signs up through the form and logs in with a raw query, as a browser and the client would; gives
// the session the service handed out.
[[nodiscard]] Session JoinOver(int port, const std::string& id, const std::string& password = "secret-pw");

// The client aimed at a service child on 127.0.0.1:port, the Host line naming localhost.
[[nodiscard]] ServiceConfig LoopbackConfig(int port, std::chrono::seconds stall = std::chrono::seconds(10));

// A tuvo-service on 127.0.0.1, port 0, with its own database on the test's engine, served from a
// thread. Passwords are hashed at libsodium's minimum cost so that logins stay cheap.
class ServerFixture : public ::testing::Test, public EngineParam {
protected:
    void SetUp() override;
    void TearDown() override;
    // What a fixture changes of the server's options (a clock, TLS) before it starts.
    virtual void Configure(server::ServerOptions& /*options*/) {}

    [[nodiscard]] ServiceConfig Config() const;
    // The main form's client and a pad's client, aimed at this server.
    [[nodiscard]] HttpClient MainClient() const { return HttpClient({}, Config()); }
    [[nodiscard]] HttpClient PadClient() const { return HttpClient(kPadType, Config()); }

    // Posts the sign-up form as a browser would (UTF-8, spaces as '+'); gives the status.
    int SignUp(std::string_view id, std::string_view password, std::string_view confirm = {});
    // Signs up and logs in through the client's own Login; m_session then holds the member's session.
    Session Join(const std::string& id, const std::string& password = "secret-pw");
    // Makes the session (real or forged) the one the helpers below and the tests send.
    void Use(const Session& session) { m_session = session; }

    // Stores through the client as a pad does (key "0": a new memo), as m_session. True when stored.
    bool Store(std::string_view key, std::string_view colour, std::string_view title, std::string_view body);
    // m_session's list.
    [[nodiscard]] std::vector<MemoRecord> List();
    // The key of the listed memo with this subject in m_session's list; "" when not listed.
    [[nodiscard]] std::string KeyOf(std::string_view subject);
    // Everything logged so far.
    [[nodiscard]] std::string LogText() const;

    std::unique_ptr<TempDir> m_dir;
    std::unique_ptr<TestDatabase> m_database;
    std::unique_ptr<server::MemoServer> m_server;
    std::thread m_thread;
    int m_port = 0;
    // The member the client speaks for: the last one joined or used.
    Session m_session;
    mutable std::mutex m_logMutex;
    std::vector<std::string> m_log;
};

// ServerFixture on each engine, and on each engine with each case of a table.
class ServerTest : public ServerFixture, public ::testing::WithParamInterface<Engine> {
public:
    [[nodiscard]] Engine engine() const override { return GetParam(); }
};

template <class C>
class ServerCaseTest : public ServerFixture, public ::testing::WithParamInterface<std::tuple<Engine, C>> {
public:
    [[nodiscard]] Engine engine() const override { return std::get<0>(this->GetParam()); }
    [[nodiscard]] const C& Case() const { return std::get<1>(this->GetParam()); }
};

} // namespace tuvo::test
