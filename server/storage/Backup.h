#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// `tuvo-service backup --db PATH FILE`: a consistent copy of a SQLite database while services
// store into it. PostgreSQL has its own tools (pg_dump), which the command names instead.
namespace tuvo::server {

struct BackupOptions {
    std::string db;   // the SQLite file to copy
    std::string file; // the copy; must not exist yet
};

// Throws std::invalid_argument with a message for the user.
[[nodiscard]] BackupOptions ParseBackupCommandLine(const std::vector<std::string>& args);
[[nodiscard]] std::string_view BackupUsage();

// Copies the database as it stood when the copy began, through SQLite's online backup API (one
// read transaction: writers go on meanwhile, in WAL mode, and are not in the copy), into a file
// created 0600 beside FILE, checks the copy's integrity, syncs it and renames it to FILE. 0 when
// done, 1 when refused or failed (nothing left at FILE).
[[nodiscard]] int RunBackup(const BackupOptions& options, std::ostream& out, std::ostream& err);

} // namespace tuvo::server
