#pragma once

#include "Storage.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

// A thin libpq layer: prepared statements on pooled connections. Every value reaches SQL through a
// bound parameter; no statement text is ever built from data.
namespace tuvo::server {

class PgError : public StorageError {
public:
    PgError(const std::string& what, std::string sqlState, bool connectionLost)
        : StorageError(what), m_sqlState(std::move(sqlState)), m_connectionLost(connectionLost) {}
    // The SQLSTATE ("40P01" for a deadlock, say); empty when the server gave none.
    [[nodiscard]] const std::string& sqlState() const { return m_sqlState; }
    // The connection broke: the server went away, or the network between.
    [[nodiscard]] bool connectionLost() const { return m_connectionLost; }

private:
    std::string m_sqlState;
    bool m_connectionLost;
};

// What --require-sync-standby weighs right before a COMMIT.
struct SyncStandbyState {
    bool wrote = false; // the transaction has a transaction id: its COMMIT waits for standbys
    std::string synchronousCommit;
    std::string standbyNames;    // synchronous_standby_names
    long long syncStreaming = 0; // standbys streaming with sync_state 'sync'
    long long quorumStreaming = 0;
    long long hidden = 0; // WAL senders whose state the role may not read
};

// How many standbys synchronous_standby_names makes a COMMIT wait for, and of which kind.
struct SyncStandbys {
    bool quorum = false; // ANY n: any n of the list; else the first n by priority
    long long count = 1;
};
[[nodiscard]] SyncStandbys RequiredStandbys(std::string_view names);

// Why the transaction may not be committed now; empty when it may.
[[nodiscard]] std::string SyncStandbyMissing(const SyncStandbyState& state);

// Statement parameters: integers and text go as text, bytes as binary (bytea needs no escaping).
class PgParams {
public:
    PgParams& Int(long long value);
    PgParams& Text(std::string_view value);
    PgParams& Bytes(std::string_view value);

private:
    friend class PgConnection;
    std::vector<std::string> m_values;
    std::vector<int> m_binary;
};

// A result in binary form: integers are read whatever their width, text and bytea as their bytes.
class PgResult {
public:
    explicit PgResult(pg_result* result) : m_result(result) {}
    ~PgResult();
    PgResult(PgResult&& other) noexcept : m_result(other.m_result) { other.m_result = nullptr; }
    PgResult& operator=(PgResult&&) = delete;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    [[nodiscard]] int Rows() const;
    [[nodiscard]] bool Null(int row, int column) const;
    [[nodiscard]] long long Int(int row, int column) const;
    [[nodiscard]] std::string Bytes(int row, int column) const;
    // Rows an UPDATE, INSERT or DELETE touched.
    [[nodiscard]] long long Affected() const;

private:
    pg_result* m_result;
};

class PgConnection {
public:
    // Throws PgError (connectionLost) when the server cannot be reached. requireSyncStandby: see
    // Commit.
    explicit PgConnection(const std::string& uri, bool requireSyncStandby = false);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Runs sql, prepared on this connection at its first use. sql must be a string literal:
    // statements are named by it.
    PgResult Run(const char* sql, const PgParams& params = {});
    // Runs sql with the rows handed to row one at a time as they arrive (libpq's single-row mode),
    // so a result never sits whole in memory. Once row returns false the rest is read and dropped.
    void Stream(const char* sql, const PgParams& params, const std::function<bool(const PgResult& row)>& row);
    // A statement without parameters or rows, sent as it stands (BEGIN, COMMIT).
    void Execute(const char* sql);
    // COMMIT. Throws PgError also when the server warned while committing: a commit whose wait
    // for the synchronous standby was cut off took effect on this server but perhaps on no other,
    // so its outcome is unknown. With requireSyncStandby, a transaction that wrote something is
    // first checked to have a synchronous standby to wait for; without one it is not committed
    // (StorageUnavailable; the caller's PgTransaction rolls it back).
    void Commit();

    // Statements sent so far, so a caller can tell whether a failure came on the first one.
    [[nodiscard]] std::size_t sent() const { return m_sent; }
    // True unless the connection broke, is inside a transaction it was left in, or was discarded.
    [[nodiscard]] bool Reusable() const;
    // Not to be given out again: its server can no longer write (it became a standby).
    void Discard() { m_discarded = true; }

private:
    const std::string& Prepared(const char* sql, int parameters);
    [[noreturn]] void Fail(pg_result* result, std::string_view what);
    static void OnNotice(void* connection, const pg_result* notice);

    pg_conn* m_conn = nullptr;
    std::map<const char*, std::string> m_statements;
    std::size_t m_sent = 0;
    bool m_requireSyncStandby;
    bool m_discarded = false;
    bool m_warned = false;
};

// BEGIN; ROLLBACK when left without Commit.
class PgTransaction {
public:
    explicit PgTransaction(PgConnection& connection);
    ~PgTransaction();
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;
    void Commit();

private:
    PgConnection& m_connection;
    bool m_done = false;
};

// At most `size` connections to one database. A broken connection is not given out again: it is
// closed when it comes back, and with it every idle one (they talked to the same server, which
// has most likely gone away or restarted); new ones are opened as needed.
class PgPool {
public:
    PgPool(std::string uri, std::size_t size, bool requireSyncStandby = false);
    ~PgPool();
    PgPool(const PgPool&) = delete;
    PgPool& operator=(const PgPool&) = delete;

    class Lease {
    public:
        Lease(PgPool& pool, std::unique_ptr<PgConnection> connection, bool fresh)
            : m_pool(&pool), m_connection(std::move(connection)), m_fresh(fresh) {}
        ~Lease();
        Lease(Lease&& other) noexcept
            : m_pool(other.m_pool), m_connection(std::move(other.m_connection)), m_fresh(other.m_fresh),
              m_exceptions(other.m_exceptions) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        PgConnection& operator*() { return *m_connection; }
        PgConnection* operator->() { return m_connection.get(); }
        // Opened for this lease rather than taken from the idle ones.
        [[nodiscard]] bool fresh() const { return m_fresh; }

    private:
        PgPool* m_pool;
        std::unique_ptr<PgConnection> m_connection;
        bool m_fresh;
        int m_exceptions = std::uncaught_exceptions(); // more at its end: an error ended it
    };

    // Waits while all connections are out. Throws PgError when a new one cannot be opened.
    [[nodiscard]] Lease Acquire();
    // Closes every idle connection.
    void DropIdle();
    [[nodiscard]] const std::string& uri() const { return m_uri; }
    [[nodiscard]] const DatabaseCounters& counters() const { return m_counters; }

private:
    void Return(std::unique_ptr<PgConnection> connection);

    std::string m_uri;
    std::size_t m_size;
    bool m_requireSyncStandby;
    std::size_t m_open = 0;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<PgConnection>> m_idle;
    DatabaseCounters m_counters;
};

} // namespace tuvo::server
