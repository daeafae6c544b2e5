#include "PgDatabase.h"

#include "PgConninfo.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>

namespace tuvo::server {
namespace {

// Each connection's statement and lock timeouts when nothing else set them: a statement of ours
// takes milliseconds, and a stop waits at most a few seconds for the ones running.
constexpr const char* kSetTimeouts = "SELECT set_config('statement_timeout', '4s', false)"
                                     " WHERE current_setting('statement_timeout') = '0';"
                                     "SELECT set_config('lock_timeout', '2s', false)"
                                     " WHERE current_setting('lock_timeout') = '0'";

// What the commit check needs, in one round trip: whether the transaction wrote anything, the
// settings, and the standbys streaming by their sync_state. pg_stat_replication shows other roles'
// WAL senders only to roles with pg_read_all_stats (else their state is null).
constexpr const char* kSyncStandbyState =
    "SELECT (pg_current_xact_id_if_assigned() IS NOT NULL)::int::bigint, current_setting('synchronous_commit'),"
    " current_setting('synchronous_standby_names'),"
    " (SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming' AND sync_state = 'sync'),"
    " (SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming' AND sync_state = 'quorum'),"
    " (SELECT count(*) FROM pg_stat_replication WHERE state IS NULL)";

bool StartsWithWord(std::string_view text, std::string_view word) {
    if (text.size() < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i])
            return false;
    return true;
}

std::string_view SkipBlanks(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0)
        text.remove_prefix(1);
    return text;
}

// Binary results come in network byte order.
long long BigEndian(const char* data, int size) {
    unsigned long long value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | static_cast<unsigned char>(data[i]);
    // Sign-extend a narrower integer (int2, int4).
    if (size > 0 && size < 8) {
        const unsigned long long sign = 1ULL << (size * 8 - 1);
        value = (value ^ sign) - sign;
    }
    return static_cast<long long>(value);
}

// Notices ("relation already exists, skipping") are for people at a psql prompt.
std::string Trimmed(const char* text) {
    std::string out = text != nullptr ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

} // namespace

PgParams& PgParams::Int(long long value) {
    m_values.push_back(std::to_string(value));
    m_binary.push_back(0);
    return *this;
}

PgParams& PgParams::Text(std::string_view value) {
    m_values.emplace_back(value);
    m_binary.push_back(0);
    return *this;
}

PgParams& PgParams::Bytes(std::string_view value) {
    m_values.emplace_back(value);
    m_binary.push_back(1);
    return *this;
}

PgResult::~PgResult() {
    PQclear(m_result);
}

int PgResult::Rows() const {
    return PQntuples(m_result);
}

bool PgResult::Null(int row, int column) const {
    return PQgetisnull(m_result, row, column) != 0;
}

long long PgResult::Int(int row, int column) const {
    if (Null(row, column))
        return 0;
    return BigEndian(PQgetvalue(m_result, row, column), PQgetlength(m_result, row, column));
}

std::string PgResult::Bytes(int row, int column) const {
    return std::string(PQgetvalue(m_result, row, column), static_cast<std::size_t>(PQgetlength(m_result, row, column)));
}

long long PgResult::Affected() const {
    const char* text = PQcmdTuples(m_result);
    return text != nullptr && *text != '\0' ? std::atoll(text) : 0;
}

SyncStandbys RequiredStandbys(std::string_view names) {
    // synchronous_standby_names: "ANY n (list)" (quorum), "FIRST n (list)" or "n (list)"
    // (priority), or a bare list or "*", which is FIRST 1.
    std::string_view rest = SkipBlanks(names);
    SyncStandbys required;
    if (StartsWithWord(rest, "any") && rest.size() > 3 && std::isspace(static_cast<unsigned char>(rest[3])) != 0) {
        required.quorum = true;
        rest = SkipBlanks(rest.substr(3));
    } else if (StartsWithWord(rest, "first") && rest.size() > 5 &&
               std::isspace(static_cast<unsigned char>(rest[5])) != 0) {
        rest = SkipBlanks(rest.substr(5));
    }
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(rest[digits])) != 0)
        ++digits;
    if (digits > 0 && SkipBlanks(rest.substr(digits)).starts_with('('))
        required.count = std::stoll(std::string(rest.substr(0, digits)));
    else
        required.quorum = false; // a list, even one whose first name is "any"
    return required;
}

std::string SyncStandbyMissing(const SyncStandbyState& state) {
    // A transaction that wrote nothing waits for no standby at its commit.
    if (!state.wrote)
        return {};
    if (state.synchronousCommit != "on" && state.synchronousCommit != "remote_write" &&
        state.synchronousCommit != "remote_apply")
        return "synchronous_commit is " + state.synchronousCommit;
    // A primary just promoted runs with synchronous_standby_names emptied until a standby has
    // caught up with it; a commit acknowledged then lives on that one machine only.
    if (SkipBlanks(state.standbyNames).empty())
        return "synchronous_standby_names is empty";
    const SyncStandbys required = RequiredStandbys(state.standbyNames);
    // Fewer than the setting asks for would make the COMMIT wait for the ones missing (to the
    // statement timeout, and then commit all the same).
    const long long streaming = required.quorum ? state.quorumStreaming : state.syncStreaming;
    if (streaming >= required.count)
        return {};
    if (state.hidden > 0)
        return "the role may not see the standbys' state (grant it pg_read_all_stats)";
    return std::to_string(streaming) + " of the " + std::to_string(required.count) +
           " synchronous standbys it asks for streaming";
}

PgConnection::PgConnection(const std::string& uri, bool requireSyncStandby) : m_requireSyncStandby(requireSyncStandby) {
    // The URI comes last: whatever it says wins over these defaults. A server that does not answer
    // a connection attempt fails it after 10 s, and one that vanished from the network (no reset
    // ever comes) is noticed by TCP keepalives within about a minute, instead of holding a worker
    // for hours.
    const char* const keywords[] = {"connect_timeout",
                                    "keepalives_idle",
                                    "keepalives_interval",
                                    "keepalives_count",
                                    "application_name",
                                    "dbname",
                                    nullptr};
    const char* const values[] = {"10", "30", "10", "3", "tuvo-service", uri.c_str(), nullptr};
    m_conn = PQconnectdbParams(keywords, values, 1);
    if (m_conn == nullptr)
        throw PgError("cannot connect to PostgreSQL: out of memory", {}, true);
    if (PQstatus(m_conn) != CONNECTION_OK) {
        // libpq quotes a URI it cannot read whole, password and all.
        const std::string why = WithoutSecretsOf(Trimmed(PQerrorMessage(m_conn)), uri);
        PQfinish(m_conn);
        throw PgError("cannot connect to PostgreSQL: " + why, {}, true);
    }
    PQsetNoticeReceiver(m_conn, &PgConnection::OnNotice, this);
    // No statement of ours runs long, and none may wait for ever on a lock held elsewhere: a
    // worker stuck so would hold a request, and a stop, without end. Settings the database, its
    // role or the connection string chose (anything but the server's default of none) stay.
    PGresult* set = PQexec(m_conn, kSetTimeouts);
    const bool timeoutsSet = PQresultStatus(set) == PGRES_TUPLES_OK;
    PQclear(set);
    if (!timeoutsSet) {
        const std::string why = WithoutSecretsOf(Trimmed(PQerrorMessage(m_conn)), uri);
        PQfinish(m_conn);
        throw PgError("cannot set up the PostgreSQL connection: " + why, {}, true);
    }
}

PgConnection::~PgConnection() {
    PQfinish(m_conn);
}

bool PgConnection::Reusable() const {
    return !m_discarded && PQstatus(m_conn) == CONNECTION_OK && PQtransactionStatus(m_conn) == PQTRANS_IDLE;
}

void PgConnection::Fail(pg_result* result, std::string_view what) {
    std::string state;
    std::string message = Trimmed(PQerrorMessage(m_conn));
    if (result != nullptr) {
        if (const char* s = PQresultErrorField(result, PG_DIAG_SQLSTATE))
            state = s;
        if (const char* m = PQresultErrorMessage(result); m != nullptr && *m != '\0')
            message = Trimmed(m);
        PQclear(result);
    }
    // Class 08 is a connection failure; 57P01..57P03 the server shutting down or not there yet.
    const bool lost = PQstatus(m_conn) != CONNECTION_OK || state.starts_with("08") || state.starts_with("57P");
    throw PgError(std::string(what) + ": " + message, state, lost);
}

const std::string& PgConnection::Prepared(const char* sql, int parameters) {
    const auto it = m_statements.find(sql);
    if (it != m_statements.end())
        return it->second;
    std::string name = "s" + std::to_string(m_statements.size());
    ++m_sent;
    PGresult* result = PQprepare(m_conn, name.c_str(), sql, parameters, nullptr);
    if (PQresultStatus(result) != PGRES_COMMAND_OK)
        Fail(result, "PostgreSQL refused a statement");
    PQclear(result);
    return m_statements.emplace(sql, std::move(name)).first->second;
}

PgResult PgConnection::Run(const char* sql, const PgParams& params) {
    const int n = static_cast<int>(params.m_values.size());
    const std::string& name = Prepared(sql, n);
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const auto& v : params.m_values) {
        values.push_back(v.data());
        lengths.push_back(static_cast<int>(v.size()));
    }
    ++m_sent;
    PGresult* result =
        PQexecPrepared(m_conn, name.c_str(), n, values.data(), lengths.data(), params.m_binary.data(), 1);
    const auto status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        Fail(result, "PostgreSQL failed");
    return PgResult(result);
}

void PgConnection::Stream(const char* sql, const PgParams& params,
                          const std::function<bool(const PgResult& row)>& row) {
    const int n = static_cast<int>(params.m_values.size());
    const std::string& name = Prepared(sql, n);
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const auto& v : params.m_values) {
        values.push_back(v.data());
        lengths.push_back(static_cast<int>(v.size()));
    }
    ++m_sent;
    if (PQsendQueryPrepared(m_conn, name.c_str(), n, values.data(), lengths.data(), params.m_binary.data(), 1) != 1)
        Fail(nullptr, "PostgreSQL failed");
    PQsetSingleRowMode(m_conn);
    bool wanted = true;
    PGresult* failure = nullptr;
    // Every result must be taken before the connection can be used again, wanted or not.
    while (PGresult* result = PQgetResult(m_conn)) {
        const auto status = PQresultStatus(result);
        if (status == PGRES_SINGLE_TUPLE) {
            PgResult one(result);
            if (wanted && failure == nullptr)
                wanted = row(one);
        } else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
            PQclear(result);
        } else if (failure == nullptr) {
            failure = result;
        } else {
            PQclear(result);
        }
    }
    if (failure != nullptr || PQstatus(m_conn) != CONNECTION_OK)
        Fail(failure, "PostgreSQL failed");
}

void PgConnection::Execute(const char* sql) {
    ++m_sent;
    PGresult* result = PQexec(m_conn, sql);
    if (PQresultStatus(result) != PGRES_COMMAND_OK)
        Fail(result, "PostgreSQL failed");
    PQclear(result);
}

// Notices are not logged; a warning is remembered for Commit.
void PgConnection::OnNotice(void* connection, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity != nullptr && std::string_view(severity) == "WARNING")
        static_cast<PgConnection*>(connection)->m_warned = true;
}

void PgConnection::Commit() {
    if (m_requireSyncStandby) {
        // Checked inside the transaction, right before its COMMIT: a standby lost after this point
        // makes the COMMIT wait for it, as the setting checked says it must.
        const PgResult result = Run(kSyncStandbyState);
        const std::string missing = SyncStandbyMissing({result.Int(0, 0) != 0, result.Bytes(0, 1), result.Bytes(0, 2),
                                                        result.Int(0, 3), result.Int(0, 4), result.Int(0, 5)});
        if (!missing.empty())
            throw StorageUnavailable("not committed: the primary has no synchronous standby now (" + missing + ")");
    }
    m_warned = false;
    Execute("COMMIT");
    // A commit whose wait for the synchronous standby was cancelled (by an administrator, or a
    // server shutting down) took effect here, and the server says so only as a warning.
    if (m_warned)
        throw PgError("PostgreSQL committed without confirming that a standby has the commit: its outcome is unknown",
                      {}, false);
}

PgTransaction::PgTransaction(PgConnection& connection) : m_connection(connection) {
    m_connection.Execute("BEGIN");
}

PgTransaction::~PgTransaction() {
    if (m_done)
        return;
    try {
        m_connection.Execute("ROLLBACK");
    } catch (const PgError&) {
        // The connection is gone: the server rolled back by itself, and the pool drops it.
    }
}

void PgTransaction::Commit() {
    m_done = true;
    m_connection.Commit();
}

PgPool::PgPool(std::string uri, std::size_t size, bool requireSyncStandby)
    : m_uri(std::move(uri)), m_size(size == 0 ? 1 : size), m_requireSyncStandby(requireSyncStandby) {}

PgPool::~PgPool() = default;

PgPool::Lease PgPool::Acquire() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_idle.empty()) {
            auto connection = std::move(m_idle.back());
            m_idle.pop_back();
            return Lease(*this, std::move(connection), false);
        }
        if (m_open < m_size) {
            ++m_open;
            lock.unlock();
            try {
                return Lease(*this, std::make_unique<PgConnection>(m_uri, m_requireSyncStandby), true);
            } catch (...) {
                lock.lock();
                --m_open;
                m_returned.notify_one();
                throw;
            }
        }
        const auto waiting = std::chrono::steady_clock::now();
        m_returned.wait(lock);
        m_counters.Waited(std::chrono::steady_clock::now() - waiting);
    }
}

void PgPool::DropIdle() {
    std::vector<std::unique_ptr<PgConnection>> closing;
    {
        std::lock_guard lock(m_mutex);
        closing.swap(m_idle);
        m_open -= closing.size();
    }
    m_returned.notify_all();
}

void PgPool::Return(std::unique_ptr<PgConnection> connection) {
    if (!connection->Reusable()) {
        connection.reset();
        // Its siblings most likely lost the same server: better to find out on a new connection
        // than on the next request.
        DropIdle();
        std::lock_guard lock(m_mutex);
        --m_open;
    } else {
        std::lock_guard lock(m_mutex);
        m_idle.push_back(std::move(connection));
    }
    m_returned.notify_one();
}

PgPool::Lease::~Lease() {
    if (m_connection && std::uncaught_exceptions() > m_exceptions)
        m_pool->m_counters.Failed();
    if (m_connection)
        m_pool->Return(std::move(m_connection));
}

} // namespace tuvo::server
