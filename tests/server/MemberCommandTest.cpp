// `tuvo-service member`: the real binary on the database a real service runs on, both engines:
// members added, given new passwords, listed and removed while the service serves them.
#include "ServerTestSupport.h"

#include "MemberCommand.h"

#include <filesystem>

namespace tuvo::test {
namespace {

// Runs the member command as a program of its own against the database a service process is
// already serving, so each action is checked twice: by the command's exit code and output, and by
// what a client then gets over HTTP. Member() points the command at the shared database, LogIn and
// Store go through the service, and ListLine reads back what the command reports. A table of
// refused calls reuses the same fixture. The plain tests at the end need no service: they give the
// command a SQLite path or call the time formatting directly.
class MemberCommandTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        TUVO_SKIP_WITHOUT_CLUSTER(GetParam());
        // The order is fixed: the database is made under the directory's path, and the service is
        // started with the address the database reports.
        m_dir = std::make_unique<TempDir>();
        m_database = std::make_unique<TestDatabase>(GetParam(), m_dir->path());
        m_service = std::make_unique<ServiceChild>(m_dir->path(), std::vector<std::string>{}, m_database->where());
    }

    // Puts the action between "member" and the database option: {"add", "kim"} runs as member add
    // kim --db followed by the address. With empty args, --db comes right after "member", which is
    // how the no_action row leaves the action out. The input becomes the program's standard input.
    ProgramRun Member(const std::vector<std::string>& args, std::string_view input = {}) const {
        std::vector<std::string> all{"member"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("--db");
        all.push_back(m_database->where());
        return RunService(all, input);
    }
    [[nodiscard]] std::optional<Session> LogIn(const std::string& id, const std::string& password) const {
        HttpClient http({}, LoopbackConfig(m_service->port()));
        return Login(http, id, password);
    }
    // Key "0" asks for a new memo, so each call that succeeds raises the member's memo count by
    // one.
    [[nodiscard]] bool Store(const Session& session, std::string_view title) const {
        HttpClient http(kPadType, LoopbackConfig(m_service->port()));
        return StoreMemo(http, session, "0", "1", title, "text");
    }
    // Cuts the member's line out of the list, from the ID up to but without its line break. The
    // tab in the search keeps "kim" from matching a longer ID such as "kimberly". A member not
    // listed gives an empty string.
    [[nodiscard]] std::string ListLine(const std::string& id) const {
        const std::string out = Member({"list"}).out;
        const auto at = out.find(id + "\t");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    }

    // Members are destroyed in reverse order: the service goes first, then the database it has
    // open, then the directory that was made for both. Reordering these declarations changes that.
    std::unique_ptr<TempDir> m_dir;
    std::unique_ptr<TestDatabase> m_database;
    std::unique_ptr<ServiceChild> m_service;
};

TEST_P(MemberCommandTest, AddPasswdListAndRemoveWhileTheServiceServes) {
    // The password is one line of standard input; the rules are the join page's.
    const auto added = Member({"add", "kim"}, "pass-word1\n");
    ASSERT_EQ(added.exit, 0) << added.out;
    EXPECT_EQ(added.out.find("pass-word1"), std::string::npos) << "a password is never printed";
    // The fields are the ID, the number of memos and the last login, parted by tabs.
    EXPECT_EQ(ListLine("kim"), "kim\t0\tnever");
    const auto kim = LogIn("kim", "pass-word1");
    ASSERT_TRUE(kim);
    ASSERT_TRUE(Store(*kim, "one"));
    ASSERT_TRUE(Store(*kim, "two"));
    const std::string listed = ListLine("kim");
    // Eight characters are "kim", a tab, the count 2, a tab and the first two digits of the year,
    // so the check does not depend on the day it runs.
    EXPECT_EQ(listed.substr(0, 8), "kim\t2\t20") << listed; // a UTC date, not "never"

    EXPECT_EQ(Member({"add", "KIM"}, "other-pw\n").exit, 1) << "taken in another letter case";
    // A bystander, looked up again at the end to show that removing kim with all memos leaves
    // other members alone.
    EXPECT_EQ(JoinOver(m_service->port(), "lee").id, "lee");

    // A new password: the old one stops, the open client goes on (its session is kept).
    ASSERT_EQ(Member({"passwd", "kim"}, "new-pass2\r\n").exit, 0);
    EXPECT_FALSE(LogIn("kim", "pass-word1"));
    // The password line ended in CR LF. This login only works if both bytes were cut off and not
    // kept as part of the password.
    EXPECT_TRUE(LogIn("kim", "new-pass2"));
    // Uses the session opened before the change, and brings the count to three.
    EXPECT_TRUE(Store(*kim, "three"));

    // Removed, memos kept: the session ends at once, no login, the ID stays taken, the memos stay.
    const auto removed = Member({"remove", "kim"});
    ASSERT_EQ(removed.exit, 0) << removed.out;
    EXPECT_FALSE(Store(*kim, "after removal"));
    EXPECT_FALSE(LogIn("kim", "new-pass2"));
    // Three memos: "one", "two" and "three". The store tried after the removal was refused and
    // adds nothing.
    EXPECT_EQ(ListLine("kim").substr(0, 6), "kim\t3\t");
    EXPECT_NE(ListLine("kim").find("\tlogin closed"), std::string::npos);
    EXPECT_EQ(Member({"add", "kim"}, "pass-word1\n").exit, 1);

    // Removed with its memos: gone from the list, and the ID is free for a new member, who sees none of them.
    ASSERT_EQ(Member({"remove", "kim", "--delete-memos"}).exit, 0);
    EXPECT_EQ(ListLine("kim"), "");
    ASSERT_EQ(Member({"add", "kim"}, "pass-word3\n").exit, 0);
    const auto again = LogIn("kim", "pass-word3");
    ASSERT_TRUE(again);
    HttpClient http({}, LoopbackConfig(m_service->port()));
    std::size_t memos = 0;
    FetchMemoList(http, *again, [&memos](MemoRecord) { ++memos; });
    EXPECT_EQ(memos, 0U);
    EXPECT_FALSE(ListLine("lee").empty()) << "nobody else is touched";
}

// One refused command line. Exit code 2 stands for a call that is malformed, such as a missing ID
// or an option the action does not take; 1 stands for a well-formed call whose ID or password is
// turned down.
struct BadCall {
    const char* name;
    friend void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> args;
    std::string input;
    int exit;
    const char* says;
};

class MemberCommandCallTest : public MemberCommandTest {};

const BadCall kBadCalls[] = {
    {"no_action", {}, "", 2, "add, passwd, remove or list"},
    {"unknown_action", {"promote", "kim"}, "", 2, "not promote"},
    {"add_without_id", {"add"}, "pw-long-enough\n", 2, "needs a member ID"},
    {"bad_id", {"add", "kim&x"}, "pw-long-enough\n", 1, "an ID is"},
    {"no_password", {"add", "kim"}, "", 1, "no password"},
    {"short_password", {"add", "kim"}, "abc\n", 1, "4 to 128 bytes"},
    {"password_with_plus", {"add", "kim"}, "pass+word\n", 1, "may not hold"},
    {"password_outside_cp949", {"add", "kim"}, "pw\xF0\x9F\x98\x80pw\n", 1, "code page 949"},
    {"passwd_unknown", {"passwd", "nobody"}, "pw-long-enough\n", 1, "no such member"},
    {"remove_unknown", {"remove", "nobody"}, "", 1, "no such member"},
    {"delete_memos_on_add", {"add", "kim", "--delete-memos"}, "pw-long-enough\n", 2, "unexpected argument"},
};

TEST_P(MemberCommandCallTest, RefusedWithAReasonAndNothingChanged) {
    // The whole table runs on one database, and the checks are EXPECT so that one failing row does
    // not hide the rows after it.
    for (const BadCall& c : kBadCalls) {
        const auto run = Member(c.args, c.input);
        EXPECT_EQ(run.exit, c.exit) << c.name << ": " << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << c.name << ": " << run.out;
    }
    // An empty list after all rows proves that none of the add calls left a member behind, not
    // even one that reported an error.
    EXPECT_EQ(Member({"list"}).out, "");
}

TEST(MemberCommandFileTest, AMissingSqliteFileIsNotCreated) {
    TempDir dir;
    const std::string path = dir.path() + "/typo.db";
    const auto run = RunService({"member", "list", "--db", path});
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.out.find("no database at"), std::string::npos) << run.out;
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A list reads: a database older instances still serve from (its schema a version behind) is
// refused, not migrated under them.
TEST(MemberCommandFileTest, ListLeavesAnOlderSchemaAsItIs) {
    TempDir dir;
    const std::string path = dir.path() + "/memo.db";
    (void)server::OpenStorage(path, 1);
    // Reads and edits the file with the sqlite3 shell, so the checks do not rely on the code under
    // test.
    const auto sql = [&](const std::string& statement) {
        return RunProgram("/usr/bin/sqlite3", {path, statement});
    };
    ASSERT_EQ(sql("DELETE FROM schema_migrations WHERE version = (SELECT MAX(version) FROM schema_migrations)").exit,
              0);
    // Taken after the newest migration row was deleted. A migration run by the list command would
    // change the highest version or the row count.
    const std::string before = sql("SELECT MAX(version), COUNT(*) FROM schema_migrations").out;
    const auto run = RunService({"member", "list", "--db", path});
    EXPECT_EQ(run.exit, 1) << run.out;
    EXPECT_NE(run.out.find("older than this tuvo-service's"), std::string::npos) << run.out;
    EXPECT_EQ(sql("SELECT MAX(version), COUNT(*) FROM schema_migrations").out, before);
}

TEST(MemberCommandFileTest, LoginTimesAreUtc) {
    EXPECT_EQ(server::LoginTimeText(0), "never");
    // The value counts microseconds since 1970. The last six digits, 123456, are the fraction and
    // are dropped, leaving 1,700,000,000 seconds.
    EXPECT_EQ(server::LoginTimeText(1'700'000'000'123'456), "2023-11-14T22:13:20Z");
}

TUVO_ON_ENGINES(MemberCommandTest);
TUVO_ON_ENGINES(MemberCommandCallTest);

} // namespace
} // namespace tuvo::test
