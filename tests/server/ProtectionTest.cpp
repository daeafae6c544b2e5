// Session lifetime, quotas, the list read in pieces, passwords a raw login query can carry, the
// database's file permissions and its upgrade from the first schema.
#include "StoreFixture.h"

#include "Database.h"
#include "MemoClient.h"
#include "Options.h"
#include "Pages.h"
#include "SqliteStorage.h"
#include "TextOps.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

namespace tuvo::test {
namespace {

using namespace std::chrono_literals;
using server::StoredMemo;

// --- Sessions -------------------------------------------------------------------------------

class SessionTest : public StoreTest {};

// The clock moves only through Advance here. Each successful Authenticate restarts the idle time,
// so the session outlives 30 days from login but not 30 days without a use.
TEST_P(SessionTest, LivesWhileUsedAndEndsAfterALifetimeUnused) {
    ASSERT_EQ(m_store->SignUp("kim", "password1"), server::SignUpResult::Created);
    const auto keys = m_store->Login("kim", "password1", kHomePeer);
    ASSERT_TRUE(keys);
    // Asking is itself a use: a call that succeeds renews the session. Adding or moving one of
    // these checks shifts the moment from which the next Advance counts.
    const auto used = [&] {
        return m_store->Authenticate(keys->id, keys->pw, keys->idKey).has_value();
    };
    Advance(std::chrono::days(29));
    EXPECT_TRUE(used());
    Advance(std::chrono::days(29));
    EXPECT_TRUE(used()); // 58 days after the login
    Open();              // the last use is in the database, not in this process
    // Counted from the second use, this is exactly the lifetime, and the limit is inclusive. Had
    // the reopened store known only the login time, 88 days would have passed and the check would
    // fail.
    Advance(std::chrono::days(30));
    EXPECT_TRUE(used());
    // The check just above renewed the session, so these 30 days start there. One microsecond past
    // the limit is enough to end it, while the password still opens a new session.
    Advance(std::chrono::days(30) + 1us);
    EXPECT_FALSE(used());
    EXPECT_TRUE(LogsIn("kim", "password1"));
}

// One idle period set against one configured lifetime. PrintTo makes GoogleTest show the case name
// instead of the raw bytes of the struct.
struct LifetimeCase {
    const char* name;
    friend void PrintTo(const LifetimeCase& c, std::ostream* os) { *os << c.name; }
    std::chrono::seconds lifetime;
    std::chrono::microseconds idle;
    bool alive;
};

class SessionLifetimeTest : public StoreCaseTest<LifetimeCase> {};

// Authenticate is called once only, after the whole idle time, because an earlier successful call
// would restart the count.
TEST_P(SessionLifetimeTest, IdleSessionIsRefusedOnlyPastItsLifetime) {
    const auto& c = Case();
    // The first limit is the session lifetime. The quota tests below pass the memo count second
    // and the byte total third.
    Open({c.lifetime});
    ASSERT_EQ(m_store->SignUp("kim", "password1"), server::SignUpResult::Created);
    const auto keys = m_store->Login("kim", "password1", kHomePeer);
    ASSERT_TRUE(keys);
    Advance(c.idle);
    EXPECT_EQ(m_store->Authenticate(keys->id, keys->pw, keys->idKey).has_value(), c.alive);
}

// The one-day and one-year rows tell a configured lifetime from a fixed 30 days: 25 hours would
// still pass under 30 days, and 300 days would not.
const LifetimeCase kLifetimeCases[] = {
    {"default_a_minute", std::chrono::days(30), 1min, true},
    {"default_thirty_days", std::chrono::days(30), std::chrono::days(30), true},
    {"default_past_thirty_days", std::chrono::days(30), std::chrono::days(30) + 1us, false},
    {"one_day_23_hours", std::chrono::days(1), 23h, true},
    {"one_day_25_hours", std::chrono::days(1), 25h, false},
    {"a_year", std::chrono::days(365), std::chrono::days(300), true},
};

TUVO_ON_ENGINES(SessionTest);
TUVO_ON_ENGINES_WITH(SessionLifetimeTest, kLifetimeCases);

// --- Quotas ---------------------------------------------------------------------------------

class QuotaTest : public StoreTest {};

// Builds a memo of an exact size, so that quota sums can be read off the two arguments: MemoOf(10,
// 50) weighs 60 bytes.
StoredMemo MemoOf(std::size_t titleBytes, std::size_t bodyBytes) {
    return {std::string(titleBytes, 't'), std::string(bodyBytes, 'b'), 1};
}

// The byte limit of 1 MiB is far above the few bytes written here, so a refusal can only come from
// the count of three.
TEST_P(QuotaTest, MemoCountIsPerMemberAndFreedByDelete) {
    Open({std::chrono::days(30), 3, 1 << 20});
    const long long kim = Join("kim");
    std::vector<long long> keys;
    for (int i = 0; i < 3; ++i) {
        const auto key = m_store->Write(kim, MemoOf(1, 1));
        ASSERT_TRUE(key);
        keys.push_back(*key);
    }
    EXPECT_FALSE(m_store->Write(kim, MemoOf(1, 1)));
    EXPECT_EQ(m_store->List(kim).size(), 3u);
    EXPECT_TRUE(m_store->Modify(kim, keys[0], MemoOf(2, 2))); // changing one is no new memo
    EXPECT_TRUE(m_store->Write(Join("lee"), MemoOf(1, 1)));   // another member has a count of its own
    // Deleting takes the count from 3 to 2. The next write brings it back to 3 and the one after
    // that is refused, so a delete frees exactly one place.
    ASSERT_TRUE(m_store->Delete(kim, keys[1]));
    EXPECT_TRUE(m_store->Write(kim, MemoOf(1, 1)));
    EXPECT_FALSE(m_store->Write(kim, MemoOf(1, 1)));
}

// The count limit of 100 is out of reach, so bytes alone decide. The trailing numbers are kim's
// running total after each accepted step, and each step depends on the ones before it.
TEST_P(QuotaTest, BytesCountTitleAndBodyAndARefusedChangeKeepsTheMemo) {
    Open({std::chrono::days(30), 100, 100});
    const long long kim = Join("kim");
    const auto first = m_store->Write(kim, MemoOf(10, 50)); // 60
    ASSERT_TRUE(first);
    EXPECT_FALSE(m_store->Write(kim, MemoOf(0, 41)));       // would be 101
    EXPECT_FALSE(m_store->Write(kim, MemoOf(41, 0)));       // titles count too
    const auto second = m_store->Write(kim, MemoOf(2, 38)); // exactly 100
    ASSERT_TRUE(second);
    // An empty memo adds one to the count and nothing to the bytes, so it fits even with the total
    // at exactly 100.
    EXPECT_TRUE(m_store->Write(kim, MemoOf(0, 0))); // nothing more

    // A change is weighed as the total without the old memo plus the new one: 100 - 40 + 41 = 101,
    // so it is refused. The read below shows the old body of 38 bytes untouched.
    EXPECT_FALSE(m_store->Modify(kim, *second, MemoOf(2, 39)));
    const auto kept = m_store->Read(kim, *second);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->body, std::string(38, 'b'));
    EXPECT_TRUE(m_store->Modify(kim, *second, MemoOf(38, 2))); // same size, other split
    EXPECT_TRUE(m_store->Modify(kim, *second, MemoOf(2, 30))); // 92
    // The first memo grows from 60 to 68 bytes: 92 - 60 + 68 = 100. Room freed by shrinking one
    // memo can be used by another.
    EXPECT_TRUE(m_store->Modify(kim, *first, MemoOf(10, 58))); // 100 again
    EXPECT_FALSE(m_store->Write(kim, MemoOf(0, 1)));

    ASSERT_TRUE(m_store->Delete(kim, *first));       // 32
    EXPECT_TRUE(m_store->Write(kim, MemoOf(0, 68))); // 100
    EXPECT_FALSE(m_store->Write(kim, MemoOf(0, 1)));
}

// The rule traced here: a change passes if it does not raise the member's total, or if the new
// total is within the limit. Otherwise lowering the limits would lock a member out of their own
// memos.
TEST_P(QuotaTest, AMemberPastALoweredQuotaCanStillShrinkChangeAndDelete) {
    const long long kim = Join("kim");
    std::vector<long long> keys;
    for (int i = 0; i < 3; ++i)
        keys.push_back(m_store->Write(kim, MemoOf(10, 40)).value_or(0)); // 150 bytes
    // Reopening with tighter limits keeps the stored memos: kim now has 3 of 2 memos and 150 of
    // 100 bytes.
    Open({std::chrono::days(30), 2, 100});
    EXPECT_FALSE(m_store->Write(kim, MemoOf(0, 0)));
    EXPECT_TRUE(m_store->Modify(kim, keys[0], MemoOf(40, 10)));  // no growth
    // One byte more, 151 in total, is refused although the same memo could be rearranged at 150.
    EXPECT_FALSE(m_store->Modify(kim, keys[0], MemoOf(40, 11))); // growth while over
    EXPECT_TRUE(m_store->Modify(kim, keys[0], MemoOf(0, 0)));    // 100
    EXPECT_TRUE(m_store->Delete(kim, keys[1]));                  // 2 memos, 50 bytes
    EXPECT_FALSE(m_store->Write(kim, MemoOf(0, 0)));             // still 2 of 2 memos
    // Growth is allowed again because the total is back under the limit: the other memo's 50 bytes
    // plus these 50 make 100.
    EXPECT_TRUE(m_store->Modify(kim, keys[0], MemoOf(0, 50)));   // 100 of 100
}

// Checking the quota and storing the memo have to be one step. If two writers could both see 24
// memos and then both store, the count would end at 26.
TEST_P(QuotaTest, StoresSideBySideNeverOvershoot) {
    Open({std::chrono::days(30), 25, 250});
    const long long byCount = Join("kim");
    const long long byBytes = Join("lee");
    // The threads add to these counters at the same time, so they are atomic. The lambdas hold
    // references to them and to the member keys, which therefore have to outlive the joins below.
    std::atomic<int> storedByCount{0};
    std::atomic<int> storedByBytes{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                // Eight threads with ten tries each make 80 attempts per member. These memos weigh
                // 1 byte, so 25 of them use only 25 of the 250 bytes and the count is what stops
                // them.
                storedByCount += m_store->Write(byCount, MemoOf(1, 0)) ? 1 : 0;  // 25 memos first
                // These weigh 20 bytes: 12 make 240 and a 13th would make 260, so the bytes stop
                // them well before 25 memos.
                storedByBytes += m_store->Write(byBytes, MemoOf(8, 12)) ? 1 : 0; // 250 bytes first
            }
        });
    }
    for (auto& t : writers)
        t.join();
    // Exact numbers rather than upper bounds: a write refused although there was room, for
    // instance because another writer was busy, would fail the test as well.
    EXPECT_EQ(storedByCount.load(), 25);
    EXPECT_EQ(storedByBytes.load(), 12);
    EXPECT_EQ(m_store->List(byCount).size(), 25u);
    EXPECT_EQ(m_store->List(byBytes).size(), 12u);
}

TUVO_ON_ENGINES(QuotaTest);

// --- The list in pieces ---------------------------------------------------------------------

class ListChunksTest : public StoreTest {
protected:
    // Collects what the sink is handed. Each view is copied into a string, so nothing relies on
    // the memory behind it once the sink has returned; returning true asks for the next piece.
    std::vector<std::string> Pieces(long long member, std::size_t chunkBytes) {
        std::vector<std::string> pieces;
        m_store->ListChunks(member, chunkBytes, [&pieces](std::string_view piece) {
            pieces.emplace_back(piece);
            return true;
        });
        return pieces;
    }
};

// ListReply over the full List is the reference. Cutting the list into pieces may change only
// where the bytes are split, not which bytes are sent or their order.
TEST_P(ListChunksTest, PiecesJoinToExactlyTheListReply) {
    const long long kim = Join("kim");
    const long long lee = Join("lee");
    // A memo of another member, written first, would show up in the joined text if the paged read
    // did not keep to one member.
    ASSERT_TRUE(m_store->Write(lee, {"not kim's", "x", 2}));
    const StoredMemo memos[] = {
        {"first", "a", 1},
        {"", "empty title", 2},
        {std::string(5000, 'L'), "a long title", 3},
        {"\xC7\xD1\xB1\xDB \xC1\xA6\xB8\xF1", "code page 949 title", 4}, // "한글 제목"
        {"same moment 1", "b", 5},
        {"same moment 2", "c", 6},
        {"same moment 3", "d", 1},
    };
    // The clock last moves before memos[3], so memos[3] to memos[6] carry the same store time.
    // Pages that continued from the time alone could skip or repeat entries among them.
    for (std::size_t i = 0; i < std::size(memos); ++i) {
        if (i < 4)
            Advance(1s); // the last three share a store time: the key decides their order
        ASSERT_TRUE(m_store->Write(kim, memos[i]));
    }
    const std::string whole = server::ListReply(m_store->List(kim));
    // Small sizes cut inside records and between the two bytes of a code page 949 character, 4096
    // and 5000 cut a list that holds a 5000-byte title, and 1 MiB takes the whole list in one
    // piece.
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{4096},
                                    std::size_t{5000}, std::size_t{1} << 20}) {
        const auto pieces = Pieces(kim, chunk);
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // A chunk size of 0 is expected to behave like 1, since pieces of no bytes would make
            // no progress.
            const std::size_t size = std::max<std::size_t>(chunk, 1);
            // Only the last piece may be short. The others have to be filled to the exact size,
            // even where a record ends in the middle of one.
            if (i + 1 < pieces.size())
                EXPECT_EQ(pieces[i].size(), size) << "chunk " << chunk << " piece " << i;
            else
                EXPECT_LE(pieces[i].size(), size) << "chunk " << chunk;
            joined += pieces[i];
        }
        EXPECT_EQ(joined, whole) << "chunk " << chunk;
    }
    // A member without memos gets no call to the sink at all, not one call with an empty piece.
    EXPECT_TRUE(Pieces(Join("empty"), 100).empty());
}

// A page stops after the row whose title reaches the bytes asked for, whatever its row limit: a
// piece of a list of long titles never has the rest of a 64-row page read for it.
TEST_P(ListChunksTest, APageReadsNoRowPastTheTitleBytesAskedFor) {
    const long long kim = Join("kim");
    for (int i = 0; i < 10; ++i) {
        Advance(1s);
        // Each title is 1000 bytes and starts with its own digit, so one character tells which row
        // was handed over. The last one written, 9, is the newest and comes first.
        ASSERT_TRUE(m_store->Write(kim, {std::to_string(i) + std::string(999, 'a'), "x", 1}));
    }
    // Goes to the storage beneath the store, with no starting position and a limit of 64 rows.
    // With ten rows stored that limit is out of reach, so the title bytes alone can end a page
    // early.
    const auto handed = [&](std::size_t titleBytes) {
        std::vector<std::string> firsts;
        const std::size_t got = m_storage->ListPage(kim, {}, 64, titleBytes, [&](server::ListRow&& row) {
            firsts.push_back(row.title.substr(0, 1));
            return true;
        });
        EXPECT_EQ(got, firsts.size());
        return firsts;
    };
    EXPECT_EQ(handed(1), (std::vector<std::string>{"9"}));
    // Two titles make 2000 bytes, still short of 2500, so a third row is read and brings the sum
    // to 3000.
    EXPECT_EQ(handed(2500), (std::vector<std::string>{"9", "8", "7"}));
    // The third title reaches 3000 exactly and that ends the page; one byte more, as in the next
    // line, needs a fourth row.
    EXPECT_EQ(handed(3000), (std::vector<std::string>{"9", "8", "7"}));
    EXPECT_EQ(handed(3001).size(), 4u);
    EXPECT_EQ(handed(std::numeric_limits<std::size_t>::max()).size(), 10u);
}

// The ten titles alone are 60 bytes, so 16-byte pieces would take several calls. A false from the
// sink has to end the list after the first.
TEST_P(ListChunksTest, SinkStopsTheList) {
    const long long kim = Join("kim");
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(m_store->Write(kim, {"memo " + std::to_string(i), "x", 1}));
    int calls = 0;
    m_store->ListChunks(kim, 16, [&calls](std::string_view) {
        ++calls;
        return false;
    });
    EXPECT_EQ(calls, 1);
}

TEST_P(ListChunksTest, NothingIsHeldWhileTheSinkWaitsAndStoresMeanwhileNeverDoubleAnEntry) {
    const long long kim = Join("kim");
    std::vector<long long> keys;
    for (int i = 0; i < 20; ++i) {
        Advance(1s);
        keys.push_back(m_store->Write(kim, {"memo " + std::to_string(i), "x", 1}).value_or(0));
    }
    std::string joined;
    bool first = true;
    // The sink changes the same member's memos through the same store. If ListChunks kept a lock
    // or a read open while calling it, these calls could block or fail.
    m_store->ListChunks(kim, 40, [&](std::string_view piece) {
        joined += piece;
        if (first) {
            first = false;
            // The oldest memo is stored again (to the top), one further down is deleted, a new one
            // comes: all while this list is half sent.
            Advance(1s);
            EXPECT_TRUE(m_store->Modify(kim, keys[0], {"memo 0 again", "y", 2}));
            EXPECT_TRUE(m_store->Delete(kim, keys[5]));
            EXPECT_TRUE(m_store->Write(kim, {"new", "z", 3}));
            // No read is left open: a SQLite checkpoint that waits for every reader gets through,
            // no PostgreSQL connection is inside a statement or transaction.
            EXPECT_EQ(m_database->ReadersLeftOpen(), "") << "a read was held across the sink";
        }
        return true;
    });
    // The list is not a snapshot: an entry that moves or goes while it is being sent may be
    // missing, but one key must not appear twice.
    std::set<std::string> keysSeen;
    int records = 0;
    CutMemoList(joined, [&](MemoRecord&& r) {
        ++records;
        EXPECT_TRUE(keysSeen.insert(r.key).second) << "listed twice: " << r.key;
        // The memo titled "new" is stored above the place the list has already reached, so it must
        // not turn up in this reply.
        EXPECT_TRUE(r.subject.starts_with("memo ")) << r.subject;
    });
    // Of the 20 memos, one was moved to the top and one deleted after the first piece, which
    // leaves 18 that have to be listed.
    EXPECT_GE(records, 18); // the untouched ones at least
    // The next list has everything as it now stands.
    const auto now = m_store->List(kim);
    ASSERT_EQ(now.size(), 20u);
    // Both were stored at the same moment, after the single Advance in the sink. The larger key
    // goes first, and "new" got its key last.
    EXPECT_EQ(now[0].subject, "new");
    EXPECT_EQ(now[1].subject, "memo 0 again");
}

TUVO_ON_ENGINES(ListChunksTest);

// --- Passwords a raw login query carries ----------------------------------------------------

struct CharacterCase {
    const char* name;
    friend void PrintTo(const CharacterCase& c, std::ostream* os) { *os << c.name; }
    std::string password;
};

class PasswordCharacterTest : public StoreCaseTest<CharacterCase> {};

// Sign-up and change report the refusal as a result, while SetPassword throws. After each of the
// last two, a login shows that the refused password did not take effect.
TEST_P(PasswordCharacterTest, RefusedAtSignUpChangeAndForTheDemoMember) {
    const std::string& password = Case().password;
    EXPECT_EQ(m_store->SignUp("kim", password), server::SignUpResult::BadCharacters);
    Join("lee", "password1");
    EXPECT_EQ(m_store->ChangePassword("lee", "password1", password, false, kHomePeer),
              server::ChangeResult::BadCharacters);
    EXPECT_TRUE(LogsIn("lee", "password1"));
    EXPECT_THROW(m_store->SetPassword("demo", password), std::invalid_argument);
    EXPECT_FALSE(LogsIn("demo", password));
}

// In a raw query a space ends the target, % starts an escape, & separates fields, # starts a
// fragment and + is read as a space. The first and last positions are covered because a check of
// the inner bytes alone would miss them.
const CharacterCase kCharacterCases[] = {
    {"space", "pass word"}, {"percent", "pass%20word"},   {"ampersand", "pass&word"}, {"hash", "pass#word"},
    {"plus", "pass+word"},  {"space_first", " password"}, {"plus_last", "password+"}, {"only_forbidden", "% &#+"},
};

TUVO_ON_ENGINES_WITH(PasswordCharacterTest, kCharacterCases);

class DemoPasswordTest : public StoreTest {};

TEST_P(DemoPasswordTest, GeneratedPasswordsAreAlwaysAccepted) {
    // The demo password is a RandomToken: its alphabet must never hold a refused byte.
    EXPECT_TRUE(server::PasswordTravelsRaw(server::RandomToken(100'000)));
    const std::string password = server::RandomToken(10);
    m_store->SetPassword("demo", password);
    EXPECT_TRUE(LogsIn("demo", password));
}

TUVO_ON_ENGINES(DemoPasswordTest);

// --- The database's files -------------------------------------------------------------------

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    // Drops the file type and keeps the permission bits together with setuid, setgid and sticky,
    // so an unexpected special bit also fails the comparison.
    return st.st_mode & 07777;
}

// A umask for the scope: the modes must not depend on the one the tests were started with.
class Umask {
public:
    // umask sets the new mask and returns the old one, which the destructor puts back. The mask
    // belongs to the whole process, so files created by other threads in this scope are affected
    // too.
    explicit Umask(mode_t mask) : m_saved(::umask(mask)) {}
    ~Umask() { ::umask(m_saved); }
    // A copy would put the old mask back a second time, possibly in the middle of the scope.
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t m_saved;
};

// Under a umask of 022 files usually come out as 0644 and folders as 0755. Finding 0600 and 0700
// therefore shows that the storage sets the modes itself.
TEST(DatabaseFilesTest, CreatedOwnerOnlyWithTheirWalAndSharedMemory) {
    TempDir dir;
    const Umask usual(022);
    ::chmod(dir.path().c_str(), 0755);
    // Neither a nor b exists yet, so opening the database has to create both folders.
    const std::string path = dir.path() + "/a/b/memo.db";
    {
        server::SqliteStorage db(path, 0);
        server::MemoStore store(db, server::MinimumCost());
        // The sign-up writes to the database, so the WAL and shared memory files are there to look
        // at. They are checked while the database is open, since SQLite normally removes both when
        // the last connection closes.
        ASSERT_EQ(store.SignUp("kim", "password1"), server::SignUpResult::Created);
        EXPECT_EQ(ModeOf(dir.path()), 0755u) << "a folder that was there keeps its mode";
        EXPECT_EQ(ModeOf(dir.path() + "/a"), 0700u);
        EXPECT_EQ(ModeOf(dir.path() + "/a/b"), 0700u);
        EXPECT_EQ(ModeOf(path), 0600u);
        EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
        EXPECT_EQ(ModeOf(path + "-shm"), 0600u);
    }
}

// --- Upgrade from the first schema ----------------------------------------------------------

class UpgradeTest : public SqliteStoreTest {
protected:
    // The database is written by hand first.
    void SetUp() override { m_database = std::make_unique<TestDatabase>(engine(), m_dir.path()); }
};

// Builds a version 1 database statement by statement, then opens it with the present store. Its
// tables have no last use of a session and no memo or byte counters, so these must be derived from
// the rows.
TEST_F(UpgradeTest, FirstSchemaKeepsItsMembersSessionsAndMemosAndGetsCounters) {
    const std::string pw(32, 'P');
    const std::string idKey(32, 'K');
    {
        // This connection lives only in the inner block, so it is closed before the store opens
        // the same file and upgrades it.
        server::Connection v1(DbPath());
        for (const char* sql : {
                 "CREATE TABLE members (id INTEGER PRIMARY KEY, login TEXT NOT NULL UNIQUE COLLATE NOCASE,"
                 " pw_hash TEXT NOT NULL, created INTEGER NOT NULL)",
                 "CREATE TABLE sessions (pw_digest BLOB PRIMARY KEY, idkey_digest BLOB NOT NULL,"
                 " member INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE,"
                 " created INTEGER NOT NULL) WITHOUT ROWID",
                 "CREATE INDEX sessions_by_member ON sessions(member, created)",
                 "CREATE TABLE memos (mkey INTEGER PRIMARY KEY AUTOINCREMENT,"
                 " member INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE, title BLOB NOT NULL,"
                 " body BLOB NOT NULL, color INTEGER NOT NULL CHECK (color BETWEEN 1 AND 6),"
                 " mdate TEXT NOT NULL, stored INTEGER NOT NULL)",
                 "CREATE INDEX memos_by_member ON memos(member, stored DESC, mkey DESC)",
                 "PRAGMA user_version = 1",
             })
            v1.Prepare(sql).Run();
        // The id 7 is fixed by hand and used as the member key below. The password is stored as a
        // hash, as LogsIn further down needs.
        v1.Prepare("INSERT INTO members (id, login, pw_hash, created) VALUES (7, 'kim', ?1, ?2)")
            .BindText(1, server::HashPassword("password1", server::MinimumCost()))
            .Bind(2, m_now.load())
            .Run();
        // The table holds only digests of the two tokens. Authenticate is later given the plain
        // values and has to arrive at the same digests.
        v1.Prepare("INSERT INTO sessions (pw_digest, idkey_digest, member, created) VALUES (?1, ?2, 7, ?3)")
            .BindBlob(1, server::TokenDigest(pw))
            .BindBlob(2, server::TokenDigest(idKey))
            .Bind(3, m_now.load())
            .Run();
        // The loop index is also the store time, so "title 2" is the newest and is expected at the
        // top after the upgrade.
        for (int i = 0; i < 3; ++i)
            v1.Prepare("INSERT INTO memos (member, title, body, color, mdate, stored)"
                       " VALUES (7, ?1, ?2, 1, '2026-05-01', ?3)")
                .BindBlob(1, "title " + std::to_string(i)) // 7 bytes
                .BindBlob(2, std::string(13, 'b'))         // 13 bytes
                .Bind(3, i)
                .Run();
    }
    Open({std::chrono::days(30), 4, 1000});

    // The session handed out before the upgrade counts as used when it was created.
    Advance(std::chrono::days(29));
    // The session is 29 days old by its creation time, inside the 30 days. An upgrade that set its
    // last use to zero would have ended it.
    const auto member = m_store->Authenticate("kim", pw, idKey);
    ASSERT_EQ(member.value_or(0), 7);
    const auto list = m_store->List(7);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].subject, "title 2");
    EXPECT_TRUE(LogsIn("kim", "password1"));

    // Three memos of 20 bytes were counted: one more memo fits, and then no more.
    EXPECT_FALSE(m_store->Write(7, MemoOf(0, 941)));
    // 60 + 940 = 1000 bytes, and the fourth of four memos: both limits are now met exactly. The
    // empty memo after it is refused by the count alone.
    EXPECT_TRUE(m_store->Write(7, MemoOf(0, 940)));
    EXPECT_FALSE(m_store->Write(7, MemoOf(0, 0)));

    // And the next open leaves the upgraded database as it is.
    Open();
    EXPECT_EQ(m_store->List(7).size(), 4u);
}

// --- The service's flags, end to end --------------------------------------------------------

TEST(ProtectionOptionsTest, FlagsAndTheirDefaults) {
    const auto defaults = server::ParseCommandLine({});
    EXPECT_EQ(defaults.sessionDays, std::chrono::days(30));
    EXPECT_EQ(defaults.maxMemos, 10'000u);
    // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB.
    EXPECT_EQ(defaults.maxBytes, std::size_t{64} << 20);
    const auto set = server::ParseCommandLine({"--session-days", "7", "--max-memos", "5", "--max-bytes", "1000"});
    EXPECT_EQ(set.sessionDays, std::chrono::days(7));
    EXPECT_EQ(set.maxMemos, 5u);
    EXPECT_EQ(set.maxBytes, 1000u);
    // A parser that stops at the first non-digit would take "1e3" as 1 and "64MiB" as 64, and an
    // unsigned one could turn -1 into a huge limit. The single-element row is a flag whose value
    // is missing.
    const std::vector<std::vector<std::string>> bad = {
        {"--session-days", "0"}, {"--session-days", "x"},  {"--session-days", "36501"}, {"--session-days"},
        {"--max-memos", "0"},    {"--max-memos", "-1"},    {"--max-memos", "1e3"},      {"--max-bytes", ""},
        {"--max-bytes", "0"},    {"--max-bytes", "64MiB"},
    };
    for (const auto& args : bad)
        EXPECT_THROW((void)server::ParseCommandLine(args), std::invalid_argument) << args[0];
}

// tuvo-service started with flags, its stdout read for the port and its stderr kept in a file.
class FlaggedService {
public:
    // Returns only once the service has announced its port, so a caller can connect right away. If
    // the output ends first or 20 seconds pass, it throws with what was said.
    FlaggedService(const std::vector<std::string>& flags, const std::string& errPath) {
        int out[2];
        // With O_CLOEXEC the child's two original pipe ends close at exec. The copy that dup2 puts
        // on stdout does not inherit the flag and stays open.
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        // Port 0 lets the system pick a free port, so services started side by side do not
        // collide. It is also why the port has to be read from the output.
        std::vector<std::string> args{TUVO_SERVICE_BINARY, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), flags.begin(), flags.end());
        // The pointers refer to the strings in args, which must not change from here until execv.
        // The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        m_pid = ::fork();
        // execv returns only on failure. _exit then ends the child at once, without running the
        // exit handlers or flushing the buffers it copied from the test process.
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its own write end above, so read reports the end of the output
        // when the child dies, and the loop stops without waiting out the deadline.
        m_out = out[0];
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (m_port == 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{m_out, POLLIN, 0};
            // The wait is cut into steps of 200 ms so that the deadline is looked at even when the
            // service prints nothing.
            if (::poll(&pfd, 1, 200) <= 0)
                continue;
            char buffer[512];
            const auto n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
            // The line may arrive in parts, so the port is taken only once its newline is there;
            // otherwise 54321 could be read as 543. The text searched for is 23 characters long,
            // and stoi stops at the first character after the digits.
            if (const auto at = text.find("listening on 127.0.0.1:");
                at != std::string::npos && text.find('\n', at) != std::string::npos)
                m_port = std::stoi(text.substr(at + 23));
        }
        if (m_port == 0)
            throw std::runtime_error("tuvo-service did not start; it said: " + text);
    }
    // Asks the service to stop and waits until it is gone, so that no zombie is left. The pipe is
    // closed last, so the service can still write to it while shutting down.
    ~FlaggedService() {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_out);
    }
    FlaggedService(const FlaggedService&) = delete;
    FlaggedService& operator=(const FlaggedService&) = delete;
    [[nodiscard]] int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_port = 0;
};

// The body goes out as given, so the caller has to percent-encode the values. Content-Length is
// taken from the body, and the server is asked to close the connection after its reply.
RawReply PostForm(int port, std::string_view target, std::string_view body) {
    std::string request = "POST " + std::string(target) +
                          " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Connection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    return RawExchange(port, request);
}

class ServiceProtectionTest : public ::testing::TestWithParam<Engine> {};

// The steps depend on their order: the good login and the two stores come before the wrong
// guesses, because after those even the right password is refused.
TEST_P(ServiceProtectionTest, QuotaThrottleAndPasswordRulesThroughTheService) {
    TUVO_SKIP_WITHOUT_CLUSTER(GetParam());
    TempDir dir;
    // Declared before the service, so it is destroyed after it: the database outlasts the process
    // that uses it.
    const TestDatabase database(GetParam(), dir.path() + "/data");
    const std::string db = database.where();
    const std::string err = dir.path() + "/stderr.txt";
    FlaggedService service({"--db", db, "--max-memos", "1", "--session-days", "2"}, err);
    const int port = service.port();

    // The form decodes %2B to a plus sign, so the service sees "pass+word". A bare plus in the
    // body would have arrived as a space.
    const auto refused = PostForm(port, "/login/join.php", "ID=lee&PW=pass%2Bword&PW2=pass%2Bword");
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find(server::HtmlEscape(server::kMsgPasswordCharacters)), std::string::npos);
    ASSERT_EQ(PostForm(port, "/login/join.php", "ID=kim&PW=password1&PW2=password1").status, 200);

    const std::string login = RawExchange(port, RawGet(LoginTarget("kim", "password1"))).body;
    ASSERT_EQ(ExtractBetween(login, "AUTH[", "]"), "OK");
    const Session kim{ExtractBetween(login, "ID[", "]"), ExtractBetween(login, "PW[", "]"),
                      ExtractBetween(login, "IDKEY[", "]")};
    EXPECT_EQ(RawExchange(port, RawStore(StoreTarget("0"), StoreBody(kim, "0", "1", "one", "text"))).body, "[OK]");
    // With --max-memos 1 the memo stored just above fills the quota, so the same request with
    // another title is refused.
    EXPECT_EQ(RawExchange(port, RawStore(StoreTarget("0"), StoreBody(kim, "0", "1", "two", "text"))).body,
              std::string(kRefused));

    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(RawExchange(port, RawGet(LoginTarget("kim", "secret-guess"))).body, "AUTH[NO]");
    // The right password now gets the same answer as a wrong one, so the reply does not tell that
    // the login is being throttled.
    EXPECT_EQ(RawExchange(port, RawGet(LoginTarget("kim", "password1"))).body, "AUTH[NO]");

    // Only SQLite keeps its data in a file at the path given to --db; for PostgreSQL there is no
    // such file to look at.
    if (GetParam() == Engine::Sqlite) {
        EXPECT_EQ(ModeOf(dir.path() + "/data"), 0700u);
        EXPECT_EQ(ModeOf(db), 0600u);
    }

    // 120 ms covers two of the 50 ms rounds, so the throttling lines should have reached the file
    // before it is read.
    std::this_thread::sleep_for(120ms); // the service writes its log every 50 ms
    std::ifstream in(err);
    std::stringstream logged;
    logged << in.rdbuf();
    // The throttle counts by member and address together and by address alone, and the five
    // guesses trip both. A failure prints the whole log.
    EXPECT_NE(logged.str().find("login throttled: pair:kim@127.0.0.1"), std::string::npos) << logged.str();
    EXPECT_NE(logged.str().find("login throttled: peer:127.0.0.1"), std::string::npos) << logged.str();
    // The guessed password must not be written to the log, not even for a login that failed.
    EXPECT_EQ(logged.str().find("secret-guess"), std::string::npos);
}

TUVO_ON_ENGINES(ServiceProtectionTest);

} // namespace
} // namespace tuvo::test
