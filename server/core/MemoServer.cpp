/*
 * Assembles the service from its storage, memo store, endpoints, pages and HTTP core, and runs it.
 * The constructor builds the parts in dependency order and registers the routes; Bind comes next,
 * then BindMetrics if wanted, then Serve, which blocks. While it serves, one thread purges expired
 * history and another may serve metrics from a separate core. Stop ends them all through a flag
 * under a mutex, a condition variable and the cores' own Stop.
 */
#include "MemoServer.h"

#include "HttpReplies.h"
#include "Options.h"

#include <unistd.h>

#include <memory>
#include <string>

namespace tuvo::server {

MemoServer::MemoServer(ServerOptions options)
    : m_options(std::move(options)), m_stderr(m_options.log ? nullptr : std::make_unique<StderrLog>(STDERR_FILENO)),
      m_storage(OpenStorage(m_options.dbPath, m_options.dbConnections, m_options.syncStandby)),
      m_store(std::make_unique<MemoStore>(
          *m_storage, m_options.cost, m_options.limits, [this](std::string_view line) { Log(line); }, m_options.clock)),
      m_memos(*m_store), m_pages(*m_store, m_options.signUp) {
    HttpOptions http = m_options.http;
    // Zero threads would leave nobody to run the database work, so it counts as one.
    http.workerThreads = m_options.threads == 0 ? 1 : m_options.threads;
    http.maxBodyBytes = kMaxBodyBytes;
    // A write the database refused for now kept nothing: the client may send it again shortly.
    http.failureStatus = [](const std::exception& e) -> std::optional<int> {
        // The pointer form of the cast gives null for other exceptions instead of throwing; those
        // get no status of their own here.
        if (dynamic_cast<const StorageUnavailable*>(&e) != nullptr)
            return 503;
        return std::nullopt;
    };
    if (m_options.metrics) {
        m_metrics = std::make_unique<Metrics>(Version());
        http.observe = [this](std::string_view route, int status, std::chrono::microseconds took) {
            m_metrics->Observe(route, status, took);
        };
    }
    // The options are moved into the core, so each setting has to be made above this line.
    m_http = std::make_unique<HttpCore>(std::move(http), [this](std::string_view line) { Log(line); });
    Route();
}

MemoServer::~MemoServer() {
    Stop();
}

void MemoServer::Log(std::string_view line) const {
    if (m_options.log) {
        m_options.log(line);
        return;
    }
    // m_stderr is created exactly when options.log is empty, so it is not null here.
    m_stderr->Write(line);
}

int MemoServer::Bind(const std::string& host, int port) {
    return m_http->Bind(host, port);
}

int MemoServer::BindMetrics(const std::string& host, int port) {
    // The counters exist only when options.metrics was set at construction.
    if (!m_metrics)
        throw std::runtime_error("metrics were not asked for");
    HttpOptions http;
    http.ioThreads = 1;
    http.workerThreads = 1;
    http.hashThreads = 1;
    http.maxConnections = 64;
    http.maxBodyBytes = 0;
    // Must happen before Serve, which looks at this pointer once to decide whether to start the
    // metrics thread.
    m_metricsHttp = std::make_unique<HttpCore>(std::move(http), [this](std::string_view line) { Log(line); });
    // Scraped every few seconds: no log line, like /healthz.
    m_metricsHttp->Handle(
        "GET", "/metrics", Pool::Io,
        [this](const HttpRequest&) {
            HttpReply reply;
            reply.headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"},
                             {"Cache-Control", "no-store"}};
            // The gauges are read at the moment of the scrape, and the connection counts are those
            // of the members' core, not of this one.
            reply.body = m_metrics->Scrape(
                {m_http->openConnections(), m_http->streamsInUse(), m_storage->Stats(), m_store->Logins()});
            return reply;
        },
        false);
    return m_metricsHttp->Bind(host, port);
}

void MemoServer::Serve() {
    std::thread metrics;
    if (m_metricsHttp)
        metrics = std::thread([this] { m_metricsHttp->Serve(); });
    std::thread purger([this] { PurgeHistory(); });
    // However serving ends, the purge thread ends with it.
    struct Joiner {
        MemoServer& server;
        std::thread& thread;
        ~Joiner() {
            // Runs on a normal return and on an exception alike; destroying a thread that is still
            // joinable would terminate the program. Both joiners call Stop, so it has to bear
            // repeated calls. Without a metrics address that thread was never started and the join
            // is skipped.
            server.Stop();
            if (thread.joinable())
                thread.join();
        }
    } joiner{*this, purger}, metricsJoiner{*this, metrics};
    m_http->Serve();
}

void MemoServer::Stop() {
    {
        // Setting the flag under the mutex keeps the purge thread from missing the wake-up between
        // testing it and going to sleep.
        std::lock_guard lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopped.notify_all();
    m_http->Stop();
    if (m_metricsHttp)
        m_metricsHttp->Stop();
}

void MemoServer::PurgeHistory() {
    std::unique_lock lock(m_stopMutex);
    while (!m_stopping) {
        // The purge runs unlocked: Stop needn't wait for it, and the stopping callback can take
        // the same mutex, which is not recursive.
        lock.unlock();
        try {
            const auto stopping = [this] {
                std::lock_guard stopLock(m_stopMutex);
                return m_stopping;
            };
            if (const std::size_t removed = m_store->PurgeExpired(stopping); removed > 0)
                Log("history purge: " + std::to_string(removed) + " expired versions and deleted memos removed");
        } catch (const std::exception& e) {
            // The database may be away for a while; the next round tries again.
            Log(std::string("history purge failed: ") + e.what());
        }
        lock.lock();
        // Sleeps ten minutes, or until Stop sets the flag; the predicate sends spurious wake-ups
        // back to sleep. The lock is held again for the loop's test.
        m_stopped.wait_for(lock, kHistoryPurgeInterval, [this] { return m_stopping; });
    }
}

void MemoServer::Route() {
    m_memos.Route(*m_http);
    m_pages.Route(*m_http);
    // For a load balancer: 200 while the database answers and takes writes (after a failover the
    // old primary still answers, read-only), 503 otherwise. Asked every few seconds,
    // so it writes no log line.
    m_http->Handle(
        "GET", "/healthz", Pool::Worker,
        [this](const HttpRequest&) {
            // Runs on the worker pool because the probe has to ask the database, which would hold
            // up an I/O thread.
            return m_storage->Reachable() ? TextReply(200, "ok\n")
                                          : TextReply(503, "503 Service Unavailable: no database\n");
        },
        false);
}

} // namespace tuvo::server
