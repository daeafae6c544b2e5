// GET /healthz for a load balancer, a PostgreSQL database that goes away and comes back while the
// service runs, and the database line the service prints.
#include "ServerTestSupport.h"

#include "PgDatabase.h"
#include "TextOps.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace tuvo::test {
namespace {

using namespace std::chrono_literals;

class HealthTest : public ServerTest {};

TEST_P(HealthTest, AnswersWhileTheDatabaseDoesAndWritesNoLogLine) {
    const auto reply = RawExchange(m_port, RawGet("/healthz"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok\n");
    EXPECT_EQ(RawExchange(m_port, "HEAD /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n").status,
              200);
    (void)RawExchange(m_port, RawGet("/tuvo/link.php"));
    // Lines are written once their reply went out: wait for the one after the probes.
    std::string log = LogText();
    for (int i = 0; i < 200 && log.find("GET /tuvo/link.php 200") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        log = LogText();
    }
    EXPECT_NE(log.find("GET /tuvo/link.php 200"), std::string::npos) << log;
    EXPECT_EQ(log.find("healthz"), std::string::npos) << log;
}

TUVO_ON_ENGINES(HealthTest);

class OutageTest : public ServerFixture {
public:
    [[nodiscard]] Engine engine() const override { return Engine::Postgres; }

protected:
    // The database refuses new connections and every open one is cut, as when its server stops.
    void TakeDatabaseAway() {
        auto& admin = m_database->Admin();
        admin.Execute(("ALTER DATABASE " + m_database->name() + " ALLOW_CONNECTIONS false").c_str());
        const server::PgParams name = server::PgParams().Text(m_database->name());
        (void)admin.Run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", name);
        for (int i = 0; i < 500; ++i) {
            if (admin.Run("SELECT COUNT(*)::bigint FROM pg_stat_activity WHERE datname = $1", name).Int(0, 0) == 0)
                return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the service's connections did not end";
    }
    void BringDatabaseBack() {
        m_database->Admin().Execute(("ALTER DATABASE " + m_database->name() + " ALLOW_CONNECTIONS true").c_str());
    }
};

TEST_F(OutageTest, RequestsFailCleanlyWhileTheDatabaseIsGoneAndSucceedOnceItIsBack) {
    const Session member = Join("kim");
    ASSERT_TRUE(Store("0", "1", "before", "x"));
    TakeDatabaseAway();

    EXPECT_EQ(RawExchange(m_port, RawGet("/healthz")).status, 503);
    // A store that cannot commit is never answered as stored.
    const auto store = RawExchange(m_port, RawStore(StoreTarget("0"), StoreBody(member, "0", "1", "during", "x")));
    EXPECT_EQ(store.status / 100, 5) << store.status;
    EXPECT_EQ(store.body.find("[OK]"), std::string::npos) << store.body;
    EXPECT_EQ(RawExchange(m_port, RawGet(LoginTarget("kim", "secret-pw"))).status / 100, 5);
    EXPECT_FALSE(Store("0", "1", "during, from the client", "x"));
    // Pages that need no database are still served.
    EXPECT_EQ(RawExchange(m_port, RawGet("/tuvo/link.php")).status, 200);

    BringDatabaseBack();
    EXPECT_EQ(RawExchange(m_port, RawGet("/healthz")).status, 200);
    Use(member);
    ASSERT_TRUE(Store("0", "1", "after", "y"));
    std::vector<std::string> subjects;
    for (const auto& r : List())
        subjects.push_back(r.subject);
    EXPECT_EQ(subjects, (std::vector<std::string>{"after", "before"}));
}

// The URI's password never shows: not in the line on stdout, not in the log.
TEST(DatabaseLineTest, ShowsThePostgresUriWithItsPasswordMasked) {
    TUVO_SKIP_WITHOUT_CLUSTER(Engine::Postgres);
    TempDir dir;
    const TestDatabase database(Engine::Postgres, dir.path());
    std::string uri = database.where();
    const auto at = uri.find("tuvo@");
    ASSERT_NE(at, std::string::npos) << uri;
    uri.replace(at, 5, "tuvo:Hunter2-Secret@"); // the cluster trusts its socket: any password does
    ServiceChild service(dir.path(), {"--demo"}, uri);
    const std::string masked = "database postgresql://tuvo:***@/" + database.name() + "?";
    EXPECT_NE(service.Said().find(masked), std::string::npos) << service.Said();
    EXPECT_EQ(RawExchange(service.port(), RawGet("/healthz")).status, 200);
    EXPECT_EQ(service.Said().find("Hunter2"), std::string::npos) << service.Said();
    EXPECT_EQ(service.Log().find("Hunter2"), std::string::npos) << service.Log();
}

// A key=value connection string is PostgreSQL too, as libpq reads it: served from the cluster (no
// SQLite file of that name appears), and printed with its password masked.
TEST(DatabaseLineTest, TakesKeyValuePairsForPostgresAndMasksThem) {
    TUVO_SKIP_WITHOUT_CLUSTER(Engine::Postgres);
    TempDir dir;
    const TestDatabase database(Engine::Postgres, dir.path());
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(database.where().c_str(), &error);
    PQfreemem(error);
    ASSERT_NE(options, nullptr) << database.where();
    std::string pairs;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o)
        if (o->val != nullptr && std::string_view(o->keyword) != "password")
            pairs += std::string(o->keyword) + "='" + o->val + "' ";
    PQconninfoFree(options);
    pairs += "password=Hunter2-Secret"; // the cluster trusts its socket: any password does
    {
        ServiceChild service(dir.path(), {"--demo"}, pairs);
        const auto said = service.Said();
        EXPECT_NE(said.find("database "), std::string::npos) << said;
        EXPECT_NE(said.find("password=***"), std::string::npos) << said;
        EXPECT_EQ(said.find("Hunter2"), std::string::npos) << said;
        EXPECT_EQ(RawExchange(service.port(), RawGet("/healthz")).status, 200);
        EXPECT_EQ(service.Log().find("Hunter2"), std::string::npos) << service.Log();
    }
    // The demo member went into the cluster's database.
    server::PgConnection check(database.where());
    EXPECT_EQ(check.Run("SELECT 1 FROM members WHERE login = 'demo'").Rows(), 1);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find("Hunter2"), std::string::npos) << entry.path();
}

} // namespace
} // namespace tuvo::test
