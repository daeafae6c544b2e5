#include "Database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace tuvo::server {
namespace {

// Creates the folders of path that are missing, owner only: they hold the member list and every
// memo. Folders that exist are left as their owner set them.
void MakeFolders(const std::filesystem::path& folder) {
    if (folder.empty() || std::filesystem::exists(folder))
        return;
    MakeFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create the folder " + folder.string() + ": " + std::strerror(errno));
}

// Creates the database file owner-only before SQLite opens it: SQLite gives its -wal and -shm
// files the database file's permissions, so they come out 0600 as well. An existing file keeps
// the permissions its owner gave it.
void PrepareFile(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.starts_with("file:"))
        return;
    MakeFolders(std::filesystem::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    // On failure SQLite's own open says what is wrong with the path.
}

} // namespace

Query::~Query() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

Query& Query::Bind(int index, long long value) {
    if (sqlite3_bind_int64(m_stmt, index, value) != SQLITE_OK)
        throw SqliteError(m_connection.Error());
    return *this;
}

Query& Query::BindText(int index, std::string_view value) {
    if (sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        throw SqliteError(m_connection.Error());
    return *this;
}

Query& Query::BindBlob(int index, std::string_view value) {
    // A zero-length blob must still be a blob, not NULL: bind_zeroblob for the empty text.
    const int rc = value.empty() ? sqlite3_bind_zeroblob(m_stmt, index, 0)
                                 : sqlite3_bind_blob64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        throw SqliteError(m_connection.Error());
    return *this;
}

bool Query::Step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw SqliteError(m_connection.Error());
}

void Query::Run() {
    while (Step()) {
    }
}

long long Query::Int(int column) const {
    return sqlite3_column_int64(m_stmt, column);
}

std::string Query::Bytes(int column) const {
    const void* data = sqlite3_column_blob(m_stmt, column);
    const int size = sqlite3_column_bytes(m_stmt, column);
    if (data == nullptr || size <= 0)
        return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

Connection::Connection(const std::string& path) {
    const int rc =
        sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        sqlite3_close(m_db);
        m_db = nullptr;
        throw SqliteError("cannot open " + path + ": " + why);
    }
    sqlite3_extended_result_codes(m_db, 1);
    // Writers queue behind each other instead of failing at once.
    sqlite3_busy_timeout(m_db, 10'000);
    try {
        // Switching a new file to WAL answers SQLITE_BUSY at once, without the busy handler, while
        // another connection (another instance starting) holds it: wait here as the handler would.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            try {
                Prepare("PRAGMA journal_mode = WAL").Run();
                break;
            } catch (const SqliteError&) {
                if ((sqlite3_errcode(m_db) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() > giveUp)
                    throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        Prepare("PRAGMA synchronous = FULL").Run();
        Prepare("PRAGMA foreign_keys = ON").Run();
    } catch (...) {
        for (auto& [sql, stmt] : m_statements)
            sqlite3_finalize(stmt);
        sqlite3_close(m_db);
        throw;
    }
}

Connection::~Connection() {
    for (auto& [sql, stmt] : m_statements)
        sqlite3_finalize(stmt);
    sqlite3_close(m_db);
}

Query Connection::Prepare(const char* sql) {
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
            throw SqliteError(Error());
        it = m_statements.emplace(sql, stmt).first;
    }
    return Query(*this, it->second);
}

long long Connection::Changes() const {
    return sqlite3_changes64(m_db);
}

long long Connection::LastInsertId() const {
    return sqlite3_last_insert_rowid(m_db);
}

std::string Connection::Error() const {
    return sqlite3_errmsg(m_db);
}

Transaction::Transaction(Connection& connection) : m_connection(connection) {
    m_connection.Prepare("BEGIN IMMEDIATE").Run();
}

Transaction::~Transaction() {
    if (!m_done) {
        try {
            m_connection.Prepare("ROLLBACK").Run();
        } catch (const SqliteError&) {
            // The transaction is already gone (SQLite rolls back by itself on some errors).
        }
    }
}

void Transaction::Commit() {
    m_connection.Prepare("COMMIT").Run();
    m_done = true;
}

Database::Database(std::string path, std::size_t maxConnections)
    : m_path(std::move(path)), m_maxConnections(maxConnections) {
    PrepareFile(m_path);
    m_idle.push_back(std::make_unique<Connection>(m_path));
    m_open = 1;
}

Database::~Database() = default;

Database::Lease Database::Take(std::unique_lock<std::mutex> writeLock) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_idle.empty()) {
            auto connection = std::move(m_idle.back());
            m_idle.pop_back();
            return Lease(*this, std::move(connection), std::move(writeLock));
        }
        if (m_maxConnections == 0 || m_open < m_maxConnections) {
            ++m_open;
            lock.unlock();
            try {
                return Lease(*this, std::make_unique<Connection>(m_path), std::move(writeLock));
            } catch (...) {
                lock.lock();
                --m_open;
                throw;
            }
        }
        const auto waiting = std::chrono::steady_clock::now();
        m_returned.wait(lock);
        m_counters.Waited(std::chrono::steady_clock::now() - waiting);
    }
}

Database::Lease Database::Acquire() {
    return Take({});
}

Database::Lease Database::AcquireWriter() {
    std::unique_lock turn(m_writeMutex, std::try_to_lock);
    if (!turn.owns_lock()) {
        const auto waiting = std::chrono::steady_clock::now();
        turn.lock();
        m_counters.Waited(std::chrono::steady_clock::now() - waiting);
    }
    return Take(std::move(turn));
}

Database::Lease::~Lease() {
    if (std::uncaught_exceptions() > m_exceptions)
        m_db.m_counters.Failed();
    {
        std::lock_guard lock(m_db.m_mutex);
        m_db.m_idle.push_back(std::move(m_connection));
    }
    m_db.m_returned.notify_one();
}

} // namespace tuvo::server
