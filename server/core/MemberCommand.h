#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// `tuvo-service member add|passwd|remove|list --db DB [ID]`: members administered from the command
// line, on the database a service may be running on at the same time.
namespace tuvo::server {

struct MemberOptions {
    std::string action;       // add, passwd, remove or list
    std::string db;           // a SQLite file (which must exist) or a postgresql:// URI
    std::string id;           // empty for list
    bool deleteMemos = false; // remove: the memos, versions and trash go too
    bool endSessions = false; // passwd: every live session ends
};

// Throws std::invalid_argument with a message for the user.
[[nodiscard]] MemberOptions ParseMemberCommandLine(const std::vector<std::string>& args);
[[nodiscard]] std::string_view MemberCommandUsage();

// Where a new password comes from: asked twice without echo on a terminal, else one line of
// standard input. UTF-8, as typed; empty when none came.
using PasswordSource = std::string (*)(bool confirm);
[[nodiscard]] std::string ReadPassword(bool confirm);

// Runs the command: 0 done, 1 refused or failed (with the reason on err). Passwords are never
// printed.
[[nodiscard]] int RunMember(const MemberOptions& options, PasswordSource password, std::ostream& out,
                            std::ostream& err);

// A moment (microseconds since the epoch) as UTC ISO 8601 to the second; "never" for 0.
[[nodiscard]] std::string LoginTimeText(long long micros);

} // namespace tuvo::server
