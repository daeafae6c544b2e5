#include "SqliteStorage.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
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

// Version history, the trash and the history page's web sessions. A version is the memo as it
// was before a change, under the memo's key (live or in the trash); ids come from AUTOINCREMENT so
// a page still showing a version never names another one after it went. The trash keeps a deleted
// memo's row whole under its key. members.history_bytes counts the title and body bytes of a
// member's versions and trash together, kept in each change's own transaction like memo_bytes, so
// the cap is checked without summing. Indexes: a memo's versions (the per-memo limit), a member's
// by age (the cap) and everybody's by age (expiry); the same two for the trash.
constexpr const char* kVersion3[] = {
    "CREATE TABLE memo_versions ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " member INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE,"
    " mkey INTEGER NOT NULL,"
    " title BLOB NOT NULL,"
    " body BLOB NOT NULL,"
    " color INTEGER NOT NULL CHECK (color BETWEEN 1 AND 6),"
    " mdate TEXT NOT NULL,"
    " stored INTEGER NOT NULL,"
    " replaced INTEGER NOT NULL)",
    "CREATE INDEX memo_versions_by_key ON memo_versions(mkey)",
    "CREATE INDEX memo_versions_by_member ON memo_versions(member, replaced)",
    "CREATE INDEX memo_versions_by_age ON memo_versions(replaced)",
    "CREATE TABLE trash ("
    " mkey INTEGER PRIMARY KEY,"
    " member INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE,"
    " title BLOB NOT NULL,"
    " body BLOB NOT NULL,"
    " color INTEGER NOT NULL CHECK (color BETWEEN 1 AND 6),"
    " mdate TEXT NOT NULL,"
    " stored INTEGER NOT NULL,"
    " deleted INTEGER NOT NULL)",
    "CREATE INDEX trash_by_member ON trash(member, deleted)",
    "CREATE INDEX trash_by_age ON trash(deleted)",
    "ALTER TABLE members ADD COLUMN history_bytes INTEGER NOT NULL DEFAULT 0",
    "CREATE TABLE web_sessions ("
    " digest BLOB PRIMARY KEY,"
    " member INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE,"
    " created INTEGER NOT NULL,"
    " last_used INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE INDEX web_sessions_by_last_use ON web_sessions(last_used)",
    "PRAGMA user_version = 3",
};

// The last login of each member, for the administrator's list: set by every login of the client
// and of the history page; members from before it take their newest live session's.
constexpr const char* kVersion4[] = {
    "ALTER TABLE members ADD COLUMN last_login INTEGER NOT NULL DEFAULT 0",
    "UPDATE members SET last_login = MAX("
    " COALESCE((SELECT MAX(created) FROM sessions WHERE sessions.member = members.id), 0),"
    " COALESCE((SELECT MAX(created) FROM web_sessions WHERE web_sessions.member = members.id), 0))",
    "PRAGMA user_version = 4",
};

// Every trash entry and version costs kHistoryRowOverhead bytes of the history cap besides its
// title and text (the "+ 256" of the history queries below): the counters are summed again so.
constexpr const char* kVersion5[] = {
    "UPDATE members SET history_bytes ="
    " (SELECT COALESCE(SUM(LENGTH(title) + LENGTH(body) + 256), 0) FROM memo_versions"
    " WHERE memo_versions.member = members.id)"
    " + (SELECT COALESCE(SUM(LENGTH(title) + LENGTH(body) + 256), 0) FROM trash WHERE trash.member = members.id)",
    "PRAGMA user_version = 5",
};
static_assert(kHistoryRowOverhead == 256, "the history queries spell the row overhead out");

struct Step {
    const char* const* begin;
    const char* const* end;
};

constexpr Step kSteps[] = {
    {std::begin(kVersion1), std::end(kVersion1)}, {std::begin(kVersion2), std::end(kVersion2)},
    {std::begin(kVersion3), std::end(kVersion3)}, {std::begin(kVersion4), std::end(kVersion4)},
    {std::begin(kVersion5), std::end(kVersion5)},
};
static_assert(std::size(kSteps) == SqliteStorage::kSchemaVersion);

long long NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

long long Size(const StoredMemo& memo) {
    return static_cast<long long>(memo.title.size() + memo.body.size());
}

long long Bound(std::size_t n) {
    return static_cast<long long>(std::min<std::size_t>(n, std::numeric_limits<long long>::max()));
}

// Adds bytes to members' history counters.
void CountHistory(Connection& db, const std::map<long long, long long>& bytes) {
    for (const auto& [member, delta] : bytes)
        if (delta != 0)
            db.Prepare("UPDATE members SET history_bytes = history_bytes + ?2 WHERE id = ?1")
                .Bind(1, member)
                .Bind(2, delta)
                .Run();
}

// Keeps the member's live memo `key` as it stands now as a version replaced at history.now, and
// lets the memo's oldest versions past history.perMemo go. Gives the change in the member's
// history bytes; the caller counts it.
long long KeepVersion(Connection& db, long long member, long long key, long long size, const HistoryPolicy& history) {
    db.Prepare("INSERT INTO memo_versions (member, mkey, title, body, color, mdate, stored, replaced)"
               " SELECT member, mkey, title, body, color, mdate, stored, ?3 FROM memos WHERE mkey = ?1 AND member = ?2")
        .Bind(1, key)
        .Bind(2, member)
        .Bind(3, history.now)
        .Run();
    long long delta = size + kHistoryRowOverhead;
    auto q = db.Prepare("DELETE FROM memo_versions WHERE mkey = ?1 AND id <= (SELECT id FROM memo_versions"
                        " WHERE mkey = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)"
                        " RETURNING LENGTH(title) + LENGTH(body) + 256");
    q.Bind(1, key).Bind(2, std::max(history.perMemo, 0LL));
    while (q.Step())
        delta -= q.Int(0);
    return delta;
}

// Removes the trash entry of key with every version of that memo: it is gone for good. Gives the
// rows removed and adds their bytes to freed, per member.
std::size_t DropTrashed(Connection& db, long long key, std::map<long long, long long>& freed) {
    std::size_t removed = 0;
    for (auto* sql :
         {"DELETE FROM trash WHERE mkey = ?1 RETURNING member, LENGTH(title) + LENGTH(body) + 256",
          "DELETE FROM memo_versions WHERE mkey = ?1 RETURNING member, LENGTH(title) + LENGTH(body) + 256"}) {
        auto q = db.Prepare(sql);
        q.Bind(1, key);
        for (; q.Step(); ++removed)
            freed[q.Int(0)] -= q.Int(1);
    }
    return removed;
}

// Past the cap a member's history loses first the versions that are not their memo's newest text
// (a later version exists, or the memo is in the trash), oldest first; then the memos' newest
// versions and the trash entries together, oldest first. bytes: the member's history bytes now.
// Only a member at its cap pays for the scan.
void HoldCap(Connection& db, long long member, long long bytes, long long cap) {
    if (bytes <= cap)
        return;
    std::map<long long, long long> freed;
    std::vector<long long> older;
    {
        auto q =
            db.Prepare("SELECT v.id, LENGTH(v.title) + LENGTH(v.body) + 256 FROM memo_versions v WHERE v.member = ?1"
                       " AND (EXISTS (SELECT 1 FROM memo_versions w WHERE w.mkey = v.mkey AND w.id > v.id)"
                       " OR EXISTS (SELECT 1 FROM trash t WHERE t.mkey = v.mkey))"
                       " ORDER BY v.replaced, v.id");
        q.Bind(1, member);
        while (bytes + freed[member] > cap && q.Step()) {
            older.push_back(q.Int(0));
            freed[member] -= q.Int(1);
        }
    }
    for (const long long id : older)
        db.Prepare("DELETE FROM memo_versions WHERE id = ?1").Bind(1, id).Run();
    if (bytes + freed[member] > cap) {
        // Every version left is its memo's newest now, and no trashed memo has one.
        std::vector<std::pair<bool, long long>> newest; // (a trash entry, its id or key)
        {
            auto q =
                db.Prepare("SELECT 0, id, replaced, LENGTH(title) + LENGTH(body) + 256 FROM memo_versions"
                           " WHERE member = ?1 UNION ALL"
                           " SELECT 1, mkey, deleted, LENGTH(title) + LENGTH(body) + 256 FROM trash WHERE member = ?1"
                           " ORDER BY 3, 1, 2");
            q.Bind(1, member);
            for (long long left = bytes + freed[member]; left > cap && q.Step(); left -= q.Int(3))
                newest.emplace_back(q.Int(0) != 0, q.Int(1));
        }
        for (const auto& [trashed, id] : newest) {
            if (trashed) {
                DropTrashed(db, id, freed);
                continue;
            }
            auto q = db.Prepare("DELETE FROM memo_versions WHERE id = ?1 RETURNING LENGTH(title) + LENGTH(body) + 256");
            if (q.Bind(1, id).Step())
                freed[member] -= q.Int(0);
        }
    }
    CountHistory(db, freed);
}

// The title and body bytes of the member's live memo key; nullopt when it has no such memo.
std::optional<long long> LiveSize(Connection& db, long long member, long long key) {
    auto q = db.Prepare("SELECT LENGTH(title) + LENGTH(body) FROM memos WHERE mkey = ?1 AND member = ?2");
    if (!q.Bind(1, key).Bind(2, member).Step())
        return std::nullopt;
    return q.Int(0);
}

// The member's counters as they stand in this transaction; nullopt when the member is gone.
std::optional<MemberUsage> Usage(Connection& db, long long member) {
    auto q = db.Prepare("SELECT memo_count, memo_bytes FROM members WHERE id = ?1");
    if (!q.Bind(1, member).Step())
        return std::nullopt;
    return MemberUsage{q.Int(0), q.Int(1)};
}

// Adds to the member's memo count, memo bytes and history bytes; gives its history bytes after.
long long ChangeCounters(Connection& db, long long member, long long memos, long long memoBytes,
                         long long historyBytes) {
    auto q = db.Prepare("UPDATE members SET memo_count = memo_count + ?2, memo_bytes = memo_bytes + ?3,"
                        " history_bytes = history_bytes + ?4 WHERE id = ?1 RETURNING history_bytes");
    q.Bind(1, member).Bind(2, memos).Bind(3, memoBytes).Bind(4, historyBytes);
    return q.Step() ? q.Int(0) : 0;
}

// Overwrites the member's live memo key (of oldSize bytes) with memo, stamped; historyDelta: what
// the history gained meanwhile, which the cap then holds.
void ReplaceMemo(Connection& db, long long member, long long key, const StoredMemo& memo, const MemoStamp& stamp,
                 long long oldSize, long long historyDelta, const HistoryPolicy& history) {
    db.Prepare("UPDATE memos SET title = ?1, body = ?2, color = ?3, mdate = ?4, stored = ?5"
               " WHERE mkey = ?6 AND member = ?7")
        .BindBlob(1, memo.title)
        .BindBlob(2, memo.body)
        .Bind(3, memo.colour)
        .BindText(4, stamp.date)
        .Bind(5, stamp.stored)
        .Bind(6, key)
        .Bind(7, member)
        .Run();
    const long long historyBytes = ChangeCounters(db, member, 0, Size(memo) - oldSize, historyDelta);
    if (history.keep)
        HoldCap(db, member, historyBytes, history.capBytes);
}

// New memos get keys above lastKey: AUTOINCREMENT hands out one more than the larger of this row
// and the largest key.
void ReserveKeys(Connection& db, long long lastKey) {
    db.Prepare("UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'memos' AND seq < ?1").Bind(1, lastKey).Run();
    if (db.Changes() == 0)
        db.Prepare("INSERT INTO sqlite_sequence (name, seq) SELECT 'memos', ?1"
                   " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'memos')")
            .Bind(1, lastKey)
            .Run();
}

} // namespace

SqliteStorage::SqliteStorage(std::string path, std::size_t connections) : m_db(std::move(path), connections) {
    Migrate();
}

// Each step in a write transaction of its own, so processes opening the file together apply it
// once; the step and its row in schema_migrations commit together. Files from before the table
// carry their version in user_version, which is taken over as the steps already applied.
void SqliteStorage::Migrate() {
    auto db = m_db.AcquireWriter();
    for (;;) {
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
        if (version > kSchemaVersion)
            throw SqliteError(m_db.path() + " was written by a newer tuvo-service (schema " + std::to_string(version) +
                              ")");
        if (version == kSchemaVersion) {
            tx.Commit();
            return;
        }
        const Step& step = kSteps[version];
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

bool SqliteStorage::Reachable() {
    try {
        auto db = m_db.Acquire();
        auto q = db->Prepare("SELECT COUNT(*) FROM schema_migrations");
        return q.Step();
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<MemberRow> SqliteStorage::FindMember(std::string_view login) {
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT id, login, pw_hash FROM members WHERE login = ?1");
    if (!q.BindText(1, login).Step())
        return std::nullopt;
    return MemberRow{q.Int(0), q.Bytes(1), q.Bytes(2)};
}

std::vector<MemberSummary> SqliteStorage::MemberSummaries() {
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT login, memo_count, last_login, pw_hash = ?1 FROM members ORDER BY login");
    q.BindText(1, kClosedLoginHash);
    std::vector<MemberSummary> out;
    while (q.Step())
        out.push_back({q.Bytes(0), q.Int(1), q.Int(2), q.Int(3) != 0});
    return out;
}

long long SqliteStorage::TotalBytes() {
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT COALESCE(SUM(memo_bytes + history_bytes), 0) FROM members");
    return q.Step() ? q.Int(0) : 0;
}

bool SqliteStorage::RemoveMember(long long member, bool deleteMemos) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    if (deleteMemos) {
        // Sessions, memos, versions and trash go with it (ON DELETE CASCADE).
        db->Prepare("DELETE FROM members WHERE id = ?1").Bind(1, member).Run();
        if (db->Changes() == 0)
            return false;
    } else {
        db->Prepare("UPDATE members SET pw_hash = ?1 WHERE id = ?2")
            .BindText(1, kClosedLoginHash)
            .Bind(2, member)
            .Run();
        if (db->Changes() == 0)
            return false;
        db->Prepare("DELETE FROM sessions WHERE member = ?1").Bind(1, member).Run();
        db->Prepare("DELETE FROM web_sessions WHERE member = ?1").Bind(1, member).Run();
    }
    tx.Commit();
    return true;
}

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

void SqliteStorage::PutMember(std::string_view login, std::string_view pwHash, long long now) {
    auto db = m_db.AcquireWriter();
    db->Prepare("INSERT INTO members (login, pw_hash, created) VALUES (?1, ?2, ?3)"
                " ON CONFLICT (login) DO UPDATE SET pw_hash = excluded.pw_hash")
        .BindText(1, login)
        .BindText(2, pwHash)
        .Bind(3, now)
        .Run();
}

bool SqliteStorage::ReplaceHash(long long member, std::string_view expected, std::string_view next, bool endSessions,
                                std::string_view clearSubject) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    db->Prepare("UPDATE members SET pw_hash = ?1 WHERE id = ?2 AND pw_hash = ?3")
        .BindText(1, next)
        .Bind(2, member)
        .BindText(3, expected)
        .Run();
    if (db->Changes() != 1)
        return false;
    if (endSessions)
        db->Prepare("DELETE FROM sessions WHERE member = ?1").Bind(1, member).Run();
    // Whoever logged in to the history page with the old password keeps nothing of it: those
    // sessions hold no unsaved text, so they end whatever the member chose for the client's.
    db->Prepare("DELETE FROM web_sessions WHERE member = ?1").Bind(1, member).Run();
    db->Prepare("DELETE FROM login_failures WHERE subject = ?1").BindText(1, clearSubject).Run();
    tx.Commit();
    return true;
}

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

std::vector<FailureRecord> SqliteStorage::AddFailures(const std::vector<std::string>& subjects, const NextFailure& next,
                                                      long long forgetBefore, std::size_t keep) {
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
    db->Prepare("DELETE FROM login_failures WHERE last_failure < ?1").Bind(1, forgetBefore).Run();
    if (keep != 0)
        db->Prepare("DELETE FROM login_failures WHERE subject IN (SELECT subject FROM login_failures"
                    " ORDER BY last_failure DESC, subject LIMIT -1 OFFSET ?1)")
            .Bind(1, static_cast<long long>(keep))
            .Run();
    tx.Commit();
    return written;
}

void SqliteStorage::OpenSession(const NewSession& session, long long keepPerMember, long long expireBefore,
                                std::string_view clearSubject) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    db->Prepare("INSERT INTO sessions (pw_digest, idkey_digest, member, created, last_used)"
                " VALUES (?1, ?2, ?3, ?4, ?4)")
        .BindBlob(1, session.pwDigest)
        .BindBlob(2, session.idKeyDigest)
        .Bind(3, session.member)
        .Bind(4, session.now)
        .Run();
    db->Prepare("DELETE FROM sessions WHERE member = ?1 AND pw_digest NOT IN"
                " (SELECT pw_digest FROM sessions WHERE member = ?1 ORDER BY created DESC LIMIT ?2)")
        .Bind(1, session.member)
        .Bind(2, keepPerMember)
        .Run();
    db->Prepare("DELETE FROM sessions WHERE last_used < ?1").Bind(1, expireBefore).Run();
    db->Prepare("DELETE FROM login_failures WHERE subject = ?1").BindText(1, clearSubject).Run();
    db->Prepare("UPDATE members SET last_login = ?1 WHERE id = ?2").Bind(1, session.now).Bind(2, session.member).Run();
    tx.Commit();
}

std::optional<SessionRow> SqliteStorage::FindSession(std::string_view pwDigest, std::string_view idKeyDigest) {
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT m.id, m.login, s.last_used FROM sessions s JOIN members m ON m.id = s.member"
                         " WHERE s.pw_digest = ?1 AND s.idkey_digest = ?2");
    if (!q.BindBlob(1, pwDigest).BindBlob(2, idKeyDigest).Step())
        return std::nullopt;
    return SessionRow{q.Int(0), q.Bytes(1), q.Int(2)};
}

void SqliteStorage::TouchSession(std::string_view pwDigest, long long now) {
    auto db = m_db.AcquireWriter();
    db->Prepare("UPDATE sessions SET last_used = ?1 WHERE pw_digest = ?2 AND last_used < ?1")
        .Bind(1, now)
        .BindBlob(2, pwDigest)
        .Run();
}

std::size_t SqliteStorage::ListPage(long long member, const ListCursor& after, std::size_t limit,
                                    std::size_t titleBytes, const std::function<bool(ListRow&& row)>& row) {
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT mkey, title, mdate, color, stored FROM memos WHERE member = ?1"
                         " AND stored <= ?2 AND (stored < ?2 OR mkey < ?3)"
                         " ORDER BY stored DESC, mkey DESC LIMIT ?4");
    q.Bind(1, member).Bind(2, after.stored).Bind(3, after.key).Bind(4, static_cast<long long>(limit));
    std::size_t handed = 0;
    std::size_t titles = 0;
    // Rows are read one step at a time: none past the last one wanted is read.
    while (titles < titleBytes && q.Step()) {
        ++handed;
        ListRow next{q.Int(0), q.Bytes(1), q.Bytes(2), static_cast<int>(q.Int(3)), q.Int(4)};
        titles += next.title.size();
        if (!row(std::move(next)))
            break;
    }
    return handed;
}

std::optional<StoredMemo> SqliteStorage::ReadMemo(long long member, long long key) {
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT title, body, color FROM memos WHERE mkey = ?1 AND member = ?2");
    if (!q.Bind(1, key).Bind(2, member).Step())
        return std::nullopt;
    return StoredMemo{q.Bytes(0), q.Bytes(1), static_cast<int>(q.Int(2))};
}

std::optional<long long> SqliteStorage::AddMemo(long long member, const StoredMemo& memo, const MemoStamp& stamp,
                                                const QuotaCheck& allow) {
    auto db = m_db.AcquireWriter();
    // The quota is read and the memo added in one write transaction: stores running side by side
    // (here or in another process on the same file) take turns and cannot both slip under it.
    Transaction tx(*db);
    if (const auto usage = Usage(*db, member); !usage || !allow(*usage, 0))
        return std::nullopt;
    db->Prepare("INSERT INTO memos (member, title, body, color, mdate, stored) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .Bind(1, member)
        .BindBlob(2, memo.title)
        .BindBlob(3, memo.body)
        .Bind(4, memo.colour)
        .BindText(5, stamp.date)
        .Bind(6, stamp.stored)
        .Run();
    const long long key = db->LastInsertId();
    (void)ChangeCounters(*db, member, 1, Size(memo), 0);
    tx.Commit();
    return key;
}

bool SqliteStorage::ChangeMemo(long long member, long long key, const StoredMemo& memo, const MemoStamp& stamp,
                               const QuotaCheck& allow, const HistoryPolicy& history) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    const auto oldSize = LiveSize(*db, member, key);
    if (!oldSize)
        return false;
    const auto usage = Usage(*db, member);
    if (!usage || !allow(*usage, *oldSize))
        return false;
    // The text replaced is copied before it is overwritten.
    const long long kept = history.keep ? KeepVersion(*db, member, key, *oldSize, history) : 0;
    ReplaceMemo(*db, member, key, memo, stamp, *oldSize, kept, history);
    tx.Commit();
    return true;
}

bool SqliteStorage::DeleteMemo(long long member, long long key, const HistoryPolicy& history) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    const auto size = LiveSize(*db, member, key);
    if (!size)
        return false;
    long long kept = 0;
    if (history.keep) {
        db->Prepare("INSERT INTO trash (mkey, member, title, body, color, mdate, stored, deleted)"
                    " SELECT mkey, member, title, body, color, mdate, stored, ?3 FROM memos"
                    " WHERE mkey = ?1 AND member = ?2")
            .Bind(1, key)
            .Bind(2, member)
            .Bind(3, history.now)
            .Run();
        kept = *size + kHistoryRowOverhead;
    } else {
        // Nothing is kept: versions from a time history was kept go with the memo.
        auto q = db->Prepare("DELETE FROM memo_versions WHERE mkey = ?1 AND member = ?2"
                             " RETURNING LENGTH(title) + LENGTH(body) + 256");
        q.Bind(1, key).Bind(2, member);
        while (q.Step())
            kept -= q.Int(0);
    }
    db->Prepare("DELETE FROM memos WHERE mkey = ?1 AND member = ?2").Bind(1, key).Bind(2, member).Run();
    const long long historyBytes = ChangeCounters(*db, member, -1, -*size, kept);
    if (history.keep)
        HoldCap(*db, member, historyBytes, history.capBytes);
    tx.Commit();
    return true;
}

std::vector<TrashRow> SqliteStorage::Trash(long long member, std::size_t limit, std::size_t bodyBytes) {
    std::vector<TrashRow> out;
    auto db = m_db.Acquire();
    // SUBSTR counts bytes on a BLOB.
    auto q = db->Prepare("SELECT mkey, title, SUBSTR(body, 1, ?3), color, mdate, deleted FROM trash WHERE member = ?1"
                         " ORDER BY deleted DESC, mkey DESC LIMIT ?2");
    q.Bind(1, member).Bind(2, Bound(limit)).Bind(3, Bound(bodyBytes));
    while (q.Step())
        out.push_back({q.Int(0), q.Bytes(1), q.Bytes(2), static_cast<int>(q.Int(3)), q.Bytes(4), q.Int(5)});
    return out;
}

std::vector<VersionedMemo> SqliteStorage::VersionedMemos(long long member, std::size_t limit) {
    std::vector<VersionedMemo> out;
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT m.mkey, m.title, COUNT(*), MAX(v.replaced) AS latest FROM memo_versions v"
                         " JOIN memos m ON m.mkey = v.mkey AND m.member = v.member WHERE v.member = ?1"
                         " GROUP BY m.mkey ORDER BY latest DESC, m.mkey DESC LIMIT ?2");
    q.Bind(1, member).Bind(2, Bound(limit));
    while (q.Step())
        out.push_back({q.Int(0), q.Bytes(1), q.Int(2), q.Int(3)});
    return out;
}

std::vector<VersionRow> SqliteStorage::Versions(long long member, long long key) {
    std::vector<VersionRow> out;
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT id, mkey, title, body, color, mdate, stored, replaced FROM memo_versions v"
                         " WHERE mkey = ?1 AND member = ?2"
                         " AND EXISTS (SELECT 1 FROM memos m WHERE m.mkey = ?1 AND m.member = ?2) ORDER BY id DESC");
    q.Bind(1, key).Bind(2, member);
    while (q.Step())
        out.push_back(
            {q.Int(0), q.Int(1), q.Bytes(2), q.Bytes(3), static_cast<int>(q.Int(4)), q.Bytes(5), q.Int(6), q.Int(7)});
    return out;
}

std::size_t SqliteStorage::ExportPage(long long member, ExportPart part, const ExportCursor& after, std::size_t limit,
                                      std::size_t textBytes, const std::function<bool(ExportRow&& row)>& row) {
    // Each query hands: key, version id, title, body, colour, date, moment, then the row's cursor.
    // Versions are grouped by memo, ordered by the memo's newest version, as the history page
    // lists them; only a live memo's count.
    const char* sql = nullptr;
    switch (part) {
    case ExportPart::Memos:
        sql = "SELECT mkey, 0, title, body, color, mdate, stored, stored, mkey, 0 FROM memos WHERE member = ?1"
              " AND stored <= ?2 AND (stored < ?2 OR mkey < ?3) ORDER BY stored DESC, mkey DESC LIMIT ?5";
        break;
    case ExportPart::Trash:
        sql = "SELECT mkey, 0, title, body, color, mdate, deleted, deleted, mkey, 0 FROM trash WHERE member = ?1"
              " AND deleted <= ?2 AND (deleted < ?2 OR mkey < ?3) ORDER BY deleted DESC, mkey DESC LIMIT ?5";
        break;
    case ExportPart::Versions:
        sql = "SELECT v.mkey, v.id, v.title, v.body, v.color, v.mdate, v.stored, l.latest, v.mkey, v.id FROM"
              " (SELECT mkey, MAX(replaced) AS latest FROM memo_versions WHERE member = ?1 GROUP BY mkey) l"
              " JOIN memos m ON m.mkey = l.mkey AND m.member = ?1"
              " JOIN memo_versions v ON v.mkey = l.mkey AND v.member = ?1"
              " WHERE (l.latest, l.mkey, v.id) < (?2, ?3, ?4) ORDER BY l.latest DESC, l.mkey DESC, v.id DESC LIMIT ?5";
        break;
    }
    auto db = m_db.Acquire();
    auto q = db->Prepare(sql);
    q.Bind(1, member).Bind(2, after.first).Bind(3, after.second).Bind(4, after.third).Bind(5, Bound(limit));
    std::size_t handed = 0;
    std::size_t bytes = 0;
    // Rows are read one step at a time: none past the last one wanted is read.
    while (bytes < textBytes && q.Step()) {
        ++handed;
        ExportRow next{q.Int(0),   q.Int(1), {q.Bytes(2), q.Bytes(3), static_cast<int>(q.Int(4))},
                       q.Bytes(5), q.Int(6), {q.Int(7), q.Int(8), q.Int(9)}};
        bytes += next.memo.title.size() + next.memo.body.size();
        if (!row(std::move(next)))
            break;
    }
    return handed;
}

RestoreResult SqliteStorage::RestoreTrash(long long member, long long key, const RestoreCheck& allow) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    long long size = 0;
    {
        auto q = db->Prepare("SELECT LENGTH(title) + LENGTH(body) FROM trash WHERE mkey = ?1 AND member = ?2");
        if (!q.Bind(1, key).Bind(2, member).Step())
            return RestoreResult::NotFound;
        size = q.Int(0);
    }
    const auto usage = Usage(*db, member);
    if (!usage)
        return RestoreResult::NotFound;
    if (!allow(*usage, 0, size))
        return RestoreResult::OverQuota;
    db->Prepare("INSERT INTO memos (mkey, member, title, body, color, mdate, stored)"
                " SELECT mkey, member, title, body, color, mdate, stored FROM trash WHERE mkey = ?1 AND member = ?2")
        .Bind(1, key)
        .Bind(2, member)
        .Run();
    db->Prepare("DELETE FROM trash WHERE mkey = ?1").Bind(1, key).Run();
    (void)ChangeCounters(*db, member, 1, size, -(size + kHistoryRowOverhead));
    tx.Commit();
    return RestoreResult::Restored;
}

RestoreResult SqliteStorage::RestoreVersion(long long member, long long key, long long versionId,
                                            const MemoStamp& stamp, const RestoreCheck& allow,
                                            const HistoryPolicy& history) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    const auto oldSize = LiveSize(*db, member, key);
    if (!oldSize)
        return RestoreResult::NotFound;
    StoredMemo memo;
    {
        auto q =
            db->Prepare("SELECT title, body, color FROM memo_versions WHERE id = ?1 AND mkey = ?2 AND member = ?3");
        if (!q.Bind(1, versionId).Bind(2, key).Bind(3, member).Step())
            return RestoreResult::NotFound;
        memo = {q.Bytes(0), q.Bytes(1), static_cast<int>(q.Int(2))};
    }
    const auto usage = Usage(*db, member);
    if (!usage)
        return RestoreResult::NotFound;
    if (!allow(*usage, *oldSize, Size(memo)))
        return RestoreResult::OverQuota;
    // The version taken back is the memo now; the text it replaces is kept as a change keeps it.
    db->Prepare("DELETE FROM memo_versions WHERE id = ?1").Bind(1, versionId).Run();
    long long kept = -(Size(memo) + kHistoryRowOverhead);
    if (history.keep)
        kept += KeepVersion(*db, member, key, *oldSize, history);
    ReplaceMemo(*db, member, key, memo, stamp, *oldSize, kept, history);
    tx.Commit();
    return RestoreResult::Restored;
}

std::size_t SqliteStorage::PurgeHistory(long long before, std::size_t batch) {
    auto db = m_db.AcquireWriter();
    // One short transaction per batch: SQLite has a single writer anyway, and a batch is small.
    Transaction tx(*db);
    std::map<long long, long long> freed;
    std::size_t removed = 0;
    {
        auto q = db->Prepare("DELETE FROM memo_versions WHERE id IN (SELECT id FROM memo_versions WHERE replaced < ?1"
                             " ORDER BY replaced LIMIT ?2) RETURNING member, LENGTH(title) + LENGTH(body) + 256");
        q.Bind(1, before).Bind(2, Bound(batch));
        for (; q.Step(); ++removed)
            freed[q.Int(0)] -= q.Int(1);
    }
    if (removed < batch) {
        std::vector<long long> keys;
        {
            auto q = db->Prepare("SELECT mkey FROM trash WHERE deleted < ?1 ORDER BY deleted LIMIT ?2");
            q.Bind(1, before).Bind(2, Bound(batch - removed));
            while (q.Step())
                keys.push_back(q.Int(0));
        }
        // A trashed memo's versions are older than its delete and mostly gone already.
        for (std::size_t i = 0; i < keys.size() && removed < batch; ++i)
            removed += DropTrashed(*db, keys[i], freed);
    }
    CountHistory(*db, freed);
    tx.Commit();
    return removed;
}

void SqliteStorage::OpenWebSession(std::string_view digest, long long member, long long now, long long expireBefore,
                                   std::string_view clearSubject) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    db->Prepare("INSERT INTO web_sessions (digest, member, created, last_used) VALUES (?1, ?2, ?3, ?3)")
        .BindBlob(1, digest)
        .Bind(2, member)
        .Bind(3, now)
        .Run();
    db->Prepare("DELETE FROM web_sessions WHERE last_used < ?1").Bind(1, expireBefore).Run();
    db->Prepare("DELETE FROM login_failures WHERE subject = ?1").BindText(1, clearSubject).Run();
    db->Prepare("UPDATE members SET last_login = ?1 WHERE id = ?2").Bind(1, now).Bind(2, member).Run();
    tx.Commit();
}

std::optional<WebSessionRow> SqliteStorage::FindWebSession(std::string_view digest) {
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT m.id, m.login, w.last_used, w.created FROM web_sessions w"
                         " JOIN members m ON m.id = w.member WHERE w.digest = ?1");
    if (!q.BindBlob(1, digest).Step())
        return std::nullopt;
    return WebSessionRow{q.Int(0), q.Bytes(1), q.Int(2), q.Int(3)};
}

void SqliteStorage::TouchWebSession(std::string_view digest, long long now) {
    auto db = m_db.AcquireWriter();
    db->Prepare("UPDATE web_sessions SET last_used = ?1 WHERE digest = ?2 AND last_used < ?1")
        .Bind(1, now)
        .BindBlob(2, digest)
        .Run();
}

void SqliteStorage::EndWebSession(std::string_view digest) {
    auto db = m_db.AcquireWriter();
    db->Prepare("DELETE FROM web_sessions WHERE digest = ?1").BindBlob(1, digest).Run();
}

std::vector<MemberData> SqliteStorage::Members(long long afterId, std::size_t limit) {
    std::vector<MemberData> out;
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT id, login, pw_hash, created FROM members WHERE id > ?1 ORDER BY id LIMIT ?2");
    q.Bind(1, afterId).Bind(2, static_cast<long long>(limit));
    while (q.Step())
        out.push_back({q.Int(0), q.Bytes(1), q.Bytes(2), q.Int(3)});
    return out;
}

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

std::vector<VersionData> SqliteStorage::AllVersions(long long afterId, std::size_t limit) {
    std::vector<VersionData> out;
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT member, id, mkey, title, body, color, mdate, stored, replaced FROM memo_versions"
                         " WHERE id > ?1 ORDER BY id LIMIT ?2");
    q.Bind(1, afterId).Bind(2, Bound(limit));
    while (q.Step())
        out.push_back(
            {q.Int(0),
             {q.Int(1), q.Int(2), q.Bytes(3), q.Bytes(4), static_cast<int>(q.Int(5)), q.Bytes(6), q.Int(7), q.Int(8)}});
    return out;
}

std::vector<TrashData> SqliteStorage::AllTrash(long long afterKey, std::size_t limit) {
    std::vector<TrashData> out;
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT mkey, member, title, body, color, mdate, stored, deleted FROM trash WHERE mkey > ?1"
                         " ORDER BY mkey LIMIT ?2");
    q.Bind(1, afterKey).Bind(2, Bound(limit));
    while (q.Step())
        out.push_back(
            {{q.Int(0), q.Int(1), q.Bytes(2), q.Bytes(3), static_cast<int>(q.Int(4)), q.Bytes(5), q.Int(6)}, q.Int(7)});
    return out;
}

long long SqliteStorage::LastKey() {
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'memos'), 0),"
                         " COALESCE((SELECT MAX(mkey) FROM memos), 0), COALESCE((SELECT MAX(mkey) FROM trash), 0))");
    return q.Step() ? q.Int(0) : 0;
}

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
    for (const long long member : members)
        db->Prepare("UPDATE members SET"
                    " memo_count = (SELECT COUNT(*) FROM memos WHERE member = ?1),"
                    " memo_bytes = (SELECT COALESCE(SUM(LENGTH(title) + LENGTH(body)), 0) FROM memos"
                    " WHERE member = ?1) WHERE id = ?1")
            .Bind(1, member)
            .Run();
    tx.Commit();
}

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

void SqliteStorage::ImportVersions(const std::vector<VersionData>& versions) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    std::map<long long, long long> added;
    for (const auto& [member, v] : versions) {
        db->Prepare("INSERT INTO memo_versions (id, member, mkey, title, body, color, mdate, stored, replaced)"
                    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
            .Bind(1, v.id)
            .Bind(2, member)
            .Bind(3, v.key)
            .BindBlob(4, v.title)
            .BindBlob(5, v.body)
            .Bind(6, v.colour)
            .BindText(7, v.date)
            .Bind(8, v.stored)
            .Bind(9, v.replaced)
            .Run();
        added[member] += static_cast<long long>(v.title.size() + v.body.size()) + kHistoryRowOverhead;
    }
    CountHistory(*db, added);
    tx.Commit();
}

void SqliteStorage::ImportTrash(const std::vector<TrashData>& trash) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    std::map<long long, long long> added;
    long long lastKey = 0;
    for (const auto& [m, deleted] : trash) {
        db->Prepare("INSERT INTO trash (mkey, member, title, body, color, mdate, stored, deleted)"
                    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
            .Bind(1, m.key)
            .Bind(2, m.member)
            .BindBlob(3, m.title)
            .BindBlob(4, m.body)
            .Bind(5, m.colour)
            .BindText(6, m.date)
            .Bind(7, m.stored)
            .Bind(8, deleted)
            .Run();
        added[m.member] += static_cast<long long>(m.title.size() + m.body.size()) + kHistoryRowOverhead;
        lastKey = std::max(lastKey, m.key);
    }
    CountHistory(*db, added);
    // A trashed key is never handed out again, even though no memo holds it now.
    ReserveKeys(*db, lastKey);
    tx.Commit();
}

void SqliteStorage::ReserveKeysThrough(long long lastKey) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    ReserveKeys(*db, lastKey);
    tx.Commit();
}

} // namespace tuvo::server
