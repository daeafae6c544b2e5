#pragma once

#include "Database.h"
#include "Protocol.h"
#include "Secrets.h"

#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

namespace tuvo::server {

struct StoredMemo {
    std::string title;
    std::string body;
    int colour = 1;
};

struct SessionKeys {
    std::string id; // the member ID as signed up
    std::string pw; // the session secret, sent back as PASS
    std::string idKey;
};

enum class SignUpResult { Created, Taken, BadId, BadPassword };
enum class ChangeResult { Changed, Refused, BadPassword };

// Password length limits, in code page 949 bytes.
inline constexpr std::size_t kMinPasswordBytes = 4;
inline constexpr std::size_t kMaxPasswordBytes = 128;
// Live sessions kept per member; the oldest go when a login would exceed it.
inline constexpr long long kSessionsPerMember = 100;

// Members, sessions and memos. Every memo operation is scoped to the member the session belongs
// to, so a key of somebody else's memo behaves exactly like a key that does not exist.
class MemoStore {
public:
    MemoStore(Database& db, PasswordCost cost);

    [[nodiscard]] SignUpResult SignUp(std::string_view id, std::string_view password);
    // Creates the member or gives it this password (for the demo member).
    void SetPassword(std::string_view id, std::string_view password);
    // A new session for a right ID and password; nullopt otherwise.
    [[nodiscard]] std::optional<SessionKeys> Login(std::string_view id, std::string_view password);
    // endSessions also ends every live session of the member (an open client is then logged out).
    [[nodiscard]] ChangeResult ChangePassword(std::string_view id, std::string_view current, std::string_view next,
                                              bool endSessions);

    // The member's row id when ID, PASS and IDKEY name one live session of that member.
    [[nodiscard]] std::optional<long long> Authenticate(std::string_view id, std::string_view pw,
                                                        std::string_view idKey);

    [[nodiscard]] std::vector<ListEntry> List(long long member);
    [[nodiscard]] std::optional<StoredMemo> Read(long long member, long long key);
    // The new memo's key.
    [[nodiscard]] long long Write(long long member, const StoredMemo& memo);
    [[nodiscard]] bool Modify(long long member, long long key, const StoredMemo& memo);
    [[nodiscard]] bool Delete(long long member, long long key);

private:
    [[nodiscard]] std::string Hash(std::string_view password);
    [[nodiscard]] bool Verify(const std::string& hash, std::string_view password);

    Database& m_db;
    PasswordCost m_cost;
    std::string m_dummyHash; // verified against for unknown IDs, so they take as long as wrong passwords
    // Argon2id takes 64 MiB per call at the interactive level: two at a time bounds the memory.
    std::counting_semaphore<> m_hashing{2};
};

// Today's date in local time, YYYY-MM-DD.
[[nodiscard]] std::string TodayText();

} // namespace tuvo::server
