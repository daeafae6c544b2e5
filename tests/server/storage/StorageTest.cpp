// What the storage engines must give every instance on one database: migrations applied once,
// sessions, throttles, quotas and keys shared, no torn memo, a bounded pool, and rows that copy
// from one engine to the other.
#include "StoreFixture.h"

#include "PgConninfo.h"
#include "PgDatabase.h"
#include "Storage.h"

#include <libpq-fe.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace tuvo::test {
namespace {

using namespace std::chrono_literals;
using server::StoredMemo;

// --- Migrations -----------------------------------------------------------------------------

class MigrationTest : public StoreTest {};

TEST_P(MigrationTest, InstancesStartingTogetherApplyEachStepOnce) {
    // A database nobody opened yet, and six instances opening it at the same moment: a step run
    // twice would fail its CREATE TABLE, and its instance with it.
    TestDatabase fresh(engine(), m_dir.path() + "/fresh");
    std::atomic<int> failed{0};
    std::vector<std::unique_ptr<server::Storage>> opened(6);
    std::vector<std::thread> starts;
    for (std::size_t i = 0; i < opened.size(); ++i)
        starts.emplace_back([&, i] {
            try {
                opened[i] = server::OpenStorage(fresh.where(), 2);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failed;
            }
        });
    for (auto& t : starts)
        t.join();
    ASSERT_EQ(failed.load(), 0);
    server::MemoStore a(*opened[0], server::MinimumCost());
    server::MemoStore b(*opened[5], server::MinimumCost());
    ASSERT_EQ(a.SignUp("kim", "password1"), server::SignUpResult::Created);
    EXPECT_EQ(b.SignUp("KIM", "password2"), server::SignUpResult::Taken);
    opened.clear();
    // And once more on the migrated database: nothing left to do, nothing lost.
    const auto again = server::OpenStorage(fresh.where(), 1);
    EXPECT_TRUE(again->FindMember("kim"));
}

TEST_P(MigrationTest, ADatabaseFromANewerBuildIsRefused) {
    m_storage.reset();
    m_store.reset();
    m_database->Execute("INSERT INTO schema_migrations (version, applied) VALUES (99, 0)");
    try {
        (void)server::OpenStorage(Where(), 0);
        FAIL() << "opened a schema it does not know";
    } catch (const server::StorageError& e) {
        EXPECT_NE(std::string(e.what()).find("newer tuvo-service (schema 99)"), std::string::npos) << e.what();
    }
}

TUVO_ON_ENGINES(MigrationTest);

class SqliteMigrationTest : public SqliteStoreTest {};

// A file written before the migrations table knew its version only from user_version: that is
// taken as the steps already applied, and none of them runs again.
TEST_F(SqliteMigrationTest, FileOfTheSecondSchemaWithoutTheTableIsTakenOverAsItStands) {
    const long long kim = Join("kim");
    ASSERT_TRUE(m_store->Write(kim, {"kept", "text", 2}));
    m_store.reset();
    m_storage.reset();
    m_database->Execute("DROP TABLE schema_migrations");
    Open();
    const auto list = m_store->List(kim);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].subject, "kept");
    EXPECT_TRUE(LogsIn("kim", "password1"));
}

// --- Instances on one database --------------------------------------------------------------

// A second MemoStore on a storage of its own over the same database: another tuvo-service.
class InstancesTest : public StoreTest {
protected:
    std::unique_ptr<server::MemoStore> Instance(server::StoreLimits limits = {}) {
        m_others.push_back(server::OpenStorage(Where(), 0));
        return std::make_unique<server::MemoStore>(
            *m_others.back(), server::MinimumCost(), limits, [](std::string_view) {},
            [this] { return std::chrono::system_clock::time_point(std::chrono::microseconds(m_now.load())); });
    }

    std::vector<std::unique_ptr<server::Storage>> m_others;
};

TEST_P(InstancesTest, SessionsThrottlesAndKeysAreShared) {
    auto other = Instance();
    ASSERT_EQ(m_store->SignUp("kim", "password1"), server::SignUpResult::Created);
    const auto keys = other->Login("kim", "password1", kHomePeer);
    ASSERT_TRUE(keys);
    const auto member = m_store->Authenticate(keys->id, keys->pw, keys->idKey);
    ASSERT_TRUE(member) << "a session opened on one instance is unknown to the other";
    const auto first = m_store->Write(*member, {"on one", "x", 1});
    ASSERT_TRUE(first);
    EXPECT_EQ(other->Read(*member, *first).value_or(StoredMemo{}).title, "on one");

    // The newest memo is deleted on one instance; the other's next key is still a new one.
    const auto second = other->Write(*member, {"on the other", "y", 2});
    ASSERT_TRUE(second);
    ASSERT_TRUE(m_store->Delete(*member, *second));
    const auto third = other->Write(*member, {"after the delete", "z", 3});
    ASSERT_TRUE(third);
    EXPECT_GT(*third, *second);

    // Wrong passwords from one address on both instances add up to one throttle, which both then
    // keep.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE((i % 2 == 0 ? *m_store : *other).Login("kim", "wrong", "127.0.11.1"));
    EXPECT_FALSE(m_store->Login("kim", "password1", "127.0.11.1"));
    EXPECT_FALSE(other->Login("kim", "password1", "127.0.11.1"));
    Advance(1s);
    EXPECT_TRUE(other->Login("kim", "password1", "127.0.11.1"));
}

TEST_P(InstancesTest, QuotasHoldAcrossInstancesStoringSideBySide) {
    const server::StoreLimits limits{std::chrono::days(30), 25, 250};
    Open(limits);
    auto other = Instance(limits);
    const long long byCount = Join("kim");
    const long long byBytes = Join("lee");
    std::atomic<int> storedByCount{0};
    std::atomic<int> storedByBytes{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            server::MemoStore& store = w % 2 == 0 ? *m_store : *other;
            for (int i = 0; i < 10; ++i) {
                storedByCount += store.Write(byCount, {"t", "", 1}) ? 1 : 0;                                   // 25
                storedByBytes += store.Write(byBytes, {std::string(8, 't'), std::string(12, 'b'), 1}) ? 1 : 0; // 250 B
            }
        });
    }
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(storedByCount.load(), 25);
    EXPECT_EQ(storedByBytes.load(), 12);
    EXPECT_EQ(other->List(byCount).size(), 25u);
}

// Two instances storing one memo again and again, each store whole: what is left is exactly one
// of them, title, text and colour together, and the member's byte count matches it.
TEST_P(InstancesTest, ModifiesOfOneMemoNeverLeaveATornRow) {
    const server::StoreLimits limits{std::chrono::days(30), 100, 10'000};
    Open(limits);
    auto other = Instance(limits);
    const long long kim = Join("kim");
    const auto key = m_store->Write(kim, {"start", "", 1});
    ASSERT_TRUE(key);
    const auto version = [](int writer, int n) {
        const std::string tag = std::to_string(writer) + "-" + std::to_string(n);
        // Sizes differ per version, so a mix of two would show in the byte count too.
        return StoredMemo{"title " + tag,
                          std::string(static_cast<std::size_t>(10 + writer * 40 + n), static_cast<char>('a' + writer)),
                          writer + 1};
    };
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            server::MemoStore& store = w % 2 == 0 ? *m_store : *other;
            for (int n = 0; n < 25; ++n)
                EXPECT_TRUE(store.Modify(kim, *key, version(w, n)));
        });
    for (auto& t : writers)
        t.join();
    const auto memo = other->Read(kim, *key);
    ASSERT_TRUE(memo);
    bool whole = false;
    for (int w = 0; w < 4 && !whole; ++w)
        for (int n = 0; n < 25 && !whole; ++n) {
            const auto v = version(w, n);
            whole = memo->title == v.title && memo->body == v.body && memo->colour == v.colour;
        }
    EXPECT_TRUE(whole) << memo->title << " / " << memo->body.size() << " bytes / colour " << memo->colour;
    // The count follows the memo left: exactly the rest of the quota fits.
    const auto left = static_cast<std::size_t>(10'000 - static_cast<long long>(memo->title.size() + memo->body.size()));
    EXPECT_FALSE(m_store->Write(kim, {"", std::string(left + 1, 'x'), 1}));
    EXPECT_TRUE(m_store->Write(kim, {"", std::string(left, 'x'), 1}));
}

TUVO_ON_ENGINES(InstancesTest);

// --- The PostgreSQL pool --------------------------------------------------------------------

class PoolTest : public StoreFixture {
public:
    [[nodiscard]] Engine engine() const override { return Engine::Postgres; }

protected:
    long long ConnectionsOpen() {
        return m_database->Admin()
            .Run("SELECT COUNT(*)::bigint FROM pg_stat_activity WHERE datname = $1",
                 server::PgParams().Text(m_database->name()))
            .Int(0, 0);
    }
};

TEST_F(PoolTest, NeverOpensMoreConnectionsThanItsSize) {
    Open({}, 2);
    const long long kim = Join("kim");
    std::atomic<bool> done{false};
    std::vector<std::thread> users;
    for (int u = 0; u < 8; ++u)
        users.emplace_back([&, u] {
            for (int i = 0; i < 20; ++i) {
                EXPECT_TRUE(m_store->Write(kim, {"m" + std::to_string(u), "x", 1}));
                (void)m_store->List(kim);
            }
        });
    long long most = 0;
    std::thread watcher([&] {
        while (!done) {
            most = std::max(most, ConnectionsOpen());
            std::this_thread::sleep_for(2ms);
        }
    });
    for (auto& t : users)
        t.join();
    done = true;
    watcher.join();
    EXPECT_LE(most, 2);
    EXPECT_EQ(ConnectionsOpen(), 2) << "the pool keeps its connections for the next requests";
}

TEST_F(PoolTest, ConnectionsCutByTheServerAreReplacedWithoutAFailure) {
    const long long kim = Join("kim");
    ASSERT_TRUE(m_store->Write(kim, {"before", "x", 1}));
    // What a restart of the server does to every open connection.
    (void)m_database->Admin().Run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1",
                                  server::PgParams().Text(m_database->name()));
    EXPECT_TRUE(m_store->Write(kim, {"after", "y", 2}));
    EXPECT_EQ(m_store->List(kim).size(), 2u);
    EXPECT_TRUE(m_storage->Reachable());
}

// What a failover does to the old primary's connections: the server still answers, but takes no
// writes. The service must not go on using them once the database is writable again (there, on
// the new primary), and a load balancer must hear that this instance cannot store meanwhile.
TEST_F(PoolTest, ConnectionsToAServerThatTurnedReadOnlyAreDropped) {
    const long long kim = Join("kim");
    ASSERT_TRUE(m_store->Write(kim, {"before", "x", 1}));
    auto& admin = m_database->Admin();
    admin.Execute("CREATE OR REPLACE FUNCTION pg_temp.set_read_only(db text, value text) RETURNS void"
                  " LANGUAGE plpgsql AS $f$ BEGIN"
                  " EXECUTE format('ALTER DATABASE %I SET default_transaction_read_only = %s', db, value);"
                  " END $f$");
    (void)admin.Run("SELECT pg_temp.set_read_only($1, 'on')", server::PgParams().Text(m_database->name()));
    (void)admin.Run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1",
                    server::PgParams().Text(m_database->name()));

    EXPECT_FALSE(m_storage->Reachable());
    EXPECT_ANY_THROW((void)m_store->Write(kim, {"refused", "y", 2}));

    (void)admin.Run("SELECT pg_temp.set_read_only($1, 'off')", server::PgParams().Text(m_database->name()));
    EXPECT_TRUE(m_store->Write(kim, {"after", "z", 3}));
    EXPECT_TRUE(m_storage->Reachable());
    EXPECT_EQ(m_store->List(kim).size(), 2u);
}

// PostgreSQL tells of a commit whose wait for the synchronous standby was cancelled only as a
// warning: the commit took effect on the primary but perhaps nowhere else, so the member must not
// be told it is stored (the pad keeps the text and stores it again). A deferred trigger that warns
// at COMMIT stands in for that warning.
TEST_F(PoolTest, AWarningAtCommitIsNoAcknowledgement) {
    const long long kim = Join("kim");
    ASSERT_TRUE(m_store->Write(kim, {"before", "x", 1}));
    m_database->Execute("CREATE FUNCTION warn_at_commit() RETURNS trigger LANGUAGE plpgsql AS $f$"
                        " BEGIN RAISE WARNING 'canceling wait for synchronous replication'; RETURN NULL; END $f$");
    m_database->Execute("CREATE CONSTRAINT TRIGGER warn_at_commit AFTER INSERT ON memos DEFERRABLE INITIALLY DEFERRED"
                        " FOR EACH ROW EXECUTE FUNCTION warn_at_commit()");
    EXPECT_THROW((void)m_store->Write(kim, {"unconfirmed", "y", 2}), server::StorageError);
    // It took effect here, as such a commit does.
    EXPECT_EQ(m_store->List(kim).size(), 2u);

    m_database->Execute("DROP TRIGGER warn_at_commit ON memos");
    EXPECT_TRUE(m_store->Write(kim, {"after", "z", 3}));
}

// --- Copying between engines ----------------------------------------------------------------

class CopyTest : public ::testing::TestWithParam<CopyCase> {};

// Every member with its hash, every memo with its key, colour and date, every session: a member
// logs in with the old password, an open client's session goes on, and keys go on upwards from
// the highest ever handed out (a deleted one's included).
TEST_P(CopyTest, RowsCopiedWholeKeepLoginsSessionsAndKeys) {
    const auto& c = GetParam();
    TUVO_SKIP_WITHOUT_CLUSTER(Engine::Postgres);
    TempDir dir;
    TestDatabase fromDb(c.from, dir.path() + "/from");
    TestDatabase toDb(c.to, dir.path() + "/to");
    auto from = server::OpenStorage(fromDb.where(), 0);
    auto to = server::OpenStorage(toDb.where(), 0);
    server::MemoStore source(*from, server::MinimumCost());
    ASSERT_EQ(source.SignUp("Kim", "password1"), server::SignUpResult::Created);
    ASSERT_EQ(source.SignUp("lee", "password2"), server::SignUpResult::Created);
    const auto keys = source.Login("kim", "password1", kHomePeer);
    ASSERT_TRUE(keys);
    const long long kim = source.Authenticate(keys->id, keys->pw, keys->idKey).value_or(0);
    const std::string hangul = "\xC7\xD1\xB1\xDB";
    ASSERT_TRUE(source.Write(kim, {hangul, "\r\nbody\x81\x41", 4}));
    ASSERT_TRUE(source.Write(kim, {"second", "", 6}));
    const auto doomed = source.Write(kim, {"deleted", "x", 1});
    ASSERT_TRUE(doomed);
    ASSERT_TRUE(source.Delete(kim, *doomed));
    const auto before = source.List(kim);

    for (auto page = from->Members(0, 1); !page.empty(); page = from->Members(page.back().id, 1))
        to->ImportMembers(page);
    for (auto page = from->Memos(0, 1); !page.empty(); page = from->Memos(page.back().key, 1))
        to->ImportMemos(page);
    for (auto page = from->Sessions({}, 1); !page.empty(); page = from->Sessions(page.back().pwDigest, 1))
        to->ImportSessions(page);
    to->ReserveKeysThrough(from->LastKey());
    EXPECT_EQ(to->LastKey(), *doomed);

    server::MemoStore copy(*to, server::MinimumCost(), {std::chrono::days(30), 3, 1000});
    EXPECT_EQ(copy.Authenticate(keys->id, keys->pw, keys->idKey).value_or(0), kim);
    const auto after = copy.List(kim);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].subject, before[i].subject);
        EXPECT_EQ(after[i].key, before[i].key);
        EXPECT_EQ(after[i].date, before[i].date);
        EXPECT_EQ(after[i].colour, before[i].colour);
    }
    EXPECT_EQ(copy.Read(kim, before.back().key).value_or(StoredMemo{}).body, "\r\nbody\x81\x41");
    EXPECT_TRUE(copy.Login("KIM", "password1", kHomePeer));
    EXPECT_TRUE(copy.Login("lee", "password2", kHomePeer));
    EXPECT_EQ(copy.SignUp("kim", "password3"), server::SignUpResult::Taken);
    // The counters came along: two memos of three fit, then no more.
    const auto next = copy.Write(kim, {"new", "x", 1});
    ASSERT_TRUE(next);
    EXPECT_GT(*next, *doomed);
    EXPECT_FALSE(copy.Write(kim, {"one too many", "x", 1}));
    // And a new member does not collide with a copied one.
    EXPECT_EQ(copy.SignUp("park", "password4"), server::SignUpResult::Created);
    EXPECT_TRUE(copy.Login("park", "password4", kHomePeer));
}

const CopyCase kCopies[] = {
    {"sqlite_to_postgresql", Engine::Sqlite, Engine::Postgres},
    {"postgresql_to_sqlite", Engine::Postgres, Engine::Sqlite},
};

INSTANTIATE_TEST_SUITE_P(Cases, CopyTest, ::testing::ValuesIn(kCopies),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Database URIs in the log ---------------------------------------------------------------

TEST(MaskPasswordTest, HidesEveryPasswordAndNothingElse) {
    const struct {
        std::string uri;
        std::string shown;
    } cases[] = {
        {"postgresql://tuvo:s3cret@db.example/memos", "postgresql://tuvo:***@db.example/memos"},
        {"postgres://tuvo:p%40ss@10.0.0.5:5432/memos?sslmode=require",
         "postgres://tuvo:***@10.0.0.5:5432/memos?sslmode=require"},
        {"postgresql://tuvo@db/memos", "postgresql://tuvo@db/memos"},
        {"postgresql:///memos?host=/run/postgresql", "postgresql:///memos?host=/run/postgresql"},
        {"postgresql://db/memos?user=tuvo&password=s3cret&sslmode=require",
         "postgresql://db/memos?user=tuvo&password=***&sslmode=require"},
        {"postgresql://tuvo:a@b@db/memos?password=x", "postgresql://tuvo:***@db/memos?password=***"},
        {"postgresql://db/memos?password=", "postgresql://db/memos?password=***"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server::MaskPassword(c.uri), c.shown) << c.uri;
}

// What libpq reads from a connection string: its option values by name, null where unset.
std::map<std::string, std::optional<std::string>> Conninfo(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    PQfreemem(error);
    std::map<std::string, std::optional<std::string>> values;
    for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o)
        values[o->keyword] = o->val == nullptr ? std::nullopt : std::optional<std::string>(o->val);
    PQconninfoFree(options);
    return values;
}

struct MaskCase {
    const char* name;
    friend void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }
    std::string conninfo;
    std::string shown;
};

class MaskPasswordTableTest : public ::testing::TestWithParam<MaskCase> {};

// Every password is masked exactly where libpq reads it, however it is written; the output still
// reads, for libpq and for an operator, as the same host and database; a string without a
// password comes back as it was.
TEST_P(MaskPasswordTableTest, HidesWhatLibpqTakesAsThePassword) {
    const MaskCase& c = GetParam();
    const std::string shown = server::MaskPassword(c.conninfo);
    EXPECT_EQ(shown, c.shown);
    const auto given = Conninfo(c.conninfo);
    const auto masked = Conninfo(shown);
    ASSERT_FALSE(given.empty()) << "libpq cannot read " << c.conninfo;
    for (const char* secret : {"password", "sslpassword"}) {
        const auto& value = given.at(secret);
        if (value && !value->empty()) {
            EXPECT_EQ(shown.find(*value), std::string::npos) << secret;
        }
        EXPECT_EQ(masked.at(secret), value ? std::optional<std::string>("***") : std::nullopt) << secret;
    }
    for (const char* named : {"host", "port", "dbname", "user"})
        EXPECT_EQ(masked.at(named), given.at(named)) << named;
    if (!given.at("password") && !given.at("sslpassword")) {
        EXPECT_EQ(shown, c.conninfo);
    }
}

const MaskCase kMaskCases[] = {
    {"hash_in_the_password", "postgresql://tuvo:ab#cd1234@db.example/memos", "postgresql://tuvo:***@db.example/memos"},
    {"question_mark_in_the_password", "postgresql://tuvo:ab?cd1234@db.example/memos?sslmode=require",
     "postgresql://tuvo:***@db.example/memos?sslmode=require"},
    {"colon_in_the_password", "postgresql://tuvo:ab:cd1234@db.example/memos", "postgresql://tuvo:***@db.example/memos"},
    {"percent_encoded_password", "postgresql://tuvo:ab%2Fcd%401234@db.example:5432/memos",
     "postgresql://tuvo:***@db.example:5432/memos"},
    {"no_user_name", "postgres://:abcd1234@db.example/memos", "postgres://:***@db.example/memos"},
    {"parameter_name_percent_encoded", "postgresql://db.example/memos?pass%77ord=abcd1234",
     "postgresql://db.example/memos?pass%77ord=***"},
    {"hash_and_question_mark_in_the_parameter", "postgresql://db.example/memos?password=ab#c?d1234&sslmode=require",
     "postgresql://db.example/memos?password=***&sslmode=require"},
    // A user part without a password leaves an '@' further on to the parameter it stands in.
    {"raw_at_in_a_parameter_password", "postgres://tuvo@db.example/memos?password=ab@cd1234",
     "postgres://tuvo@db.example/memos?password=***"},
    {"parameter_after_the_user_part", "postgresql://tuvo:abcd1234@db.example/memos?password=efgh5678",
     "postgresql://tuvo:***@db.example/memos?password=***"},
    {"parameter_twice", "postgresql://db.example/memos?password=abcd1234&%70assword=efgh5678",
     "postgresql://db.example/memos?password=***&%70assword=***"},
    {"ipv6_hosts_and_ports", "postgresql://tuvo:abcd1234@[2001:db8::1]:5432,db2.example:5433/memos",
     "postgresql://tuvo:***@[2001:db8::1]:5432,db2.example:5433/memos"},
    {"key_password", "postgresql://tuvo@db.example/memos?sslcert=tuvo.crt&sslpassword=abcd1234",
     "postgresql://tuvo@db.example/memos?sslcert=tuvo.crt&sslpassword=***"},
    {"socket_folder_and_no_password", "postgresql://tuvo@/memos?host=/run/postgresql&port=5432",
     "postgresql://tuvo@/memos?host=/run/postgresql&port=5432"},
    {"empty_password_is_none", "postgresql://tuvo:@db.example/memos", "postgresql://tuvo:@db.example/memos"},
    {"hash_in_a_database_name", "postgresql://tuvo@db.example/me#mos", "postgresql://tuvo@db.example/me#mos"},
    {"key_value_pairs", "host=db.example dbname=memos user=tuvo password=abcd1234",
     "host=db.example dbname=memos user=tuvo password=***"},
    {"key_value_quoted_with_blanks", "host=db.example password = 'ab cd\\'1234' dbname=memos",
     "host=db.example password = '***' dbname=memos"},
    {"key_value_quoted_then_a_pair_without_a_blank", "host=db.example password='abcd1234'dbname=memos",
     "host=db.example password='***'dbname=memos"},
    {"key_value_escaped_blank", "password=ab\\ cd1234 host=db.example", "password=*** host=db.example"},
    {"key_value_without_password", "host=db.example dbname=memos", "host=db.example dbname=memos"},
};

INSTANTIATE_TEST_SUITE_P(Table, MaskPasswordTableTest, ::testing::ValuesIn(kMaskCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A raw '@' in a URI's password: libpq ends the password at the first '@' and reads the rest as
// host, port, database or parameters. Everything up to the last '@' is masked, and no piece of
// what the member meant as the password shows, not in the mask, not where libpq quotes a value it
// read (as its errors do).
struct RawAtCase {
    const char* name;
    friend void PrintTo(const RawAtCase& c, std::ostream* os) { *os << c.name; }
    std::string conninfo;
    std::string shown;
    std::vector<std::string> pieces; // of the password, none of which may show
};

class RawAtPasswordTest : public ::testing::TestWithParam<RawAtCase> {};

TEST_P(RawAtPasswordTest, NoPieceOfThePasswordShows) {
    const RawAtCase& c = GetParam();
    const std::string shown = server::MaskPassword(c.conninfo);
    EXPECT_EQ(shown, c.shown);
    // Read back, the mask stands as the password (unless a parameter took the rest along with it).
    if (shown.find("***@") != std::string::npos) {
        EXPECT_EQ(Conninfo(shown).at("password"), "***");
    }
    std::string quoted;
    for (const auto& [keyword, value] : Conninfo(c.conninfo))
        if (value && keyword != "password")
            quoted += keyword + " \"" + *value + "\"\n";
    const std::string scrubbed = server::WithoutSecretsOf(quoted, c.conninfo);
    for (const std::string& piece : c.pieces) {
        EXPECT_EQ(shown.find(piece), std::string::npos) << piece;
        EXPECT_EQ(scrubbed.find(piece), std::string::npos) << piece << " in " << scrubbed;
    }
}

const RawAtCase kRawAtCases[] = {
    {"colon_after_the_at", "postgresql://tuvo:pa@zq:w0rd@db/memos", "postgresql://tuvo:***@db/memos", {"zq", "w0rd"}},
    {"slash_after_the_at", "postgresql://tuvo:pa@zq/w0rd@db/memos", "postgresql://tuvo:***@db/memos", {"zq", "w0rd"}},
    {"question_mark_after_the_at",
     "postgresql://tuvo:pa@zq?w0rd@db/memos?sslmode=require",
     "postgresql://tuvo:***@db/memos?sslmode=require",
     {"zq", "w0rd"}},
    {"comma_after_the_at",
     "postgresql://tuvo:pa@zq,w0rd@db:5432/memos",
     "postgresql://tuvo:***@db:5432/memos",
     {"zq", "w0rd"}},
    {"several_ats",
     "postgresql://tuvo:a@b@c:d@db/memos?password=x",
     "postgresql://tuvo:***@db/memos?password=***",
     {"a@b", "c:d"}},
    {"before_a_bracketed_host",
     "postgresql://tuvo:ab@cd@[2001:db8::1]/memos",
     "postgresql://tuvo:***@[2001:db8::1]/memos",
     {"cd"}},
    // A secret parameter holding the last '@' is masked with the password, to its own end.
    {"at_in_a_password_parameter_too", "postgres://a:b@db/memos?password=s3@cr3t", "postgres://a:***", {"s3", "cr3t"}},
    // An '@' further on (here in a parameter) hides more than the password, never less.
    {"at_in_a_parameter_hides_more",
     "postgresql://tuvo:s3cr3t@db/memos?application_name=me@home",
     "postgresql://tuvo:***@home",
     {"s3cr3t"}},
};

INSTANTIATE_TEST_SUITE_P(Table, RawAtPasswordTest, ::testing::ValuesIn(kRawAtCases),
                         [](const auto& p) { return std::string(p.param.name); });

// libpq's own errors about such a URI (read without any network: a port that is no number, a
// parameter without '=') say nothing of the password either.
TEST(RawAtPasswordErrorTest, LibpqErrorsShowNoPieceOfIt) {
    for (const char* uri : {"postgresql://tuvo:pa@ss:w0rd@db/memos", "postgresql://tuvo:pa@ss?w0rd@db/memos"}) {
        try {
            server::PgConnection connection(uri);
            ADD_FAILURE() << "connected with " << uri;
        } catch (const server::PgError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("cannot connect to PostgreSQL"), std::string::npos) << what;
            EXPECT_EQ(what.find("w0rd"), std::string::npos) << what;
        }
    }
}

// libpq's own reading decides whether --db is PostgreSQL: a URI, or key=value pairs it takes.
TEST(IsPostgresTest, LibpqDecides) {
    const struct {
        const char* where;
        bool postgres;
    } cases[] = {
        {"postgresql://tuvo@db/memos", true},
        {"postgres://db", true},
        {"host=db.example password=s3cret dbname=memos", true},
        {"dbname = memos", true},
        {"host='/run/postgresql' dbname=memos", true},
        {"/var/lib/tuvo-service/tuvo-service.db", false},
        {"tuvo.db", false},
        {"/tmp/a=b.db", false},
        {"memo=db", false}, // no option libpq knows
        {"host=db.example dbname", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server::IsPostgres(c.where), c.postgres) << c.where;
}

// --- Writes without a synchronous standby ---------------------------------------------------

// The test cluster is one server without standbys, so a write that needs a synchronous standby
// there is refused. Whether it is needed: asked for, or by default when the URI names several
// hosts (libpq connects to the first that answers: here the same server twice).
TEST(SyncStandbyTest, AWriteNeedingAStandbyIsRefusedAndKeepsNothing) {
    TUVO_SKIP_WITHOUT_CLUSTER(Engine::Postgres);
    TempDir dir;
    TestDatabase db(Engine::Postgres, dir.path());
    char* error = nullptr;
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parts(
        PQconninfoParse(db.where().c_str(), &error), &PQconninfoFree);
    ASSERT_TRUE(parts) << (error != nullptr ? error : "");
    std::map<std::string, std::string> given;
    for (const PQconninfoOption* o = parts.get(); o->keyword != nullptr; ++o)
        if (o->val != nullptr)
            given[o->keyword] = o->val;
    const std::string twice = "host=" + given["host"] + "," + given["host"] + " port=" + given["port"] + "," +
                              given["port"] + " user=" + given["user"] + " dbname=" + given["dbname"];
    ASSERT_TRUE(server::IsPostgres(twice));

    const auto setup = server::OpenStorage(db.where(), 1, server::SyncStandby::NotRequired);
    ASSERT_TRUE(setup->AddMember("kim", "hash", 1));
    const long long member = setup->FindMember("kim")->id;
    const auto memos = [&] {
        std::size_t n = 0;
        (void)setup->ListPage(member, {}, 100, 100, [&](server::ListRow&&) { return ++n, true; });
        return n;
    };

    const struct {
        const char* name;
        std::string where;
        server::SyncStandby syncStandby;
        bool refused;
    } cases[] = {
        {"one host, by default", db.where(), server::SyncStandby::Auto, false},
        {"several hosts, by default", twice, server::SyncStandby::Auto, true},
        {"one host, asked for", db.where(), server::SyncStandby::Required, true},
        {"several hosts, turned off", twice, server::SyncStandby::NotRequired, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto storage = server::OpenStorage(c.where, 1, c.syncStandby);
        const std::size_t before = memos();
        try {
            const auto key = storage->AddMemo(member, {"title", "text", 1}, {"2024-01-01", 1},
                                              [](const auto&, long long) { return true; });
            EXPECT_FALSE(c.refused) << "stored as " << key.value_or(0);
            EXPECT_EQ(memos(), before + 1);
        } catch (const server::StorageUnavailable& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_NE(std::string(e.what()).find("synchronous_standby_names is empty"), std::string::npos) << e.what();
            EXPECT_EQ(memos(), before);
        }
        // Reads need no standby.
        EXPECT_TRUE(storage->FindMember("kim"));
    }
}

} // namespace
} // namespace tuvo::test
