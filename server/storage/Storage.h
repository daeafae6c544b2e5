#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// What the memo store keeps, behind one interface with a SQLite and a PostgreSQL engine. Each
// operation is one transaction; the rules (hashing, throttle delays, quota limits) stay in
// MemoStore, which hands them in as callbacks where they must be decided inside the transaction.
// Times are microseconds since the epoch.
namespace tuvo::server {

class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A write the database refused for now, nothing of it kept: the primary has no synchronous standby
// (just after a failover, say), so it would hold the commit alone. Worth asking again shortly.
class StorageUnavailable : public StorageError {
public:
    using StorageError::StorageError;
};

struct StoredMemo {
    std::string title;
    std::string body;
    int colour = 1;
};

struct MemberRow {
    long long id = 0;
    std::string login; // as signed up
    std::string pwHash;
};

// What the connection pools saw, for the metrics: how often a request had to wait for a
// connection (or, on SQLite, for its turn to write) and how long in all, and how many times an
// error ended a use of a connection (a deadlock victim tried again counts too).
struct DatabaseStats {
    unsigned long long waits = 0;
    double waitSeconds = 0;
    unsigned long long errors = 0;
};

// Kept by a pool; any thread counts, any thread reads.
class DatabaseCounters {
public:
    void Waited(std::chrono::steady_clock::duration took) {
        m_waits.fetch_add(1, std::memory_order_relaxed);
        m_waitNanos.fetch_add(static_cast<unsigned long long>(std::chrono::nanoseconds(took).count()),
                              std::memory_order_relaxed);
    }
    void Failed() { m_errors.fetch_add(1, std::memory_order_relaxed); }
    [[nodiscard]] DatabaseStats Read() const {
        return {m_waits.load(std::memory_order_relaxed),
                static_cast<double>(m_waitNanos.load(std::memory_order_relaxed)) / 1e9,
                m_errors.load(std::memory_order_relaxed)};
    }

private:
    std::atomic<unsigned long long> m_waits{0};
    std::atomic<unsigned long long> m_waitNanos{0};
    std::atomic<unsigned long long> m_errors{0};
};

// What `tuvo-service member list` shows of a member.
struct MemberSummary {
    std::string login;
    long long memos = 0;
    long long lastLogin = 0; // the last login by the client or the history page; 0: none recorded
    bool loginClosed = false;
};

// The password hash of a member removed with its memos kept: no password verifies against it, so
// the ID can no longer log in, and it stays taken, so nobody else signs up to it.
inline constexpr std::string_view kClosedLoginHash = "!closed";

// Failed logins of one subject: counted since windowStart, the last one at lastFailure.
struct FailureRecord {
    long long failures = 0;
    long long windowStart = 0;
    long long lastFailure = 0;
};

struct NewSession {
    std::string pwDigest;
    std::string idKeyDigest;
    long long member = 0;
    long long now = 0;
};

struct SessionRow {
    long long member = 0;
    std::string login;
    long long lastUsed = 0;
};

// Where a list page goes on: just below this entry, in list order (last stored first, then the
// highest key).
struct ListCursor {
    long long stored = std::numeric_limits<long long>::max();
    long long key = std::numeric_limits<long long>::max();
};

struct ListRow {
    long long key = 0;
    std::string title;
    std::string date;
    int colour = 1;
    long long stored = 0;
};

// When a store is made: its local date for the list, and the moment that orders the list.
struct MemoStamp {
    std::string date;
    long long stored = 0;
};

// A member's memo count and title plus body bytes, as counted in its row.
struct MemberUsage {
    long long memos = 0;
    long long bytes = 0;
};

// A trash entry or a version counts this many bytes in members' history bytes on top of its title
// and text: a row costs the database about that much whatever it holds, so a member keeps at most
// the cap's bytes / kHistoryRowOverhead rows, empty memos written and deleted included.
inline constexpr long long kHistoryRowOverhead = 256;

// What a change or a delete keeps of the text it replaces: the replaced memo as a version, a
// deleted one in the trash under its key. Versions and trash count against capBytes per member;
// past it the oldest versions go first, a memo's newest version (its trash entry, for a deleted
// memo) last. A memo keeps at most perMemo versions, the oldest going first.
struct HistoryPolicy {
    bool keep = true; // false: a change overwrites and a delete destroys, nothing kept
    long long capBytes = 64LL << 20;
    long long perMemo = 50;
    long long now = 0; // the moment of the change or delete
};

// One kept version of a memo: the memo as it was before a change made at `replaced`.
struct VersionRow {
    long long id = 0; // ascending in the order versions were kept
    long long key = 0;
    std::string title;
    std::string body;
    int colour = 1;
    std::string date;
    long long stored = 0;
    long long replaced = 0;
};

// A deleted memo, as it was, with the moment of its delete.
struct TrashRow {
    long long key = 0;
    std::string title;
    std::string body; // at most the bytes asked for, cut anywhere
    int colour = 1;
    std::string date;
    long long deleted = 0;
};

// A live memo that has versions: its title, how many versions and when the newest was kept.
struct VersionedMemo {
    long long key = 0;
    std::string title;
    long long versions = 0;
    long long lastReplaced = 0;
};

// A member's export reads its rows a folder at a time, in the order the history page shows them:
// live memos in list order (last stored first), the trash last deleted first, and the versions of
// live memos grouped by memo (the memo whose newest version was kept last first), each memo's
// newest first.
enum class ExportPart { Memos, Trash, Versions };

// Where an export's reading goes on: just past this row in its part's order. Memos: (stored, key);
// trash: (deleted, key); versions: (the memo's newest replaced, key, version id).
struct ExportCursor {
    long long first = std::numeric_limits<long long>::max();
    long long second = std::numeric_limits<long long>::max();
    long long third = std::numeric_limits<long long>::max();
};

// One row of an export, whole: the memo as stored (a version: as it was), its list date, its
// moment (stored for memos and versions, deleted for the trash) and, for a version, its id.
struct ExportRow {
    long long key = 0;
    long long version = 0;
    StoredMemo memo;
    std::string date;
    long long when = 0;
    ExportCursor at; // the cursor that goes on after this row
};

enum class RestoreResult { Restored, NotFound, OverQuota };

struct WebSessionRow {
    long long member = 0;
    std::string login;
    long long lastUsed = 0;
    long long created = 0; // its login
};

// Decides inside the store's transaction, with the member's row locked, whether the store may go
// on: usage before the store, and the bytes of the memo it replaces (0 for a new memo).
using QuotaCheck = std::function<bool(const MemberUsage& usage, long long oldBytes)>;
// Decides inside a restore's transaction, with the member's row locked, whether it may go on:
// usage before it, the bytes of the live memo it replaces (0 when a memo comes back from the
// trash) and the bytes it brings back.
using RestoreCheck = std::function<bool(const MemberUsage& usage, long long oldBytes, long long newBytes)>;
// The record a subject gets for one more wrong password, given the one it has (if any).
using NextFailure = std::function<FailureRecord(const std::optional<FailureRecord>& current)>;

// Whole rows, for copying one database into another.
struct MemberData {
    long long id = 0;
    std::string login;
    std::string pwHash;
    long long created = 0;
};

struct MemoData {
    long long key = 0;
    long long member = 0;
    std::string title;
    std::string body;
    int colour = 1;
    std::string date;
    long long stored = 0;
};

struct VersionData {
    long long member = 0;
    VersionRow version;
};

struct TrashData {
    MemoData memo;
    long long deleted = 0;
};

struct SessionData {
    std::string pwDigest;
    std::string idKeyDigest;
    long long member = 0;
    long long created = 0;
    long long lastUsed = 0;
};

class Storage {
public:
    virtual ~Storage() = default;

    // What the database is, for the log: a file path, or a URI with its password masked.
    [[nodiscard]] virtual std::string Describe() const = 0;
    // True when the database answers now and can take writes. Never throws.
    [[nodiscard]] virtual bool Reachable() = 0;
    // Waits for connections and errors so far.
    [[nodiscard]] virtual DatabaseStats Stats() const { return {}; }

    // --- Members
    // Looked up in any letter case.
    [[nodiscard]] virtual std::optional<MemberRow> FindMember(std::string_view login) = 0;
    // False when the ID is taken, in any letter case.
    [[nodiscard]] virtual bool AddMember(std::string_view login, std::string_view pwHash, long long now) = 0;
    // Adds the member, or gives the one there this hash.
    virtual void PutMember(std::string_view login, std::string_view pwHash, long long now) = 0;
    // Gives the member the hash next only while its hash is still expected (false otherwise); ends
    // every session of the member when asked, and every web session of the member's in any case;
    // drops the failure record clearSubject.
    [[nodiscard]] virtual bool ReplaceHash(long long member, std::string_view expected, std::string_view next,
                                           bool endSessions, std::string_view clearSubject) = 0;

    // Every member's memo bytes and history bytes together, as their counters stand.
    [[nodiscard]] virtual long long TotalBytes() = 0;
    // Every member by ID, with its memo count and last login (the administrator's list).
    [[nodiscard]] virtual std::vector<MemberSummary> MemberSummaries() = 0;
    // Ends every session of the member, the client's and the history page's. deleteMemos: the
    // member goes with its memos, versions and trash, and its ID is free again; otherwise its
    // login is closed (kClosedLoginHash) and its rows stay. False when there is no such member.
    [[nodiscard]] virtual bool RemoveMember(long long member, bool deleteMemos) = 0;

    // --- Login failures
    // The record of each subject, in the order given.
    [[nodiscard]] virtual std::vector<std::optional<FailureRecord>>
    Failures(const std::vector<std::string>& subjects) = 0;
    // Each subject in turn, its record locked, gets next(its record); then every record whose last
    // failure came before forgetBefore goes, and, when keep is not 0, past `keep` records the ones
    // with the oldest last failure go (a walk over keep records: not for every call). The records
    // written, in the order given.
    virtual std::vector<FailureRecord> AddFailures(const std::vector<std::string>& subjects, const NextFailure& next,
                                                   long long forgetBefore, std::size_t keep) = 0;

    // --- Sessions
    // Adds the session, keeps the member's newest keepPerMember, ends everybody's not used since
    // expireBefore and drops the failure record clearSubject.
    virtual void OpenSession(const NewSession& session, long long keepPerMember, long long expireBefore,
                             std::string_view clearSubject) = 0;
    [[nodiscard]] virtual std::optional<SessionRow> FindSession(std::string_view pwDigest,
                                                                std::string_view idKeyDigest) = 0;
    // Records a use at now unless a later one is recorded.
    virtual void TouchSession(std::string_view pwDigest, long long now) = 0;

    // --- Memos
    // At most limit entries of the member's list after `after`, handed to row in list order until
    // it returns false, and none after the one whose title makes the titles handed reach
    // titleBytes: a reader wanting a piece of a list of long titles never has more read for it
    // than it takes. Gives how many were handed over. Nothing is held once it returns.
    virtual std::size_t ListPage(long long member, const ListCursor& after, std::size_t limit, std::size_t titleBytes,
                                 const std::function<bool(ListRow&& row)>& row) = 0;
    [[nodiscard]] virtual std::optional<StoredMemo> ReadMemo(long long member, long long key) = 0;
    // The new memo's key; nullopt when allow refused or the member is gone.
    [[nodiscard]] virtual std::optional<long long> AddMemo(long long member, const StoredMemo& memo,
                                                           const MemoStamp& stamp, const QuotaCheck& allow) = 0;
    // False for a key not of this member's, or when allow refused. The memo is replaced whole; the
    // text it replaces becomes a version as history says, in the same transaction.
    [[nodiscard]] virtual bool ChangeMemo(long long member, long long key, const StoredMemo& memo,
                                          const MemoStamp& stamp, const QuotaCheck& allow,
                                          const HistoryPolicy& history) = 0;
    // The memo goes to the trash with its key (or is gone, when history keeps nothing). A trashed
    // memo is out of the list, reads and changes, exactly as a deleted one.
    [[nodiscard]] virtual bool DeleteMemo(long long member, long long key, const HistoryPolicy& history) = 0;

    // --- History and trash; every one scoped to the member
    // The member's trash, the last deleted first, at most limit entries, bodies cut to bodyBytes.
    [[nodiscard]] virtual std::vector<TrashRow> Trash(long long member, std::size_t limit, std::size_t bodyBytes) = 0;
    // The member's live memos that have versions, the latest kept first, at most limit.
    [[nodiscard]] virtual std::vector<VersionedMemo> VersionedMemos(long long member, std::size_t limit) = 0;
    // The versions of one live memo of the member's, the newest first (empty for anything else).
    [[nodiscard]] virtual std::vector<VersionRow> Versions(long long member, long long key) = 0;
    // Brings a trashed memo back under its key, as it was. Its versions stay with it.
    [[nodiscard]] virtual RestoreResult RestoreTrash(long long member, long long key, const RestoreCheck& allow) = 0;
    // Makes a version of a live memo the current text, stamped now; the text it replaces becomes a
    // version as history says, and the version taken back leaves the history (it is the memo now).
    [[nodiscard]] virtual RestoreResult RestoreVersion(long long member, long long key, long long versionId,
                                                       const MemoStamp& stamp, const RestoreCheck& allow,
                                                       const HistoryPolicy& history) = 0;
    // At most limit rows of a part of the member's export after `after`, handed to row in the
    // part's order until it returns false, and none after the one whose title and text make the
    // bytes handed reach textBytes. Gives how many were handed over; nothing is held once it returns.
    virtual std::size_t ExportPage(long long member, ExportPart part, const ExportCursor& after, std::size_t limit,
                                   std::size_t textBytes, const std::function<bool(ExportRow&& row)>& row) = 0;
    // One small batch of expired history, in short transactions that never wait on a member
    // another instance is purging: versions kept before `before`, trash deleted before it (with
    // every version of those memos). Gives the rows removed; 0 when nothing is left to purge.
    virtual std::size_t PurgeHistory(long long before, std::size_t batch) = 0;

    // --- Web sessions of the history page (not the client's): looked up by the token's digest
    // Adds the session, ending everybody's not used since expireBefore, and drops the failure
    // record clearSubject (as OpenSession does).
    virtual void OpenWebSession(std::string_view digest, long long member, long long now, long long expireBefore,
                                std::string_view clearSubject) = 0;
    [[nodiscard]] virtual std::optional<WebSessionRow> FindWebSession(std::string_view digest) = 0;
    virtual void TouchWebSession(std::string_view digest, long long now) = 0;
    virtual void EndWebSession(std::string_view digest) = 0;

    // --- Copying, page by page in key order
    [[nodiscard]] virtual std::vector<MemberData> Members(long long afterId, std::size_t limit) = 0;
    [[nodiscard]] virtual std::vector<MemoData> Memos(long long afterKey, std::size_t limit) = 0;
    // Kept versions by id, trash by key.
    [[nodiscard]] virtual std::vector<VersionData> AllVersions(long long afterId, std::size_t limit) = 0;
    [[nodiscard]] virtual std::vector<TrashData> AllTrash(long long afterKey, std::size_t limit) = 0;
    // Live and expired alike, ordered by their digest.
    [[nodiscard]] virtual std::vector<SessionData> Sessions(std::string_view afterDigest, std::size_t limit) = 0;
    // The highest memo key ever handed out (trashed and deleted ones included): keys at or below it are never
    // given to a new memo.
    [[nodiscard]] virtual long long LastKey() = 0;
    // Inserted as they are, ids and keys kept; the members' counters follow the memos added, and
    // new ids and keys come after every one inserted.
    virtual void ImportMembers(const std::vector<MemberData>& members) = 0;
    virtual void ImportMemos(const std::vector<MemoData>& memos) = 0;
    virtual void ImportSessions(const std::vector<SessionData>& sessions) = 0;
    // Ids and keys kept; the members' history bytes follow the rows added.
    virtual void ImportVersions(const std::vector<VersionData>& versions) = 0;
    virtual void ImportTrash(const std::vector<TrashData>& trash) = 0;
    // New memos get keys above lastKey from now on.
    virtual void ReserveKeysThrough(long long lastKey) = 0;
};

// A libpq connection string: a "postgresql://" or "postgres://" URI, or key=value pairs as libpq
// itself reads them ("host=db.example dbname=memos"). Anything else names a SQLite file.
[[nodiscard]] bool IsPostgres(std::string_view where);
// The URI with every password libpq would read from it (its user part, a password parameter by
// any spelling libpq decodes to that name) written "***"; the rest, host and database above all, as
// it stands. Key=value connection strings are masked the same way.
[[nodiscard]] std::string MaskPassword(std::string_view uri);

// Connections when none are asked for: PostgreSQL's server counts each one, so a fixed few.
inline constexpr std::size_t kDefaultPostgresConnections = 8;

// Whether PostgreSQL commits that wrote something need a synchronous standby streaming at the time
// (else StorageUnavailable, the transaction rolled back). Auto: required for a URI naming several
// hosts (a formation), not for one server.
enum class SyncStandby { Auto, Required, NotRequired };

// Opens a PostgreSQL URI, or else the SQLite file at that path, and brings its schema up to date.
// connections 0: the engine's default (SQLite: one per busy thread; PostgreSQL: 8). syncStandby
// means nothing to SQLite.
[[nodiscard]] std::unique_ptr<Storage> OpenStorage(const std::string& where, std::size_t connections,
                                                   SyncStandby syncStandby = SyncStandby::Auto);

} // namespace tuvo::server
