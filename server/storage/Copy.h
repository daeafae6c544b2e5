#pragma once

#include "Storage.h"

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// `tuvo-service copy`: one database's members, memos, kept versions, trash and live sessions into
// another, empty one (a SQLite file into PostgreSQL, as a member moves from one machine to many),
// checked after. Web sessions of the history page are not copied: their members log in again.
namespace tuvo::server {

struct CopyOptions {
    std::string from;
    std::string to;
    // Sessions unused for longer have ended: they are left behind.
    std::chrono::days sessionDays{30};
};

// The arguments after "copy". Throws std::invalid_argument with a message for the user.
[[nodiscard]] CopyOptions ParseCopyCommandLine(const std::vector<std::string>& args);
[[nodiscard]] std::string_view CopyUsage();

// What a set of rows holds: how many, and a digest of their bytes that does not depend on the
// order they were read in (each row's BLAKE2b-256, summed as four 64-bit words).
struct RowDigest {
    long long rows = 0;
    long long bytes = 0;
    unsigned long long sum[4] = {0, 0, 0, 0};

    void Add(const MemberData& member);
    void Add(const MemoData& memo);
    void Add(const VersionData& version);
    void Add(const TrashData& trash);
    void Add(const SessionData& session);
    [[nodiscard]] std::string Hex() const;
    friend bool operator==(const RowDigest&, const RowDigest&) = default;
};

struct CopyTally {
    RowDigest members;
    RowDigest memos;
    RowDigest versions;
    RowDigest trash;
    RowDigest sessions;
    long long expiredSessions = 0; // left behind
    long long lastKey = 0;
    friend bool operator==(const CopyTally&, const CopyTally&) = default;
};

class CopyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The target was not empty: nothing was written.
class CopyRefused : public CopyError {
public:
    using CopyError::CopyError;
};

// Copies from into to, which must hold nothing yet, then reads both again: the target must hold
// exactly what was read, and the source must not have changed meanwhile. now (microseconds since
// the epoch) decides which sessions are live. Throws CopyError on a refusal or a mismatch.
CopyTally CopyDatabase(Storage& from, Storage& to, std::chrono::days sessionDays, long long now);

// The subcommand: opens both databases, copies, and reports on out (errors on err). The exit
// status: 0 copied and checked, 1 refused, failed or not matching.
[[nodiscard]] int RunCopy(const CopyOptions& options, std::ostream& out, std::ostream& err);

} // namespace tuvo::server
