#pragma once

#include "HttpCore.h"
#include "MemoEndpoints.h"
#include "MemoStore.h"
#include "Metrics.h"
#include "Secrets.h"
#include "StderrLog.h"
#include "Storage.h"
#include "WebPages.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tuvo::server {

// The largest request body taken: a memo's text with its escapes fits many times over.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

struct ServerOptions {
    // A SQLite file path, or a postgresql:// (postgres://) URI.
    std::string dbPath;
    // Worker threads for database work. Connections do not hold one: a thread is taken only while
    // a request's database work runs.
    std::size_t threads = 8;
    // Database connections. SQLite: 0 gives one per busy worker (WAL readers then run side by
    // side), 1 a single connection under a lock. PostgreSQL: at most this many, 0 for 8.
    std::size_t dbConnections = 0;
    // PostgreSQL: writes refused (503) while the primary has no synchronous standby.
    SyncStandby syncStandby = SyncStandby::Auto;
    // Deadlines, limits, I/O threads, TLS. Its workerThreads is taken from threads above.
    HttpOptions http;
    PasswordCost cost = InteractiveCost();
    StoreLimits limits;
    // Open or closed sign-up, and whom the closed join page names.
    SignUpPolicy signUp;
    // Counts requests for /metrics; BindMetrics then serves them on an address of their own.
    bool metrics = false;
    // The store's wall clock (empty: the system's); tests move it.
    StoreClock clock;
    // Receives one line per request (no line end). Empty: the lines go to stderr, written by a
    // thread of their own (StderrLog), so a log nobody reads never holds up a request.
    std::function<void(std::string_view line)> log;
};

// Expired history goes this often while the service runs (and once when it starts).
inline constexpr std::chrono::minutes kHistoryPurgeInterval{10};

// The memo service over HTTP: the client's memo endpoints, the sign-up and profile scripts, the
// history page and the small pages of the panes.
class MemoServer {
public:
    explicit MemoServer(ServerOptions options);
    ~MemoServer();
    MemoServer(const MemoServer&) = delete;
    MemoServer& operator=(const MemoServer&) = delete;

    // Binds the listening socket; port 0 picks a free one. Gives the bound port, throws
    // std::runtime_error when the address cannot be bound.
    int Bind(const std::string& host, int port);
    // With options.metrics: binds the address that serves GET /metrics (Prometheus' text format)
    // and nothing else; none of the members' routes are there, nor /metrics on theirs. Gives the
    // bound port; throws std::runtime_error. Serve serves it too.
    int BindMetrics(const std::string& host, int port);
    // Serves until Stop, then lets requests in flight finish (their stores committed and answered)
    // and returns. Call after Bind. Expired history is purged meanwhile, on a thread of its own.
    void Serve();
    // Safe from any thread, also before Serve has started.
    void Stop();

    [[nodiscard]] MemoStore& store() { return *m_store; }
    [[nodiscard]] Storage& storage() { return *m_storage; }
    // One line to the log (options.log or stderr), from any thread; never waits on stderr.
    void Log(std::string_view line) const;

private:
    // The memo endpoints, the pages and the load balancer's probe.
    void Route();
    // Until Stop: PurgeExpired now and every kHistoryPurgeInterval.
    void PurgeHistory();

    ServerOptions m_options;
    // Before everything that logs, so it outlives them.
    std::unique_ptr<StderrLog> m_stderr;
    std::unique_ptr<Storage> m_storage;
    std::unique_ptr<MemoStore> m_store;
    MemoEndpoints m_memos;
    WebPages m_pages;
    std::unique_ptr<HttpCore> m_http;
    std::unique_ptr<Metrics> m_metrics;
    std::unique_ptr<HttpCore> m_metricsHttp; // only once BindMetrics was called
    std::mutex m_stopMutex;
    std::condition_variable m_stopped;
    bool m_stopping = false;
};

} // namespace tuvo::server
