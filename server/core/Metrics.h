#pragma once

#include "MemoStore.h"
#include "Storage.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T> class Family;
} // namespace prometheus

// What `/metrics` on --metrics-listen shows, in Prometheus' text format: the metric types are
// prometheus-cpp's core, its text serializer writes them; the HTTP core serves the text.
namespace tuvo::server {

// What the service has besides the requests counted as they go: read at each scrape.
struct MetricSources {
    std::size_t openConnections = 0;
    std::size_t streamsInUse = 0;
    DatabaseStats database;
    LoginCounts logins;
};

// Latency buckets of every route, in seconds: from a static page (well under a millisecond) to a
// login (Argon2, tens of milliseconds) and a long list, up to the write timeout (30 s by default)
// that ends a reply its reader stalls, and past it for a long list read slowly.
inline constexpr double kLatencyBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,   0.5,   1,      2.5,   5,    10,    30,   60};

class Metrics {
public:
    explicit Metrics(std::string_view version);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // One request answered (HttpOptions::observe). route is empty for a path no route has: those
    // all count as route "other", so made-up paths never make series of their own.
    void Observe(std::string_view route, int status, std::chrono::microseconds took);
    // The whole text of a scrape.
    [[nodiscard]] std::string Scrape(const MetricSources& sources);

private:
    std::shared_ptr<prometheus::Registry> m_registry;
    std::vector<double> m_buckets;
    prometheus::Family<prometheus::Counter>& m_requests;
    prometheus::Family<prometheus::Histogram>& m_latency;
    prometheus::Gauge& m_connections;
    prometheus::Gauge& m_streams;
    prometheus::Counter& m_dbWaits;
    prometheus::Counter& m_dbWaitSeconds;
    prometheus::Counter& m_dbErrors;
    prometheus::Counter& m_loginsFailed;
    prometheus::Counter& m_loginsThrottled;
    // Scrapes take turns: the counters read from the sources grow by what was added since the
    // last one.
    std::mutex m_scrapeMutex;
    MetricSources m_last;
};

} // namespace tuvo::server
