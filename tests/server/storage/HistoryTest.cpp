// Version history and the trash: what a change and a delete keep, for how long and how much, who
// may bring it back; and the web sessions of the history page.
#include "StoreFixture.h"

#include "Database.h"
#include "PgDatabase.h"
#include "Storage.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string_view>
#include <thread>
#include <tuple>

namespace tuvo::test {
namespace {

using namespace std::chrono_literals;
using server::RestoreResult;
using server::StoredMemo;
using server::WebLoginResult;

// A code page 949 text with every upper-half byte, line breaks and the bytes a form would split on.
std::string AwkwardBody() {
    std::string body = "first line\r\n";
    // The counter is an int because an unsigned char would wrap from 0xFF to 0 and the loop would
    // never end.
    for (int c = 0x80; c <= 0xFF; ++c)
        body += static_cast<char>(c);
    return body + "\r\nkey=value&more\r\n";
}

// The member's history bytes as its row counts them.
long long CountedBytes(const TestDatabase& database, long long member) {
    // Reads the column over a connection of its own, past the storage under test. On SQLite a
    // member without a row gives -1, which no sum of bytes can equal.
    if (database.engine() == Engine::Sqlite) {
        server::Connection db(database.where());
        auto q = db.Prepare("SELECT history_bytes FROM members WHERE id = ?1");
        return q.Bind(1, member).Step() ? q.Int(0) : -1;
    }
    server::PgConnection db(database.where());
    return db.Run("SELECT history_bytes FROM members WHERE id = $1", server::PgParams().Int(member)).Int(0, 0);
}

// Every version ("title") and trash entry ("[title]") the member has, sorted; and the member's
// counter must add up to their bytes.
std::string KeptTitles(server::Storage& storage, const TestDatabase& database, long long member) {
    // Walks versions and trash of all members in pages of 100, each page starting after the last
    // id or key of the one before, and picks out this member's rows. A row costs its title, its
    // body and kHistoryRowOverhead, whether it is a version or a trash entry. The live memos are
    // not counted and do not appear in the result.
    std::vector<std::string> titles;
    long long bytes = 0;
    for (auto page = storage.AllVersions(0, 100); !page.empty();
         page = storage.AllVersions(page.back().version.id, 100))
        for (const auto& v : page)
            if (v.member == member) {
                titles.push_back(v.version.title);
                bytes += static_cast<long long>(v.version.title.size() + v.version.body.size()) +
                         server::kHistoryRowOverhead;
            }
    for (auto page = storage.AllTrash(0, 100); !page.empty(); page = storage.AllTrash(page.back().memo.key, 100))
        for (const auto& t : page)
            if (t.memo.member == member) {
                titles.push_back("[" + t.memo.title + "]");
                bytes += static_cast<long long>(t.memo.title.size() + t.memo.body.size()) + server::kHistoryRowOverhead;
            }
    // Checked on each call, so a test that throws the returned text away still verifies the
    // counter.
    EXPECT_EQ(CountedBytes(database, member), bytes) << "the member's history bytes do not add up";
    // Sorted by byte value: capitals come before "[", and "[" before small letters and the upper
    // half. Versions "B" and "other" with trash entry "A" therefore read "B [A] other".
    std::sort(titles.begin(), titles.end());
    std::string joined;
    for (const auto& t : titles)
        joined += (joined.empty() ? "" : " ") + t;
    return joined;
}

using VersionFields =
    std::tuple<long long, long long, std::string, std::string, int, std::string, long long, long long>;
// As a tuple, all eight fields compare with one == and gtest can print both sides when they
// differ.
VersionFields Fields(const server::VersionRow& v) {
    return {v.id, v.key, v.title, v.body, v.colour, v.date, v.stored, v.replaced};
}

// A list as its entries' key, subject, date and colour, in list order.
std::vector<std::tuple<long long, std::string, std::string, int>> Entries(const std::vector<server::ListEntry>& list) {
    // The order is part of the value, so two lists are equal only when their entries stand in the
    // same places.
    std::vector<std::tuple<long long, std::string, std::string, int>> out;
    for (const auto& e : list)
        out.emplace_back(e.key, e.subject, e.date, e.colour);
    return out;
}

// Takes microseconds since the clock's epoch, as m_now holds them, and goes through the server's
// TodayText, so expected dates follow the test clock instead of being written out.
std::string DateAt(long long micros) {
    return server::TodayText(std::chrono::system_clock::time_point(std::chrono::microseconds(micros)));
}

// The tests act through m_store, as a member would, and look at m_storage and the database for
// what was really kept. Time moves only when a test calls Advance, so a stamp can be compared for
// equality with m_now.
class HistoryTest : public StoreTest {
protected:
    std::string Kept(long long member) { return KeptTitles(*m_storage, *m_database, member); }

    // In the order History gives them, newest first. The result is empty both for a memo without
    // versions and for one History does not find, so a test that must tell them apart asks History
    // itself.
    std::vector<std::string> VersionTitles(long long member, long long key) {
        std::vector<std::string> titles;
        if (const auto history = m_store->History(member, key))
            for (const auto& v : history->versions)
                titles.push_back(v.title);
        return titles;
    }

    std::vector<long long> ListedKeys(long long member) {
        std::vector<long long> keys;
        for (const auto& entry : m_store->List(member))
            keys.push_back(entry.key);
        return keys;
    }
};

// --- Versions -------------------------------------------------------------------------------

TEST_P(HistoryTest, AChangeKeepsTheMemoItReplacesWhole) {
    const long long kim = Join("kim");
    // The moments are noted before each store, because stored and replaced are checked against
    // them exactly.
    const long long written = m_now;
    const auto key = m_store->Write(kim, {"first", "one", 2});
    ASSERT_TRUE(key);
    const auto plain = m_store->Write(kim, {"never changed", "x", 1});
    // A whole day, so that the two versions carry different dates and a mixed-up date shows.
    Advance(24h);
    const long long firstChange = m_now;
    ASSERT_TRUE(m_store->Modify(kim, *key, {"second", "two\r\nlines", 3}));
    Advance(1h);
    const long long secondChange = m_now;
    ASSERT_TRUE(m_store->Modify(kim, *key, {"third", "three", 4}));

    const auto history = m_store->History(kim, *key);
    ASSERT_TRUE(history);
    EXPECT_EQ(history->current.title, "third");
    ASSERT_EQ(history->versions.size(), 2u);
    // A version is a text that was replaced. The newest is therefore "second", the one the last
    // change pushed out, while "third" is still the memo.
    const auto& newest = history->versions[0];
    EXPECT_EQ(newest.key, *key);
    EXPECT_EQ(newest.title, "second");
    EXPECT_EQ(newest.body, "two\r\nlines");
    EXPECT_EQ(newest.colour, 3);
    EXPECT_EQ(newest.date, DateAt(firstChange));
    // The two stamps form a chain: "first" was replaced at firstChange, the moment "second" was
    // stored, and "second" was replaced at secondChange.
    EXPECT_EQ(newest.stored, firstChange);
    EXPECT_EQ(newest.replaced, secondChange);
    const auto& oldest = history->versions[1];
    EXPECT_EQ(oldest.title, "first");
    EXPECT_EQ(oldest.body, "one");
    EXPECT_EQ(oldest.colour, 2);
    EXPECT_EQ(oldest.date, DateAt(written));
    EXPECT_NE(oldest.date, newest.date);
    EXPECT_EQ(oldest.stored, written);
    EXPECT_EQ(oldest.replaced, firstChange);
    // Ids grow in the order the texts were replaced.
    EXPECT_LT(oldest.id, newest.id);

    // A memo never changed has no history; the one changed last comes first.
    const auto other = m_store->Write(kim, {"other", "o", 1});
    // Without this minute both memos would have been changed last at the same moment, and the
    // order below would hang on a tie.
    Advance(1min);
    ASSERT_TRUE(m_store->Modify(kim, *other, {"other", "changed", 1}));
    const auto versioned = m_store->VersionedMemos(kim);
    ASSERT_EQ(versioned.size(), 2u);
    EXPECT_EQ(versioned[0].key, *other);
    EXPECT_EQ(versioned[0].versions, 1);
    // The time of the change, not of the memo's first store a minute earlier.
    EXPECT_EQ(versioned[0].lastReplaced, m_now);
    EXPECT_EQ(versioned[1].key, *key);
    EXPECT_EQ(versioned[1].title, "third");
    EXPECT_EQ(versioned[1].versions, 2);
    EXPECT_EQ(versioned[1].lastReplaced, secondChange);
    EXPECT_TRUE(m_store->History(kim, *plain)->versions.empty());
    // The memo never changed adds nothing, and neither do the live texts "third" and
    // "other"/"changed".
    EXPECT_EQ(Kept(kim), "first other second");
}

TEST_P(HistoryTest, TheFiftyFirstVersionDropsTheOldest) {
    const long long kim = Join("kim");
    const auto key = m_store->Write(kim, {"v0", "text", 1});
    ASSERT_TRUE(key);
    // The 51 changes replace v0 to v50, which is 51 texts for 50 places; v51 is the live memo. v0
    // has to go, leaving v50 down to v1. The bodies differ in length, so a counter that took off
    // the wrong row's bytes would be noticed by Kept below.
    for (int i = 1; i <= 51; ++i) {
        Advance(1s);
        ASSERT_TRUE(
            m_store->Modify(kim, *key, {"v" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'x'), 1}));
    }
    const auto titles = VersionTitles(kim, *key);
    ASSERT_EQ(titles.size(), 50u);
    EXPECT_EQ(titles.front(), "v50");
    EXPECT_EQ(titles.back(), "v1");
    (void)Kept(kim);
}

// --- The trash ------------------------------------------------------------------------------

TEST_P(HistoryTest, ADeletedMemoGoesToTheTrashAndIsGoneEverywhereElse) {
    const long long kim = Join("kim");
    const auto kept = m_store->Write(kim, {"kept", "text", 2});
    const auto first = m_store->Write(kim, {"first gone", "one", 1});
    const auto last = m_store->Write(kim, {"last gone", "line one\r\nline two", 5});
    ASSERT_TRUE(kept && first && last);
    // Gives this memo a version before it is deleted, so the test can see what happens to a
    // trashed memo's versions.
    ASSERT_TRUE(m_store->Modify(kim, *last, {"last gone", "latest\nmore", 5}));
    Advance(1min);
    ASSERT_TRUE(m_store->Delete(kim, *first));
    Advance(1min);
    ASSERT_TRUE(m_store->Delete(kim, *last));

    // For all member calls on a live memo the key is now unknown, even to its owner. History finds
    // nothing either, although the version row still exists, as Kept shows further down.
    EXPECT_FALSE(m_store->Read(kim, *last));
    EXPECT_EQ(ListedKeys(kim), std::vector<long long>{*kept});
    EXPECT_FALSE(m_store->Modify(kim, *last, {"again", "x", 1}));
    EXPECT_FALSE(m_store->Delete(kim, *last));
    EXPECT_FALSE(m_store->History(kim, *last));
    EXPECT_TRUE(m_store->VersionedMemos(kim).empty());

    const auto trash = m_store->Trash(kim);
    ASSERT_EQ(trash.size(), 2u);
    // The memo deleted last comes first; the minute between the deletes makes the order definite.
    EXPECT_EQ(trash[0].key, *last);
    EXPECT_EQ(trash[0].title, "last gone");
    // Taken from the latest body, "latest\nmore", not from the version's "line one", and cut at a
    // bare line feed.
    EXPECT_EQ(trash[0].firstLine, "latest");
    EXPECT_EQ(trash[0].deleted, m_now);
    EXPECT_EQ(trash[1].key, *first);
    EXPECT_EQ(trash[1].firstLine, "one");
    // Its versions stay with it.
    EXPECT_EQ(Kept(kim), "[first gone] [last gone] last gone");

    // The highest key is in the trash: a new memo, here or after a restart, never gets it.
    EXPECT_EQ(m_storage->LastKey(), *last);
    const auto next = m_store->Write(kim, {"new", "x", 1});
    ASSERT_TRUE(next);
    EXPECT_GT(*next, *last);
    // Builds the store anew on the same database, so the next key has to be found from what is
    // stored and cannot rest on a number held in memory.
    Open();
    EXPECT_GT(m_store->Write(kim, {"after a restart", "x", 1}).value_or(0), *next);
}

TEST_P(HistoryTest, AMemoRestoredFromTheTrashComesBackByteForByteInItsPlace) {
    const long long kim = Join("kim");
    // Two double-byte characters, the separators of a form and two upper-half bytes that stand
    // alone: a conversion or a split anywhere on the way would change the title.
    const std::string title = "\xC7\xD1\xB1\xDB =&\x80\xFF";
    // This memo and "newer" enclose the one to be restored. It has to come back between them,
    // which a restore that stamped it with the current time would not do.
    const auto older = m_store->Write(kim, {"older", "o", 1});
    Advance(1s);
    const auto key = m_store->Write(kim, {title, "before", 3});
    ASSERT_TRUE(older && key);
    Advance(1s);
    ASSERT_TRUE(m_store->Modify(kim, *key, {title, AwkwardBody(), 6}));
    Advance(1s);
    const auto newer = m_store->Write(kim, {"newer", "n", 1});
    ASSERT_TRUE(newer);
    // Taken before the delete, this list is what the restored list must equal, dates included.
    const auto listed = m_store->List(kim);
    ASSERT_TRUE(m_store->Delete(kim, *key));
    // Two days, so that a fresh date on the restored memo would differ from its old one.
    Advance(48h);

    EXPECT_EQ(m_store->RestoreFromTrash(kim, *key), RestoreResult::Restored);
    const auto memo = m_store->Read(kim, *key);
    ASSERT_TRUE(memo);
    EXPECT_EQ(memo->title, title);
    EXPECT_EQ(memo->body, AwkwardBody());
    EXPECT_EQ(memo->colour, 6);
    // Listed again where it was, with its own date: the restore is not a store.
    EXPECT_EQ(Entries(m_store->List(kim)), Entries(listed));
    // Only the version from before the delete: the restore replaced no text, so it adds no
    // version.
    EXPECT_EQ(VersionTitles(kim, *key), std::vector<std::string>{title});
    EXPECT_TRUE(m_store->Trash(kim).empty());
    // The first restore used up the trash entry, so a second one finds nothing and cannot make a
    // copy.
    EXPECT_EQ(m_store->RestoreFromTrash(kim, *key), RestoreResult::NotFound);
    EXPECT_EQ(Kept(kim), title);
    // It counts as a live memo again.
    EXPECT_TRUE(m_store->Modify(kim, *key, {"changed", "x", 1}));
}

TEST_P(HistoryTest, ARestoredVersionBecomesTheMemoAndTheTextItReplacesAVersion) {
    const long long kim = Join("kim");
    // A, B and C are stored without moving the clock. The history still has to put B, replaced
    // after A, first.
    const auto key = m_store->Write(kim, {"A", "alpha", 1});
    ASSERT_TRUE(key);
    ASSERT_TRUE(m_store->Modify(kim, *key, {"B", "beta", 2}));
    ASSERT_TRUE(m_store->Modify(kim, *key, {"C", "gamma\r\n", 3}));
    const auto other = m_store->Write(kim, {"other", "o", 1});
    ASSERT_TRUE(other);
    ASSERT_TRUE(m_store->Modify(kim, *other, {"other", "changed", 1}));
    const auto before = m_store->History(kim, *key);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->versions.size(), 2u);
    const long long versionB = before->versions[0].id;
    const long long versionA = before->versions[1].id;
    // A version that really exists but belongs to another memo, for the refusals below.
    const long long versionOfOther = m_store->History(kim, *other)->versions.at(0).id;
    // More than a day, so the date checked on the restored memo can only come from the restore.
    Advance(26h);

    // A leaves the history and the live C enters it, so there are still two versions, now C and B.
    EXPECT_EQ(m_store->RestoreVersion(kim, *key, versionA), RestoreResult::Restored);
    const auto after = m_store->History(kim, *key);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->current.title, "A");
    EXPECT_EQ(after->current.body, "alpha");
    EXPECT_EQ(after->current.colour, 1);
    ASSERT_EQ(after->versions.size(), 2u);
    EXPECT_EQ(after->versions[0].title, "C");
    EXPECT_EQ(after->versions[0].body, "gamma\r\n");
    EXPECT_EQ(after->versions[0].replaced, m_now);
    EXPECT_EQ(after->versions[1].id, versionB);
    // Stamped now: at the top of the list with today's date.
    const auto list = m_store->List(kim);
    ASSERT_EQ(list.size(), 2u);
    // The other memo was last stored 26 hours ago, so the first place shows that a restored
    // version counts as a new store, unlike a memo taken out of the trash.
    EXPECT_EQ(list[0].key, *key);
    EXPECT_EQ(list[0].date, DateAt(m_now));

    // The version taken back is gone from the history; a version of another memo, or a number
    // nobody kept, restores nothing.
    EXPECT_EQ(m_store->RestoreVersion(kim, *key, versionA), RestoreResult::NotFound);
    // Tried both ways round: the memo and the version both exist, and it is only the pairing that
    // is wrong.
    EXPECT_EQ(m_store->RestoreVersion(kim, *key, versionOfOther), RestoreResult::NotFound);
    EXPECT_EQ(m_store->RestoreVersion(kim, *other, versionB), RestoreResult::NotFound);
    EXPECT_EQ(m_store->RestoreVersion(kim, *key, versionOfOther + 1000), RestoreResult::NotFound);
    EXPECT_EQ(m_store->RestoreVersion(kim, *key, 0), RestoreResult::NotFound);
    // Nor does a version of a memo in the trash.
    ASSERT_TRUE(m_store->Delete(kim, *key));
    // Version B is still kept, as the last line shows, but its memo is not live, so there is
    // nothing to put it into.
    EXPECT_EQ(m_store->RestoreVersion(kim, *key, versionB), RestoreResult::NotFound);
    // C was the live text until A came back. A is in the trash now, hence the brackets.
    EXPECT_EQ(Kept(kim), "B C [A] other");
}

// --- The byte cap ---------------------------------------------------------------------------

// Steps of one member, a minute apart: "a" stores memo a (a new one the first time), "-a" deletes
// it. Every store is 100 bytes, titled by its memo and its number ("a2": a's second text), so each
// row kept costs kRow of the cap.
constexpr std::size_t kRow = 100 + server::kHistoryRowOverhead;
// The caps are set between whole rows: at 5/2 of a row two rows fit and a third does not, so which
// row goes is decided by the order of dropping and not by a byte more or less.
struct CapCase {
    const char* name;
    friend void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }
    std::size_t cap;
    std::vector<std::string> steps;
    const char* kept; // versions and [trash entries] left
};

// Two rounds make room. First go older versions, oldest first, sparing the newest version of a
// live memo; then newest versions and trash entries, again oldest first. With a, a, b, b, b and
// room for 2.5 rows, a1 and b1 fit after four steps; b2 makes three rows and b1 goes. With a, a,
// -a, b, b at 1.5 rows, deleting a leaves a1 and [a2], so a1 goes; then b1 arrives and [a2] goes,
// leaving "b1".
const CapCase kCapCases[] = {
    {"under_the_cap_everything_stays", 10 * kRow, {"a", "a", "a", "b", "b", "-a"}, "[a3] a1 a2 b1"},
    // b1 goes although a1 is older: a1 is still a's newest version.
    {"older_versions_of_a_memo_go_before_any_newest", kRow * 5 / 2, {"a", "a", "b", "b", "b"}, "a1 b2"},
    // A memo in the trash has no newest version: its trash entry is the newest text.
    // a1 goes before b1: a is in the trash, so a1 is not its newest text.
    {"a_trashed_memo_has_only_older_versions", kRow * 7 / 2, {"a", "a", "-a", "b", "b", "b"}, "[a2] b1 b2"},
    {"then_a_newest_version_older_than_the_trash", kRow * 3 / 2, {"a", "a", "b", "-b"}, "[b1]"},
    {"then_a_trash_entry_older_than_a_newest_version", kRow * 3 / 2, {"b", "-b", "a", "a"}, "a1"},
    {"a_trash_entry_goes_after_its_own_versions", kRow * 3 / 2, {"a", "a", "-a", "b", "b"}, "b1"},
    {"a_version_larger_than_the_cap_goes_at_once", kRow / 2, {"a", "a"}, ""},
    {"a_deleted_memo_larger_than_the_cap_goes_at_once", kRow / 2, {"a", "b", "-a"}, ""},
};

class HistoryCapTest : public StoreCaseTest<CapCase> {
protected:
    std::string Kept(long long member) { return KeptTitles(*m_storage, *m_database, member); }
};

TEST_P(HistoryCapTest, OldestVersionsGoFirstAndAMemosNewestTextLast) {
    // The store is opened again with the case's cap before the member joins, so all the history in
    // the test is made under it.
    server::StoreLimits limits;
    limits.maxHistoryBytes = Case().cap;
    Open(limits);
    const long long kim = Join("kim");
    std::map<std::string, long long> keys;
    std::map<std::string, int> stored;
    std::map<std::string, std::string> current; // the title each live memo must read with
    for (const auto& step : Case().steps) {
        // Gives each step a time of its own, so that "oldest" is never a tie.
        Advance(1min);
        if (step.starts_with("-")) {
            // The name without the minus is the memo's entry in keys.
            const std::string memo = step.substr(1);
            ASSERT_TRUE(m_store->Delete(kim, keys.at(memo))) << step;
            current.erase(memo);
            continue;
        }
        // The number counts the stores of that memo: "a" twice gives a1 and a2, and a1 becomes a
        // version when a2 is stored.
        const std::string title = step + std::to_string(++stored[step]);
        // The body fills up what the title leaves of the 100 bytes, so "a1" gets 98.
        const StoredMemo memo{title, std::string(100 - title.size(), 'x'), 1};
        // Keys stay in the map after a delete. A case therefore cannot store a memo again once it
        // has deleted it: the step would be a Modify of a trashed memo, which fails.
        if (!keys.contains(step)) {
            keys[step] = m_store->Write(kim, memo).value_or(0);
            ASSERT_NE(keys[step], 0) << step;
        } else {
            // The change itself always goes through, whatever the history loses.
            ASSERT_TRUE(m_store->Modify(kim, keys[step], memo)) << title;
        }
        current[step] = title;
    }
    // Comparing the text also checks the counter, so each dropped row must have been taken off it
    // exactly once.
    EXPECT_EQ(Kept(kim), Case().kept);
    // The cap takes from the history only. Live memos keep their latest text even where the cap
    // holds less than one row.
    for (const auto& [memo, title] : current)
        EXPECT_EQ(m_store->Read(kim, keys[memo]).value_or(StoredMemo{}).title, title);
    // A memo the cap took from the trash is gone for good.
    for (const auto& [memo, key] : keys)
        if (!current.contains(memo) && std::string_view(Case().kept).find("[" + memo) == std::string_view::npos) {
            // Reached for a deleted memo with no trash entry in the expected text: where "b1" is
            // all that is kept, "[a" is not found in it, so memo a must not be restorable.
            EXPECT_EQ(m_store->RestoreFromTrash(kim, key), RestoreResult::NotFound) << memo;
        }
}

TUVO_ON_ENGINES_WITH(HistoryCapTest, kCapCases);

// Empty memos written and deleted cost their rows: the trash stops at the cap however little they
// hold, the oldest going first, and the counter adds up.
TEST_P(HistoryTest, EmptyMemosWrittenAndDeletedKeepAtMostTheCapsRows) {
    server::StoreLimits limits;
    // A memo with no title and no body costs the overhead alone, so exactly ten of them fit.
    limits.maxHistoryBytes = 10 * server::kHistoryRowOverhead;
    Open(limits);
    const long long kim = Join("kim");
    std::vector<long long> keys;
    for (int i = 0; i < 40; ++i) {
        Advance(1s);
        const auto key = m_store->Write(kim, {"", "", 1});
        ASSERT_TRUE(key);
        ASSERT_TRUE(m_store->Delete(kim, *key));
        keys.push_back(*key);
    }
    const auto trash = m_store->Trash(kim);
    // Ten rows come to the cap exactly and stay: only a sum above it makes something go.
    ASSERT_EQ(trash.size(), 10u);
    EXPECT_EQ(trash.front().key, keys.back());
    // Of the keys 0 to 39 the last ten remain, so keys[30] is the oldest still there and keys[29]
    // the last one dropped.
    EXPECT_EQ(trash.back().key, keys[30]);
    EXPECT_EQ(CountedBytes(*m_database, kim), 10 * server::kHistoryRowOverhead);
    EXPECT_EQ(m_store->RestoreFromTrash(kim, keys[29]), RestoreResult::NotFound);
}

// --- Expiry and history switched off --------------------------------------------------------

TEST_P(HistoryTest, VersionsAndTrashOlderThanTheHistoryDaysArePurged) {
    const long long kim = Join("kim");
    const auto a = m_store->Write(kim, {"a0", "x", 1});
    const auto b = m_store->Write(kim, {"b", "x", 1});
    ASSERT_TRUE(a && b);
    // On day 0 the version a0 and the trash entry b come into being.
    ASSERT_TRUE(m_store->Modify(kim, *a, {"a1", "x", 1}));
    ASSERT_TRUE(m_store->Delete(kim, *b));
    Advance(std::chrono::days(29));
    // On day 29 a1 becomes a version, and c joins the trash just below.
    ASSERT_TRUE(m_store->Modify(kim, *a, {"a2", "x", 1}));
    const auto c = m_store->Write(kim, {"c", "x", 1});
    ASSERT_TRUE(c);
    ASSERT_TRUE(m_store->Delete(kim, *c));
    EXPECT_EQ(m_store->PurgeExpired(), 0u) << "nothing is 30 days old yet";

    Advance(std::chrono::days(2));
    // On day 31, a0 and b are past the 30 days. a1 stays although its text was stored on day 0,
    // because age counts from when it was replaced, and that was two days ago.
    EXPECT_EQ(m_store->PurgeExpired(), 2u);
    EXPECT_EQ(Kept(kim), "[c] a1");
    EXPECT_EQ(m_store->RestoreFromTrash(kim, *b), RestoreResult::NotFound);
    EXPECT_EQ(m_store->PurgeExpired(), 0u);
    Advance(std::chrono::days(29));
    // Day 60: a1 and c are 31 days old and go.
    EXPECT_EQ(m_store->PurgeExpired(), 2u);
    EXPECT_EQ(Kept(kim), "");
    // However old it is, the live memo is no part of the purge.
    EXPECT_EQ(m_store->Read(kim, *a).value_or(StoredMemo{}).title, "a2");
}

TEST_P(HistoryTest, APurgeGoesOnPastOneBatchAndTakesTrashedMemosWithTheirVersions) {
    const long long kim = Join("kim");
    const long long lee = Join("lee");
    std::vector<long long> keys;
    for (int m = 0; m < 5; ++m) {
        const long long member = m % 2 == 0 ? kim : lee;
        const auto key = m_store->Write(member, {"m" + std::to_string(m), "x", 1});
        ASSERT_TRUE(key);
        keys.push_back(*key);
        // 45 changes stay below the 50 versions a memo keeps, so none is dropped before the purge
        // has to count it.
        for (int i = 0; i < 45; ++i)
            ASSERT_TRUE(m_store->Modify(member, *key, {"m" + std::to_string(m), std::to_string(i), 1}));
    }
    // keys[4] is kim's, as the even memos are. Its 45 versions must expire together with its trash
    // entry.
    ASSERT_TRUE(m_store->Delete(kim, keys[4]));
    Advance(std::chrono::days(31));
    const auto young = m_store->Write(kim, {"young", "x", 1});
    ASSERT_TRUE(young);
    // Replaced today, so this version has to survive the purge.
    ASSERT_TRUE(m_store->Modify(kim, *young, {"young", "y", 1}));
    // Told to stop after its first batch, a purge ends there; the next one takes the rest.
    int asked = 0;
    // Answers no the first time it is asked and yes from then on.
    const std::size_t first = m_store->PurgeExpired([&asked] { return asked++ > 0; });
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, 5u * 45u + 1u);
    // Five memos with 45 versions each and one trash entry make 226 rows. The two purges must come
    // to that sum, so nothing is counted twice or passed over after the early stop.
    EXPECT_EQ(first + m_store->PurgeExpired(), 5u * 45u + 1u);
    EXPECT_EQ(Kept(kim), "young");
    EXPECT_EQ(Kept(lee), "");
}

// Every instance purges on its own schedule: two at once, while the members go on changing their
// memos, take each expired row once, wait on nobody for long and leave the counters right.
TEST_P(HistoryTest, TwoInstancesPurgingAtOnceWhileMembersStoreLeaveEveryCountRight) {
    std::vector<long long> members;
    std::vector<long long> keys;
    for (const char* id : {"kim", "lee", "park", "choi"}) {
        members.push_back(Join(id));
        for (int m = 0; m < 3; ++m) {
            const auto key = m_store->Write(members.back(), {"old", "x", 1});
            ASSERT_TRUE(key);
            keys.push_back(*key);
            // 30 old versions now and 20 new ones later make 50, just what a memo may keep. With
            // more, the change itself would drop expired rows and the purges would count too few.
            for (int i = 0; i < 30; ++i)
                ASSERT_TRUE(m_store->Modify(members.back(), *key, {"old", std::to_string(i), 1}));
        }
    }
    Advance(std::chrono::days(31));
    // A second storage on the same database stands for another running instance. Its store reads
    // this test's clock, so both agree on what has expired.
    auto other = server::OpenStorage(Where(), 2);
    server::MemoStore second(
        *other, server::MinimumCost(), {}, [](std::string_view) {},
        [this] { return std::chrono::system_clock::time_point(std::chrono::microseconds(m_now.load())); });
    std::atomic<std::size_t> purged{0};
    std::thread first([&] { purged += m_store->PurgeExpired(); });
    std::thread again([&] { purged += second.PurgeExpired(); });
    // The changes run through the second store while it also purges, so its two threads meet each
    // other as well as the first instance. Each of the 20 rounds changes all twelve memos.
    std::thread storing([&] {
        // Keys were added three to a member, so k / 3 finds the owner: keys 0 to 2 are kim's and 3
        // to 5 lee's.
        for (int i = 0; i < 20; ++i)
            for (std::size_t k = 0; k < keys.size(); ++k)
                EXPECT_TRUE(second.Modify(members[k / 3], keys[k], {"new", std::to_string(i), 2}));
    });
    first.join();
    again.join();
    storing.join();
    // Whatever one of them left for the other (a member it found locked), a later round takes.
    purged += m_store->PurgeExpired();
    // 360 expired rows in all. A row counted by both instances would push the sum over, and one
    // left behind would keep it under.
    EXPECT_EQ(purged.load(), 4u * 3u * 30u);
    // Each memo keeps its 20 young versions: the text the first new change replaced, then 19 new.
    std::string young;
    // Kept sorts the titles, so the 19 "new" of the member's three memos come first, 57 in all,
    // followed by one "old" from each. That "old" was stored long ago but replaced only now, so it
    // is young.
    for (int i = 0; i < 3 * 19; ++i)
        young += "new ";
    young += "old old old";
    for (const long long member : members)
        EXPECT_EQ(Kept(member), young);
}

TEST_P(HistoryTest, WithoutHistoryDaysNothingIsKept) {
    const long long kim = Join("kim");
    const auto a = m_store->Write(kim, {"a", "x", 1});
    ASSERT_TRUE(a);
    // Leaves one version, "a", from the time history was on.
    ASSERT_TRUE(m_store->Modify(kim, *a, {"a, kept while history was on", "y", 1}));
    server::StoreLimits off;
    // Zero days means that nothing new is kept; the versions already there stay readable, as the
    // next check shows.
    off.historyDays = std::chrono::days(0);
    Open(off);

    ASSERT_TRUE(m_store->Modify(kim, *a, {"a again", "z", 1}));
    // The text just replaced was not added, and the earlier version was not removed.
    EXPECT_EQ(VersionTitles(kim, *a), std::vector<std::string>{"a"});
    const auto b = m_store->Write(kim, {"b", "x", 1});
    ASSERT_TRUE(b);
    ASSERT_TRUE(m_store->Modify(kim, *b, {"b again", "x", 1}));
    EXPECT_TRUE(VersionTitles(kim, *b).empty());
    ASSERT_TRUE(m_store->Delete(kim, *b));
    EXPECT_TRUE(m_store->Trash(kim).empty());
    // With no trash to go to, the delete was final.
    EXPECT_EQ(m_store->RestoreFromTrash(kim, *b), RestoreResult::NotFound);
    // A delete destroys the versions kept before too.
    ASSERT_TRUE(m_store->Delete(kim, *a));
    // Deleting a took its old version along, so the purge below finds nothing left to do.
    EXPECT_EQ(Kept(kim), "");
    EXPECT_EQ(m_store->PurgeExpired(), 0u);
    // Neither a nor b has left a live memo or a trash entry behind, yet the next key must still be
    // above b's.
    EXPECT_GT(m_store->Write(kim, {"c", "x", 1}).value_or(0), *b) << "keys are still never handed out twice";
}

// --- Members and quotas ---------------------------------------------------------------------

TEST_P(HistoryTest, AnotherMembersHistoryIsAsIfItDidNotExist) {
    const long long kim = Join("kim");
    const long long lee = Join("lee");
    const auto kimMemo = m_store->Write(kim, {"kim's", "k1", 1});
    const auto kimGone = m_store->Write(kim, {"kim's gone", "k2", 1});
    const auto leeMemo = m_store->Write(lee, {"lee's", "l1", 1});
    ASSERT_TRUE(kimMemo && kimGone && leeMemo);
    ASSERT_TRUE(m_store->Modify(kim, *kimMemo, {"kim's", "k1 changed", 1}));
    ASSERT_TRUE(m_store->Modify(lee, *leeMemo, {"lee's", "l1 changed", 1}));
    ASSERT_TRUE(m_store->Delete(kim, *kimGone));
    // A real version id, so the refusals below come from whose it is and not from a number that
    // does not exist.
    const long long kimVersion = m_store->History(kim, *kimMemo)->versions.at(0).id;

    EXPECT_TRUE(m_store->Trash(lee).empty());
    const auto versioned = m_store->VersionedMemos(lee);
    ASSERT_EQ(versioned.size(), 1u);
    EXPECT_EQ(versioned[0].key, *leeMemo);
    // The same empty answer as for a key nobody has, so lee cannot learn that the memo exists.
    EXPECT_FALSE(m_store->History(lee, *kimMemo));
    EXPECT_EQ(m_store->RestoreFromTrash(lee, *kimGone), RestoreResult::NotFound);
    EXPECT_EQ(m_store->RestoreVersion(lee, *kimMemo, kimVersion), RestoreResult::NotFound);
    // Lee's own memo with kim's version: owning the target must not be enough to pull in another
    // member's text.
    EXPECT_EQ(m_store->RestoreVersion(lee, *leeMemo, kimVersion), RestoreResult::NotFound);
    // The storage scopes them itself, whatever the caller checked before.
    const auto anything = [](const server::MemberUsage&, long long, long long) {
        // Agrees to any usage, so a refusal below cannot come from a quota.
        return true;
    };
    EXPECT_TRUE(m_storage->Versions(lee, *kimMemo).empty());
    EXPECT_TRUE(m_storage->Trash(lee, 10, 10).empty());
    EXPECT_EQ(m_storage->RestoreTrash(lee, *kimGone, anything), RestoreResult::NotFound);
    server::HistoryPolicy policy;
    policy.now = m_now;
    EXPECT_EQ(m_storage->RestoreVersion(lee, *kimMemo, kimVersion, {"2026-05-28", m_now}, anything, policy),
              RestoreResult::NotFound);
    EXPECT_EQ(m_storage->RestoreVersion(lee, *leeMemo, kimVersion, {"2026-05-28", m_now}, anything, policy),
              RestoreResult::NotFound);

    EXPECT_EQ(m_store->Trash(kim).size(), 1u);
    // After all the refused attempts both members still have their own texts and their own
    // history.
    EXPECT_EQ(m_store->Read(kim, *kimMemo).value_or(StoredMemo{}).body, "k1 changed");
    EXPECT_EQ(m_store->Read(lee, *leeMemo).value_or(StoredMemo{}).body, "l1 changed");
    EXPECT_EQ(Kept(kim), "[kim's gone] kim's");
    EXPECT_EQ(Kept(lee), "lee's");
}

TEST_P(HistoryTest, ARestorePastAQuotaChangesNothing) {
    server::StoreLimits limits;
    limits.maxMemos = 2;
    limits.maxBytes = 100;
    limits.maxHistoryBytes = 1000;
    Open(limits);
    const long long kim = Join("kim");
    // The size includes the title, so big("a", 60) has a body of 59. A title longer than the size
    // would make the unsigned subtraction wrap round.
    const auto big = [](const std::string& title, std::size_t bytes) {
        return StoredMemo{title, std::string(bytes - title.size(), 'x'), 1};
    };
    const auto a = m_store->Write(kim, big("a", 60));
    ASSERT_TRUE(a);
    // Trashed memos do not count towards the live quota, which is why the 50 bytes below fit.
    ASSERT_TRUE(m_store->Delete(kim, *a));
    const auto b = m_store->Write(kim, big("b50", 50));
    ASSERT_TRUE(b);

    // 50 + 60 bytes.
    EXPECT_EQ(m_store->RestoreFromTrash(kim, *a), RestoreResult::OverQuota);
    EXPECT_EQ(ListedKeys(kim), std::vector<long long>{*b});
    EXPECT_EQ(Kept(kim), "[a]");
    // Shrinks b to 10 bytes. With a's 60 that makes 70 of 100, so the same restore now goes
    // through.
    ASSERT_TRUE(m_store->Modify(kim, *b, big("b10", 10)));
    EXPECT_EQ(m_store->RestoreFromTrash(kim, *a), RestoreResult::Restored);

    // 60 + 50 bytes again, through the version this time.
    const long long b50 = m_store->History(kim, *b)->versions.at(0).id;
    EXPECT_EQ(m_store->RestoreVersion(kim, *b, b50), RestoreResult::OverQuota);
    EXPECT_EQ(m_store->Read(kim, *b).value_or(StoredMemo{}).title, "b10");
    // The refused version is still in the history and can be tried again, as happens further down.
    EXPECT_EQ(VersionTitles(kim, *b), std::vector<std::string>{"b50"});
    EXPECT_EQ(Kept(kim), "b50");

    // Two memos already: the count refuses, whatever the bytes.
    ASSERT_TRUE(m_store->Delete(kim, *a));
    ASSERT_TRUE(m_store->Write(kim, big("c", 1)));
    // b and c hold 11 bytes, so a's 60 would fit; it is the third memo that the limit of two
    // refuses.
    EXPECT_EQ(m_store->RestoreFromTrash(kim, *a), RestoreResult::OverQuota);
    // Restoring a version adds no memo, so the full count does not matter: 50 bytes and c's 1 are
    // within the 100.
    EXPECT_EQ(m_store->RestoreVersion(kim, *b, b50), RestoreResult::Restored);

    // Over a lowered quota, a version no larger than the memo still comes back.
    limits.maxBytes = 20;
    // The live memos now hold 51 bytes against a limit of 20; with b10 back they hold 11.
    Open(limits);
    const long long b10 = m_store->History(kim, *b)->versions.at(0).id;
    EXPECT_EQ(m_store->RestoreVersion(kim, *b, b10), RestoreResult::Restored);
    EXPECT_EQ(m_store->Read(kim, *b).value_or(StoredMemo{}).title, "b10");
    EXPECT_EQ(Kept(kim), "[a] b50");
}

// --- Web sessions ---------------------------------------------------------------------------

TEST_P(HistoryTest, AWebSessionLastsWhileItIsUsed) {
    const long long kim = Join("kim");
    EXPECT_EQ(m_store->LoginWeb("kim", "wrong-password", kHomePeer).result, WebLoginResult::Refused);
    // An unknown ID gets the same answer as a wrong password.
    EXPECT_EQ(m_store->LoginWeb("nobody", "password1", kHomePeer).result, WebLoginResult::Refused);
    EXPECT_TRUE(m_store->LoginWeb("kim", "wrong-password", kHomePeer).token.empty());
    // The ID is matched without regard to case, and the session below reports it as it was signed
    // up.
    const auto login = m_store->LoginWeb("KIM", "password1", kHomePeer);
    ASSERT_EQ(login.result, WebLoginResult::LoggedIn);
    ASSERT_EQ(login.token.size(), 32u);

    const auto session = m_store->AuthenticateWeb(login.token);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->member, kim);
    EXPECT_EQ(session->login, "kim");
    EXPECT_EQ(session->csrf, server::MemoStore::CsrfToken(login.token));
    EXPECT_FALSE(m_store->AuthenticateWeb(""));
    EXPECT_FALSE(m_store->AuthenticateWeb(login.token + "x"));
    // The CSRF token is derived from the session token but does not open the session in its place.
    EXPECT_FALSE(m_store->AuthenticateWeb(server::MemoStore::CsrfToken(login.token)));

    // Each use keeps it for another idle period; one idle period unused ends it.
    for (int i = 0; i < 3; ++i) {
        // Three uses 20 minutes apart span an hour, and each starts the idle period again. This
        // needs an idle period longer than 20 minutes.
        Advance(20min);
        EXPECT_TRUE(m_store->AuthenticateWeb(login.token)) << "use " << i;
    }
    // Counted from the last use in the loop, one second more than the idle period allows.
    Advance(server::kWebSessionIdle + 1s);
    EXPECT_FALSE(m_store->AuthenticateWeb(login.token));
}

TEST_P(HistoryTest, LoggingOutEndsOnlyThatWebSession) {
    const long long kim = Join("kim");
    // A login of the memo client, to show that ending a web session does not touch it.
    const auto client = m_store->Login("kim", "password1", kHomePeer);
    ASSERT_TRUE(client);
    const auto first = m_store->LoginWeb("kim", "password1", kHomePeer);
    const auto second = m_store->LoginWeb("kim", "password1", kHomePeer);
    ASSERT_EQ(first.result, WebLoginResult::LoggedIn);
    ASSERT_EQ(second.result, WebLoginResult::LoggedIn);
    // Two logins of the same member get tokens of their own, so one can end without the other.
    EXPECT_NE(first.token, second.token);

    m_store->LogoutWeb(first.token);
    EXPECT_FALSE(m_store->AuthenticateWeb(first.token));
    EXPECT_TRUE(m_store->AuthenticateWeb(second.token));
    EXPECT_EQ(m_store->Authenticate(client->id, client->pw, client->idKey).value_or(0), kim);
    // An empty token and one already logged out are both accepted and end nobody else's session.
    m_store->LogoutWeb("");
    m_store->LogoutWeb(first.token);
    EXPECT_TRUE(m_store->AuthenticateWeb(second.token));
}

TEST(CsrfTokenTest, StablePerTokenDifferentBetweenTokensAndNothingOfTheToken) {
    // CsrfToken is static, so this test needs neither a store nor a database.
    const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
    const std::string csrf = server::MemoStore::CsrfToken(token);
    EXPECT_EQ(csrf, server::MemoStore::CsrfToken(token));
    // Only the last character differs from the token above.
    EXPECT_NE(csrf, server::MemoStore::CsrfToken("AbCdEfGhIjKlMnOpQrStUvWxYz012346"));
    EXPECT_NE(csrf, server::MemoStore::CsrfToken(""));
    // 64 characters, all lower-case hexadecimal as checked next, so the value can be put into a
    // page without escaping.
    ASSERT_EQ(csrf.size(), 64u);
    EXPECT_EQ(csrf.find_first_not_of("0123456789abcdef"), std::string::npos) << csrf;
    EXPECT_EQ(csrf.find(token.substr(0, 8)), std::string::npos);
}

TEST_P(HistoryTest, WebLoginsShareTheLoginThrottle) {
    Join("kim");
    // Five wrong passwords are what it takes: the sixth attempt is throttled before the right
    // password helps.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(m_store->LoginWeb("kim", "wrong", "127.0.21.1").result, WebLoginResult::Refused);
    // Throttled for the ID from that address, the right password included, here and for the client
    // alike; from elsewhere the member goes on.
    EXPECT_EQ(m_store->LoginWeb("kim", "password1", "127.0.21.1").result, WebLoginResult::Throttled);
    EXPECT_FALSE(LogsIn("kim", "password1", "127.0.21.1"));
    // The throttle holds for the ID and the address together, so an outsider's failures do not
    // lock the member out elsewhere.
    EXPECT_EQ(m_store->LoginWeb("kim", "password1", "127.0.22.1").result, WebLoginResult::LoggedIn);
    // After five failures one second is enough for the pair to be let in again.
    Advance(1s);
    EXPECT_EQ(m_store->LoginWeb("kim", "password1", "127.0.21.1").result, WebLoginResult::LoggedIn);

    // Wrong client logins count towards web logins too.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(LogsIn("kim", "wrong", "127.0.23.1"));
    // A third address, so the failures counted here are the client's alone.
    EXPECT_EQ(m_store->LoginWeb("kim", "password1", "127.0.23.1").result, WebLoginResult::Throttled);
}

TUVO_ON_ENGINES(HistoryTest);

// --- What the history page shows of a deleted memo ------------------------------------------

struct FirstLineCase {
    const char* name;
    friend void PrintTo(const FirstLineCase& c, std::ostream* os) { *os << c.name; }
    std::string body;
    std::string shown;
};

std::string Repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The limit is 200 bytes, not characters. "x" and 100 pairs are 201 bytes, so the cut would fall
// inside the last pair and 99 pairs remain, 199 bytes in all. Where trail bytes look like leads,
// only walking from the start tells which is which. A lead with no trail is dropped at the end but
// kept before a character that cannot be its trail. "\x81" and "1" are separate literals because
// "\x811" would read as a single escape.
const FirstLineCase kFirstLines[] = {
    {"up_to_cr_lf", "first\r\nsecond", "first"},
    {"up_to_a_bare_lf", "first\nsecond", "first"},
    {"up_to_a_bare_cr", "first\rsecond", "first"},
    {"one_line", "only", "only"},
    {"empty", "", ""},
    {"a_break_first", "\r\nsecond", ""},
    {"cut_at_the_limit", std::string(250, 'x'), std::string(200, 'x')},
    {"hangul_cut_at_the_limit", "x" + Repeat("\xC7\xD1", 100), "x" + Repeat("\xC7\xD1", 99)},
    {"hangul_ending_at_the_limit", Repeat("\xC7\xD1", 100) + "yz", Repeat("\xC7\xD1", 100)},
    // The 200th byte is a trail that could be a lead too: the pair is whole.
    {"trails_in_the_lead_range", Repeat("\xB0\xB0", 100) + "\xB0", Repeat("\xB0\xB0", 100)},
    {"letter_trails", Repeat("\x81\x41", 100) + "z", Repeat("\x81\x41", 100)},
    {"a_lead_before_the_break", "ab\x81\r\nc", "ab"},
    {"a_lead_before_ascii_stands_alone",
     "\x81"
     "1\x81",
     "\x81"
     "1"},
    {"upper_half_single_bytes", "\x80\xFF", "\x80\xFF"},
};

// Tests a plain function, so it runs without the engines.
class FirstLineTest : public ::testing::TestWithParam<FirstLineCase> {};

TEST_P(FirstLineTest, UpToTheBreakAndNeverHalfACharacter) {
    EXPECT_EQ(server::FirstLine(GetParam().body), GetParam().shown);
}

// The names become parts of the test names, so they have to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FirstLineTest, ::testing::ValuesIn(kFirstLines),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Copying and migrating ------------------------------------------------------------------

class HistoryCopyTest : public ::testing::TestWithParam<CopyCase> {};

// Versions with their ids and trash entries with their keys: restores work on the copy as on the
// original, the counters follow, and a trashed key is never handed out.
TEST_P(HistoryCopyTest, VersionsAndTrashCopyWholeWithTheirIdsAndKeys) {
    const auto& c = GetParam();
    // Either end may need the PostgreSQL cluster, so the test is skipped if one does and it is not
    // available.
    if (c.from == Engine::Postgres || c.to == Engine::Postgres)
        TUVO_SKIP_WITHOUT_CLUSTER(Engine::Postgres);
    TempDir dir;
    // The two databases get separate directories, so a copy from SQLite to SQLite does not meet
    // its own file.
    TestDatabase fromDb(c.from, dir.path() + "/from");
    TestDatabase toDb(c.to, dir.path() + "/to");
    auto from = server::OpenStorage(fromDb.where(), 0);
    auto to = server::OpenStorage(toDb.where(), 0);
    server::MemoStore source(*from, server::MinimumCost());
    ASSERT_EQ(source.SignUp("kim", "password1"), server::SignUpResult::Created);
    ASSERT_EQ(source.SignUp("lee", "password2"), server::SignUpResult::Created);
    const long long kim = from->FindMember("kim")->id;
    const long long lee = from->FindMember("lee")->id;
    // The first body begins with a line break and ends in a pair whose trail is an ASCII letter,
    // both easily lost in a copy. It becomes the oldest version, restored at the end.
    const auto a = source.Write(kim, {"a", "\r\nfirst\x81\x41", 2});
    const auto b = source.Write(lee, {"b", AwkwardBody(), 3});
    const auto gone = source.Write(kim, {"gone", "x", 4});
    ASSERT_TRUE(a && b && gone);
    ASSERT_TRUE(source.Modify(kim, *a, {"a", "second", 2}));
    ASSERT_TRUE(source.Modify(kim, *a, {"a", "third", 5}));
    ASSERT_TRUE(source.Modify(lee, *b, {"b", "later", 3}));
    // Gives the memo a version before it is deleted, so the copy has to carry a version whose memo
    // is only in the trash.
    ASSERT_TRUE(source.Modify(kim, *gone, {"gone", "y", 4}));
    ASSERT_TRUE(source.Delete(kim, *gone));

    // Members go first, as the rows copied after them carry their ids.
    for (auto page = from->Members(0, 10); !page.empty(); page = from->Members(page.back().id, 10))
        to->ImportMembers(page);
    for (auto page = from->Memos(0, 10); !page.empty(); page = from->Memos(page.back().key, 10))
        to->ImportMemos(page);
    // One row to a page, so the step from one id to the next is taken for each row. The trash
    // below is read the same way.
    for (auto page = from->AllVersions(0, 1); !page.empty(); page = from->AllVersions(page.back().version.id, 1))
        to->ImportVersions(page);
    for (auto page = from->AllTrash(0, 1); !page.empty(); page = from->AllTrash(page.back().memo.key, 1))
        to->ImportTrash(page);
    EXPECT_EQ(to->LastKey(), *gone) << "a trashed key counts as handed out";

    const auto versions = [](server::Storage& s) {
        std::vector<std::pair<long long, VersionFields>> rows;
        for (const auto& [member, v] : s.AllVersions(0, 100))
            rows.emplace_back(member, Fields(v));
        return rows;
    };
    // Compares ids, dates and both stamps as well as the texts, together with the member each
    // version belongs to.
    EXPECT_EQ(versions(*to), versions(*from));
    const auto trash = [](server::Storage& s) {
        std::vector<std::tuple<long long, long long, std::string, std::string, int, std::string, long long, long long>>
            rows;
        for (const auto& [m, deleted] : s.AllTrash(0, 100))
            rows.emplace_back(m.key, m.member, m.title, m.body, m.colour, m.date, m.stored, deleted);
        return rows;
    };
    EXPECT_EQ(trash(*to), trash(*from));
    // The two versions of "a" have the same title. KeptTitles also checks that the counter in the
    // new database was built up by the imports.
    EXPECT_EQ(KeptTitles(*to, toDb, kim), "[gone] a a gone");
    EXPECT_EQ(KeptTitles(*to, toDb, lee), "b");

    server::MemoStore copy(*to, server::MinimumCost());
    const auto aVersions = copy.History(kim, *a);
    ASSERT_TRUE(aVersions);
    const auto fields = [](const std::vector<server::VersionRow>& rows) {
        std::vector<VersionFields> out;
        for (const auto& v : rows)
            out.push_back(Fields(v));
        return out;
    };
    EXPECT_EQ(fields(aVersions->versions), fields(source.History(kim, *a)->versions));
    // The id was read from the copy and is the oldest version's, so this works only if ids and
    // memo keys still fit together there.
    EXPECT_EQ(copy.RestoreVersion(kim, *a, aVersions->versions.back().id), RestoreResult::Restored);
    EXPECT_EQ(copy.Read(kim, *a).value_or(StoredMemo{}).body, "\r\nfirst\x81\x41");
    EXPECT_EQ(copy.RestoreFromTrash(kim, *gone), RestoreResult::Restored);
    // The version came across separately from the trash entry and has to be found again under the
    // restored key.
    EXPECT_EQ(copy.History(kim, *gone)->versions.size(), 1u);
    // The highest key came over as a trash entry, so the new database had to learn it from the
    // import.
    EXPECT_GT(copy.Write(lee, {"new", "x", 1}).value_or(0), *gone);
}

const CopyCase kHistoryCopies[] = {
    {"sqlite_to_sqlite", Engine::Sqlite, Engine::Sqlite},
    {"sqlite_to_postgresql", Engine::Sqlite, Engine::Postgres},
    {"postgresql_to_sqlite", Engine::Postgres, Engine::Sqlite},
};

INSTANTIATE_TEST_SUITE_P(Cases, HistoryCopyTest, ::testing::ValuesIn(kHistoryCopies),
                         [](const auto& p) { return std::string(p.param.name); });

class HistoryMigrationTest : public StoreTest {};

// A database of the schema before versions and the trash takes the step with every memo as it
// was, and keeps history from then on.
TEST_P(HistoryMigrationTest, ADatabaseOfThePreviousSchemaMigratesWithItsMemosIntact) {
    const long long kim = Join("kim");
    const auto a = m_store->Write(kim, {"\xC7\xD1\xB1\xDB", AwkwardBody(), 4});
    const auto b = m_store->Write(kim, {"second", "", 6});
    const auto deleted = m_store->Write(kim, {"deleted", "x", 1});
    ASSERT_TRUE(a && b && deleted);
    // This was the highest key given out. Its trash entry vanishes with the table below, so
    // nothing but the database's own record can keep the key from being used again.
    ASSERT_TRUE(m_store->Delete(kim, *deleted));
    const auto before = m_store->List(kim);
    // The store goes before the storage it works on, and both are closed before the schema is
    // changed under them.
    m_store.reset();
    m_storage.reset();
    // The last login came later still: undone as well.
    for (const char* sql :
         {"DROP TABLE memo_versions", "DROP TABLE trash", "DROP TABLE web_sessions",
          "ALTER TABLE members DROP COLUMN history_bytes", "ALTER TABLE members DROP COLUMN last_login"})
        m_database->Execute(sql);
    // The engines number their steps differently: the earlier schema is version 2 on SQLite and 1
    // on PostgreSQL. SQLite also holds the number in user_version, which has to be set back along
    // with the table.
    if (engine() == Engine::Sqlite) {
        m_database->Execute("DELETE FROM schema_migrations WHERE version >= 3");
        m_database->Execute("PRAGMA user_version = 2");
    } else {
        m_database->Execute("DELETE FROM schema_migrations WHERE version >= 2");
    }

    // Opening the database is what runs the missing steps.
    Open();
    EXPECT_EQ(Entries(m_store->List(kim)), Entries(before));
    EXPECT_EQ(m_store->Read(kim, *a).value_or(StoredMemo{}).body, AwkwardBody());
    // Sets the last login that is checked below; the column was dropped, so the value cannot be
    // left from before.
    EXPECT_TRUE(LogsIn("kim", "password1"));
    const auto members = m_store->Members();
    ASSERT_EQ(members.size(), 1U);
    EXPECT_GT(members[0].lastLogin, 0) << "the login after the migration is recorded";
    EXPECT_EQ(members[0].memos, 2);
    // The migrated member starts with no history, and the new counter must stand at zero to match.
    EXPECT_EQ(KeptTitles(*m_storage, *m_database, kim), "");

    ASSERT_TRUE(m_store->Modify(kim, *a, {"changed", "x", 1}));
    ASSERT_TRUE(m_store->Delete(kim, *b));
    // The old title is now a version and "second" a trash entry, so both new tables and the
    // counter work. "[" sorts before the upper-half bytes.
    EXPECT_EQ(KeptTitles(*m_storage, *m_database, kim), "[second] \xC7\xD1\xB1\xDB");
    EXPECT_GT(m_store->Write(kim, {"new", "x", 1}).value_or(0), *deleted);
    // Needs the web sessions table that was dropped above.
    EXPECT_EQ(m_store->LoginWeb("kim", "password1", kHomePeer).result, WebLoginResult::LoggedIn);
}

TUVO_ON_ENGINES(HistoryMigrationTest);

} // namespace
} // namespace tuvo::test
