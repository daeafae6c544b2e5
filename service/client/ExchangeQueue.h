#pragma once

#include "ServiceConfig.h"
#include "WireRequest.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tuvo {

// How a request ended: the whole reply body, or why there is none (the texts of ServiceError).
struct ExchangeOutcome {
    std::string body;
    std::optional<std::string> failure;
    // With a failure: the service could not be reached (see detail::Transfer::Answered), as
    // opposed to a service that answered and refused.
    bool unreachable = false;

    [[nodiscard]] bool ok() const { return !failure.has_value(); }
};

// Requests run on a worker thread of their own, many at a time (curl's multi interface), so the
// thread that starts them never waits on the network. Each request goes out with the same bytes
// and is judged by the same rules as with HttpClient. The worker starts with the first request.
class ExchangeQueue {
public:
    // Runs on the worker thread when a request is over; it must hand the outcome on quickly.
    using Done = std::function<void(ExchangeOutcome&&)>;

    explicit ExchangeQueue(ServiceConfig config);
    // Requests still running are dropped without their Done being called.
    ~ExchangeQueue();
    ExchangeQueue(const ExchangeQueue&) = delete;
    ExchangeQueue& operator=(const ExchangeQueue&) = delete;

    void Start(WireRequest request, Done done);

    [[nodiscard]] const ServiceConfig& config() const { return m_config; }

private:
    struct Job;
    void Run();

    const ServiceConfig m_config;
    std::mutex m_mutex;
    std::deque<std::unique_ptr<Job>> m_incoming;
    bool m_stopping = false;
    void* m_multi = nullptr; // CURLM*, kept out of this header
    std::thread m_worker;
};

} // namespace tuvo
