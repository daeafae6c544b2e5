/*
 * Keeps members, sessions, memos and login failures in SQLite and enforces the limits on them.
 * Login and ChangePassword fetch the stored hash and pass it to Check, which throttles, verifies
 * and counts failures; a login that succeeds creates two random tokens. Authenticate turns those
 * tokens into the member number that the memo methods take, and these expect the caller to have
 * done that. Changes that belong together share one Transaction and count only after Commit.
 * Hashing is slow, so it runs under a limited number of permits and with no database connection
 * held.
 */
#include "MemoStore.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace tuvo::server {
namespace {

// Counts bytes, not letters: in code page 949 a Korean letter takes two.
bool PasswordLengthOk(std::string_view password) {
    return password.size() >= kMinPasswordBytes && password.size() <= kMaxPasswordBytes;
}

// The parameter type does the conversion: coarser durations, such as minutes, turn into
// microseconds on the way in.
long long Micros(std::chrono::microseconds d) {
    return d.count();
}

// What a memo costs of the quota. It must agree with LENGTH(title) + LENGTH(body) in Modify and
// Delete, or memo_bytes would drift; both columns are bound as blobs, for which LENGTH counts
// bytes.
long long Size(const StoredMemo& memo) {
    return static_cast<long long>(memo.title.size() + memo.body.size());
}

// Scoped acquire of a counting semaphore.
class Permit {
public:
    // Blocks until a permit is free. The destructor gives it back on every way out of the scope,
    // an exception included.
    explicit Permit(std::counting_semaphore<>& s) : m_s(s) { m_s.acquire(); }
    ~Permit() { m_s.release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

private:
    std::counting_semaphore<>& m_s;
};

// One row of login_failures, times in microseconds.
struct FailureRecord {
    long long failures = 0;
    // When the current run of failures began; later failures in the run leave it alone.
    long long windowStart = 0;
    long long lastFailure = 0;
};

// The record as it counts at now: gone once forgotten, or when its window ran out before it
// reached the throttle.
std::optional<FailureRecord> Live(std::optional<FailureRecord> record, long long now) {
    // Measured from the last failure, so each new one keeps the record alive for longer.
    if (!record || now - record->lastFailure >= Micros(kForgetFailuresAfter))
        return std::nullopt;
    // Measured from the first failure, and only below the limit. A subject that has reached the
    // limit does not slip free when the window ends: its record counts until it has been quiet for
    // kForgetFailuresAfter or its row is deleted.
    if (record->failures < kFreeFailures && now - record->windowStart >= Micros(kFailureWindow))
        return std::nullopt;
    return record;
}

// The first moment another attempt is looked at.
long long RetryAt(const FailureRecord& record) {
    // Below the limit there is no wait: the time of the last failure has already passed.
    if (record.failures < kFreeFailures)
        return record.lastFailure;
    const long long doublings = record.failures - kFreeFailures;
    long long delay = Micros(kMaxRetryDelay);
    // The wait is kFirstRetryDelay when the limit is reached and doubles with each further
    // failure, so three failures later it is eight times as long, up to kMaxRetryDelay. From 30
    // doublings on the shift is skipped, as it could overflow, and the maximum stands.
    if (doublings < 30)
        delay = std::min(delay, Micros(kFirstRetryDelay) << doublings);
    return record.lastFailure + delay;
}

// For peers that are not IP addresses, whose text ends up in throttle keys and log lines.
std::string Printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        out += (b < 0x20 || b >= 0x7F) ? '?' : c;
    }
    return out;
}

} // namespace

// The date in the server's own time zone, which near midnight can differ from the UTC date.
// localtime_r fills a local buffer, because the shared one of localtime could be overwritten by
// another thread.
std::string TodayText(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::string TodayText() {
    return TodayText(std::chrono::system_clock::now());
}

// Gives the unit by which failures are counted: a single IPv4 address or a whole IPv6 /64 network.
// Addresses are parsed and printed again so that different spellings of one address share a key.
std::string PeerThrottleKey(std::string_view peer) {
    // Without an address there is no key, and ThrottleSubjects leaves the peer count out.
    if (peer.empty())
        return {};
    // An address without its zone has at most 45 characters, so the cut shortens only zones and
    // text that is no address.
    std::string text(peer.substr(0, 64));
    // A scoped IPv6 address (fe80::1%eth0): the zone says nothing about who is asking.
    if (const auto zone = text.find('%'); zone != std::string::npos)
        text.resize(zone);
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr)
        return out;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const unsigned char* b = v6.s6_addr;
        // A dual-stack socket shows an IPv4 client as ten zero bytes, two 0xFF bytes and the four
        // bytes of its address. Such a client must get its plain IPv4 key: cut to a /64, all of
        // them would share a single key made of zeros.
        const bool v4Mapped =
            std::all_of(b, b + 10, [](unsigned char x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
        if (v4Mapped) {
            std::copy(b + 12, b + 16, reinterpret_cast<unsigned char*>(&v4));
            if (::inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr)
                return out;
        }
        // The lower 64 bits are for the host to choose and may change often, so two addresses that
        // differ only there share a key.
        std::fill(v6.s6_addr + 8, v6.s6_addr + 16, static_cast<unsigned char>(0));
        if (::inet_ntop(AF_INET6, &v6, out, sizeof out) != nullptr)
            return std::string(out) + "/64";
    }
    // Not an address (a Unix socket's peer, say): taken as it stands.
    return Printable(text);
}

MemoStore::MemoStore(Database& db, PasswordCost cost, StoreLimits limits, StoreLog log, StoreClock clock)
    : m_db(db), m_cost(cost), m_limits(limits), m_log(std::move(log)), m_clock(std::move(clock)) {
    // Has to come before the token and the hash made on the next line.
    InitSecrets();
    // Stands in for the hash of IDs without a member. It is made with m_cost like the real ones; a
    // cheaper one would be verified faster and show which IDs exist.
    m_dummyHash = HashPassword(RandomToken(16), m_cost);
}

// Session ages, throttling and memo dates take their time from here, in microseconds since the
// epoch, so a clock passed to the constructor moves them together.
long long MemoStore::Now() const {
    const auto now = m_clock ? m_clock() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
}

void MemoStore::Log(const std::string& line) const {
    if (m_log) {
        m_log(line);
        return;
    }
    const std::string text = line + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

// Takes a permit of its own, so it must not be called while holding one: if all permits were held
// that way, each holder would wait for another.
std::string MemoStore::Hash(std::string_view password) {
    Permit permit(m_hashing);
    return HashPassword(password, m_cost);
}

// Gives the rows an attempt is counted under. An empty subject is not counted, and both Throttled
// and RecordFailure skip it.
MemoStore::Subjects MemoStore::ThrottleSubjects(std::string_view id, std::string_view peer) const {
    Subjects subjects;
    // IDs are one member whatever their letter case; an ID no member can have is left to the
    // address's count.
    if (IsValidMemberId(id)) {
        // The prefixes keep an ID and an address that read alike in separate rows. The IDs Abc and
        // ABC both become "id:abc".
        subjects.id = "id:";
        for (const char c : id)
            subjects.id += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (const std::string key = PeerThrottleKey(peer); !key.empty())
        subjects.peer = "peer:" + key;
    return subjects;
}

// One throttled subject is enough. This only reads: an attempt turned away here is not counted, so
// trying again during the wait does not lengthen it.
bool MemoStore::Throttled(const Subjects& subjects) {
    const long long now = Now();
    auto db = m_db.Acquire();
    for (const std::string* subject : {&subjects.id, &subjects.peer}) {
        if (subject->empty())
            continue;
        auto q = db->Prepare("SELECT failures, window_start, last_failure FROM login_failures WHERE subject = ?1");
        if (!q.BindText(1, *subject).Step())
            continue;
        // Rows that no longer count can still be in the table, because old ones are cleared only
        // when another failure is recorded.
        const auto record = Live(FailureRecord{q.Int(0), q.Int(1), q.Int(2)}, now);
        if (record && now < RetryAt(*record))
            return true;
    }
    return false;
}

// Reads and writes both counts in one transaction, so failures that arrive together each add one
// instead of overwriting each other's number.
void MemoStore::RecordFailure(const Subjects& subjects) {
    const long long now = Now();
    // Subjects that reached the limit in this call. They are logged after the block, when the
    // connection is back, so a slow log does not hold up the database.
    std::vector<std::string> started;
    {
        auto db = m_db.AcquireWriter();
        Transaction tx(*db);
        for (const std::string* subject : {&subjects.id, &subjects.peer}) {
            if (subject->empty())
                continue;
            std::optional<FailureRecord> record;
            {
                auto q =
                    db->Prepare("SELECT failures, window_start, last_failure FROM login_failures WHERE subject = ?1");
                if (q.BindText(1, *subject).Step())
                    record = FailureRecord{q.Int(0), q.Int(1), q.Int(2)};
            }
            // A record that no longer counts starts afresh with no failures and a window beginning
            // now, so an old run does not add to a new one.
            FailureRecord next = Live(record, now).value_or(FailureRecord{0, now, now});
            ++next.failures;
            next.lastFailure = now;
            db->Prepare("INSERT INTO login_failures (subject, failures, window_start, last_failure)"
                        " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (subject) DO UPDATE SET"
                        " failures = excluded.failures, window_start = excluded.window_start,"
                        " last_failure = excluded.last_failure")
                .BindText(1, *subject)
                .Bind(2, next.failures)
                .Bind(3, next.windowStart)
                .Bind(4, next.lastFailure)
                .Run();
            // Equality makes this one log line per run, at the moment the limit is reached;
            // further failures only lengthen the wait.
            if (next.failures == kFreeFailures)
                started.push_back(*subject);
        }
        // Clears forgotten rows of everybody, which keeps the table from growing with each ID and
        // address ever tried.
        db->Prepare("DELETE FROM login_failures WHERE last_failure < ?1")
            .Bind(1, now - Micros(kForgetFailuresAfter))
            .Run();
        tx.Commit();
    }
    for (const auto& subject : started)
        Log("login throttled: " + subject + " after " + std::to_string(kFreeFailures) + " wrong passwords within " +
            std::to_string(kFailureWindow.count()) + " min");
}

// For an unknown ID the caller passes the dummy hash and known = false. The caller must hold no
// connection: Throttled and RecordFailure acquire their own, and with a single shared one that
// would mean waiting for itself.
MemoStore::Verdict MemoStore::Check(const Subjects& subjects, const std::string& hash, bool known,
                                    std::string_view password) {
    // Before queueing for a hashing permit, so a throttled attempt is answered at once and never
    // waits behind (or delays) somebody else's hashing.
    if (Throttled(subjects))
        return Verdict::Throttled;
    Permit permit(m_hashing);
    // Again with the permit held: attempts that arrived together all passed the first look, and
    // the failure is counted before the permit goes back, so they are hashed one wrong password
    // at a time.
    if (Throttled(subjects))
        return Verdict::Throttled;
    // Unknown IDs are verified against the dummy hash too: same work, same time as a wrong password.
    const bool verified = VerifyPassword(hash, password);
    // known is looked at only after the hashing, so an unknown ID takes no shortcut.
    if (known && verified)
        return Verdict::Right;
    RecordFailure(subjects);
    return Verdict::Wrong;
}

SignUpResult MemoStore::SignUp(std::string_view id, std::string_view password) {
    if (!IsValidMemberId(id))
        return SignUpResult::BadId;
    // Length is judged before characters, so a password that is wrong in both ways gives
    // BadPassword.
    if (!PasswordLengthOk(password))
        return SignUpResult::BadPassword;
    if (!PasswordTravelsRaw(password))
        return SignUpResult::BadCharacters;
    // Hashed before the writer is taken, or other writes would have to wait for it. The price is a
    // wasted hash when the ID turns out to be taken.
    const std::string hash = Hash(password);
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    {
        // Looked up in the transaction that also inserts, so two sign-ups for one ID cannot both
        // find it free.
        auto q = db->Prepare("SELECT 1 FROM members WHERE login = ?1");
        if (q.BindText(1, id).Step())
            return SignUpResult::Taken;
    }
    db->Prepare("INSERT INTO members (login, pw_hash, created) VALUES (?1, ?2, ?3)")
        .BindText(1, id)
        .BindText(2, hash)
        .Bind(3, Now())
        .Run();
    tx.Commit();
    return SignUpResult::Created;
}

// Creates the member or replaces the password without asking for the old one. Sessions and failure
// counts stay as they are.
void MemoStore::SetPassword(std::string_view id, std::string_view password) {
    if (!IsValidMemberId(id) || !PasswordLengthOk(password) || !PasswordTravelsRaw(password))
        throw std::invalid_argument("a member ID or password that sign-up would refuse");
    const std::string hash = Hash(password);
    auto db = m_db.AcquireWriter();
    db->Prepare("INSERT INTO members (login, pw_hash, created) VALUES (?1, ?2, ?3)"
                " ON CONFLICT (login) DO UPDATE SET pw_hash = excluded.pw_hash")
        .BindText(1, id)
        .BindText(2, hash)
        .Bind(3, Now())
        .Run();
}

std::optional<SessionKeys> MemoStore::Login(std::string_view id, std::string_view password, std::string_view peer) {
    const Subjects subjects = ThrottleSubjects(id, peer);
    // 0 stands for no member found and reaches Check as known = false.
    long long member = 0;
    std::string login;
    std::string hash = m_dummyHash;
    if (IsValidMemberId(id)) {
        auto db = m_db.Acquire();
        auto q = db->Prepare("SELECT id, login, pw_hash FROM members WHERE login = ?1");
        if (q.BindText(1, id).Step()) {
            member = q.Int(0);
            // The stored spelling, not the typed one: the client gets it with the keys, and
            // Authenticate compares the ID of later requests with it byte for byte.
            login = q.Bytes(1);
            hash = q.Bytes(2);
        }
    }
    if (Check(subjects, hash, member != 0, password) != Verdict::Right)
        return std::nullopt;

    const long long now = Now();
    // The plain tokens leave only in the returned keys. The table gets their digests, so they
    // cannot be read back from the database.
    SessionKeys keys{login, RandomToken(32), RandomToken(32)};
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    db->Prepare("INSERT INTO sessions (pw_digest, idkey_digest, member, created, last_used)"
                " VALUES (?1, ?2, ?3, ?4, ?4)")
        .BindBlob(1, TokenDigest(keys.pw))
        .BindBlob(2, TokenDigest(keys.idKey))
        .Bind(3, member)
        .Bind(4, now)
        .Run();
    // Keeps the member's newest sessions, counting the one just added. With a limit of 3, say, the
    // fourth login would end the oldest session.
    db->Prepare("DELETE FROM sessions WHERE member = ?1 AND pw_digest NOT IN"
                " (SELECT pw_digest FROM sessions WHERE member = ?1 ORDER BY created DESC LIMIT ?2)")
        .Bind(1, member)
        .Bind(2, kSessionsPerMember)
        .Run();
    // Everybody's sessions unused for a lifetime: Authenticate already refuses them.
    db->Prepare("DELETE FROM sessions WHERE last_used < ?1").Bind(1, now - Micros(m_limits.sessionLifetime)).Run();
    // The right password resets the ID's count. The address's stays: anybody can log in to an
    // account of their own from the address they guess from.
    db->Prepare("DELETE FROM login_failures WHERE subject = ?1").BindText(1, subjects.id).Run();
    tx.Commit();
    return keys;
}

ChangeResult MemoStore::ChangePassword(std::string_view id, std::string_view current, std::string_view next,
                                       bool endSessions, std::string_view peer) {
    // The new password is judged before the current one, so one that cannot be used costs no
    // hashing and counts no failure.
    if (!PasswordLengthOk(next))
        return ChangeResult::BadPassword;
    if (!PasswordTravelsRaw(next))
        return ChangeResult::BadCharacters;
    const Subjects subjects = ThrottleSubjects(id, peer);
    long long member = 0;
    std::string hash = m_dummyHash;
    if (IsValidMemberId(id)) {
        auto db = m_db.Acquire();
        auto q = db->Prepare("SELECT id, pw_hash FROM members WHERE login = ?1");
        if (q.BindText(1, id).Step()) {
            member = q.Int(0);
            hash = q.Bytes(1);
        }
    }
    switch (Check(subjects, hash, member != 0, current)) {
    case Verdict::Right:
        break;
    case Verdict::Wrong:
        return ChangeResult::Refused;
    case Verdict::Throttled:
        return ChangeResult::Throttled;
    }
    // Check has given its permit back by now, so Hash can take one without waiting for this same
    // call.
    const std::string nextHash = Hash(next);
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    // Only if nobody changed it in between: the current password was checked against this hash.
    db->Prepare("UPDATE members SET pw_hash = ?1 WHERE id = ?2 AND pw_hash = ?3")
        .BindText(1, nextHash)
        .Bind(2, member)
        .BindText(3, hash)
        .Run();
    // No row changed: the password was replaced after it was read above, or the member is gone.
    // The new hash is dropped, since the proof given was for the old one.
    if (db->Changes() != 1)
        return ChangeResult::Refused;
    // All of the member's sessions go, the one in use included, so the memo client has to log in
    // again.
    if (endSessions)
        db->Prepare("DELETE FROM sessions WHERE member = ?1").Bind(1, member).Run();
    db->Prepare("DELETE FROM login_failures WHERE subject = ?1").BindText(1, subjects.id).Run();
    tx.Commit();
    return ChangeResult::Changed;
}

std::optional<long long> MemoStore::Authenticate(std::string_view id, std::string_view pw, std::string_view idKey) {
    // An absent parameter arrives here as an empty view and is refused without a query.
    if (id.empty() || pw.empty() || idKey.empty())
        return std::nullopt;
    const std::string pwDigest = TokenDigest(pw);
    long long member = 0;
    long long lastUsed = 0;
    {
        // Looked up by digest: the comparison never touches the secrets themselves, so its timing
        // tells nothing about them. The ID must match the member's own spelling byte for byte.
        auto db = m_db.Acquire();
        auto q = db->Prepare("SELECT m.id, m.login, s.last_used FROM sessions s JOIN members m ON m.id = s.member"
                             " WHERE s.pw_digest = ?1 AND s.idkey_digest = ?2");
        if (!q.BindBlob(1, pwDigest).BindBlob(2, TokenDigest(idKey)).Step())
            return std::nullopt;
        if (q.Bytes(1) != id)
            return std::nullopt;
        member = q.Int(0);
        lastUsed = q.Int(2);
    }
    const long long now = Now();
    // Judged by the last use, not by the login, so a session in steady use does not run out. The
    // stored time can lag by up to kSessionTouchInterval, and the session can end that much sooner
    // after its latest request.
    if (now - lastUsed > Micros(m_limits.sessionLifetime))
        return std::nullopt;
    // The reader went back first: with a single shared connection the writer is that same one.
    if (now - lastUsed >= Micros(kSessionTouchInterval)) {
        // Written only once the stored time is old enough; otherwise each request, even a plain
        // read, would have to queue for the writer.
        auto db = m_db.AcquireWriter();
        // The condition on last_used keeps a slower parallel request from moving the time back.
        db->Prepare("UPDATE sessions SET last_used = ?1 WHERE pw_digest = ?2 AND last_used < ?1")
            .Bind(1, now)
            .BindBlob(2, pwDigest)
            .Run();
    }
    return member;
}

std::vector<ListEntry> MemoStore::List(long long member) {
    std::vector<ListEntry> out;
    auto db = m_db.Acquire();
    // Write and Modify both set stored, so a changed memo moves to the top; mkey settles equal
    // times.
    auto q = db->Prepare("SELECT mkey, title, mdate, color FROM memos WHERE member = ?1"
                         " ORDER BY stored DESC, mkey DESC");
    q.Bind(1, member);
    while (q.Step())
        out.push_back({q.Bytes(1), q.Bytes(2), q.Int(0), static_cast<int>(q.Int(3))});
    return out;
}

// Hands out the list in List's order, cut into pieces of chunkBytes regardless of where entries
// end. With pieces of 100 and entries of 60 bytes, the first round takes two entries, hands out
// 100 bytes and keeps 20; the second adds two more and keeps 40. Each round is a query of its own,
// so the list can change between them. A sink that returns false ends it.
void MemoStore::ListChunks(long long member, std::size_t chunkBytes,
                           const std::function<bool(std::string_view)>& sink) {
    // A size of 0 would make the loop below hand out empty pieces for ever.
    const std::size_t piece = std::max<std::size_t>(chunkBytes, 1);
    // Where the next read goes on: just below the last entry taken, in list order.
    long long afterStored = std::numeric_limits<long long>::max();
    // With both at the maximum, the first round starts at the top using the same query as later
    // ones.
    long long afterKey = std::numeric_limits<long long>::max();
    std::string pending; // bytes not handed out yet: fewer than a piece between rounds
    for (bool more = true; more;) {
        more = false;
        {
            auto db = m_db.Acquire();
            auto q = db->Prepare("SELECT mkey, title, mdate, color, stored FROM memos WHERE member = ?1"
                                 " AND stored <= ?2 AND (stored < ?2 OR mkey < ?3)"
                                 " ORDER BY stored DESC, mkey DESC");
            // The key belongs to the position because times can be equal. After stopping at stored
            // 50 with key 7, the next round takes stored 50 with keys below 7, so key 6 is neither
            // skipped nor sent twice.
            q.Bind(1, member).Bind(2, afterStored).Bind(3, afterKey);
            while (q.Step()) {
                AppendListEntry(pending, {q.Bytes(1), q.Bytes(2), q.Int(0), static_cast<int>(q.Int(3))});
                afterKey = q.Int(0);
                afterStored = q.Int(4);
                if (pending.size() >= piece) {
                    // There may be more. If this was the last entry, the next round finds nothing
                    // and the loop ends.
                    more = true;
                    break;
                }
            }
        } // the statement is reset and the connection back before sink can wait on anybody
        std::size_t at = 0;
        // One long entry can fill several pieces, so all the full ones go out now.
        for (; pending.size() - at >= piece; at += piece) {
            if (!sink(std::string_view(pending).substr(at, piece)))
                return;
        }
        pending.erase(0, at);
    }
    // The remainder, shorter than a piece. For an empty list the sink is not called at all.
    if (!pending.empty())
        sink(pending);
}

std::optional<StoredMemo> MemoStore::Read(long long member, long long key) {
    auto db = m_db.Acquire();
    // The member is part of the condition, so the key of somebody else's memo looks like one that
    // does not exist.
    auto q = db->Prepare("SELECT title, body, color FROM memos WHERE mkey = ?1 AND member = ?2");
    if (!q.Bind(1, key).Bind(2, member).Step())
        return std::nullopt;
    return StoredMemo{q.Bytes(0), q.Bytes(1), static_cast<int>(q.Int(2))};
}

std::optional<long long> MemoStore::Write(long long member, const StoredMemo& memo) {
    // Read once for both mdate and stored, so the date shown and the place in the list agree.
    const long long now = Now();
    const long long size = Size(memo);
    auto db = m_db.AcquireWriter();
    // The quota is read and the memo added in one write transaction: stores running side by side
    // (here or in another process on the same file) take turns and cannot both slip under it.
    Transaction tx(*db);
    {
        auto q = db->Prepare("SELECT memo_count, memo_bytes FROM members WHERE id = ?1");
        if (!q.Bind(1, member).Step())
            return std::nullopt;
        // The bytes may reach their limit exactly: with 900 of 1000 used, a memo of 100 fits and
        // one of 101 is refused. The count must still be below its limit, as one memo is about to
        // be added.
        if (q.Int(0) >= static_cast<long long>(m_limits.maxMemos) ||
            q.Int(1) + size > static_cast<long long>(m_limits.maxBytes))
            return std::nullopt;
    }
    db->Prepare("INSERT INTO memos (member, title, body, color, mdate, stored) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .Bind(1, member)
        .BindBlob(2, memo.title)
        .BindBlob(3, memo.body)
        .Bind(4, memo.colour)
        .BindText(5, TodayText(std::chrono::system_clock::time_point(std::chrono::microseconds(now))))
        .Bind(6, now)
        .Run();
    // Taken while the connection is still held, because SQLite keeps the last row ID per
    // connection.
    const long long key = db->LastInsertId();
    // These running totals spare the quota check a sum over all memos. Whatever adds, changes or
    // removes a memo must adjust them in the same transaction.
    db->Prepare("UPDATE members SET memo_count = memo_count + 1, memo_bytes = memo_bytes + ?2 WHERE id = ?1")
        .Bind(1, member)
        .Bind(2, size)
        .Run();
    tx.Commit();
    return key;
}

bool MemoStore::Modify(long long member, long long key, const StoredMemo& memo) {
    const long long now = Now();
    const long long size = Size(memo);
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    long long oldSize = 0;
    {
        // No row means an unknown key or another member's memo, and nothing is changed.
        auto q = db->Prepare("SELECT LENGTH(title) + LENGTH(body) FROM memos WHERE mkey = ?1 AND member = ?2");
        if (!q.Bind(1, key).Bind(2, member).Step())
            return false;
        oldSize = q.Int(0);
    }
    // Only growth is tested, so a member who is over the limit can still shorten memos or change
    // them at the same size.
    if (size > oldSize) {
        auto q = db->Prepare("SELECT memo_bytes FROM members WHERE id = ?1");
        // The old text's share comes off first: with 950 of 1000 bytes used, a memo of 100 may
        // grow to 150.
        if (!q.Bind(1, member).Step() || q.Int(0) - oldSize + size > static_cast<long long>(m_limits.maxBytes))
            return false;
    }
    db->Prepare("UPDATE memos SET title = ?1, body = ?2, color = ?3, mdate = ?4, stored = ?5"
                " WHERE mkey = ?6 AND member = ?7")
        .BindBlob(1, memo.title)
        .BindBlob(2, memo.body)
        .Bind(3, memo.colour)
        .BindText(4, TodayText(std::chrono::system_clock::time_point(std::chrono::microseconds(now))))
        .Bind(5, now)
        .Bind(6, key)
        .Bind(7, member)
        .Run();
    // The difference is negative when the memo shrank, which lowers the total. The number of memos
    // stays the same.
    db->Prepare("UPDATE members SET memo_bytes = memo_bytes + ?2 WHERE id = ?1")
        .Bind(1, member)
        .Bind(2, size - oldSize)
        .Run();
    tx.Commit();
    return true;
}

bool MemoStore::Delete(long long member, long long key) {
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    long long size = 0;
    {
        // Measured before the row goes, since memo_bytes has to drop by exactly what the row held.
        // Without a row the method ends here, so deleting twice does not lower the totals twice.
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

} // namespace tuvo::server
