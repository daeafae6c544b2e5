// Backups taken while a member stores without pause, and restored: `tuvo-service backup` for
// SQLite, pg_dump and pg_restore for PostgreSQL, as the manual page gives them. A service started on
// the copy must serve every memo acknowledged before the backup began, byte for byte.
#include "ServerTestSupport.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

namespace tuvo::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Acknowledged {
    std::string title;
    std::string body;
    Clock::time_point at;
};

// Two pad connections storing new memos one after the other until stopped; every store the
// service answered [OK] is recorded with the moment the answer came.
class StoreLoad {
public:
    StoreLoad(int port, Session session) {
        for (int t = 0; t < 2; ++t)
            m_threads.emplace_back([this, port, session, t] {
                HttpClient http(kPadType, LoopbackConfig(port));
                for (int i = 0; !m_stop; ++i) {
                    const std::string title = "load-" + std::to_string(t) + "-" + std::to_string(i);
                    // Hangul of the extension area (똠 C6 4E, 쓔 BE 52) and every printable ASCII byte but '&'.
                    const std::string body = "\xC6\x4E\xBE\x52 #" + std::to_string(i) + "\r\nline two ~!@$%^*()";
                    if (StoreMemo(http, session, "0", "3", title, body)) {
                        std::lock_guard lock(m_mutex);
                        m_acknowledged.push_back({title, body, Clock::now()});
                    }
                }
            });
    }
    ~StoreLoad() { Stop(); }
    StoreLoad(const StoreLoad&) = delete;
    StoreLoad& operator=(const StoreLoad&) = delete;

    void Stop() {
        m_stop = true;
        for (auto& thread : m_threads)
            if (thread.joinable())
                thread.join();
    }
    [[nodiscard]] std::size_t Count() {
        std::lock_guard lock(m_mutex);
        return m_acknowledged.size();
    }
    [[nodiscard]] std::vector<Acknowledged> Before(Clock::time_point moment) {
        std::lock_guard lock(m_mutex);
        std::vector<Acknowledged> out;
        for (const auto& a : m_acknowledged)
            if (a.at < moment)
                out.push_back(a);
        return out;
    }

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<Acknowledged> m_acknowledged;
    std::vector<std::thread> m_threads;
};

void WaitForStores(StoreLoad& load, std::size_t count) {
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (load.Count() < count && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(load.Count(), count);
}

// Every memo acknowledged before the backup, read from a service on the restored copy with the
// session that stored it (sessions are part of the copy).
void ExpectServed(int port, const Session& member, const std::vector<Acknowledged>& before) {
    HttpClient http({}, LoopbackConfig(port));
    std::map<std::string, std::string> keys;
    FetchMemoList(http, member, [&keys](MemoRecord record) { keys[record.subject] = record.key; });
    ASSERT_FALSE(before.empty());
    std::size_t missing = 0;
    for (const auto& a : before) {
        const auto key = keys.find(a.title);
        if (key == keys.end()) {
            ++missing;
            continue;
        }
        const MemoContent read = ReadMemo(http, member, key->second);
        EXPECT_EQ(read.body, a.body) << a.title;
    }
    EXPECT_EQ(missing, 0U) << "of " << before.size() << " acknowledged before the backup began";
}

TEST(BackupTest, SqliteCopyTakenUnderStoresServesEveryMemoAcknowledgedBeforeIt) {
    TempDir dir;
    const std::string db = dir.path() + "/memo.db";
    const std::string copy = dir.path() + "/backup.db";
    Session member;
    std::vector<Acknowledged> before;
    {
        ServiceChild service(dir.path(), {});
        member = JoinOver(service.port(), "kim");
        StoreLoad load(service.port(), member);
        WaitForStores(load, 100);
        const auto began = Clock::now();
        const ProgramRun run = RunService({"backup", "--db", db, copy});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        load.Stop();
        ASSERT_EQ(run.exit, 0) << run.out;
        EXPECT_NE(run.out.find("integrity ok"), std::string::npos) << run.out;
        before = load.Before(began);
    }
    struct stat mode {};
    ASSERT_EQ(::stat(copy.c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0600U);
    EXPECT_FALSE(std::filesystem::exists(copy + "-wal")) << "the copy is one file";

    // Restored as the manual page says: the copy in the service's place, its old -wal and -shm gone.
    std::filesystem::remove(db);
    std::filesystem::remove(db + "-wal");
    std::filesystem::remove(db + "-shm");
    std::filesystem::copy_file(copy, db);
    TempDir logs;
    ServiceChild restored(logs.path(), {}, db);
    ExpectServed(restored.port(), member, before);
}

struct BadBackup {
    const char* name;
    friend void PrintTo(const BadBackup& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> args; // DIR in them is the test's folder
    int exit;
    const char* says;
};

const BadBackup kBadBackups[] = {
    {"target_exists", {"backup", "--db", "DIR/memo.db", "DIR/existing"}, 1, "never overwrites"},
    {"no_source", {"backup", "--db", "DIR/none.db", "DIR/out.db"}, 1, "no database at"},
    {"postgres", {"backup", "--db", "postgresql://tuvo@/x", "DIR/out.db"}, 1, "pg_dump"},
    {"no_file", {"backup", "--db", "DIR/memo.db"}, 2, "needs --db PATH and the FILE"},
};

class BackupCallTest : public ::testing::TestWithParam<BadBackup> {};

TEST_P(BackupCallTest, RefusedWithAReasonAndNothingWritten) {
    TempDir dir;
    (void)server::OpenStorage(dir.path() + "/memo.db", 1); // a database with its schema
    {
        std::FILE* f = std::fopen((dir.path() + "/existing").c_str(), "w");
        std::fputs("keep", f);
        std::fclose(f);
    }
    std::vector<std::string> args = GetParam().args;
    for (auto& a : args)
        if (a.rfind("DIR/", 0) == 0)
            a = dir.path() + a.substr(3);
    const ProgramRun run = RunService(args);
    EXPECT_EQ(run.exit, GetParam().exit) << run.out;
    EXPECT_NE(run.out.find(GetParam().says), std::string::npos) << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out.db"));
    EXPECT_EQ(std::filesystem::file_size(dir.path() + "/existing"), 4U);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackupCallTest, ::testing::ValuesIn(kBadBackups),
                         [](const auto& c) { return std::string(c.param.name); });

// FILE made by someone else while the copy is written stays theirs, and a partial copy a run that
// died left behind does not stop the next run.
TEST(BackupTest, NeitherReplacesAFileMadeMeanwhileNorStopsAtALeftOverPart) {
    TempDir dir;
    const std::string db = dir.path() + "/big.db";
    const std::string file = dir.path() + "/out.db";
    // 30 MB: the copy and its check take long enough for another program to step in.
    ASSERT_EQ(RunProgram("/usr/bin/sqlite3", {db, "CREATE TABLE t(b); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                                                  "SELECT x + 1 FROM c WHERE x < 3000) INSERT INTO t "
                                                  "SELECT randomblob(10000) FROM c;"})
                  .exit,
              0);
    std::atomic<bool> made{false};
    std::thread other([&] {
        for (const auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
            for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
                if (entry.path().filename().string().rfind("out.db.partial", 0) == 0) {
                    std::FILE* f = std::fopen(file.c_str(), "wx");
                    if (f != nullptr) {
                        std::fputs("theirs", f);
                        std::fclose(f);
                        made = true;
                    }
                    return;
                }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const ProgramRun run = RunService({"backup", "--db", db, file});
    other.join();
    ASSERT_TRUE(made) << "the copy was never seen being written";
    EXPECT_EQ(run.exit, 1) << run.out;
    EXPECT_NE(run.out.find("never overwrites"), std::string::npos) << run.out;
    EXPECT_EQ(std::filesystem::file_size(file), 6U) << "the other program's file was replaced";
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();

    // A run that died left its part behind, under the name an earlier version used too.
    std::filesystem::remove(file);
    std::fclose(std::fopen((file + ".partial").c_str(), "w"));
    const ProgramRun next = RunService({"backup", "--db", db, file});
    EXPECT_EQ(next.exit, 0) << next.out;
    EXPECT_NE(next.out.find("integrity ok"), std::string::npos) << next.out;
}

std::string PgTool(const char* name) {
    std::string bindir;
    if (std::FILE* p = ::popen("pg_config --bindir", "r")) {
        char line[512];
        if (std::fgets(line, sizeof line, p) != nullptr)
            bindir = line;
        ::pclose(p);
    }
    while (!bindir.empty() && (bindir.back() == '\n' || bindir.back() == '\r'))
        bindir.pop_back();
    return bindir + "/" + name;
}

TEST(BackupTest, PostgresDumpTakenUnderStoresRestoresEveryMemoAcknowledgedBeforeIt) {
    TUVO_SKIP_WITHOUT_CLUSTER(Engine::Postgres);
    TempDir dir;
    TestDatabase source(Engine::Postgres, dir.path());
    const std::string dump = dir.path() + "/tuvo.dump";
    Session member;
    std::vector<Acknowledged> before;
    {
        ServiceChild service(dir.path(), {}, source.where());
        member = JoinOver(service.port(), "kim");
        StoreLoad load(service.port(), member);
        WaitForStores(load, 100);
        const auto began = Clock::now();
        const ProgramRun run =
            RunProgram(PgTool("pg_dump"), {"--format=custom", "--file=" + dump, "--dbname=" + source.where()});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        load.Stop();
        ASSERT_EQ(run.exit, 0) << run.out;
        before = load.Before(began);
    }
    // Into a new, empty database, as the manual page says.
    TestDatabase target(Engine::Postgres, dir.path());
    const ProgramRun restore =
        RunProgram(PgTool("pg_restore"), {"--no-owner", "--exit-on-error", "--dbname=" + target.where(), dump});
    ASSERT_EQ(restore.exit, 0) << restore.out;
    ServiceChild restored(dir.path(), {}, target.where());
    ExpectServed(restored.port(), member, before);
    // New memos get keys after every restored one (the identity sequence came along).
    HttpClient pad(kPadType, LoopbackConfig(restored.port()));
    EXPECT_TRUE(StoreMemo(pad, member, "0", "1", "after restore", "x"));
}

} // namespace
} // namespace tuvo::test
