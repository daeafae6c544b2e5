// Two real tuvo-service processes on one PostgreSQL database: a member signed up on one stores
// through the other; one killed with SIGKILL and started again loses no acknowledged store; and
// the database server itself stopped and started under load, on a cluster of this test's own.
#include "ServerTestSupport.h"

#include "PgDatabase.h"
#include "TextOps.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace tuvo::test {
namespace {

using namespace std::chrono_literals;

// Stores wait on each other and on restarts here: more patience than the default.
constexpr std::chrono::seconds kStall{15};

std::set<std::string> Subjects(int port, const Session& session) {
    std::set<std::string> subjects;
    HttpClient main({}, LoopbackConfig(port, kStall));
    FetchMemoList(main, session, [&](MemoRecord&& r) { subjects.insert(r.subject); });
    return subjects;
}

std::string Dir(const TempDir& dir, const char* name) {
    const std::string path = dir.path() + "/" + name;
    std::filesystem::create_directories(path);
    return path;
}

TEST(SharedDatabaseTest, SignedUpThroughOneStoredThroughTheOtherListedAndReadThroughTheFirst) {
    TUVO_SKIP_WITHOUT_CLUSTER(Engine::Postgres);
    TempDir dir;
    const TestDatabase db(Engine::Postgres, dir.path());
    ServiceChild a(Dir(dir, "a"), {}, db.where());
    ServiceChild b(Dir(dir, "b"), {}, db.where());

    const Session kim = JoinOver(a.port(), "Kim");
    const std::string hangul = "\xC7\xD1\xB1\xDB";
    {
        HttpClient pad(kPadType, LoopbackConfig(b.port(), kStall));
        ASSERT_TRUE(StoreMemo(pad, kim, "0", "3", hangul, "stored through B\r\nsecond line"));
        ASSERT_TRUE(StoreMemo(pad, kim, "0", "5", "two", "x"));
    }
    std::vector<MemoRecord> list;
    HttpClient main({}, LoopbackConfig(a.port(), kStall));
    FetchMemoList(main, kim, [&](MemoRecord&& r) { list.push_back(std::move(r)); });
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].subject, "two");
    EXPECT_EQ(list[1].subject, hangul);
    EXPECT_EQ(list[1].color, "3");
    HttpClient pad(kPadType, LoopbackConfig(a.port(), kStall));
    const auto memo = ReadMemo(pad, kim, list[1].key);
    EXPECT_EQ(memo.title, hangul);
    EXPECT_EQ(memo.body, "stored through B\r\nsecond line");

    // A change through A is what B reads next; a session B never saw is one it knows.
    ASSERT_TRUE(StoreMemo(pad, kim, list[1].key, "4", hangul, "changed through A"));
    HttpClient padB(kPadType, LoopbackConfig(b.port(), kStall));
    EXPECT_EQ(ReadMemo(padB, kim, list[1].key).body, "changed through A");
    // The member ID is taken on both, in any letter case.
    const std::string form = "ID=kim&PW=other-pw&PW2=other-pw";
    EXPECT_EQ(RawExchange(b.port(), "POST /login/join.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                        std::to_string(form.size()) + "\r\n\r\n" + form)
                  .status,
              409);
}

TEST(SharedDatabaseTest, OneOfTwoKilledHardAndStartedAgainLosesNoAcknowledgedStore) {
    TUVO_SKIP_WITHOUT_CLUSTER(Engine::Postgres);
    TempDir dir;
    const TestDatabase db(Engine::Postgres, dir.path());
    ServiceChild a(Dir(dir, "a"), {}, db.where());
    auto b = std::make_unique<ServiceChild>(Dir(dir, "b"), std::vector<std::string>{}, db.where());
    const Session kim = JoinOver(a.port(), "kim");

    std::atomic<int> ports[2] = {a.port(), b->port()};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::set<std::string> acknowledged;
    int acknowledgedBy[2] = {0, 0};
    const auto count = [&](int instance) {
        std::lock_guard lock(mutex);
        return instance < 0 ? static_cast<int>(acknowledged.size()) : acknowledgedBy[instance];
    };
    // Each writer alternates between the instances; a store to the dead one fails and is not counted.
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int n = 0; !stop; ++n) {
                const int instance = (n + w) % 2;
                HttpClient pad(kPadType, LoopbackConfig(ports[instance], kStall));
                const std::string title = "w" + std::to_string(w) + "-" + std::to_string(n);
                if (!StoreMemo(pad, kim, "0", "2", title, title + " body"))
                    continue;
                std::lock_guard lock(mutex);
                acknowledged.insert(title);
                ++acknowledgedBy[instance];
            }
        });
    }
    const auto waitFor = [&](int instance, int atLeast) {
        for (int i = 0; i < 3000 && count(instance) < atLeast; ++i)
            std::this_thread::sleep_for(5ms);
        return count(instance) >= atLeast;
    };

    EXPECT_TRUE(waitFor(1, 40));
    b->Signal(SIGKILL);
    const int status = b->WaitForExit(5s);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const int beforeRestart = count(-1);
    EXPECT_TRUE(waitFor(-1, beforeRestart + 20)); // A goes on alone
    b = std::make_unique<ServiceChild>(Dir(dir, "b2"), std::vector<std::string>{}, db.where());
    const int byBefore = count(1);
    ports[1] = b->port();
    EXPECT_TRUE(waitFor(1, byBefore + 20)); // and the new B takes stores with the same session
    stop = true;
    for (auto& t : writers)
        t.join();

    const auto onA = Subjects(a.port(), kim);
    const auto onB = Subjects(b->port(), kim);
    EXPECT_EQ(onA, onB);
    for (const auto& title : acknowledged)
        EXPECT_TRUE(onA.count(title)) << title << " was acknowledged but is gone";
    // Only the stores in flight at the kill may have committed without an answer.
    EXPECT_LE(onA.size(), acknowledged.size() + 2);
}

// A cluster of this test's own (scripts/pg-test-cluster), so that stopping its server does not
// disturb the tests sharing the common one.
class PrivateCluster {
public:
    PrivateCluster() {
        std::string pattern = "/tmp/tuvo-pgr-XXXXXX"; // short: the socket's path must stay under 108 bytes
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
        Shell(std::string(TUVO_PG_TEST_CLUSTER) + " start " + m_dir + " >/dev/null");
        std::ifstream in(m_dir + "/uri");
        std::getline(in, m_uri);
    }
    ~PrivateCluster() { (void)std::system((std::string(TUVO_PG_TEST_CLUSTER) + " stop " + m_dir).c_str()); }
    PrivateCluster(const PrivateCluster&) = delete;
    PrivateCluster& operator=(const PrivateCluster&) = delete;

    [[nodiscard]] const std::string& uri() const { return m_uri; }
    // As an administrator stops it: every session ended, nothing new accepted.
    void Stop() {
        Shell(AsServer() + "\"$(pg_config --bindir)/pg_ctl\" -D " + m_dir + "/data -m fast -w stop >/dev/null");
    }
    // With the options the script started it with.
    void Start() {
        Shell(AsServer() + "\"$(pg_config --bindir)/pg_ctl\" -D " + m_dir + "/data -l " + m_dir +
              "/server.log -w -o \"-k " + m_dir +
              " -c listen_addresses='' -p 5432 -c fsync=off -c full_page_writes=off -c max_connections=400\" start"
              " >/dev/null");
    }

private:
    static std::string AsServer() { return ::geteuid() == 0 ? "runuser -u postgres -- " : ""; }
    static void Shell(const std::string& command) {
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("failed: " + command);
    }

    std::string m_dir;
    std::string m_uri;
};

// One request on a connection of its own, to the server's close; status 0 when no head came. Waits
// with poll rather than socket timeouts, so that no slow answer passes for a missing one.
RawReply Exchange(int port, const std::string& request) {
    RawReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0)
                continue;
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            raw.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const auto headEnd = raw.find("\r\n\r\n");
    if (raw.starts_with("HTTP/1.") && headEnd != std::string::npos) {
        reply.status = std::atoi(raw.c_str() + 9);
        reply.body = raw.substr(headEnd + 4);
    }
    return reply;
}

bool WaitForHealth(int port, int status) {
    for (int i = 0; i < 400; ++i) {
        if (RawExchange(port, RawGet("/healthz")).status == status)
            return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

TEST(SharedDatabaseTest, TheDatabaseRestartedUnderLoadFailsRequestsCleanlyAndTheInstancesRecoverByThemselves) {
    TUVO_SKIP_WITHOUT_CLUSTER(Engine::Postgres);
    PrivateCluster cluster;
    server::PgConnection(cluster.uri()).Execute("CREATE DATABASE memo");
    const std::string uri = WithDatabase(cluster.uri(), "memo");
    TempDir dir;
    ServiceChild a(Dir(dir, "a"), {}, uri);
    ServiceChild b(Dir(dir, "b"), {}, uri);
    const Session kim = JoinOver(a.port(), "kim");
    const int ports[2] = {a.port(), b.port()};

    // Stores and lists on both instances, all the while; every answer is recorded with its time.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::atomic<int> failures{0}, successes{0};
    std::atomic<long long> slowestMs{0};
    std::vector<std::thread> load;
    for (int w = 0; w < 3; ++w) {
        load.emplace_back([&, w] {
            for (int n = 0; !stop; ++n) {
                const int port = ports[(n + w) % 2];
                const auto start = std::chrono::steady_clock::now();
                bool ok = false;
                if (w < 2) {
                    const std::string title = "w" + std::to_string(w) + "-" + std::to_string(n);
                    const auto reply = Exchange(port, RawStore(StoreTarget("0"), StoreBody(kim, "0", "1", title, "x")));
                    ok = reply.status == 200 && reply.body.find("[OK]") != std::string::npos;
                    // Refused while the database is away: a 5xx, never a verdict.
                    EXPECT_TRUE(ok || reply.status / 100 == 5) << reply.status << " " << reply.body;
                    if (ok) {
                        std::lock_guard lock(mutex);
                        acknowledged.insert(title);
                    }
                } else {
                    const auto reply = Exchange(port, RawGet(ListTarget(kim)));
                    ok = reply.status == 200;
                    // A list that had begun to stream is cut instead (0: no complete head came).
                    EXPECT_TRUE(ok || reply.status / 100 == 5 || reply.status == 0) << reply.status;
                }
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                        .count();
                // Three threads race here: only a compare-and-swap keeps the slowest of them.
                for (long long seen = slowestMs.load(); ms > seen && !slowestMs.compare_exchange_weak(seen, ms);) {
                }
                ++(ok ? successes : failures);
                if (!ok)
                    std::this_thread::sleep_for(5ms);
            }
        });
    }
    const auto waitFor = [](const std::atomic<int>& counter, int atLeast) {
        for (int i = 0; i < 2000 && counter < atLeast; ++i)
            std::this_thread::sleep_for(5ms);
        return counter >= atLeast;
    };

    EXPECT_TRUE(waitFor(successes, 50));
    cluster.Stop();
    EXPECT_TRUE(WaitForHealth(a.port(), 503));
    EXPECT_TRUE(WaitForHealth(b.port(), 503));
    EXPECT_TRUE(waitFor(failures, failures + 20)) << "requests did not fail while the database was down";
    // Pages that need no database are still served.
    EXPECT_EQ(RawExchange(a.port(), RawGet("/tuvo/link.php")).status, 200);

    cluster.Start();
    EXPECT_TRUE(WaitForHealth(a.port(), 200));
    EXPECT_TRUE(WaitForHealth(b.port(), 200));
    EXPECT_TRUE(waitFor(successes, successes + 50)) << "the instances did not recover";
    stop = true;
    for (auto& t : load)
        t.join();

    // Neither instance was restarted, none hung a request, and every acknowledged store is there.
    EXPECT_EQ(a.WaitForExit(0ms), -1);
    EXPECT_EQ(b.WaitForExit(0ms), -1);
    EXPECT_LT(slowestMs.load(), 10'000);
    const auto listed = Subjects(b.port(), kim);
    for (const auto& title : acknowledged)
        EXPECT_TRUE(listed.count(title)) << title << " was acknowledged but is gone";
}

} // namespace
} // namespace tuvo::test
