#include "MemoStore.h"

#include <chrono>
#include <ctime>

namespace tuvo::server {
namespace {

long long NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool PasswordLengthOk(std::string_view password) {
    return password.size() >= kMinPasswordBytes && password.size() <= kMaxPasswordBytes;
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

} // namespace

std::string TodayText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

MemoStore::MemoStore(Database& db, PasswordCost cost) : m_db(db), m_cost(cost) {
    InitSecrets();
    m_dummyHash = HashPassword(RandomToken(16), m_cost);
}

std::string MemoStore::Hash(std::string_view password) {
    Permit permit(m_hashing);
    return HashPassword(password, m_cost);
}

bool MemoStore::Verify(const std::string& hash, std::string_view password) {
    Permit permit(m_hashing);
    return VerifyPassword(hash, password);
}

SignUpResult MemoStore::SignUp(std::string_view id, std::string_view password) {
    if (!IsValidMemberId(id))
        return SignUpResult::BadId;
    if (!PasswordLengthOk(password))
        return SignUpResult::BadPassword;
    const std::string hash = Hash(password);
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    {
        auto q = db->Prepare("SELECT 1 FROM members WHERE login = ?1");
        if (q.BindText(1, id).Step())
            return SignUpResult::Taken;
    }
    db->Prepare("INSERT INTO members (login, pw_hash, created) VALUES (?1, ?2, ?3)")
        .BindText(1, id)
        .BindText(2, hash)
        .Bind(3, NowMicros())
        .Run();
    tx.Commit();
    return SignUpResult::Created;
}

void MemoStore::SetPassword(std::string_view id, std::string_view password) {
    const std::string hash = Hash(password);
    auto db = m_db.AcquireWriter();
    db->Prepare("INSERT INTO members (login, pw_hash, created) VALUES (?1, ?2, ?3)"
                " ON CONFLICT (login) DO UPDATE SET pw_hash = excluded.pw_hash")
        .BindText(1, id)
        .BindText(2, hash)
        .Bind(3, NowMicros())
        .Run();
}

std::optional<SessionKeys> MemoStore::Login(std::string_view id, std::string_view password) {
    long long member = 0;
    std::string login;
    std::string hash = m_dummyHash;
    if (IsValidMemberId(id)) {
        auto db = m_db.Acquire();
        auto q = db->Prepare("SELECT id, login, pw_hash FROM members WHERE login = ?1");
        if (q.BindText(1, id).Step()) {
            member = q.Int(0);
            login = q.Bytes(1);
            hash = q.Bytes(2);
        }
    }
    // Unknown IDs are verified against the dummy hash too: same work, same time as a wrong password.
    const bool verified = Verify(hash, password);
    if (member == 0 || !verified)
        return std::nullopt;

    SessionKeys keys{login, RandomToken(32), RandomToken(32)};
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    db->Prepare("INSERT INTO sessions (pw_digest, idkey_digest, member, created) VALUES (?1, ?2, ?3, ?4)")
        .BindBlob(1, TokenDigest(keys.pw))
        .BindBlob(2, TokenDigest(keys.idKey))
        .Bind(3, member)
        .Bind(4, NowMicros())
        .Run();
    db->Prepare("DELETE FROM sessions WHERE member = ?1 AND pw_digest NOT IN"
                " (SELECT pw_digest FROM sessions WHERE member = ?1 ORDER BY created DESC LIMIT ?2)")
        .Bind(1, member)
        .Bind(2, kSessionsPerMember)
        .Run();
    tx.Commit();
    return keys;
}

ChangeResult MemoStore::ChangePassword(std::string_view id, std::string_view current, std::string_view next,
                                       bool endSessions) {
    if (!PasswordLengthOk(next))
        return ChangeResult::BadPassword;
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
    const bool verified = Verify(hash, current);
    if (member == 0 || !verified)
        return ChangeResult::Refused;
    const std::string nextHash = Hash(next);
    auto db = m_db.AcquireWriter();
    Transaction tx(*db);
    // Only if nobody changed it in between: the current password was checked against this hash.
    db->Prepare("UPDATE members SET pw_hash = ?1 WHERE id = ?2 AND pw_hash = ?3")
        .BindText(1, nextHash)
        .Bind(2, member)
        .BindText(3, hash)
        .Run();
    if (db->Changes() != 1)
        return ChangeResult::Refused;
    if (endSessions)
        db->Prepare("DELETE FROM sessions WHERE member = ?1").Bind(1, member).Run();
    tx.Commit();
    return ChangeResult::Changed;
}

std::optional<long long> MemoStore::Authenticate(std::string_view id, std::string_view pw, std::string_view idKey) {
    if (id.empty() || pw.empty() || idKey.empty())
        return std::nullopt;
    // Looked up by digest: the comparison never touches the secrets themselves, so its timing
    // tells nothing about them. The ID must match the member's own spelling byte for byte.
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT m.id, m.login FROM sessions s JOIN members m ON m.id = s.member"
                         " WHERE s.pw_digest = ?1 AND s.idkey_digest = ?2");
    if (!q.BindBlob(1, TokenDigest(pw)).BindBlob(2, TokenDigest(idKey)).Step())
        return std::nullopt;
    if (q.Bytes(1) != id)
        return std::nullopt;
    return q.Int(0);
}

std::vector<ListEntry> MemoStore::List(long long member) {
    std::vector<ListEntry> out;
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT mkey, title, mdate, color FROM memos WHERE member = ?1"
                         " ORDER BY stored DESC, mkey DESC");
    q.Bind(1, member);
    while (q.Step())
        out.push_back({q.Bytes(1), q.Bytes(2), q.Int(0), static_cast<int>(q.Int(3))});
    return out;
}

std::optional<StoredMemo> MemoStore::Read(long long member, long long key) {
    auto db = m_db.Acquire();
    auto q = db->Prepare("SELECT title, body, color FROM memos WHERE mkey = ?1 AND member = ?2");
    if (!q.Bind(1, key).Bind(2, member).Step())
        return std::nullopt;
    return StoredMemo{q.Bytes(0), q.Bytes(1), static_cast<int>(q.Int(2))};
}

long long MemoStore::Write(long long member, const StoredMemo& memo) {
    auto db = m_db.AcquireWriter();
    db->Prepare("INSERT INTO memos (member, title, body, color, mdate, stored) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .Bind(1, member)
        .BindBlob(2, memo.title)
        .BindBlob(3, memo.body)
        .Bind(4, memo.colour)
        .BindText(5, TodayText())
        .Bind(6, NowMicros())
        .Run();
    return db->LastInsertId();
}

bool MemoStore::Modify(long long member, long long key, const StoredMemo& memo) {
    auto db = m_db.AcquireWriter();
    db->Prepare("UPDATE memos SET title = ?1, body = ?2, color = ?3, mdate = ?4, stored = ?5"
                " WHERE mkey = ?6 AND member = ?7")
        .BindBlob(1, memo.title)
        .BindBlob(2, memo.body)
        .Bind(3, memo.colour)
        .BindText(4, TodayText())
        .Bind(5, NowMicros())
        .Bind(6, key)
        .Bind(7, member)
        .Run();
    return db->Changes() == 1;
}

bool MemoStore::Delete(long long member, long long key) {
    auto db = m_db.AcquireWriter();
    db->Prepare("DELETE FROM memos WHERE mkey = ?1 AND member = ?2").Bind(1, key).Bind(2, member).Run();
    return db->Changes() == 1;
}

} // namespace tuvo::server
