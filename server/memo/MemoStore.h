#pragma once

#include "Protocol.h"
#include "Secrets.h"
#include "Storage.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

namespace tuvo::server {

struct SessionKeys {
    std::string id; // the member ID as signed up
    std::string pw; // the session secret, sent back as PASS
    std::string idKey;
};

// Throttled: too many sign-ups from the address or in all lately. NoRoom: the service is at its
// stored-bytes cap or its free-disk floor.
enum class SignUpResult { Created, Taken, BadId, BadPassword, BadCharacters, Throttled, NoRoom };
// Throttled: refused unchecked after too many wrong passwords for the ID or from the address.
enum class ChangeResult { Changed, Refused, BadPassword, BadCharacters, Throttled };

// What the administrator's member commands come to.
enum class AdminResult { Done, NoSuchMember, BadPassword, BadCharacters };

// Password length limits, in code page 949 bytes.
inline constexpr std::size_t kMinPasswordBytes = 4;
inline constexpr std::size_t kMaxPasswordBytes = 128;
// Live sessions kept per member; the oldest go when a login would exceed it.
inline constexpr long long kSessionsPerMember = 100;
// A session's last use is written at most this often: most requests then only read.
inline constexpr std::chrono::seconds kSessionTouchInterval{60};

// Wrong passwords: after kFreeFailures of them within kFailureWindow for one member ID from one
// peer address, or from one peer address for any IDs, each further attempt from there is refused
// unchecked until kFirstRetryDelay (doubling with every further wrong password, at most
// kMaxRetryDelay) has passed since the last one. So a stranger's guesses shut out only the
// stranger's own address: the member logs in from any other. A right password resets the count
// of its ID from its address, not the address's. Counts nobody adds to for kForgetFailuresAfter
// are dropped. Attempts hashed at the same moment (one per hashing permit) may each count, so a
// burst can take the count one past kFreeFailures.
inline constexpr long long kFreeFailures = 5;
inline constexpr std::chrono::minutes kFailureWindow{15};
inline constexpr std::chrono::seconds kFirstRetryDelay{1};
inline constexpr std::chrono::minutes kMaxRetryDelay{15};
inline constexpr std::chrono::hours kForgetFailuresAfter{24};
// The bare ID's ceiling, against guesses spread over many addresses: an address adds to it only
// its first kFreeFailures, so it takes kIdCeilingFailures / kFreeFailures addresses within
// kIdCeilingWindow to reach it; then every attempt at the ID waits kIdCeilingFirstDelay (doubling
// up to kMaxRetryDelay) after the last wrong one. A right password does not reset it: the guesses
// counted were not the member's.
inline constexpr long long kIdCeilingFailures = 50;
inline constexpr std::chrono::hours kIdCeilingWindow{1};
inline constexpr std::chrono::minutes kIdCeilingFirstDelay{1};

// Sign-ups counted per hour: per peer address (IPv6 by its /64) and in all.
inline constexpr std::chrono::hours kSignUpWindow{1};

struct StoreLimits {
    // A session nobody used for this long is over.
    std::chrono::seconds sessionLifetime = std::chrono::days(30);
    // Per member: memos, and their title and body bytes together.
    std::size_t maxMemos = 10'000;
    std::size_t maxBytes = std::size_t{64} << 20;
    // Replaced versions and deleted memos are kept this long; 0 keeps nothing (a change
    // overwrites, a delete destroys).
    std::chrono::days historyDays{30};
    // Per member, versions and trash together; 0: the same as maxBytes.
    std::size_t maxHistoryBytes = 0;
    std::size_t versionsPerMemo = 50;
    // Records of wrong passwords (per ID, known or not, and per address) kept at most; past it the
    // ones whose last wrong password is oldest go, looked at after every thousandth new record (so
    // the table may run past it by that many per instance). Made-up IDs cannot grow the table
    // without end; evicting a throttled member's record would take this many wrong passwords
    // within its delay (15 minutes at most), far more than hashing lets through.
    std::size_t maxFailureRecords = 1'000'000;
    // Sign-ups through the join page per kSignUpWindow: from one address, and in all; 0: no limit.
    // Refused before any hashing, so a flood of them costs a database read each.
    std::size_t signUpsPerAddress = 5;
    std::size_t signUpsPerHour = 100;
    // Every member's memo and history bytes together, past which stores that grow them and
    // sign-ups are refused; 0: no cap. Looked at through a total read at most every kRoomCheckEvery.
    std::size_t maxTotalBytes = 0;
    // Below this many bytes free in diskPath's file system, the same refusals; an empty path
    // (PostgreSQL, whose disk is the database server's) is not looked at.
    std::size_t minFreeDisk = std::size_t{256} << 20;
    std::string diskPath = {};
};

// How stale the stored total and the free-disk figure may be when a store is weighed.
inline constexpr std::chrono::seconds kRoomCheckEvery{5};

// A web session of the history page that nobody used for this long is over, and any of them this
// long after its login, however busy: a stolen cookie does not last.
inline constexpr std::chrono::minutes kWebSessionIdle{30};
inline constexpr std::chrono::hours kWebSessionLifetime{12};

// What the history page shows of a deleted memo (code page 949 bytes, as stored).
struct TrashEntry {
    long long key = 0;
    std::string title;
    std::string firstLine; // the text up to its first line break, at most kFirstLineBytes
    long long deleted = 0; // microseconds since the epoch
};
inline constexpr std::size_t kFirstLineBytes = 200;

// A live memo and its versions, the newest first.
struct MemoHistory {
    StoredMemo current;
    std::vector<VersionRow> versions;
};

// Passwords refused and attempts refused unchecked by the throttle, since the start (the client's
// logins, the history page's and password changes alike).
struct LoginCounts {
    unsigned long long failed = 0;
    unsigned long long throttled = 0;
};

// Everything a member has, for the member's own export: live memos in list order, the trash, and
// the kept versions of live memos. Code page 949 bytes as stored.
struct MemberExport {
    struct Memo {
        long long key = 0;
        StoredMemo memo;
        std::string date;      // the list's date of its last store
        long long when = 0;    // stored (live, versions) or deleted (trash), microseconds
        long long version = 0; // versions only: the version's id
    };
    std::vector<Memo> memos;
    std::vector<Memo> trash;
    std::vector<Memo> versions;
};

enum class WebLoginResult { LoggedIn, Refused, Throttled };

struct WebLogin {
    WebLoginResult result = WebLoginResult::Refused;
    std::string token; // the session cookie's value, when logged in
};

struct WebSession {
    long long member = 0;
    std::string login;
    std::string csrf; // the token every form of this session carries
};

using StoreClock = std::function<std::chrono::system_clock::time_point()>;
using StoreLog = std::function<void(std::string_view line)>;

// The throttling subject of a peer address: IPv4 as it is, an IPv4-mapped IPv6 address as its
// IPv4 address, other IPv6 addresses by their /64 (one machine commonly holds a whole /64).
// Empty for an empty peer: nothing to throttle by.
[[nodiscard]] std::string PeerThrottleKey(std::string_view peer);

// Members, sessions and memos. Every memo operation is scoped to the member the session belongs
// to, so a key of somebody else's memo behaves exactly like a key that does not exist. The rules
// live here; storage only keeps the rows, so every engine and every instance on one database
// applies the same ones.
class MemoStore {
public:
    // log takes the line written when a throttle starts (empty: stderr); clock is the wall clock
    // (empty: the system's), which tests replace.
    MemoStore(Storage& storage, PasswordCost cost, StoreLimits limits = {}, StoreLog log = {}, StoreClock clock = {});

    // The administrator's: no throttle, no room check. A taken ID is refused before any hashing.
    [[nodiscard]] SignUpResult SignUp(std::string_view id, std::string_view password);
    // The join page's: besides SignUp's rules, refused before any hashing while the address or
    // the service is past its sign-ups per hour, or the service has no room.
    [[nodiscard]] SignUpResult SignUpFrom(std::string_view id, std::string_view password, std::string_view peer);
    // False while the service is at its stored-bytes cap or below its free-disk floor (a line on
    // the log when that starts and when it ends).
    [[nodiscard]] bool HasRoom();
    // Creates the member or gives it this password (for the demo member). Throws
    // std::invalid_argument for an ID or password sign-up would refuse.
    void SetPassword(std::string_view id, std::string_view password);
    // --- The administrator's (tuvo-service member): no throttle, no current password
    // The member's new password, by the same rules as sign-up; a closed login opens again. Live
    // sessions end only when asked. The ID's wrong-password count is cleared.
    [[nodiscard]] AdminResult ResetPassword(std::string_view id, std::string_view password, bool endSessions);
    // Ends the member's sessions and login; deleteMemos removes the member with its memos,
    // versions and trash (the ID is free again), otherwise they are kept and the ID stays taken.
    [[nodiscard]] AdminResult RemoveMember(std::string_view id, bool deleteMemos);
    [[nodiscard]] std::vector<MemberSummary> Members();
    [[nodiscard]] LoginCounts Logins() const {
        return {m_loginsFailed.load(std::memory_order_relaxed), m_loginsThrottled.load(std::memory_order_relaxed)};
    }

    // A new session for a right ID and password; nullopt otherwise, and at once, without looking
    // at the password, while the ID or the peer address is throttled.
    [[nodiscard]] std::optional<SessionKeys> Login(std::string_view id, std::string_view password,
                                                   std::string_view peer);
    // endSessions also ends every live session of the member (an open client is then logged out);
    // the history page's sessions end in any case. Wrong current passwords count towards the same
    // throttle as logins.
    [[nodiscard]] ChangeResult ChangePassword(std::string_view id, std::string_view current, std::string_view next,
                                              bool endSessions, std::string_view peer = {});

    // The member's row id when ID, PASS and IDKEY name one live session of that member; each such
    // use keeps the session alive for another session lifetime.
    [[nodiscard]] std::optional<long long> Authenticate(std::string_view id, std::string_view pw,
                                                        std::string_view idKey);

    [[nodiscard]] std::vector<ListEntry> List(long long member);
    // The bytes of ListReply(List(member)) handed to sink in pieces of about chunkBytes (an entry
    // is never split across pieces unless it alone exceeds chunkBytes), so a list holds about
    // chunkBytes plus one entry in memory whatever the member stored. sink returns false to stop.
    // Each piece is read in its own short read, and no connection or read transaction is held
    // while sink runs (it may wait on a slow client): a memo stored again meanwhile moves to the
    // top of the list and is left out of this one reply; no memo is listed twice.
    void ListChunks(long long member, std::size_t chunkBytes, const std::function<bool(std::string_view)>& sink);
    // The same pieces, one per call of the reader's Next, for a caller that asks for the next
    // piece only when it has sent the last one. Between calls the reader holds the member's place
    // in the list and at most a piece and one entry of bytes; it must not outlive the storage.
    class ListReader;
    [[nodiscard]] ListReader ReadList(long long member, std::size_t chunkBytes);
    [[nodiscard]] std::optional<StoredMemo> Read(long long member, long long key);
    // The new memo's key; nullopt when it would take the member past a quota.
    [[nodiscard]] std::optional<long long> Write(long long member, const StoredMemo& memo);
    // False for a key not of this member's, and when the change grows the member past the bytes
    // quota (a change that does not grow the memo is always taken).
    [[nodiscard]] bool Modify(long long member, long long key, const StoredMemo& memo);
    // The memo goes to the trash (while history is kept).
    [[nodiscard]] bool Delete(long long member, long long key);

    // Every memo of the member with its whole text, the trash and every kept version.
    [[nodiscard]] MemberExport Export(long long member);
    // The same, a page of one part at a time (Storage::ExportPage): for an export written as it is
    // read, which never holds more than a page.
    std::size_t ExportPage(long long member, ExportPart part, const ExportCursor& after, std::size_t limit,
                           std::size_t textBytes, const std::function<bool(ExportRow&& row)>& row);

    // --- History and trash, each scoped to the member
    [[nodiscard]] std::vector<TrashEntry> Trash(long long member);
    [[nodiscard]] std::vector<VersionedMemo> VersionedMemos(long long member);
    // nullopt for a key that is not a live memo of the member's.
    [[nodiscard]] std::optional<MemoHistory> History(long long member, long long key);
    // OverQuota when the memo would take the member past the memos or bytes quota.
    [[nodiscard]] RestoreResult RestoreFromTrash(long long member, long long key);
    // OverQuota when the version would grow the member past the bytes quota.
    [[nodiscard]] RestoreResult RestoreVersion(long long member, long long key, long long versionId);
    // Removes every version and trash entry older than historyDays, in small batches. Gives how
    // many rows went. Between batches it ends early once stopping (when given) says so.
    std::size_t PurgeExpired(const std::function<bool()>& stopping = {});

    // --- Web sessions of the history page: same password check and throttle as Login
    [[nodiscard]] WebLogin LoginWeb(std::string_view id, std::string_view password, std::string_view peer);
    // The session of a cookie token while it was used within kWebSessionIdle; each use keeps it
    // alive for another kWebSessionIdle.
    [[nodiscard]] std::optional<WebSession> AuthenticateWeb(std::string_view token);
    void LogoutWeb(std::string_view token);
    // The CSRF token of a session's forms: derived from the cookie's token, so nothing more is
    // kept, and it tells nothing of the token itself.
    [[nodiscard]] static std::string CsrfToken(std::string_view token);

private:
    struct Subjects {
        std::string id;   // the bare ID's ceiling; empty for an ID that cannot exist
        std::string pair; // the ID from this address; empty unless both are known
        std::string peer; // empty when the peer is not known
        [[nodiscard]] std::vector<std::string> Named() const;
    };
    // The records of Subjects::Named(), as read before an attempt.
    using Records = std::vector<std::optional<FailureRecord>>;
    enum class Verdict { Right, Wrong, Throttled };

    [[nodiscard]] long long Now() const;
    // The member of this ID unless its login was closed by RemoveMember.
    [[nodiscard]] std::optional<MemberRow> FindOpenMember(std::string_view id);
    [[nodiscard]] MemoStamp Stamp() const;
    [[nodiscard]] HistoryPolicy Policy() const;
    [[nodiscard]] std::string Hash(std::string_view password);
    [[nodiscard]] Subjects ThrottleSubjects(std::string_view id, std::string_view peer) const;
    // Reads the subjects' records into records; true when one of them holds the attempt back.
    [[nodiscard]] bool Throttled(const Subjects& subjects, Records& records);
    // Verifies a password against hash under the throttle: throttled subjects are refused before
    // any hashing, and a wrong password is counted before the hashing permit goes back.
    [[nodiscard]] Verdict Check(const Subjects& subjects, const std::string& hash, bool known,
                                std::string_view password);
    // records: as read before the attempt, to tell whether the ID's ceiling takes this one.
    void RecordFailure(const Subjects& subjects, const Records& records);
    // Counts a sign-up from peer unless the address or the service is past its limit.
    [[nodiscard]] bool TakeSignUp(std::string_view peer);
    // Why a sign-up is refused before any hashing or counting (bad input, the ID taken); nullopt
    // when it may go on.
    [[nodiscard]] std::optional<SignUpResult> SignUpRefusal(std::string_view id, std::string_view password);
    [[nodiscard]] SignUpResult AddSignedUp(std::string_view id, std::string_view password);
    // True on every (maxFailureRecords / 1000)th wrong password: time to hold the records to their
    // bound.
    [[nodiscard]] bool PruneFailuresNow();
    void Log(const std::string& line) const;

    Storage& m_storage;
    PasswordCost m_cost;
    StoreLimits m_limits;
    StoreLog m_log;
    StoreClock m_clock;
    std::string m_dummyHash; // verified against for unknown IDs, so they take as long as wrong passwords
    // Argon2id takes 64 MiB per call at the interactive level: two at a time bounds the memory.
    std::counting_semaphore<> m_hashing{2};
    std::atomic<std::size_t> m_failuresRecorded{0};
    std::atomic<unsigned long long> m_loginsFailed{0};
    std::atomic<unsigned long long> m_loginsThrottled{0};
    // The last look at the room left: when, and what it found.
    std::mutex m_roomMutex;
    std::optional<long long> m_roomCheckedAt;
    bool m_room = true;
};

// A member's list reply, a piece at a time (MemoStore::ReadList).
class MemoStore::ListReader {
public:
    ListReader(Storage& storage, long long member, std::size_t chunkBytes);

    // Appends the next piece to out: chunkBytes of the reply, or what is left at its end (an empty
    // list gives nothing). False once the reply is done, true while more may follow.
    bool Next(std::string& out);

private:
    Storage* m_storage;
    long long m_member;
    std::size_t m_piece;
    ListCursor m_after;
    std::string m_pending; // read, not handed out yet
    std::size_t m_at = 0;  // where m_pending's unsent bytes start
    bool m_more = true;    // the storage may have more rows
};

// What the history page shows of a memo's text: up to its first CR or LF, at most
// kFirstLineBytes, never ending in a code page 949 lead byte cut from its trail.
[[nodiscard]] std::string FirstLine(std::string_view body);

// Today's date in local time, YYYY-MM-DD.
[[nodiscard]] std::string TodayText();
[[nodiscard]] std::string TodayText(std::chrono::system_clock::time_point now);

} // namespace tuvo::server
