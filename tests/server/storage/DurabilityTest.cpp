// The real tuvo-service killed with SIGKILL while members store: every store it acknowledged is
// there after a restart on the same database, SQLite file or PostgreSQL.
#include "ServerTestSupport.h"

#include "TextOps.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>

namespace tuvo::test {
namespace {

// tuvo-service as a child process on 127.0.0.1, port 0, its stdout read for the port it got.
class ServiceProcess {
public:
    // Returns only once the child has reported its port, so port() and demoPassword() can be used
    // at once; a child that never gets there makes the constructor throw.
    ServiceProcess(const std::string& dbPath, bool demo) {
        int out[2];
        // O_CLOEXEC closes both pipe ends in the child at execv. The copy that dup2 puts on stdout
        // does not carry the flag, so it is the only write end the service keeps.
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            // The pointers borrow from dbPath, which lives until execv has replaced the process.
            std::vector<const char*> args{TUVO_SERVICE_BINARY, "--listen", "127.0.0.1:0", "--db", dbPath.c_str()};
            if (demo)
                args.push_back("--demo");
            // execv finds the end of the arguments by this null.
            args.push_back(nullptr);
            ::execv(args[0], const_cast<char* const*>(args.data()));
            ::_exit(127);
        }
        ::close(out[1]);
        // With the parent's write end closed, a read here reports end of file when the child dies
        // instead of blocking.
        m_out = out[0];
        ReadUntilListening();
    }
    // After KillHard m_pid is -1 and the kill is skipped: kill(-1, ...) would signal all processes
    // this user may signal.
    ~ServiceProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Waits for the child, so that the process is gone before a second one opens the database. The
    // status proves that SIGKILL ended it and not an exit of its own.
    void KillHard() {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] const std::string& demoPassword() const { return m_demoPassword; }

private:
    // Collects stdout until the port's line is complete. One read may end inside the number,
    // "...:54" and then "321\n", so the newline after it is awaited too.
    void ReadUntilListening() {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{m_out, POLLIN, 0};
            // A timeout and an interrupted poll both just go round again until the deadline.
            if (::poll(&pfd, 1, 200) <= 0)
                continue;
            char buffer[512];
            const auto n = ::read(m_out, buffer, sizeof buffer);
            // End of file means the child has exited; the throw below quotes what it printed.
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
            if (const auto at = text.find("listening on 127.0.0.1:");
                at != std::string::npos && text.find('\n', at) != std::string::npos) {
                m_port = std::stoi(text.substr(at + 23));
                // The password must have been printed by the time the listening line is complete,
                // since nothing is read afterwards.
                m_demoPassword = std::string(Trimmed(ExtractBetween(text, "demo password: ", "\n")));
                return;
            }
        }
        throw std::runtime_error("tuvo-service did not start; it said: " + text);
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_port = 0;
    std::string m_demoPassword;
};

class DurabilityTest : public ::testing::TestWithParam<Engine> {};

TEST_P(DurabilityTest, AcknowledgedStoresSurviveKillNine) {
    TUVO_SKIP_WITHOUT_CLUSTER(GetParam());
    TempDir dir;
    const TestDatabase database(GetParam(), dir.path());
    const std::string db = database.where();

    Session session;
    std::set<std::string> acknowledged;
    int counterKey = 0;
    int lastCounter = -1;
    {
        ServiceProcess service(db, true);
        auto main = HttpClient({}, LoopbackConfig(service.port()));
        const std::optional<Session> login = Login(main, "demo", service.demoPassword());
        ASSERT_TRUE(login);
        session = *login;
        {
            HttpClient pad(kPadType, LoopbackConfig(service.port()));
            ASSERT_TRUE(StoreMemo(pad, session, "0", "1", "counter", "0"));
            // Keeps the key of the last memo listed, so it counts on the counter being the only
            // one.
            FetchMemoList(main, session, [&](MemoRecord&& r) { counterKey = std::stoi(r.key); });
        }

        // Two writers of new memos and one that keeps changing the same memo, all while the kill comes.
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; ++w) {
            writers.emplace_back([&, w] {
                HttpClient pad(kPadType, LoopbackConfig(service.port()));
                for (int n = 0; !stop; ++n) {
                    const std::string title = "w" + std::to_string(w) + "-" + std::to_string(n);
                    // A title goes into the set only after the reply. A failed store ends the
                    // writer, and whether that memo was kept stays open.
                    if (!StoreMemo(pad, session, "0", "2", title, title + "\r\nbody"))
                        return;
                    std::lock_guard lock(mutex);
                    acknowledged.insert(title);
                }
            });
        }
        writers.emplace_back([&] {
            HttpClient pad(kPadType, LoopbackConfig(service.port()));
            for (int n = 1; !stop; ++n) {
                if (!StoreMemo(pad, session, std::to_string(counterKey), "3", "counter", std::to_string(n)))
                    return;
                // Needs no lock: one thread writes it, and it is read after the join.
                lastCounter = n;
            }
        });
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard lock(mutex);
            if (acknowledged.size() >= 150)
                break;
        }
        // The kill comes before stop, so the writers are still storing when it lands.
        service.KillHard();
        stop = true;
        for (auto& t : writers)
            t.join();
    }

    // Same database, no --demo: the session handed out before the kill is still good.
    ServiceProcess again(db, false);
    auto main = HttpClient({}, LoopbackConfig(again.port()));
    HttpClient pad(kPadType, LoopbackConfig(again.port()));
    std::set<std::string> listed;
    FetchMemoList(main, session, [&](MemoRecord&& r) {
        listed.insert(r.subject);
        // Whatever is there is whole: no memo half written.
        const auto memo = ReadMemo(pad, session, r.key);
        if (r.subject != "counter") {
            EXPECT_EQ(memo.body, r.subject + "\r\nbody");
        }
    });
    // Checked one way only, as a listed title may lack its acknowledgement. With 150 acknowledged,
    // the list may hold 153: the counter and one store in flight from each of the two title
    // writers.
    for (const auto& title : acknowledged)
        EXPECT_TRUE(listed.count(title)) << title << " was acknowledged but is gone";
    // At most the stores in flight at the kill may or may not have made it.
    EXPECT_LE(listed.size(), acknowledged.size() + 1 + 2);

    const auto counter = ReadMemo(pad, session, std::to_string(counterKey));
    const int value = std::stoi(counter.body);
    // If 41 was the last acknowledged, 42 may have been written without its reply arriving. With
    // no change acknowledged, -1 + 1 matches the first text, "0".
    EXPECT_TRUE(value == lastCounter || value == lastCounter + 1) << value << " after " << lastCounter;
}

TUVO_ON_ENGINES(DurabilityTest);

} // namespace
} // namespace tuvo::test
