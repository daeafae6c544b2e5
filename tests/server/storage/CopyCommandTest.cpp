// `tuvo-service copy`: a SQLite database moved into an empty PostgreSQL one with the real binary,
// then read back through the protocol with the sessions that were live before, and its kept
// versions and trash row for row; targets that are not empty, bad command lines, and copies that
// do not match what was read are refused.
#include "ServerTestSupport.h"

#include "Copy.h"
#include "MemoStore.h"
#include "Storage.h"
#include "TextOps.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace tuvo::test {
namespace {

// The cluster trusts its socket, so any password does: one that must never be printed.
constexpr std::string_view kPassword = "Hunter2-Secret";
std::string WithPassword(std::string uri) {
    const auto at = uri.find("tuvo@");
    if (at != std::string::npos)
        uri.replace(at, 5, "tuvo:" + std::string(kPassword) + "@");
    return uri;
}

struct Memo {
    std::string title;
    std::string body;
    std::string colour;
};

// What a member sees: the list, and every memo read, through the client and as raw reply bytes.
struct Seen {
    std::vector<MemoRecord> list;
    std::map<std::string, MemoContent> memos;
    std::map<std::string, std::string> rawReads;
};

// The list comes first because its keys drive the reads: each listed key is read once through the
// pad client and once as a raw exchange. A memo the list leaves out is therefore in neither map.
Seen Look(int port, const Session& m) {
    Seen seen;
    HttpClient main({}, LoopbackConfig(port));
    HttpClient pad(kPadType, LoopbackConfig(port));
    FetchMemoList(main, m, [&](MemoRecord&& r) { seen.list.push_back(std::move(r)); });
    for (const auto& r : seen.list) {
        seen.memos[r.key] = ReadMemo(pad, m, r.key);
        seen.rawReads[r.key] = RawExchange(port, RawGet(ReadTarget(m, r.key))).body;
    }
    return seen;
}

// Turns the records into tuples, which compare with == field by field. List order is kept, so two
// equal results also mean the memos are listed in the same order.
std::vector<std::tuple<std::string, std::string, std::string, std::string>> Fields(const std::vector<MemoRecord>& l) {
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> out;
    for (const auto& r : l)
        out.emplace_back(r.key, r.subject, r.date, r.color);
    return out;
}

// Every kept version and deleted memo of a database with every field, in id and key order.
std::vector<std::string> HistoryRows(server::Storage& storage) {
    std::vector<std::string> rows;
    // Ends each number with '|' so that neighbouring numbers cannot run together: 1 and 23 give
    // "1|23|", 12 and 3 give "12|3|".
    const auto n = [](long long v) {
        return std::to_string(v) + "|";
    };
    // Walks the table in pages of 50, asking each time for rows after the id of the last one seen;
    // an empty page ends the loop. With 70 rows the pages hold 50, 20 and 0. Starting after 0
    // relies on ids above 0. The trash loop below works the same way with the memo key as cursor.
    for (auto page = storage.AllVersions(0, 50); !page.empty(); page = storage.AllVersions(page.back().version.id, 50))
        for (const auto& [member, v] : page)
            rows.push_back("version " + n(v.id) + n(member) + n(v.key) + v.title + "|" + v.body + "|" + n(v.colour) +
                           v.date + "|" + n(v.stored) + n(v.replaced));
    for (auto page = storage.AllTrash(0, 50); !page.empty(); page = storage.AllTrash(page.back().memo.key, 50))
        for (const auto& [m, deleted] : page)
            rows.push_back("trash " + n(m.key) + n(m.member) + m.title + "|" + m.body + "|" + n(m.colour) + m.date +
                           "|" + n(m.stored) + n(deleted));
    return rows;
}

TEST(CopyCommandTest, SqliteCopiedIntoPostgresReadsBackByteForByteWithTheSessionsLiveBefore) {
    TUVO_SKIP_WITHOUT_CLUSTER(Engine::Postgres);
    TempDir dir;
    // One folder for each of the two services, so the one started on the copy finds nothing in its
    // folder from the one that ran on the source.
    std::filesystem::create_directory(dir.path() + "/before");
    std::filesystem::create_directory(dir.path() + "/after");
    const TestDatabase sqlite(Engine::Sqlite, dir.path());
    const TestDatabase pg(Engine::Postgres, dir.path());
    const std::string hangul = "\xC7\xD1\xB1\xDB";
    // Contents that a conversion on the way would damage: Hangul in two-byte form, an empty line
    // inside a body, bytes that are not valid UTF-8 together with control characters, the
    // separators and escapes of form encoding, and a body of more than 300,000 bytes. Two later
    // steps find memos by the titles "deleted later" and "form characters", and memos[2] must stay
    // the latter.
    const Memo memos[] = {
        {hangul + " " + hangul, "line one\r\nline two\r\n\r\nafter a blank line", "1"},
        {"bytes", "\x81\x41\xFE\xFE\x80 \x01\x7F end", "2"},
        {"form characters", "a=b&c=d+e%41 #x ?y", "3"},
        {"big", std::string(300'000, 'x') + "\r\n" + std::string(1000, '\xB0'), "4"},
        {"deleted later", "gone", "5"},
        {"last", "z", "6"},
    };

    std::vector<Session> members;
    std::map<std::string, Seen> before;
    // Taken over both members before anything is deleted, so it covers the keys of the deleted
    // memos too. The last check of the test compares a new key with it.
    long long highestKey = 0;
    {
        ServiceChild service(dir.path() + "/before", {}, sqlite.where());
        members = {JoinOver(service.port(), "Kim"), JoinOver(service.port(), "lee")};
        for (const auto& m : members) {
            HttpClient pad(kPadType, LoopbackConfig(service.port()));
            // Key "0" stores a new memo. The member's id in front of the body makes the two
            // members' memos differ, so a copy that gave a memo to the wrong member would show in
            // the body.
            for (const auto& memo : memos)
                ASSERT_TRUE(StoreMemo(pad, m, "0", memo.colour, memo.title, m.id + " " + memo.body)) << memo.title;
        }
        for (const auto& m : members) {
            Seen seen = Look(service.port(), m);
            for (const auto& r : seen.list)
                highestKey = std::max(highestKey, std::stoll(r.key));
            // One memo is deleted: its key must never come back.
            const auto doomed = std::find_if(seen.list.begin(), seen.list.end(),
                                             [](const MemoRecord& r) { return r.subject == "deleted later"; });
            // find_if gives end() when the title is not listed, so the test has to stop here
            // before doomed is dereferenced. The same holds for the changed memo below.
            ASSERT_NE(doomed, seen.list.end());
            HttpClient main({}, LoopbackConfig(service.port()));
            DeleteMemo(main, m, doomed->key);
            // Two versions of another, which reads as it was stored in the end.
            const auto changed = std::find_if(seen.list.begin(), seen.list.end(),
                                              [](const MemoRecord& r) { return r.subject == "form characters"; });
            ASSERT_NE(changed, seen.list.end());
            HttpClient pad(kPadType, LoopbackConfig(service.port()));
            // Storing under an existing key changes that memo. The first store puts the original
            // into the history, the second puts "for a while" there, so each member ends up with
            // two kept versions while the memo reads as at the start and can still be found by its
            // old title.
            ASSERT_TRUE(StoreMemo(pad, m, changed->key, "1", "changed", "for a while"));
            ASSERT_TRUE(StoreMemo(pad, m, changed->key, memos[2].colour, memos[2].title, m.id + " " + memos[2].body));
            // Looked at again after the delete and the changes, since this is the state the copy
            // has to reproduce; the earlier look still lists the deleted memo. One memo of the six
            // is gone, which leaves five.
            before[m.id] = Look(service.port(), m);
            ASSERT_EQ(before[m.id].list.size(), std::size(memos) - 1);
        }
    }

    // The copy runs after the block above has ended the lifetime of the first service. The
    // password is put into the target's URI so that the output can be searched for it below.
    const ProgramRun copy = RunService({"copy", "--from", sqlite.where(), "--to", WithPassword(pg.where())});
    ASSERT_EQ(copy.exit, 0) << copy.out;
    // The counts follow from the steps above, for two members: 2 x 5 memos left make 10, 2 x 2
    // changes make 4 versions, and 2 x 1 deletes make 2 memos in the trash. Changing the memos
    // array or the edits means changing these texts too.
    EXPECT_NE(copy.out.find("members:  2 "), std::string::npos) << copy.out;
    EXPECT_NE(copy.out.find("memos:    10,"), std::string::npos) << copy.out;
    EXPECT_NE(copy.out.find("versions: 4,"), std::string::npos) << copy.out;
    EXPECT_NE(copy.out.find("trash:    2 deleted memos"), std::string::npos) << copy.out;
    EXPECT_NE(copy.out.find("sessions: 2 live"), std::string::npos) << copy.out;
    EXPECT_EQ(copy.out.find(kPassword), std::string::npos) << copy.out;
    {
        const auto source = server::OpenStorage(sqlite.where(), 1);
        const auto target = server::OpenStorage(pg.where(), 1);
        const auto kept = HistoryRows(*source);
        // 4 versions and 2 deleted memos. Without a fixed number here, two empty histories would
        // compare equal below and prove nothing.
        EXPECT_EQ(kept.size(), 6u);
        EXPECT_EQ(HistoryRows(*target), kept);
    }

    ServiceChild service(dir.path() + "/after", {}, pg.where());
    for (const auto& m : members) {
        // The same session values, never logged in again.
        const Seen after = Look(service.port(), m);
        const Seen& old = before[m.id];
        // Comparing the lists first also rules out extra memos on the target; the loop below goes
        // through the old keys and would not notice a new one.
        EXPECT_EQ(Fields(after.list), Fields(old.list)) << m.id;
        for (const auto& [key, content] : old.memos) {
            // Stops with the member and key named; at() on a missing key would throw instead.
            ASSERT_EQ(after.memos.count(key), 1u) << m.id << " " << key;
            EXPECT_EQ(after.memos.at(key).title, content.title) << key;
            EXPECT_EQ(after.memos.at(key).body, content.body) << key;
            EXPECT_EQ(after.memos.at(key).color, content.color) << key;
            EXPECT_EQ(after.rawReads.at(key), old.rawReads.at(key)) << key;
        }
    }
    // Each memo is the one stored, not just the one listed before.
    for (const auto& memo : memos) {
        if (memo.title == "deleted later")
            continue;
        // Compares with the literals stored at the beginning, where the loop above compares two
        // looks at the service. A fault that altered a memo before the first look would pass there
        // but not here. One member is enough for this, as both were given the same contents behind
        // their own id.
        const auto& seen = before["lee"];
        const auto it = std::find_if(seen.list.begin(), seen.list.end(),
                                     [&](const MemoRecord& r) { return r.subject == memo.title; });
        ASSERT_NE(it, seen.list.end()) << memo.title;
        EXPECT_EQ(seen.memos.at(it->key).body, "lee " + memo.body) << memo.title;
    }

    // The password hashes came along untouched, and new keys go on above every one handed out.
    const auto login = RawExchange(service.port(), RawGet(LoginTarget("kim", "secret-pw")));
    EXPECT_EQ(ExtractBetween(login.body, "AUTH[", "]"), "OK") << login.body;
    HttpClient pad(kPadType, LoopbackConfig(service.port()));
    ASSERT_TRUE(StoreMemo(pad, members[0], "0", "1", "new", "x"));
    const auto now = Look(service.port(), members[0]);
    // Relies on the newest memo being listed first. If an older one stood in front, its key would
    // be at most highestKey and the check would fail. A key at or below that value would mean the
    // target had started counting again among keys already given out.
    EXPECT_GT(std::stoll(now.list.front().key), highestKey);
}

// Refusals and bad command lines end non-zero, say why, and leave both databases as they were.
TEST(CopyCommandTest, ATargetThatIsNotEmptyIsRefusedAndLeftAsItWas) {
    TUVO_SKIP_WITHOUT_CLUSTER(Engine::Postgres);
    TempDir dir;
    const TestDatabase sqlite(Engine::Sqlite, dir.path());
    const TestDatabase pg(Engine::Postgres, dir.path());
    {
        // One member on each side, under different names, so that the check at the end can tell a
        // target left alone from one that was overwritten or added to. The block closes both
        // databases before the copy opens them.
        auto source = server::OpenStorage(sqlite.where(), 1);
        server::MemoStore store(*source, server::MinimumCost());
        ASSERT_EQ(store.SignUp("kim", "password1"), server::SignUpResult::Created);
        auto target = server::OpenStorage(pg.where(), 1);
        server::MemoStore other(*target, server::MinimumCost());
        ASSERT_EQ(other.SignUp("park", "password2"), server::SignUpResult::Created);
    }
    const ProgramRun copy = RunService({"copy", "--from", sqlite.where(), "--to", WithPassword(pg.where())});
    EXPECT_EQ(copy.exit, 1) << copy.out;
    // The refusal still names the user and the database, with *** where the password stood, so the
    // message stays useful without giving the password away.
    EXPECT_NE(copy.out.find("refusing to copy into postgresql://tuvo:***@/" + pg.name()), std::string::npos)
        << copy.out;
    EXPECT_EQ(copy.out.find(kPassword), std::string::npos) << copy.out;
    auto target = server::OpenStorage(pg.where(), 1);
    // The limit of 10 leaves room for rows that should not be there: had "kim" been copied in, two
    // rows would come back and the next line would fail.
    const auto rows = target->Members(0, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].login, "park");
}

struct BadCall {
    const char* name;
    // GoogleTest finds this by the type of its argument and prints the case's name in its
    // messages; without it the parameter would appear as a dump of its bytes.
    friend void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> args; // "FROM", "TO" and "MISSING" stand for paths made by the test
    // 2 in the rows where the command line itself is wrong, such as a missing or unknown argument,
    // and 1 where the arguments were accepted but the source or target could not be used.
    int exit;
    // A fragment searched for in the output, so the wording around it may change without breaking
    // the case.
    const char* says;
};

// Rows with host=/nonexistent fail without any network, because libpq takes a host beginning with
// '/' as the folder of a socket. In the row with the encoded parameter %77 is 'w', so the name
// decodes to "password" and its value has to be hidden although the plain word is not in the URI.
// "--listen" is an argument of the service, as the last row uses it, and unknown to copy.
const BadCall kBadCalls[] = {
    {"no_source_file", {"copy", "--from", "MISSING", "--to", "TO"}, 1, "no database file at"},
    {"no_target", {"copy", "--from", "FROM"}, 2, "copy needs --from PATH and --to URI"},
    {"same_database", {"copy", "--from", "FROM", "--to", "FROM"}, 2, "name the same database"},
    {"unknown_flag", {"copy", "--from", "FROM", "--to", "TO", "--listen", "127.0.0.1:0"}, 2, "unknown argument"},
    {"bad_session_days", {"copy", "--from", "FROM", "--to", "TO", "--session-days", "0"}, 2, "--session-days"},
    {"unreachable_target",
     {"copy", "--from", "FROM", "--to", "postgresql://tuvo:Hunter2-Secret@/nodb?host=/nonexistent"},
     1,
     "cannot connect to PostgreSQL"},
    // libpq ends the password at the first '@' or '/', not at '#' or '?'.
    {"password_with_hash_and_question_mark",
     {"copy", "--from", "FROM", "--to", "postgresql://tuvo:Hunter2-Secret#?x@/nodb?host=/nonexistent"},
     1,
     "into postgresql://tuvo:***@/nodb?host=/nonexistent"},
    {"password_parameter_spelt_encoded",
     {"copy", "--from", "FROM", "--to", "postgresql:///nodb?host=/nonexistent&pass%77ord=Hunter2-Secret"},
     1,
     "into postgresql:///nodb?host=/nonexistent&pass%77ord=***"},
    // libpq quotes a URI it cannot read in its message, password and all; so does the service's.
    {"unreadable_target",
     {"copy", "--from", "FROM", "--to", "postgresql://tuvo:Hunter2-Secret@[::1]x/nodb"},
     1,
     "cannot connect to PostgreSQL"},
    {"service_on_an_unreadable_uri",
     {"--listen", "127.0.0.1:0", "--db", "postgresql://tuvo:Hunter2-Secret@[::1]x/nodb"},
     1,
     "cannot connect to PostgreSQL"},
};

class CopyCommandCallTest : public ::testing::TestWithParam<BadCall> {};

TEST_P(CopyCommandCallTest, EndsNonZeroSaysWhyAndCreatesNothing) {
    TempDir dir;
    // The source exists with its schema, so a row using FROM cannot fail for want of a source
    // file. Only the row with MISSING gets a path where nothing was made.
    const std::string from = dir.path() + "/from.db";
    { (void)server::OpenStorage(from, 1); }
    std::vector<std::string> args;
    // A placeholder is replaced only when it is the whole argument; flags and PostgreSQL URIs go
    // through as written. TO becomes a SQLite path that does not exist yet, which lets the test
    // see whether a refused call created it.
    for (const auto& a : GetParam().args)
        args.push_back(a == "FROM"      ? from
                       : a == "TO"      ? dir.path() + "/to.db"
                       : a == "MISSING" ? dir.path() + "/no.db"
                                        : a);
    const ProgramRun run = RunService(args);
    EXPECT_EQ(run.exit, GetParam().exit) << run.out;
    EXPECT_NE(run.out.find(GetParam().says), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(kPassword), std::string::npos) << run.out;
    // Opening a SQLite path for writing can create the file, so a call that opened its databases
    // before checking its arguments would leave one of these two behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/no.db"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/to.db"));
}

// The case names become part of the test names, for which GoogleTest takes letters, digits and
// underscores; each name must also be unique within the table.
INSTANTIATE_TEST_SUITE_P(Cases, CopyCommandCallTest, ::testing::ValuesIn(kBadCalls),
                         [](const auto& p) { return std::string(p.param.name); });

// --- The check after the copy ----------------------------------------------------------------

// A target that loses or changes what it is given, or a source written to while it is copied.
class FaultyTarget final : public server::Storage {
public:
    // A target carries one of these faults, and each import method below acts on the ones that
    // concern its own rows. The rows after the fault still go to the real target, so the import
    // itself succeeds and the damage has to be found by comparing.
    enum class Fault {
        FlipAMemoByte,
        DropASession,
        ChangeAHash,
        DropAVersion,
        ChangeADeletedMoment,
        ForgetTheKeys,
        SourceWrittenMeanwhile
    };
    // Both storages are held by reference and not owned, so they must outlive this object.
    FaultyTarget(server::Storage& inner, server::Storage& source, Fault fault)
        : m_inner(inner), m_source(source), m_fault(fault) {}

    void ImportMembers(const std::vector<server::MemberData>& members) override {
        // The caller's rows are const, so the fault goes into a copy. The number of members stays
        // right and one hash gets longer, which a check that merely counted rows would miss. The
        // fault is applied once for each call, to the last row given.
        auto rows = members;
        if (m_fault == Fault::ChangeAHash && !rows.empty())
            rows.back().pwHash += "x";
        m_inner.ImportMembers(rows);
    }
    void ImportMemos(const std::vector<server::MemoData>& memos) override {
        auto rows = memos;
        // Flipping the lowest bit keeps the length: a body ending in '3' (0x33) then ends in '2'
        // (0x32). Neither the row count nor the byte count changes, so the contents themselves
        // have to be compared.
        if (m_fault == Fault::FlipAMemoByte && !rows.empty() && !rows.back().body.empty())
            rows.back().body.back() = static_cast<char>(rows.back().body.back() ^ 1);
        m_inner.ImportMemos(rows);
    }
    void ImportSessions(const std::vector<server::SessionData>& sessions) override {
        auto rows = sessions;
        if (m_fault == Fault::DropASession && !rows.empty())
            rows.pop_back();
        // This write goes to the source, not to the target, in the middle of the copy; the quota
        // callback returns true so that it is not turned down. rows.front() needs at least one
        // session in the batch, which the test provides by logging in two members.
        if (m_fault == Fault::SourceWrittenMeanwhile)
            (void)m_source.AddMemo(rows.front().member, {"late", "x", 1}, {"2024-01-01", 1},
                                   [](const auto&, long long) { return true; });
        m_inner.ImportSessions(rows);
    }
    void ImportVersions(const std::vector<server::VersionData>& versions) override {
        auto rows = versions;
        if (m_fault == Fault::DropAVersion && !rows.empty())
            rows.erase(rows.begin());
        m_inner.ImportVersions(rows);
    }
    void ImportTrash(const std::vector<server::TrashData>& trash) override {
        auto rows = trash;
        // Moves the deletion moment by the smallest step and leaves the memo itself intact, so the
        // moment has to be part of the comparison.
        if (m_fault == Fault::ChangeADeletedMoment && !rows.empty())
            ++rows.back().deleted;
        m_inner.ImportTrash(rows);
    }
    void ReserveKeysThrough(long long lastKey) override {
        // The call is dropped without an error. LastKey() below still answers from the real
        // target, which then knows of no key above those in its own rows.
        if (m_fault != Fault::ForgetTheKeys)
            m_inner.ReserveKeysThrough(lastKey);
    }

    // The rest as the real target does it.
    [[nodiscard]] std::string Describe() const override { return m_inner.Describe(); }
    [[nodiscard]] bool Reachable() override { return m_inner.Reachable(); }
    [[nodiscard]] std::optional<server::MemberRow> FindMember(std::string_view login) override {
        return m_inner.FindMember(login);
    }
    [[nodiscard]] long long TotalBytes() override { return m_inner.TotalBytes(); }
    [[nodiscard]] std::vector<server::MemberSummary> MemberSummaries() override { return m_inner.MemberSummaries(); }
    [[nodiscard]] bool RemoveMember(long long member, bool deleteMemos) override {
        return m_inner.RemoveMember(member, deleteMemos);
    }
    [[nodiscard]] bool AddMember(std::string_view login, std::string_view hash, long long now) override {
        return m_inner.AddMember(login, hash, now);
    }
    void PutMember(std::string_view login, std::string_view hash, long long now) override {
        m_inner.PutMember(login, hash, now);
    }
    [[nodiscard]] bool ReplaceHash(long long member, std::string_view expected, std::string_view next, bool end,
                                   std::string_view clear) override {
        return m_inner.ReplaceHash(member, expected, next, end, clear);
    }
    [[nodiscard]] std::vector<std::optional<server::FailureRecord>>
    Failures(const std::vector<std::string>& subjects) override {
        return m_inner.Failures(subjects);
    }
    std::vector<server::FailureRecord> AddFailures(const std::vector<std::string>& subjects,
                                                   const server::NextFailure& next, long long forget,
                                                   std::size_t keep) override {
        return m_inner.AddFailures(subjects, next, forget, keep);
    }
    void OpenSession(const server::NewSession& s, long long keep, long long expire, std::string_view clear) override {
        m_inner.OpenSession(s, keep, expire, clear);
    }
    [[nodiscard]] std::optional<server::SessionRow> FindSession(std::string_view pw, std::string_view idKey) override {
        return m_inner.FindSession(pw, idKey);
    }
    void TouchSession(std::string_view pw, long long now) override { m_inner.TouchSession(pw, now); }
    std::size_t ListPage(long long member, const server::ListCursor& after, std::size_t limit, std::size_t titleBytes,
                         const std::function<bool(server::ListRow&& row)>& row) override {
        return m_inner.ListPage(member, after, limit, titleBytes, row);
    }
    [[nodiscard]] std::optional<server::StoredMemo> ReadMemo(long long member, long long key) override {
        return m_inner.ReadMemo(member, key);
    }
    std::size_t ExportPage(long long member, server::ExportPart part, const server::ExportCursor& after,
                           std::size_t limit, std::size_t textBytes,
                           const std::function<bool(server::ExportRow&& row)>& row) override {
        return m_inner.ExportPage(member, part, after, limit, textBytes, row);
    }
    [[nodiscard]] std::optional<long long> AddMemo(long long member, const server::StoredMemo& memo,
                                                   const server::MemoStamp& stamp,
                                                   const server::QuotaCheck& allow) override {
        return m_inner.AddMemo(member, memo, stamp, allow);
    }
    [[nodiscard]] bool ChangeMemo(long long member, long long key, const server::StoredMemo& memo,
                                  const server::MemoStamp& stamp, const server::QuotaCheck& allow,
                                  const server::HistoryPolicy& history) override {
        return m_inner.ChangeMemo(member, key, memo, stamp, allow, history);
    }
    [[nodiscard]] bool DeleteMemo(long long member, long long key, const server::HistoryPolicy& history) override {
        return m_inner.DeleteMemo(member, key, history);
    }
    [[nodiscard]] std::vector<server::TrashRow> Trash(long long member, std::size_t limit,
                                                      std::size_t bodyBytes) override {
        return m_inner.Trash(member, limit, bodyBytes);
    }
    [[nodiscard]] std::vector<server::VersionedMemo> VersionedMemos(long long member, std::size_t limit) override {
        return m_inner.VersionedMemos(member, limit);
    }
    [[nodiscard]] std::vector<server::VersionRow> Versions(long long member, long long key) override {
        return m_inner.Versions(member, key);
    }
    [[nodiscard]] server::RestoreResult RestoreTrash(long long member, long long key,
                                                     const server::RestoreCheck& allow) override {
        return m_inner.RestoreTrash(member, key, allow);
    }
    [[nodiscard]] server::RestoreResult RestoreVersion(long long member, long long key, long long version,
                                                       const server::MemoStamp& stamp,
                                                       const server::RestoreCheck& allow,
                                                       const server::HistoryPolicy& history) override {
        return m_inner.RestoreVersion(member, key, version, stamp, allow, history);
    }
    std::size_t PurgeHistory(long long before, std::size_t batch) override {
        return m_inner.PurgeHistory(before, batch);
    }
    void OpenWebSession(std::string_view digest, long long member, long long now, long long expire,
                        std::string_view clear) override {
        m_inner.OpenWebSession(digest, member, now, expire, clear);
    }
    [[nodiscard]] std::optional<server::WebSessionRow> FindWebSession(std::string_view digest) override {
        return m_inner.FindWebSession(digest);
    }
    void TouchWebSession(std::string_view digest, long long now) override { m_inner.TouchWebSession(digest, now); }
    void EndWebSession(std::string_view digest) override { m_inner.EndWebSession(digest); }
    // The reading methods from here on pass on what the real target holds, so a fault put in
    // during import is also what comes back when the target is read.
    [[nodiscard]] std::vector<server::VersionData> AllVersions(long long after, std::size_t limit) override {
        return m_inner.AllVersions(after, limit);
    }
    [[nodiscard]] std::vector<server::TrashData> AllTrash(long long after, std::size_t limit) override {
        return m_inner.AllTrash(after, limit);
    }
    [[nodiscard]] std::vector<server::MemberData> Members(long long after, std::size_t limit) override {
        return m_inner.Members(after, limit);
    }
    [[nodiscard]] std::vector<server::MemoData> Memos(long long after, std::size_t limit) override {
        return m_inner.Memos(after, limit);
    }
    [[nodiscard]] std::vector<server::SessionData> Sessions(std::string_view after, std::size_t limit) override {
        return m_inner.Sessions(after, limit);
    }
    [[nodiscard]] long long LastKey() override { return m_inner.LastKey(); }

private:
    server::Storage& m_inner;
    // Used by SourceWrittenMeanwhile alone, to write behind the copy's back.
    server::Storage& m_source;
    Fault m_fault;
};

struct FaultCase {
    const char* name;
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
    FaultyTarget::Fault fault;
    const char* says;
};

// The numbers are those of the source that CopyCheckTest builds: five memos written, one moved to
// the trash and one destroyed leaves 3; one memo changed twice gives 2 versions; two members, each
// logged in once, give 2 sessions. They stay the source's numbers even where the fault drops a
// row: "sessions: 2 rows" is expected although one of the two never arrives.
const FaultCase kFaults[] = {
    {"memo_byte_flipped", FaultyTarget::Fault::FlipAMemoByte, "memos: 3 rows"},
    {"session_dropped", FaultyTarget::Fault::DropASession, "sessions: 2 rows"},
    {"hash_changed", FaultyTarget::Fault::ChangeAHash, "members: 2 rows"},
    {"version_dropped", FaultyTarget::Fault::DropAVersion, "versions: 2 rows"},
    {"deleted_moment_changed", FaultyTarget::Fault::ChangeADeletedMoment, "trash: 1 rows"},
    // Key 5 was deleted with nothing kept, 4 is in the trash.
    {"keys_not_reserved", FaultyTarget::Fault::ForgetTheKeys, "highest memo key 5 against 4"},
    {"source_written_meanwhile", FaultyTarget::Fault::SourceWrittenMeanwhile, "changed while it was copied"},
};

// Microseconds since 1970 from the system clock. The steady clock would not do, as its starting
// point is unspecified and its values cannot be set against stored moments.
long long NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A folder of one test's own with a source and a target database, on the engines asked for.
struct CopyEnds {
    CopyEnds(Engine from, Engine to)
        : fromDb(from, Folder(dir, "from")), toDb(to, Folder(dir, "to")),
          source(server::OpenStorage(fromDb.where(), 1)), target(server::OpenStorage(toDb.where(), 1)) {}

    // Static because the constructor calls it while the members are still being initialised; it
    // uses nothing but the folder passed in. The separate subfolders keep the two ends apart when
    // both are on the same engine.
    static std::string Folder(const TempDir& in, const std::string& name) {
        const std::string path = in.path() + "/" + name;
        std::filesystem::create_directory(path);
        return path;
    }

    // The order of these members matters. They are initialised from top to bottom, and each needs
    // the ones above it: the folder, then the databases in it, then the storages opened on them.
    // Destruction runs the other way, so the storages are closed before their databases and the
    // folder go.
    TempDir dir;
    TestDatabase fromDb;
    TestDatabase toDb;
    std::unique_ptr<server::Storage> source;
    std::unique_ptr<server::Storage> target;
};

class CopyCheckTest : public ::testing::TestWithParam<std::tuple<Engine, FaultCase>> {};

TEST_P(CopyCheckTest, ACopyThatDoesNotMatchWhatWasReadFails) {
    const auto& [engine, c] = GetParam();
    TUVO_SKIP_WITHOUT_CLUSTER(engine);
    CopyEnds db(engine, engine);
    server::MemoStore store(*db.source, server::MinimumCost());
    ASSERT_EQ(store.SignUp("kim", "password1"), server::SignUpResult::Created);
    ASSERT_EQ(store.SignUp("lee", "password2"), server::SignUpResult::Created);
    const auto kim = store.Login("kim", "password1", "127.0.0.1");
    const auto lee = store.Login("lee", "password2", "127.0.0.1");
    ASSERT_TRUE(kim && lee);
    const long long kimId = store.Authenticate(kim->id, kim->pw, kim->idKey).value_or(0);
    const auto one = store.Write(kimId, {"one", "body 1", 1});
    // "one &&" keeps an empty result from being dereferenced when the write failed; the trashed
    // and destroyed memos below do the same. This change and the next leave the two versions of
    // which DropAVersion loses one.
    ASSERT_TRUE(one && store.Modify(kimId, *one, {"one", "body 1 again", 1}));
    ASSERT_TRUE(store.Modify(kimId, *one, {"one", "body 1 once more", 1}));
    ASSERT_TRUE(store.Write(kimId, {"two", "body 2", 2}));
    ASSERT_TRUE(store.Write(kimId, {"three", "body 3", 3}));
    const auto trashed = store.Write(kimId, {"four", "body 4", 4});
    ASSERT_TRUE(trashed && store.Delete(kimId, *trashed));
    const auto destroyed = store.Write(kimId, {"five", "body 5", 5});
    // Deleted directly through the storage with keep = false, so no row of this memo is left,
    // neither in the trash nor among the versions. The source still counts its key 5 as used,
    // while the highest key in a row is 4. That gap is what makes a forgotten reservation visible.
    ASSERT_TRUE(destroyed && db.source->DeleteMemo(kimId, *destroyed, server::HistoryPolicy{.keep = false}));

    FaultyTarget faulty(*db.target, *db.source, c.fault);
    // The copy has to end in a CopyError. Returning normally is reported as a failure, and an
    // exception of another type is not caught here and fails the test as well.
    try {
        (void)server::CopyDatabase(*db.source, faulty, std::chrono::days(30), NowMicros());
        ADD_FAILURE() << "the copy was taken as good";
    } catch (const server::CopyError& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
}

TUVO_ON_ENGINES_WITH(CopyCheckTest, kFaults);

struct Direction {
    const char* name;
    friend void PrintTo(const Direction& d, std::ostream* os) { *os << d.name; }
    Engine from;
    Engine to;
};

const Direction kDirections[] = {
    {"sqlite_to_sqlite", Engine::Sqlite, Engine::Sqlite},
    {"sqlite_to_postgresql", Engine::Sqlite, Engine::Postgres},
    {"postgresql_to_sqlite", Engine::Postgres, Engine::Sqlite},
};

class CopyTallyTest : public ::testing::TestWithParam<Direction> {};

// Without a fault the same copy passes: the check does not fail everything. Versions and trash
// take more than one page each.
TEST_P(CopyTallyTest, AFaithfulCopyPassesAndCountsOnlyLiveSessions) {
    const auto& d = GetParam();
    // Asks for the cluster if either end needs it, so the SQLite to SQLite case still runs on a
    // machine without one.
    if (d.from == Engine::Postgres || d.to == Engine::Postgres)
        TUVO_SKIP_WITHOUT_CLUSTER(Engine::Postgres);
    CopyEnds db(d.from, d.to);
    server::MemoStore store(*db.source, server::MinimumCost());
    ASSERT_EQ(store.SignUp("kim", "password1"), server::SignUpResult::Created);
    ASSERT_TRUE(store.Login("kim", "password1", "127.0.0.1"));
    const long long member = db.source->Members(0, 1).at(0).id;
    // Written straight into the source, because a login would make a session of the present. Its
    // moments of 1 microsecond lie far outside the 30 days passed to the copy, so it has to be
    // counted as expired and left behind.
    db.source->ImportSessions({{"old-digest", "old-idkey", member, 1, 1}}); // unused since 1970
    const auto kept = store.Write(member, {"t", "b", 2});
    ASSERT_TRUE(kept);
    // Each round stores a memo, changes it once and deletes it, which leaves one version and one
    // trash row and no live memo. The 70 rounds also take HistoryRows beyond its page of 50.
    for (int i = 0; i < 70; ++i) {
        const auto doomed = store.Write(member, {"d" + std::to_string(i), "\x81\x41", 3});
        ASSERT_TRUE(doomed && store.Modify(member, *doomed, {"d", "xy", 4}) && store.Delete(member, *doomed));
    }
    const auto tally = server::CopyDatabase(*db.source, *db.target, std::chrono::days(30), NowMicros());
    EXPECT_EQ(tally.members.rows, 1);
    EXPECT_EQ(tally.memos.rows, 1);
    // Title and body are counted together: "t" and "b" make 2. Each trash row holds "d" and "xy",
    // the contents after the change, so 70 rows make 70 x 3 = 210.
    EXPECT_EQ(tally.memos.bytes, 2);
    EXPECT_EQ(tally.versions.rows, 70);
    EXPECT_EQ(tally.trash.rows, 70);
    EXPECT_EQ(tally.trash.bytes, 70 * 3);
    EXPECT_EQ(tally.sessions.rows, 1);
    EXPECT_EQ(tally.expiredSessions, 1);
    EXPECT_EQ(HistoryRows(*db.target), HistoryRows(*db.source));
    // One session of the two in the source: the login came along, the old one did not. The limit
    // of 10 would let a second one show.
    EXPECT_EQ(db.target->Sessions({}, 10).size(), 1u);
    // The target now holds the rows of the first copy, so the same call must be refused as one
    // into a database that is not empty, and not end in a mismatch after writing.
    EXPECT_THROW((void)server::CopyDatabase(*db.source, *db.target, std::chrono::days(30), NowMicros()),
                 server::CopyRefused);
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyTallyTest, ::testing::ValuesIn(kDirections),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace tuvo::test
