#pragma once

#include "Storage.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A thin SQLite layer: cached prepared statements on pooled connections. Every value reaches SQL
// through a bound parameter; no statement text is ever built from data.
namespace tuvo::server {

class SqliteError : public StorageError {
public:
    using StorageError::StorageError;
};

class Connection;

// One use of a cached prepared statement; resets it (and so releases its read snapshot) on scope exit.
class Query {
public:
    Query(Connection& connection, sqlite3_stmt* stmt) : m_connection(connection), m_stmt(stmt) {}
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& Bind(int index, long long value);
    Query& BindText(int index, std::string_view value);
    Query& BindBlob(int index, std::string_view value);
    // True while a row is available; false when done. Throws SqliteError.
    bool Step();
    // Runs a statement that gives no rows.
    void Run();
    [[nodiscard]] long long Int(int column) const;
    [[nodiscard]] std::string Bytes(int column) const;

private:
    Connection& m_connection;
    sqlite3_stmt* m_stmt;
};

class Connection {
public:
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // sql must be a string literal: statements are cached by it.
    [[nodiscard]] Query Prepare(const char* sql);
    [[nodiscard]] long long Changes() const;
    [[nodiscard]] long long LastInsertId() const;
    [[nodiscard]] std::string Error() const;

private:
    sqlite3* m_db = nullptr;
    std::map<const char*, sqlite3_stmt*> m_statements;
};

// BEGIN IMMEDIATE: takes the write lock up front, so two writers never deadlock upgrading a read.
class Transaction {
public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit();

private:
    Connection& m_connection;
    bool m_done = false;
};

// The database file, opened in WAL mode with synchronous=FULL: a commit has reached the disk when
// it returns, so an acknowledged store survives a crash of the process or of the machine. A file
// it creates is 0600 (and so are its -wal and -shm files), missing folders on its path 0700.
// The schema is SqliteStorage's.
class Database {
public:
    // maxConnections 0: one connection per concurrent user (the server's worker threads);
    // 1: a single connection shared under a lock.
    Database(std::string path, std::size_t maxConnections);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    class Lease {
    public:
        Lease(Database& db, std::unique_ptr<Connection> connection, std::unique_lock<std::mutex> writeLock = {})
            : m_db(db), m_connection(std::move(connection)), m_writeLock(std::move(writeLock)),
              m_exceptions(std::uncaught_exceptions()) {}
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection& operator*() { return *m_connection; }
        Connection* operator->() { return m_connection.get(); }

    private:
        Database& m_db;
        std::unique_ptr<Connection> m_connection;
        std::unique_lock<std::mutex> m_writeLock; // released after the connection went back
        int m_exceptions; // in flight when the lease began: more at its end means an error ended it
    };

    // A connection for reading.
    [[nodiscard]] Lease Acquire();
    // A connection for writing: writers take turns here, in order, rather than in SQLite's busy
    // handler, whose growing sleeps (up to 100 ms a try) let a store wait seconds behind others.
    [[nodiscard]] Lease AcquireWriter();
    [[nodiscard]] const std::string& path() const { return m_path; }
    [[nodiscard]] const DatabaseCounters& counters() const { return m_counters; }

private:
    [[nodiscard]] Lease Take(std::unique_lock<std::mutex> writeLock);

    std::string m_path;
    std::size_t m_maxConnections;
    std::size_t m_open = 0;
    std::mutex m_mutex;
    std::mutex m_writeMutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<Connection>> m_idle;
    DatabaseCounters m_counters;
};

} // namespace tuvo::server
