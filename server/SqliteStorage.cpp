/*
 * Keeps members, sessions, memos and login failure counts in one SQLite file. The constructor
 * brings the schema up to date first, so the other methods can rely on all tables and columns
 * being there. Lookups borrow a connection with Acquire; changes take AcquireWriter, and those of
 * several statements share one Transaction that counts only once Commit is reached. Quota and
 * throttling rules come in as callbacks and run inside that transaction, so a decision and the
 * write that follows it see the same rows. For copying a whole store, the paged readers hand out
 * raw rows and the Import methods put them back, members before memos, with LastKey and
 * ReserveKeysThrough carrying over the key counter.
 */
#include "SqliteStorage.h"

#include <chrono>
#include <set>

namespace tuvo::server {
namespace {

// Memo titles and texts are code page 949 bytes, kept as BLOBs so no layer ever treats them as
// UTF-8. AUTOINCREMENT: a deleted memo's key is never handed out again, so a pad still open on an
// old key can never overwrite somebody's new memo. Session secrets are stored as digests only.
constexpr const char* kVersion1[] = {
    "CREATE TABLE members ("
    " id INTEGER PRIMARY KEY,"
    " login TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    " pw_hash TEXT NOT NULL,"
    " created INTEGER NOT NULL)",
    "CREATE TABLE sessions ("
    " pw_digest BLOB PRIMARY KEY,"
    " idkey_digest BLOB NOT NULL,"
    " member INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE,"
    " created INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE INDEX sessions_by_member ON sessions(member, created)",
    "CREATE TABLE memos ("
    " mkey INTEGER PRIMARY KEY AUTOINCREMENT,"
    " member INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE,"
    " title BLOB NOT NULL,"
    " body BLOB NOT NULL,"
    " color INTEGER NOT NULL CHECK (color BETWEEN 1 AND 6),"
    " mdate TEXT NOT NULL,"
    " stored INTEGER NOT NULL)",
    "CREATE INDEX memos_by_member ON memos(member, stored DESC, mkey DESC)",
    "PRAGMA user_version = 1",
};

// Session use times, quota counters (members.memo_count and memo_bytes follow every store in its
// own transaction, so quotas are checked without summing the member's memos) and login throttling:
// failures per subject ("id:" plus the lower-cased member ID, or "peer:" plus the address).
constexpr const char* kVersion2[] = {
    "ALTER TABLE sessions ADD COLUMN last_used INTEGER NOT NULL DEFAULT 0",
    "UPDATE sessions SET last_used = created",
    "CREATE INDEX sessions_by_last_use ON sessions(last_used)",
    "ALTER TABLE members ADD COLUMN memo_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE members ADD COLUMN memo_bytes INTEGER NOT NULL DEFAULT 0",
    "UPDATE members SET"
    " memo_count = (SELECT COUNT(*) FROM memos WHERE memos.member = members.id),"
    " memo_bytes = (SELECT COALESCE(SUM(LENGTH(title) + LENGTH(body)), 0) FROM memos WHERE memos.member = members.id)",
    "CREATE TABLE login_failures ("
    " subject TEXT PRIMARY KEY,"
    " failures INTEGER NOT NULL,"
    " window_start INTEGER NOT NULL,"
    " last_failure INTEGER NOT NULL)",
    "CREATE INDEX login_failures_by_age ON login_failures(last_failure)",
    // Builds without the migrations table read this one and refuse a schema they do not know.
    "PRAGMA user_version = 2",
};

// A half-open range of SQL statements pointing into one of the static arrays above, so nothing is
// owned here. It lets arrays of different lengths sit in one table.
struct Step {
    const char* const* begin;
    const char* const* end;
};

// Entry v takes a file from schema v to v + 1: entry 0 builds version 1 in a fresh file, entry 1
// upgrades 1 to 2. The position is the version, so a new step goes at the end and existing ones
// keep their place.
constexpr Step kSteps[] = {
    {std::begin(kVersion1), std::end(kVersion1)},
    {std::begin(kVersion2), std::end(kVersion2)},
};
// Migrate indexes kSteps with versions below kSchemaVersion; raising the constant without adding a
// step would read past the end, so it must not compile.
static_assert(std::size(kSteps) == SqliteStorage::kSchemaVersion);

// Wall-clock microseconds since the Unix epoch. Used only to stamp schema_migrations.applied; the
// times of members, sessions and memos come from the caller.
long long NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Must agree with LENGTH(title) + LENGTH(body) in the SQL, because both feed memo_bytes. They
// agree because the texts are bound as BLOBs, for which LENGTH counts bytes: a 5-byte title and a
// 20-byte body give 25 either way. Bound as TEXT, LENGTH would count characters and the total
// would drift.
long long Size(const StoredMemo& memo) {
    return static_cast<long long>(memo.title.size() + memo.body.size());
}

} // namespace

// An exception from Migrate leaves the constructor, so no object ever exists on a file whose
// schema could not be brought up to date.
SqliteStorage::SqliteStorage(std::string path, std::size_t connections) : m_db(std::move(path), connections) {
    Migrate();
}

// Each step in a write transaction of its own, so processes opening the file together apply it
// once; the step and its row in schema_migrations commit together. Files from before the table
// carry their version in user_version, which is taken over as the steps already applied.
void SqliteStorage::Migrate() {
    // The writer is kept across all rounds of the loop, while the transactions begin and end
    // inside it.
    auto db = m_db.AcquireWriter();
    for (;;) {
        // One round applies at most one step, then the version is read afresh, since another
        // process may have moved the file on between two transactions. A fresh file takes three
        // rounds: 0 to 1, 1 to 2, and a last one that finds nothing to do.
        Transaction tx(*db);
        db->Prepare("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY,"
                    " applied INTEGER NOT NULL)")
            .Run();
        long long version = 0;
        {
            auto q = db->Prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
            if (q.Step())
                version = q.Int(0);
        }
        // An empty table means either a fresh file or one that predates the table. With
        // user_version 1, row 1 is recorded here and the round goes on with kSteps[1]; with
        // user_version 0 the loop adds nothing and kSteps[0] runs.
        if (version == 0) {
            auto q = db->Prepare("PRAGMA user_version");
            const long long legacy = q.Step() ? q.Int(0) : 0;
            for (long long v = 1; v <= legacy; ++v)
                db->Prepare("INSERT INTO schema_migrations (version, applied) VALUES (?1, ?2)")
                    .Bind(1, v)
                    .Bind(2, NowMicros())
                    .Run();
            version = legacy;
        }
        // Checked after the takeover, so a version that is too high is refused whether it came
        // from the table or from user_version. The throw comes before Commit and before any step
        // has run.
        if (version > kSchemaVersion)
            throw SqliteError(m_db.path() + " was written by a newer tuvo-service (schema " + std::to_string(version) +
                              ")");
        // Commit is needed even though no step ran: a file with user_version 2 and no table has
        // just had its rows 1 and 2 added in this transaction.
        if (version == kSchemaVersion) {
            tx.Commit();
            return;
        }
        const Step& step = kSteps[version];
        // The last statement of a step sets user_version. SQLite keeps that number in the database
        // file itself, so it commits or rolls back together with the tables.
        for (auto sql = step.begin; sql != step.end; ++sql)
            db->Prepare(*sql).Run();
        db->Prepare("INSERT INTO schema_migrations (version, applied) VALUES (?1, ?2)")
            .Bind(1, version + 1)
            .Bind(2, NowMicros())
            .Run();
        tx.Commit();
    }
}

std::string SqliteStorage::Describe() const {
    return m_db.path();
}

// Asks a table that Migrate creates, so true means the file could be opened and read and has its
// schema, not just that a connection exists. COUNT(*) yields a row even for an empty table.
// Failures to connect or to query become false instead of reaching the caller.
bool SqliteStorage::Reachable() {
    try {
        auto db = m_db.Acquire();
        auto q = db->Prepare("SELECT COUNT(*) FROM schema_migrations");
        return q.Step();
    } catch (const std::exception&) {
        return false;
    }
}

// The login column is COLLATE NOCASE, so ASCII case is ignored: a search for "KIM" finds "kim",
// and the row carries the spelling used at sign-up, not the one asked for.
std::optional<MemberRow> SqliteStorage::FindMember(std::string_view login) {
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT id, login, pw_hash FROM members WHERE login = ?1");
    if (!q.BindText(1, login).Step())
        return std::nullopt;
    // Result columns count from 0, while the bound parameters ?1, ?2 count from 1.
    return MemberRow{q.Int(0), q.Bytes(1), q.Bytes(2)};
}

// Returns false when the login is taken, also in another letter case. The look-up and the INSERT
// share one write transaction, so two sign-ups for the same login take turns and the later one
// gets false instead of a UNIQUE error.
bool SqliteStorage::AddMember(std::string_view login, std::string_view pwHash, long long now) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    {
        auto q = db->Prepare("SELECT 1 FROM members WHERE login = ?1");
        if (q.BindText(1, login).Step())
            return false;
    }
    db->Prepare("INSERT INTO members (login, pw_hash, created) VALUES (?1, ?2, ?3)")
        .BindText(1, login)
        .BindText(2, pwHash)
        .Bind(3, now)
        .Run();
    tx.Commit();
    return true;
}

// A single statement that either inserts or overwrites, so it needs no transaction of its own. An
// existing member keeps the row id, login spelling, creation time, memos and sessions; only the
// hash changes, and now is ignored.
void SqliteStorage::PutMember(std::string_view login, std::string_view pwHash, long long now) {
    auto db = m_db.AcquireWriter();
    db->Prepare("INSERT INTO members (login, pw_hash, created) VALUES (?1, ?2, ?3)"
                " ON CONFLICT (login) DO UPDATE SET pw_hash = excluded.pw_hash")
        .BindText(1, login)
        .BindText(2, pwHash)
        .Bind(3, now)
        .Run();
}

// Compare and swap: the new hash is stored only if the row still holds the expected one. If two
// changes start from the same old hash, the first wins and the second matches no row and returns
// false, as does an unknown member. Ending the sessions and clearing the failure count commit
// together with the new hash.
bool SqliteStorage::ReplaceHash(long long member, std::string_view expected, std::string_view next, bool endSessions,
                                std::string_view clearSubject) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    db->Prepare("UPDATE members SET pw_hash = ?1 WHERE id = ?2 AND pw_hash = ?3")
        .BindText(1, next)
        .Bind(2, member)
        .BindText(3, expected)
        .Run();
    // Has to be read before the DELETEs below, which set the count anew. SQLite counts matched
    // rows, so a next equal to expected still gives 1.
    if (db->Changes() != 1)
        return false;
    if (endSessions)
        db->Prepare("DELETE FROM sessions WHERE member = ?1").Bind(1, member).Run();
    db->Prepare("DELETE FROM login_failures WHERE subject = ?1").BindText(1, clearSubject).Run();
    tx.Commit();
    return true;
}

// The result runs parallel to subjects: one entry for each, in the same order, empty where no
// failure is on record. Callers can therefore match them by index.
std::vector<std::optional<FailureRecord>> SqliteStorage::Failures(const std::vector<std::string>& subjects) {
    std::vector<std::optional<FailureRecord>> out;
    auto db = m_db.Acquire();
    for (const auto& subject : subjects) {
        auto q = db->Prepare("SELECT failures, window_start, last_failure FROM login_failures WHERE subject = ?1");
        if (q.BindText(1, subject).Step())
            out.emplace_back(FailureRecord{q.Int(0), q.Int(1), q.Int(2)});
        else
            out.emplace_back();
    }
    return out;
}

// Reads, computes and writes back inside one write transaction, so failures arriving together are
// all counted: two at once on a count of 3 give 4 and then 5, not 4 twice. The results are in the
// order of subjects. A subject listed twice is counted twice, as the second pass reads what the
// first wrote.
std::vector<FailureRecord> SqliteStorage::AddFailures(const std::vector<std::string>& subjects, const NextFailure& next,
                                                      long long forgetBefore) {
    std::vector<FailureRecord> written;
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    for (const auto& subject : subjects) {
        std::optional<FailureRecord> record;
        {
            auto q = db->Prepare("SELECT failures, window_start, last_failure FROM login_failures WHERE subject = ?1");
            if (q.BindText(1, subject).Step())
                record = FailureRecord{q.Int(0), q.Int(1), q.Int(2)};
        }
        // The policy lives in the callback: it gets the stored record, or an empty optional for a
        // first failure, and decides on the count and on when a window starts over.
        const FailureRecord after = next(record);
        db->Prepare("INSERT INTO login_failures (subject, failures, window_start, last_failure)"
                    " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (subject) DO UPDATE SET"
                    " failures = excluded.failures, window_start = excluded.window_start,"
                    " last_failure = excluded.last_failure")
            .BindText(1, subject)
            .Bind(2, after.failures)
            .Bind(3, after.windowStart)
            .Bind(4, after.lastFailure)
            .Run();
        written.push_back(after);
    }
    // Drops stale records of all subjects, not just the ones passed in, so the table does not keep
    // growing with old addresses and IDs. A record exactly at forgetBefore stays.
    db->Prepare("DELETE FROM login_failures WHERE last_failure < ?1").Bind(1, forgetBefore).Run();
    tx.Commit();
    return written;
}

// Adds the session, then trims. The order matters: the new row counts towards keepPerMember, so
// with a limit of 100 and 100 sessions present the INSERT makes 101 and the oldest one goes.
// Trimming first would leave one too many.
void SqliteStorage::OpenSession(const NewSession& session, long long keepPerMember, long long expireBefore,
                                std::string_view clearSubject) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    // ?4 fills both created and last_used, so a session that is never touched again ages from its
    // login.
    db->Prepare("INSERT INTO sessions (pw_digest, idkey_digest, member, created, last_used)"
                " VALUES (?1, ?2, ?3, ?4, ?4)")
        .BindBlob(1, session.pwDigest)
        .BindBlob(2, session.idKeyDigest)
        .Bind(3, session.member)
        .Bind(4, session.now)
        .Run();
    // "Oldest" goes by created, not by last use: a session in daily use still goes once enough
    // newer logins exist. NOT IN works here because pw_digest, as the key of a WITHOUT ROWID
    // table, can never be NULL.
    db->Prepare("DELETE FROM sessions WHERE member = ?1 AND pw_digest NOT IN"
                " (SELECT pw_digest FROM sessions WHERE member = ?1 ORDER BY created DESC LIMIT ?2)")
        .Bind(1, session.member)
        .Bind(2, keepPerMember)
        .Run();
    // Sweeps expired sessions of all members, found through the index on last_used. Each login
    // thus cleans up for everybody.
    db->Prepare("DELETE FROM sessions WHERE last_used < ?1").Bind(1, expireBefore).Run();
    db->Prepare("DELETE FROM login_failures WHERE subject = ?1").BindText(1, clearSubject).Run();
    tx.Commit();
}

// Both digests must belong to the same row; a right pw_digest with another session's idkey_digest
// finds nothing. No age limit is applied here: last_used is handed back so that the caller can
// judge it.
std::optional<SessionRow> SqliteStorage::FindSession(std::string_view pwDigest, std::string_view idKeyDigest) {
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT m.id, m.login, s.last_used FROM sessions s JOIN members m ON m.id = s.member"
                         " WHERE s.pw_digest = ?1 AND s.idkey_digest = ?2");
    if (!q.BindBlob(1, pwDigest).BindBlob(2, idKeyDigest).Step())
        return std::nullopt;
    return SessionRow{q.Int(0), q.Bytes(1), q.Int(2)};
}

// The condition on last_used lets the time move forward only. Of two requests finishing out of
// order, say 500 and then 400, the second changes nothing. A session that has ended meanwhile
// matches no row and is not brought back.
void SqliteStorage::TouchSession(std::string_view pwDigest, long long now) {
    auto db = m_db.AcquireWriter();
    db->Prepare("UPDATE sessions SET last_used = ?1 WHERE pw_digest = ?2 AND last_used < ?1")
        .Bind(1, now)
        .BindBlob(2, pwDigest)
        .Run();
}

// Hands out memos newest first, starting just behind the cursor, and returns how many rows were
// handed over. A page shorter than limit means the end of the list, unless the callback stopped
// it. The connection stays borrowed while the callback runs.
std::size_t SqliteStorage::ListPage(long long member, const ListCursor& after, std::size_t limit,
                                    const std::function<bool(ListRow&& row)>& row) {
    auto db = m_db.Acquire();
    // mkey breaks ties between memos stored at the same time, so none is skipped or repeated at a
    // page border. After a cursor of stored 500, key 7, the rows (500, 6) and (499, 90) follow,
    // but (500, 8) does not. The stored <= ?2 part is implied by the rest and gives the index on
    // (member, stored, mkey) a plain range to start from.
    auto q = db->Prepare("SELECT mkey, title, mdate, color, stored FROM memos WHERE member = ?1"
                         " AND stored <= ?2 AND (stored < ?2 OR mkey < ?3)"
                         " ORDER BY stored DESC, mkey DESC LIMIT ?4");
    q.Bind(1, member).Bind(2, after.stored).Bind(3, after.key).Bind(4, static_cast<long long>(limit));
    std::size_t handed = 0;
    while (q.Step()) {
        // Counted before the call, so the row at which the callback says stop is included.
        ++handed;
        if (!row({q.Int(0), q.Bytes(1), q.Bytes(2), static_cast<int>(q.Int(3)), q.Int(4)}))
            break;
    }
    return handed;
}

// The member is part of the condition, so another member's key gives the same nullopt as a key
// that does not exist.
std::optional<StoredMemo> SqliteStorage::ReadMemo(long long member, long long key) {
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT title, body, color FROM memos WHERE mkey = ?1 AND member = ?2");
    if (!q.Bind(1, key).Bind(2, member).Step())
        return std::nullopt;
    return StoredMemo{q.Bytes(0), q.Bytes(1), static_cast<int>(q.Int(2))};
}

// Returns nullopt both for an unknown member and for a refused quota; nothing has been written at
// that point.
std::optional<long long> SqliteStorage::AddMemo(long long member, const StoredMemo& memo, const MemoStamp& stamp,
                                                const QuotaCheck& allow) {
    auto db = m_db.AcquireWriter();
    // The quota is read and the memo added in one write transaction: stores running side by side
    // (here or in another process on the same file) take turns and cannot both slip under it.
    Transaction tx(*db);
    {
        auto q = db->Prepare("SELECT memo_count, memo_bytes FROM members WHERE id = ?1");
        // The second argument is the size of the memo being replaced, 0 for a new one. The new
        // memo's own size is not passed, so the callback has to know it already.
        if (!q.Bind(1, member).Step() || !allow(MemberUsage{q.Int(0), q.Int(1)}, 0))
            return std::nullopt;
    }
    db->Prepare("INSERT INTO memos (member, title, body, color, mdate, stored) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .Bind(1, member)
        .BindBlob(2, memo.title)
        .BindBlob(3, memo.body)
        .Bind(4, memo.colour)
        .BindText(5, stamp.date)
        .Bind(6, stamp.stored)
        .Run();
    const long long key = db->LastInsertId();
    db->Prepare("UPDATE members SET memo_count = memo_count + 1, memo_bytes = memo_bytes + ?2 WHERE id = ?1")
        .Bind(1, member)
        .Bind(2, Size(memo))
        .Run();
    tx.Commit();
    return key;
}

// Overwrites a memo in place under its old key; the new stored time moves it within the list.
// False means no such memo, another member's memo or a refused quota, and the caller cannot tell
// which. All the checks come before the first write.
bool SqliteStorage::ChangeMemo(long long member, long long key, const StoredMemo& memo, const MemoStamp& stamp,
                           const QuotaCheck& allow, const HistoryPolicy& /*history*/) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    long long oldSize = 0;
    {
        auto q = db->Prepare("SELECT LENGTH(title) + LENGTH(body) FROM memos WHERE mkey = ?1 AND member = ?2");
        if (!q.Bind(1, key).Bind(2, member).Step())
            return false;
        // Kept from before the UPDATE, for the quota check and for the counter below; afterwards
        // the old length is gone.
        oldSize = q.Int(0);
    }
    {
        auto q = db->Prepare("SELECT memo_count, memo_bytes FROM members WHERE id = ?1");
        if (!q.Bind(1, member).Step() || !allow(MemberUsage{q.Int(0), q.Int(1)}, oldSize))
            return false;
    }
    db->Prepare("UPDATE memos SET title = ?1, body = ?2, color = ?3, mdate = ?4, stored = ?5"
                " WHERE mkey = ?6 AND member = ?7")
        .BindBlob(1, memo.title)
        .BindBlob(2, memo.body)
        .Bind(3, memo.colour)
        .BindText(4, stamp.date)
        .Bind(5, stamp.stored)
        .Bind(6, key)
        .Bind(7, member)
        .Run();
    // Only the difference is booked, and it may be negative: a memo going from 300 to 120 bytes
    // adds -180. memo_count stays as it is.
    db->Prepare("UPDATE members SET memo_bytes = memo_bytes + ?2 WHERE id = ?1")
        .Bind(1, member)
        .Bind(2, Size(memo) - oldSize)
        .Run();
    tx.Commit();
    return true;
}

// The size is read first because the counter needs it once the row is gone. Deleting the same key
// twice returns false the second time, before the counters are touched, so they cannot be lowered
// twice for one memo.
bool SqliteStorage::DeleteMemo(long long member, long long key, const HistoryPolicy& /*history*/) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    long long size = 0;
    {
        auto q = db->Prepare("SELECT LENGTH(title) + LENGTH(body) FROM memos WHERE mkey = ?1 AND member = ?2");
        if (!q.Bind(1, key).Bind(2, member).Step())
            return false;
        size = q.Int(0);
    }
    db->Prepare("DELETE FROM memos WHERE mkey = ?1 AND member = ?2").Bind(1, key).Bind(2, member).Run();
    db->Prepare("UPDATE members SET memo_count = memo_count - 1, memo_bytes = memo_bytes - ?2 WHERE id = ?1")
        .Bind(1, member)
        .Bind(2, size)
        .Run();
    tx.Commit();
    return true;
}

// One page of members by ascending id. Pass the last id received to get the next page; an empty
// page ends the walk. Paging by id rather than by offset keeps the place when rows are added or
// removed in between.
std::vector<MemberData> SqliteStorage::Members(long long afterId, std::size_t limit) {
    std::vector<MemberData> out;
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT id, login, pw_hash, created FROM members WHERE id > ?1 ORDER BY id LIMIT ?2");
    q.Bind(1, afterId).Bind(2, static_cast<long long>(limit));
    while (q.Step())
        out.push_back({q.Int(0), q.Bytes(1), q.Bytes(2), q.Int(3)});
    return out;
}

// Pages over the memos of all members by key. Editing a memo keeps its key and new memos get
// higher ones, so changes during the walk do not shift the pages.
std::vector<MemoData> SqliteStorage::Memos(long long afterKey, std::size_t limit) {
    std::vector<MemoData> out;
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT mkey, member, title, body, color, mdate, stored FROM memos WHERE mkey > ?1"
                         " ORDER BY mkey LIMIT ?2");
    q.Bind(1, afterKey).Bind(2, static_cast<long long>(limit));
    while (q.Step())
        out.push_back({q.Int(0), q.Int(1), q.Bytes(2), q.Bytes(3), static_cast<int>(q.Int(4)), q.Bytes(5), q.Int(6)});
    return out;
}

// Pages in byte order of the digest, which has nothing to do with age: a session opened during the
// walk is missed if its digest sorts before the current position.
std::vector<SessionData> SqliteStorage::Sessions(std::string_view afterDigest, std::size_t limit) {
    std::vector<SessionData> out;
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT pw_digest, idkey_digest, member, created, last_used FROM sessions"
                         " WHERE pw_digest > ?1 ORDER BY pw_digest LIMIT ?2");
    q.BindBlob(1, afterDigest).Bind(2, static_cast<long long>(limit));
    while (q.Step())
        out.push_back({q.Bytes(0), q.Bytes(1), q.Int(2), q.Int(3), q.Int(4)});
    return out;
}

// The highest key ever handed out, not the highest present: if keys 1 to 9 were given and 9 was
// deleted, the counter says 9 while the table's maximum is 8. Both COALESCE calls are needed,
// since SQLite's two-argument MAX is NULL if either side is, and sqlite_sequence has no memos row
// before the first insert.
long long SqliteStorage::LastKey() {
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'memos'), 0),"
                         " COALESCE((SELECT MAX(mkey) FROM memos), 0))");
    return q.Step() ? q.Int(0) : 0;
}

// Keeps the given ids, because memos and sessions refer to them. The batch is all or nothing: a
// duplicate id or login keeps the whole of it out. The memo counters start at their default of 0
// and are filled by ImportMemos.
void SqliteStorage::ImportMembers(const std::vector<MemberData>& members) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    for (const auto& m : members)
        db->Prepare("INSERT INTO members (id, login, pw_hash, created) VALUES (?1, ?2, ?3, ?4)")
            .Bind(1, m.id)
            .BindText(2, m.login)
            .BindText(3, m.pwHash)
            .Bind(4, m.created)
            .Run();
    tx.Commit();
}

// The members have to be in place first, or the counter update at the end finds no row to change.
// Keys are kept as given.
void SqliteStorage::ImportMemos(const std::vector<MemoData>& memos) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    std::set<long long> members;
    for (const auto& m : memos) {
        db->Prepare("INSERT INTO memos (mkey, member, title, body, color, mdate, stored)"
                    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
            .Bind(1, m.key)
            .Bind(2, m.member)
            .BindBlob(3, m.title)
            .BindBlob(4, m.body)
            .Bind(5, m.colour)
            .BindText(6, m.date)
            .Bind(7, m.stored)
            .Run();
        members.insert(m.member);
    }
    // Recounts from the table instead of adding up the batch, so a member whose memos are spread
    // over several batches ends with the right totals. The set makes this one update per member,
    // however many memos the batch holds.
    for (const long long member : members)
        db->Prepare("UPDATE members SET"
                    " memo_count = (SELECT COUNT(*) FROM memos WHERE member = ?1),"
                    " memo_bytes = (SELECT COALESCE(SUM(LENGTH(title) + LENGTH(body)), 0) FROM memos"
                    " WHERE member = ?1) WHERE id = ?1")
            .Bind(1, member)
            .Run();
    tx.Commit();
}

// Takes both times over as they are, so imported sessions keep their age. The limit per member and
// the expiry are not applied here; OpenSession does that at a later login.
void SqliteStorage::ImportSessions(const std::vector<SessionData>& sessions) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    for (const auto& s : sessions)
        db->Prepare("INSERT INTO sessions (pw_digest, idkey_digest, member, created, last_used)"
                    " VALUES (?1, ?2, ?3, ?4, ?5)")
            .BindBlob(1, s.pwDigest)
            .BindBlob(2, s.idKeyDigest)
            .Bind(3, s.member)
            .Bind(4, s.created)
            .Bind(5, s.lastUsed)
            .Run();
    tx.Commit();
}

// Makes the next memo key larger than lastKey, and never lowers the counter. With lastKey 40, a
// counter of 12 becomes 40 and the next memo gets 41, while a counter of 50 stays.
void SqliteStorage::ReserveKeysThrough(long long lastKey) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    // AUTOINCREMENT hands out one more than the larger of this row and the largest key.
    db->Prepare("UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'memos' AND seq < ?1").Bind(1, lastKey).Run();
    // No change means either that the counter is already high enough or that its row does not
    // exist yet; NOT EXISTS tells the two apart. An ON CONFLICT clause would not do, as
    // sqlite_sequence has no unique key on name.
    if (db->Changes() == 0)
        db->Prepare("INSERT INTO sqlite_sequence (name, seq) SELECT 'memos', ?1"
                    " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'memos')")
            .Bind(1, lastKey)
            .Run();
    tx.Commit();
}

// STUB: history and trash, web sessions (being built).
std::vector<TrashRow> SqliteStorage::Trash(long long, std::size_t, std::size_t) { throw StorageError("not built yet"); }
std::vector<VersionedMemo> SqliteStorage::VersionedMemos(long long, std::size_t) { throw StorageError("not built yet"); }
std::vector<VersionRow> SqliteStorage::Versions(long long, long long) { throw StorageError("not built yet"); }
RestoreResult SqliteStorage::RestoreTrash(long long, long long, const QuotaCheck&) { throw StorageError("not built yet"); }
RestoreResult SqliteStorage::RestoreVersion(long long, long long, long long, const MemoStamp&, const QuotaCheck&,
                                    const HistoryPolicy&) { throw StorageError("not built yet"); }
std::size_t SqliteStorage::PurgeHistory(long long, std::size_t) { return 0; }
void SqliteStorage::OpenWebSession(std::string_view, long long, long long, long long) { throw StorageError("not built yet"); }
std::optional<WebSessionRow> SqliteStorage::FindWebSession(std::string_view) { throw StorageError("not built yet"); }
void SqliteStorage::TouchWebSession(std::string_view, long long) { throw StorageError("not built yet"); }
void SqliteStorage::EndWebSession(std::string_view) { throw StorageError("not built yet"); }
std::vector<VersionData> SqliteStorage::AllVersions(long long, std::size_t) { return {}; }
std::vector<TrashData> SqliteStorage::AllTrash(long long, std::size_t) { return {}; }
void SqliteStorage::ImportVersions(const std::vector<VersionData>&) { throw StorageError("not built yet"); }
void SqliteStorage::ImportTrash(const std::vector<TrashData>&) { throw StorageError("not built yet"); }

} // namespace tuvo::server
