#include "MemoStore.h"

#include <arpa/inet.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace tuvo::server {
namespace {

bool PasswordLengthOk(std::string_view password) {
    return password.size() >= kMinPasswordBytes && password.size() <= kMaxPasswordBytes;
}

long long Micros(std::chrono::microseconds d) {
    return d.count();
}

long long Size(const StoredMemo& memo) {
    return static_cast<long long>(memo.title.size() + memo.body.size());
}

// Whether a memo of oldBytes may become one of size bytes. A change that does not grow the memo
// always goes through, so a member over a lowered quota can still edit.
bool FitsAfterChange(const MemberUsage& usage, long long oldBytes, long long size, long long maxBytes) {
    return size <= oldBytes || usage.bytes - oldBytes + size <= maxBytes;
}

// Scoped acquire of a counting semaphore.
class Permit {
public:
    explicit Permit(std::counting_semaphore<>& s) : m_s(s) { m_s.acquire(); }
    ~Permit() { m_s.release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

private:
    std::counting_semaphore<>& m_s;
};

// At most this many trash entries and versioned memos are shown, the newest.
constexpr std::size_t kHistoryRows = 500;
// Rows removed per purge transaction: each one stays short.
constexpr std::size_t kPurgeBatch = 200;

// Code page 949 trail bytes (unified Hangul code): letters and the upper half.
bool IsTrailByte(unsigned char b) {
    return (b >= 0x41 && b <= 0x5A) || (b >= 0x61 && b <= 0x7A) || (b >= 0x81 && b <= 0xFE);
}

// Entries read per list page: a piece of the list reply seldom needs more, and no page holds
// more than this many titles whatever the member stored.
constexpr std::size_t kListPageRows = 64;
constexpr std::size_t kAllTitles = std::numeric_limits<std::size_t>::max();

// What a subject's wrong passwords start: after free of them within window, each further attempt
// waits firstDelay, doubling with every wrong one, at most kMaxRetryDelay.
struct ThrottleRule {
    long long free;
    long long window;
    long long firstDelay;
};

constexpr ThrottleRule kPairRule{kFreeFailures, std::chrono::microseconds(kFailureWindow).count(),
                                 std::chrono::microseconds(kFirstRetryDelay).count()};
constexpr ThrottleRule kIdRule{kIdCeilingFailures, std::chrono::microseconds(kIdCeilingWindow).count(),
                               std::chrono::microseconds(kIdCeilingFirstDelay).count()};
// Sign-ups are counted in records of the same table, under subjects of their own: a window of
// kSignUpWindow, no delay beyond its end.
constexpr std::string_view kSignUpsInAll = "signup:all";

const ThrottleRule& RuleOf(std::string_view subject) {
    return subject.starts_with("id:") ? kIdRule : kPairRule;
}

// The record as it counts at now: gone once forgotten, or when its window ran out before it
// reached the throttle.
std::optional<FailureRecord> Live(std::optional<FailureRecord> record, long long now, const ThrottleRule& rule) {
    if (!record || now - record->lastFailure >= Micros(kForgetFailuresAfter))
        return std::nullopt;
    if (record->failures < rule.free && now - record->windowStart >= rule.window)
        return std::nullopt;
    return record;
}

// The first moment another attempt is looked at.
long long RetryAt(const FailureRecord& record, const ThrottleRule& rule) {
    if (record.failures < rule.free)
        return record.lastFailure;
    const long long doublings = record.failures - rule.free;
    long long delay = Micros(kMaxRetryDelay);
    if (doublings < 30)
        delay = std::min(delay, rule.firstDelay << doublings);
    return record.lastFailure + delay;
}

// Sign-ups counted in the current window of a record (none once the window is over).
long long SignUpsCounted(const std::optional<FailureRecord>& record, long long now) {
    if (!record || now - record->windowStart >= Micros(kSignUpWindow))
        return 0;
    return record->failures;
}

std::string Printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        out += (b < 0x20 || b >= 0x7F) ? '?' : c;
    }
    return out;
}

} // namespace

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

std::string PeerThrottleKey(std::string_view peer) {
    if (peer.empty())
        return {};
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
        const bool v4Mapped =
            std::all_of(b, b + 10, [](unsigned char x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
        if (v4Mapped) {
            std::copy(b + 12, b + 16, reinterpret_cast<unsigned char*>(&v4));
            if (::inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr)
                return out;
        }
        std::fill(v6.s6_addr + 8, v6.s6_addr + 16, static_cast<unsigned char>(0));
        if (::inet_ntop(AF_INET6, &v6, out, sizeof out) != nullptr)
            return std::string(out) + "/64";
    }
    // Not an address (a Unix socket's peer, say): taken as it stands.
    return Printable(text);
}

MemoStore::MemoStore(Storage& storage, PasswordCost cost, StoreLimits limits, StoreLog log, StoreClock clock)
    : m_storage(storage), m_cost(cost), m_limits(limits), m_log(std::move(log)), m_clock(std::move(clock)) {
    InitSecrets();
    m_dummyHash = HashPassword(RandomToken(16), m_cost);
}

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

std::string MemoStore::Hash(std::string_view password) {
    Permit permit(m_hashing);
    return HashPassword(password, m_cost);
}

MemoStore::Subjects MemoStore::ThrottleSubjects(std::string_view id, std::string_view peer) const {
    Subjects subjects;
    // IDs are one member whatever their letter case; an ID no member can have is left to the
    // address's count.
    std::string folded;
    if (IsValidMemberId(id)) {
        for (const char c : id)
            folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        subjects.id = "id:" + folded;
    }
    if (const std::string key = PeerThrottleKey(peer); !key.empty()) {
        subjects.peer = "peer:" + key;
        // '@' is in no ID, so no two pairs share a name.
        if (!folded.empty())
            subjects.pair = "pair:" + folded + "@" + key;
    }
    return subjects;
}

std::vector<std::string> MemoStore::Subjects::Named() const {
    std::vector<std::string> out;
    // Always in this order ("id:", "pair:", "peer:"), so transactions lock them in one order.
    for (const std::string* subject : {&id, &pair, &peer})
        if (!subject->empty())
            out.push_back(*subject);
    return out;
}

bool MemoStore::Throttled(const Subjects& subjects, Records& records) {
    const long long now = Now();
    const auto named = subjects.Named();
    records = m_storage.Failures(named);
    for (std::size_t i = 0; i < records.size() && i < named.size(); ++i) {
        const ThrottleRule& rule = RuleOf(named[i]);
        const auto live = Live(records[i], now, rule);
        if (live && now < RetryAt(*live, rule))
            return true;
    }
    return false;
}

void MemoStore::RecordFailure(const Subjects& subjects, const Records& records) {
    const long long now = Now();
    std::vector<std::string> named;
    for (const auto& subject : subjects.Named()) {
        if (subject == subjects.id && !subjects.pair.empty()) {
            // An address adds to the ID's ceiling only its first few: one stranger alone can never
            // take the ID there.
            const auto all = subjects.Named();
            const auto at = std::find(all.begin(), all.end(), subjects.pair) - all.begin();
            const auto pair = static_cast<std::size_t>(at) < records.size()
                                  ? Live(records[static_cast<std::size_t>(at)], now, kPairRule)
                                  : std::nullopt;
            if (pair && pair->failures >= kFreeFailures)
                continue;
        }
        named.push_back(subject);
    }
    std::size_t next = 0;
    const auto written = m_storage.AddFailures(
        named,
        [&](const std::optional<FailureRecord>& current) {
            // Called for each subject in the order given.
            const ThrottleRule& rule = RuleOf(named[std::min(next++, named.size() - 1)]);
            FailureRecord record = Live(current, now, rule).value_or(FailureRecord{0, now, now});
            ++record.failures;
            record.lastFailure = now;
            return record;
        },
        now - Micros(kForgetFailuresAfter), PruneFailuresNow() ? m_limits.maxFailureRecords : 0);
    for (std::size_t i = 0; i < written.size() && i < named.size(); ++i) {
        const ThrottleRule& rule = RuleOf(named[i]);
        if (written[i].failures == rule.free)
            Log("login throttled: " + named[i] + " after " + std::to_string(rule.free) + " wrong passwords within " +
                std::to_string(rule.window / 60'000'000) + " min");
    }
}

bool MemoStore::PruneFailuresNow() {
    const std::size_t every = std::max<std::size_t>(1, m_limits.maxFailureRecords / 1000);
    return ++m_failuresRecorded % every == 0;
}

MemoStore::Verdict MemoStore::Check(const Subjects& subjects, const std::string& hash, bool known,
                                    std::string_view password) {
    // Before queueing for a hashing permit, so a throttled attempt is answered at once and never
    // waits behind (or delays) somebody else's hashing.
    Records records;
    if (Throttled(subjects, records)) {
        m_loginsThrottled.fetch_add(1, std::memory_order_relaxed);
        return Verdict::Throttled;
    }
    Permit permit(m_hashing);
    // Again with the permit held: attempts that arrived together all passed the first look, and
    // the failure is counted before the permit goes back, so they are hashed one wrong password
    // at a time.
    if (Throttled(subjects, records)) {
        m_loginsThrottled.fetch_add(1, std::memory_order_relaxed);
        return Verdict::Throttled;
    }
    // Unknown IDs are verified against the dummy hash too: same work, same time as a wrong password.
    const bool verified = VerifyPassword(hash, password);
    if (known && verified)
        return Verdict::Right;
    m_loginsFailed.fetch_add(1, std::memory_order_relaxed);
    RecordFailure(subjects, records);
    return Verdict::Wrong;
}

std::optional<MemberRow> MemoStore::FindOpenMember(std::string_view id) {
    auto member = m_storage.FindMember(id);
    // A closed login is treated as an unknown ID: verified against the dummy hash, so it costs
    // and answers the same.
    if (member && member->pwHash == kClosedLoginHash)
        return std::nullopt;
    return member;
}

AdminResult MemoStore::ResetPassword(std::string_view id, std::string_view password, bool endSessions) {
    if (!PasswordLengthOk(password))
        return AdminResult::BadPassword;
    if (!PasswordTravelsRaw(password))
        return AdminResult::BadCharacters;
    const auto member = IsValidMemberId(id) ? m_storage.FindMember(id) : std::nullopt;
    if (!member)
        return AdminResult::NoSuchMember;
    // Whoever was locked out by wrong passwords may try the new one at once.
    if (!m_storage.ReplaceHash(member->id, member->pwHash, Hash(password), endSessions, ThrottleSubjects(id, {}).id))
        throw StorageError("the member's password changed meanwhile; run the command again");
    return AdminResult::Done;
}

AdminResult MemoStore::RemoveMember(std::string_view id, bool deleteMemos) {
    const auto member = IsValidMemberId(id) ? m_storage.FindMember(id) : std::nullopt;
    if (!member || !m_storage.RemoveMember(member->id, deleteMemos))
        return AdminResult::NoSuchMember;
    return AdminResult::Done;
}

std::vector<MemberSummary> MemoStore::Members() {
    return m_storage.MemberSummaries();
}

std::optional<SignUpResult> MemoStore::SignUpRefusal(std::string_view id, std::string_view password) {
    if (!IsValidMemberId(id))
        return SignUpResult::BadId;
    if (!PasswordLengthOk(password))
        return SignUpResult::BadPassword;
    if (!PasswordTravelsRaw(password))
        return SignUpResult::BadCharacters;
    // A taken ID costs a read, never a hash.
    if (m_storage.FindMember(id))
        return SignUpResult::Taken;
    return std::nullopt;
}

SignUpResult MemoStore::AddSignedUp(std::string_view id, std::string_view password) {
    const std::string hash = Hash(password);
    return m_storage.AddMember(id, hash, Now()) ? SignUpResult::Created : SignUpResult::Taken;
}

SignUpResult MemoStore::SignUp(std::string_view id, std::string_view password) {
    if (const std::optional<SignUpResult> refused = SignUpRefusal(id, password))
        return *refused;
    return AddSignedUp(id, password);
}

SignUpResult MemoStore::SignUpFrom(std::string_view id, std::string_view password, std::string_view peer) {
    if (const std::optional<SignUpResult> refused = SignUpRefusal(id, password))
        return *refused;
    if (!HasRoom())
        return SignUpResult::NoRoom;
    // Counted before the hashing, so attempts arriving together are bounded too.
    if (!TakeSignUp(peer))
        return SignUpResult::Throttled;
    return AddSignedUp(id, password);
}

bool MemoStore::TakeSignUp(std::string_view peer) {
    std::vector<std::string> subjects;
    std::vector<long long> limits;
    // Locked in this order, the total first, by every sign-up.
    if (m_limits.signUpsPerHour != 0) {
        subjects.emplace_back(kSignUpsInAll);
        limits.push_back(static_cast<long long>(m_limits.signUpsPerHour));
    }
    if (const std::string key = PeerThrottleKey(peer); !key.empty() && m_limits.signUpsPerAddress != 0) {
        subjects.push_back("signup:peer:" + key);
        limits.push_back(static_cast<long long>(m_limits.signUpsPerAddress));
    }
    if (subjects.empty())
        return true;
    const long long now = Now();
    // A refusal only reads: a flood of them writes nothing.
    const auto records = m_storage.Failures(subjects);
    for (std::size_t i = 0; i < records.size() && i < limits.size(); ++i)
        if (SignUpsCounted(records[i], now) >= limits[i])
            return false;
    const auto written = m_storage.AddFailures(
        subjects,
        [now](const std::optional<FailureRecord>& current) {
            FailureRecord record{SignUpsCounted(current, now), now, now};
            if (current && record.failures > 0)
                record.windowStart = current->windowStart;
            ++record.failures;
            return record;
        },
        now - Micros(kForgetFailuresAfter), 0);
    // Sign-ups that passed the read together: the ones past the limit still go back.
    for (std::size_t i = 0; i < written.size() && i < limits.size(); ++i)
        if (written[i].failures > limits[i])
            return false;
    return true;
}

bool MemoStore::HasRoom() {
    if (m_limits.maxTotalBytes == 0 && (m_limits.minFreeDisk == 0 || m_limits.diskPath.empty()))
        return true;
    const long long now = Now();
    std::lock_guard lock(m_roomMutex);
    if (m_roomCheckedAt && now >= *m_roomCheckedAt && now - *m_roomCheckedAt < Micros(kRoomCheckEvery))
        return m_room;
    m_roomCheckedAt = now;
    std::string why;
    if (m_limits.maxTotalBytes != 0) {
        const long long total = m_storage.TotalBytes();
        if (total >= static_cast<long long>(m_limits.maxTotalBytes))
            why = "the members' bytes (" + std::to_string(total) + ") reached --max-total-bytes";
    }
    if (why.empty() && m_limits.minFreeDisk != 0 && !m_limits.diskPath.empty()) {
        struct statvfs fs {};
        if (::statvfs(m_limits.diskPath.c_str(), &fs) == 0) {
            const auto free = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
            if (free < m_limits.minFreeDisk)
                why =
                    "free disk at " + m_limits.diskPath + " (" + std::to_string(free) + " bytes) below --min-free-disk";
        }
    }
    const bool room = why.empty();
    if (room != m_room)
        Log(room ? std::string("storage: room again; stores and sign-ups taken")
                 : "storage: " + why + "; stores that grow memos and sign-ups refused, stored memos stay readable");
    m_room = room;
    return m_room;
}

void MemoStore::SetPassword(std::string_view id, std::string_view password) {
    if (!IsValidMemberId(id) || !PasswordLengthOk(password) || !PasswordTravelsRaw(password))
        throw std::invalid_argument("a member ID or password that sign-up would refuse");
    m_storage.PutMember(id, Hash(password), Now());
}

std::optional<SessionKeys> MemoStore::Login(std::string_view id, std::string_view password, std::string_view peer) {
    const Subjects subjects = ThrottleSubjects(id, peer);
    std::optional<MemberRow> member;
    if (IsValidMemberId(id))
        member = FindOpenMember(id);
    if (Check(subjects, member ? member->pwHash : m_dummyHash, member.has_value(), password) != Verdict::Right)
        return std::nullopt;

    const long long now = Now();
    SessionKeys keys{member->login, RandomToken(32), RandomToken(32)};
    // Everybody's sessions unused for a lifetime go too: Authenticate already refuses them. The
    // right password resets the count of its ID from its address. The address's stays (anybody
    // can log in to an account of their own from the address they guess from), and so does the
    // ID's ceiling (the guesses it counted were not this member's).
    m_storage.OpenSession({TokenDigest(keys.pw), TokenDigest(keys.idKey), member->id, now}, kSessionsPerMember,
                          now - Micros(m_limits.sessionLifetime), subjects.pair);
    return keys;
}

ChangeResult MemoStore::ChangePassword(std::string_view id, std::string_view current, std::string_view next,
                                       bool endSessions, std::string_view peer) {
    if (!PasswordLengthOk(next))
        return ChangeResult::BadPassword;
    if (!PasswordTravelsRaw(next))
        return ChangeResult::BadCharacters;
    const Subjects subjects = ThrottleSubjects(id, peer);
    std::optional<MemberRow> member;
    if (IsValidMemberId(id))
        member = FindOpenMember(id);
    const std::string hash = member ? member->pwHash : m_dummyHash;
    switch (Check(subjects, hash, member.has_value(), current)) {
    case Verdict::Right:
        break;
    case Verdict::Wrong:
        return ChangeResult::Refused;
    case Verdict::Throttled:
        return ChangeResult::Throttled;
    }
    // Only if nobody changed it in between: the current password was checked against this hash.
    if (!m_storage.ReplaceHash(member->id, hash, Hash(next), endSessions, subjects.pair))
        return ChangeResult::Refused;
    return ChangeResult::Changed;
}

std::optional<long long> MemoStore::Authenticate(std::string_view id, std::string_view pw, std::string_view idKey) {
    if (id.empty() || pw.empty() || idKey.empty())
        return std::nullopt;
    // Looked up by digest: the comparison never touches the secrets themselves, so its timing
    // tells nothing about them. The ID must match the member's own spelling byte for byte.
    const std::string pwDigest = TokenDigest(pw);
    const auto session = m_storage.FindSession(pwDigest, TokenDigest(idKey));
    if (!session || session->login != id)
        return std::nullopt;
    const long long now = Now();
    if (now - session->lastUsed > Micros(m_limits.sessionLifetime))
        return std::nullopt;
    if (now - session->lastUsed >= Micros(kSessionTouchInterval))
        m_storage.TouchSession(pwDigest, now);
    return session->member;
}

std::vector<ListEntry> MemoStore::List(long long member) {
    std::vector<ListEntry> out;
    ListCursor after;
    for (;;) {
        const std::size_t got = m_storage.ListPage(member, after, kListPageRows, kAllTitles, [&](ListRow&& row) {
            after = {row.stored, row.key};
            out.push_back({std::move(row.title), std::move(row.date), row.key, row.colour});
            return true;
        });
        if (got < kListPageRows)
            return out;
    }
}

void MemoStore::ListChunks(long long member, std::size_t chunkBytes,
                           const std::function<bool(std::string_view)>& sink) {
    ListReader reader = ReadList(member, chunkBytes);
    std::string piece;
    for (bool more = true; more;) {
        piece.clear();
        more = reader.Next(piece);
        if (!piece.empty() && !sink(piece))
            return;
    }
}

MemoStore::ListReader MemoStore::ReadList(long long member, std::size_t chunkBytes) {
    return ListReader(m_storage, member, chunkBytes);
}

MemoStore::ListReader::ListReader(Storage& storage, long long member, std::size_t chunkBytes)
    : m_storage(&storage), m_member(member), m_piece(std::max<std::size_t>(chunkBytes, 1)) {}

bool MemoStore::ListReader::Next(std::string& out) {
    // Pages are read until a whole piece is there; the page is read and nothing is held before
    // the piece goes to somebody who may be slow.
    while (m_more && m_pending.size() - m_at < m_piece) {
        if (m_at > 0) {
            m_pending.erase(0, m_at);
            m_at = 0;
        }
        bool full = false;
        // The titles of the entries still wanted for this piece, at most: an entry is longer.
        const std::size_t wanted = m_piece - m_pending.size();
        const std::size_t got = m_storage->ListPage(m_member, m_after, kListPageRows, wanted, [&](ListRow&& row) {
            m_after = {row.stored, row.key};
            AppendListEntry(m_pending, {std::move(row.title), std::move(row.date), row.key, row.colour});
            full = m_pending.size() >= m_piece;
            return !full;
        });
        m_more = full || got == kListPageRows;
    }
    const std::size_t take = std::min(m_piece, m_pending.size() - m_at);
    out.append(m_pending, m_at, take);
    m_at += take;
    if (m_at == m_pending.size()) {
        m_pending.clear();
        m_at = 0;
    }
    return m_more || m_at < m_pending.size();
}

std::optional<StoredMemo> MemoStore::Read(long long member, long long key) {
    return m_storage.ReadMemo(member, key);
}

MemoStamp MemoStore::Stamp() const {
    const long long now = Now();
    return {TodayText(std::chrono::system_clock::time_point(std::chrono::microseconds(now))), now};
}

std::optional<long long> MemoStore::Write(long long member, const StoredMemo& memo) {
    if (!HasRoom())
        return std::nullopt;
    const long long size = Size(memo);
    const auto maxMemos = static_cast<long long>(m_limits.maxMemos);
    const auto maxBytes = static_cast<long long>(m_limits.maxBytes);
    return m_storage.AddMemo(member, memo, Stamp(), [&](const MemberUsage& usage, long long) {
        return usage.memos < maxMemos && usage.bytes + size <= maxBytes;
    });
}

bool MemoStore::Modify(long long member, long long key, const StoredMemo& memo) {
    const long long size = Size(memo);
    const auto maxBytes = static_cast<long long>(m_limits.maxBytes);
    // Looked at outside the transaction; without room, a change that shrinks a memo still goes.
    const bool room = HasRoom();
    return m_storage.ChangeMemo(
        member, key, memo, Stamp(),
        [&](const MemberUsage& usage, long long oldBytes) {
            return (room || size <= oldBytes) && FitsAfterChange(usage, oldBytes, size, maxBytes);
        },
        Policy());
}

bool MemoStore::Delete(long long member, long long key) {
    return m_storage.DeleteMemo(member, key, Policy());
}

HistoryPolicy MemoStore::Policy() const {
    HistoryPolicy policy;
    policy.keep = m_limits.historyDays.count() > 0;
    policy.capBytes =
        static_cast<long long>(m_limits.maxHistoryBytes != 0 ? m_limits.maxHistoryBytes : m_limits.maxBytes);
    policy.perMemo = static_cast<long long>(m_limits.versionsPerMemo);
    policy.now = Now();
    return policy;
}

MemberExport MemoStore::Export(long long member) {
    MemberExport out;
    // Beyond any member's rows and any text (a request body is at most 1 MiB), yet a value every
    // engine's LIMIT and substr take.
    constexpr std::size_t kAll = std::size_t{1} << 30;
    ListCursor after;
    for (;;) {
        std::vector<ListRow> page;
        const std::size_t got = m_storage.ListPage(member, after, kListPageRows, kAllTitles, [&](ListRow&& row) {
            after = {row.stored, row.key};
            page.push_back(std::move(row));
            return true;
        });
        for (auto& row : page)
            // A memo deleted meanwhile is left out; it is in the trash then.
            if (auto memo = m_storage.ReadMemo(member, row.key))
                out.memos.push_back({row.key, std::move(*memo), std::move(row.date), row.stored, 0});
        if (got < kListPageRows)
            break;
    }
    for (auto& row : m_storage.Trash(member, kAll, kAll))
        out.trash.push_back(
            {row.key, {std::move(row.title), std::move(row.body), row.colour}, std::move(row.date), row.deleted, 0});
    for (const auto& memo : m_storage.VersionedMemos(member, kAll))
        for (auto& v : m_storage.Versions(member, memo.key))
            out.versions.push_back(
                {v.key, {std::move(v.title), std::move(v.body), v.colour}, std::move(v.date), v.stored, v.id});
    return out;
}

std::size_t MemoStore::ExportPage(long long member, ExportPart part, const ExportCursor& after, std::size_t limit,
                                  std::size_t textBytes, const std::function<bool(ExportRow&& row)>& row) {
    return m_storage.ExportPage(member, part, after, limit, textBytes, row);
}

std::vector<TrashEntry> MemoStore::Trash(long long member) {
    std::vector<TrashEntry> out;
    for (auto& row : m_storage.Trash(member, kHistoryRows, kFirstLineBytes))
        out.push_back({row.key, std::move(row.title), FirstLine(row.body), row.deleted});
    return out;
}

std::vector<VersionedMemo> MemoStore::VersionedMemos(long long member) {
    return m_storage.VersionedMemos(member, kHistoryRows);
}

std::optional<MemoHistory> MemoStore::History(long long member, long long key) {
    auto current = m_storage.ReadMemo(member, key);
    if (!current)
        return std::nullopt;
    return MemoHistory{std::move(*current), m_storage.Versions(member, key)};
}

RestoreResult MemoStore::RestoreFromTrash(long long member, long long key) {
    const auto maxMemos = static_cast<long long>(m_limits.maxMemos);
    const auto maxBytes = static_cast<long long>(m_limits.maxBytes);
    return m_storage.RestoreTrash(member, key, [&](const MemberUsage& usage, long long, long long size) {
        return usage.memos < maxMemos && usage.bytes + size <= maxBytes;
    });
}

RestoreResult MemoStore::RestoreVersion(long long member, long long key, long long versionId) {
    const auto maxBytes = static_cast<long long>(m_limits.maxBytes);
    return m_storage.RestoreVersion(
        member, key, versionId, Stamp(),
        [&](const MemberUsage& usage, long long oldBytes, long long size) {
            return FitsAfterChange(usage, oldBytes, size, maxBytes);
        },
        Policy());
}

std::size_t MemoStore::PurgeExpired(const std::function<bool()>& stopping) {
    if (m_limits.historyDays.count() <= 0)
        return 0;
    const long long before = Now() - Micros(m_limits.historyDays);
    std::size_t removed = 0;
    for (std::size_t batch; !(stopping && stopping()) && (batch = m_storage.PurgeHistory(before, kPurgeBatch)) != 0;)
        removed += batch;
    return removed;
}

WebLogin MemoStore::LoginWeb(std::string_view id, std::string_view password, std::string_view peer) {
    const Subjects subjects = ThrottleSubjects(id, peer);
    std::optional<MemberRow> member;
    if (IsValidMemberId(id))
        member = FindOpenMember(id);
    switch (Check(subjects, member ? member->pwHash : m_dummyHash, member.has_value(), password)) {
    case Verdict::Right:
        break;
    case Verdict::Wrong:
        return {WebLoginResult::Refused, {}};
    case Verdict::Throttled:
        return {WebLoginResult::Throttled, {}};
    }
    // The right password resets its ID's count from its address, as a client's login does.
    const long long now = Now();
    WebLogin login{WebLoginResult::LoggedIn, RandomToken(32)};
    m_storage.OpenWebSession(TokenDigest(login.token), member->id, now, now - Micros(kWebSessionIdle), subjects.pair);
    return login;
}

std::optional<WebSession> MemoStore::AuthenticateWeb(std::string_view token) {
    if (token.empty())
        return std::nullopt;
    const std::string digest = TokenDigest(token);
    auto session = m_storage.FindWebSession(digest);
    if (!session)
        return std::nullopt;
    const long long now = Now();
    if (now - session->lastUsed > Micros(kWebSessionIdle) || now - session->created > Micros(kWebSessionLifetime))
        return std::nullopt;
    if (now - session->lastUsed >= Micros(kSessionTouchInterval))
        m_storage.TouchWebSession(digest, now);
    return WebSession{session->member, std::move(session->login), CsrfToken(token)};
}

void MemoStore::LogoutWeb(std::string_view token) {
    if (!token.empty())
        m_storage.EndWebSession(TokenDigest(token));
}

std::string MemoStore::CsrfToken(std::string_view token) {
    // A digest of the token under a label of its own: the session's digest in the database is a
    // different value, and neither leads back to the token.
    const std::string digest = TokenDigest("tuvo-csrf:" + std::string(token));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const char c : digest) {
        const auto b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

std::string FirstLine(std::string_view body) {
    std::string_view line = body.substr(0, std::min(body.find_first_of("\r\n"), kFirstLineBytes));
    std::size_t end = 0;
    for (std::size_t at = 0; at < line.size();) {
        const auto b = static_cast<unsigned char>(line[at]);
        if (b >= 0x81 && b <= 0xFE) {
            if (at + 1 == line.size())
                break; // a lead byte whose trail was cut off
            if (IsTrailByte(static_cast<unsigned char>(line[at + 1]))) {
                at += 2;
                end = at;
                continue;
            }
        }
        end = ++at;
    }
    return std::string(line.substr(0, end));
}

} // namespace tuvo::server
