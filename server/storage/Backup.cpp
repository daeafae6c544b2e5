#include "Backup.h"

#include "Storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace tuvo::server {
namespace {

class BackupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A sqlite3 handle closed on scope exit.
class Handle {
public:
    Handle(const std::string& path, int flags) {
        if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
            const std::string why = m_db ? sqlite3_errmsg(m_db) : "out of memory";
            sqlite3_close(m_db);
            throw BackupError("cannot open " + path + ": " + why);
        }
        // The source's writers hold its lock only for a commit: wait for it rather than fail.
        sqlite3_busy_timeout(m_db, 10'000);
    }
    ~Handle() { sqlite3_close(m_db); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    [[nodiscard]] sqlite3* get() const { return m_db; }

    // The first column of the first row of a query, as text.
    [[nodiscard]] std::string Scalar(const char* sql) const {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            throw BackupError(std::string("cannot read the copy: ") + sqlite3_errmsg(m_db));
        std::string value;
        if (sqlite3_step(stmt) == SQLITE_ROW)
            if (const auto* text = sqlite3_column_text(stmt, 0))
                value = reinterpret_cast<const char*>(text);
        sqlite3_finalize(stmt);
        return value;
    }

private:
    sqlite3* m_db = nullptr;
};

void SyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw BackupError("cannot sync " + path);
    }
    ::close(fd);
}

// Copies db into partial, which exists (empty, 0600).
void CopyInto(const std::string& db, const std::string& partial) {
    Handle source(db, SQLITE_OPEN_READWRITE);
    Handle target(partial, SQLITE_OPEN_READWRITE);
    sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
    if (backup == nullptr)
        throw BackupError(std::string("cannot start the backup: ") + sqlite3_errmsg(target.get()));
    // All pages in one step: one read transaction on the source, so the copy is the database as
    // it stood at the step's start; stores committed meanwhile go to the WAL and stay out of it.
    // Copying in smaller steps would restart on every write by another connection.
    int rc = SQLITE_OK;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        if (std::chrono::steady_clock::now() > giveUp)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE)
        throw BackupError(std::string("the backup failed: ") + sqlite3_errstr(rc));
    if (const std::string check = target.Scalar("PRAGMA integrity_check"); check != "ok")
        throw BackupError("the copy fails its integrity check: " + check);
    // Everything in the copy's own file, none of it left in a -wal beside it.
    if (const std::string mode = target.Scalar("PRAGMA journal_mode = DELETE"); mode != "delete")
        throw BackupError("cannot take the copy out of WAL mode: " + mode);
}

// Renames from to to unless to exists: a FILE someone made since the check stays theirs. Where
// the file system has no such rename, a hard link does the same (it fails on an existing name).
void RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if (errno == EINVAL || errno == ENOSYS) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return;
        }
    }
    if (errno == EEXIST)
        throw BackupError(to + " was created meanwhile; a backup never overwrites a file");
    throw BackupError("cannot rename the copy to " + to + ": " + std::strerror(errno));
}

} // namespace

BackupOptions ParseBackupCommandLine(const std::vector<std::string>& args) {
    BackupOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--db") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                throw std::invalid_argument("--db needs the SQLite file to copy");
            options.db = args[++i];
        } else if (!arg.empty() && arg[0] != '-' && options.file.empty()) {
            options.file = arg;
        } else {
            throw std::invalid_argument("backup: unexpected argument " + arg);
        }
    }
    if (options.db.empty() || options.file.empty())
        throw std::invalid_argument("backup needs --db PATH and the FILE to write");
    return options;
}

std::string_view BackupUsage() {
    return "usage: tuvo-service backup --db PATH FILE\n"
           "  a consistent copy of the SQLite database at PATH, taken while services store into it, written\n"
           "  to FILE (0600; FILE must not exist). PostgreSQL: pg_dump (see the manual page)\n";
}

int RunBackup(const BackupOptions& options, std::ostream& out, std::ostream& err) {
    const auto fail = [&err](const std::string& why) {
        err << "tuvo-service backup: " << why << "\n";
        return 1;
    };
    if (IsPostgres(options.db))
        return fail("a PostgreSQL database is backed up with its own tools: pg_dump --format=custom "
                    "--file=FILE 'URI' (restore with pg_restore; see the manual page)");
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_regular_file(options.db, ec))
        return fail("no database at " + options.db);
    if (fs::exists(options.file, ec) || fs::is_symlink(options.file, ec))
        return fail(options.file + " exists; a backup never overwrites a file");
    // Written beside FILE under a name of its own (one a run that died left behind is no hindrance)
    // and renamed at the end, so FILE is either the whole checked copy or absent.
    std::string partial = options.file + ".partial-XXXXXX";
    const int fd = ::mkostemp(partial.data(), O_CLOEXEC); // 0600
    if (fd < 0)
        return fail("cannot create " + partial + ": " + std::strerror(errno));
    ::close(fd);
    try {
        const auto started = std::chrono::steady_clock::now();
        CopyInto(options.db, partial);
        SyncPath(partial, O_RDONLY);
        RenameNoReplace(partial, options.file);
        const fs::path folder = fs::absolute(options.file).parent_path();
        SyncPath(folder.string(), O_RDONLY | O_DIRECTORY);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        out << "backup of " << options.db << " written to " << options.file << " (" << fs::file_size(options.file)
            << " bytes, " << took.count() << " ms, integrity ok)\n";
        return 0;
    } catch (const std::exception& e) {
        fs::remove(partial, ec);
        fs::remove(partial + "-journal", ec);
        fs::remove(partial + "-wal", ec);
        fs::remove(partial + "-shm", ec);
        return fail(e.what());
    }
}

} // namespace tuvo::server
