/*
 * Keeps the service's Prometheus metrics in one registry and turns them into text on request.
 * Answered requests are counted by Observe as they happen, while the gauges and the database and
 * login counters change only when Scrape is handed fresh totals. The metric references taken in
 * the constructor point at objects the registry owns, so they hold as long as m_registry does.
 */
#include "Metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <vector>

namespace tuvo::server {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// A metric of one series, without labels.
prometheus::Counter& OneCounter(prometheus::Registry& registry, const char* name, const char* help) {
    return BuildCounter().Name(name).Help(help).Register(registry).Add({});
}
prometheus::Gauge& OneGauge(prometheus::Registry& registry, const char* name, const char* help) {
    return BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

// The sources give running totals but a Counter takes increments, so the difference is added: 12
// after 9 adds 3. Testing before subtracting matters for an unsigned T, where a smaller now would
// wrap to a huge number.
template <class T> void Grow(prometheus::Counter& counter, T now, T before) {
    if (now > before)
        counter.Increment(static_cast<double>(now - before));
}

} // namespace

Metrics::Metrics(std::string_view version)
    : m_registry(std::make_shared<prometheus::Registry>()),
      m_buckets(std::begin(kLatencyBuckets), std::end(kLatencyBuckets)),
      m_requests(BuildCounter()
                     .Name("tuvo_http_requests_total")
                     .Help("Requests answered, by route and status")
                     .Register(*m_registry)),
      m_latency(BuildHistogram()
                    .Name("tuvo_http_request_duration_seconds")
                    .Help("From a request's first byte to the end of its reply, by route")
                    .Register(*m_registry)),
      m_connections(OneGauge(*m_registry, "tuvo_http_open_connections", "Connections open on the members' address")),
      m_streams(OneGauge(*m_registry, "tuvo_http_streams_in_use",
                         "Long streamed replies (lists) going out, of --max-streams")),
      m_dbWaits(OneCounter(*m_registry, "tuvo_db_waits_total",
                           "Times a request waited for a database connection or its turn to write")),
      m_dbWaitSeconds(OneCounter(*m_registry, "tuvo_db_wait_seconds_total", "Time spent in those waits")),
      m_dbErrors(OneCounter(*m_registry, "tuvo_db_errors_total",
                            "Uses of a database connection ended by an error (retried ones too)")),
      m_loginsFailed(OneCounter(*m_registry, "tuvo_logins_failed_total",
                                "Wrong passwords: client, history page and password change logins")),
      m_loginsThrottled(
          OneCounter(*m_registry, "tuvo_logins_throttled_total", "Login attempts refused unchecked by the throttle")) {
    // No reference is kept, since the value stays at 1 after this.
    BuildGauge()
        .Name("tuvo_build_info")
        .Help("The running build: always 1, its version as a label")
        .Register(*m_registry)
        .Add({{"version", std::string(version)}})
        .Set(1);
}

Metrics::~Metrics() = default;

void Metrics::Observe(std::string_view route, int status, std::chrono::microseconds took) {
    const std::string name = route.empty() ? std::string("other") : std::string(route);
    // Add returns the series already there when the labels were seen before, so each route and
    // status pair has one counter.
    m_requests.Add({{"route", name}, {"status", std::to_string(status)}}).Increment();
    // The buckets are in seconds: 2000 microseconds become 0.002 and land in the bucket up to
    // 0.0025.
    m_latency.Add({{"route", name}}, m_buckets).Observe(static_cast<double>(took.count()) / 1e6);
}

std::string Metrics::Scrape(const MetricSources& sources) {
    std::lock_guard lock(m_scrapeMutex);
    m_connections.Set(static_cast<double>(sources.openConnections));
    m_streams.Set(static_cast<double>(sources.streamsInUse));
    Grow(m_dbWaits, sources.database.waits, m_last.database.waits);
    Grow(m_dbWaitSeconds, sources.database.waitSeconds, m_last.database.waitSeconds);
    Grow(m_dbErrors, sources.database.errors, m_last.database.errors);
    Grow(m_loginsFailed, sources.logins.failed, m_last.logins.failed);
    Grow(m_loginsThrottled, sources.logins.throttled, m_last.logins.throttled);
    // Replaced only after the differences above are taken; set earlier, it would make each of them
    // zero.
    m_last = sources;
    return prometheus::TextSerializer().Serialize(m_registry->Collect());
}

} // namespace tuvo::server
