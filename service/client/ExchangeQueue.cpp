/*
 * Runs many HTTP requests at once on one worker thread that drives a curl multi handle. Start
 * queues a job under the mutex and wakes the worker; Run takes the queued jobs over, attaches
 * their transfers and reports each result through the job's callback. Once taken over, a job
 * belongs to the worker alone and needs no lock.
 */
#include "ExchangeQueue.h"

#include "ServiceError.h"
#include "Transfer.h"

#include <exception>
#include <map>

namespace tuvo {

struct ExchangeQueue::Job {
    WireRequest request;
    Done done;
    std::unique_ptr<detail::Transfer> transfer;
};

namespace {

CURLM* Multi(void* multi) {
    return static_cast<CURLM*>(multi);
}

} // namespace

ExchangeQueue::ExchangeQueue(ServiceConfig config) : m_config(std::move(config)) {
    detail::InitCurl();
}

ExchangeQueue::~ExchangeQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        if (m_multi != nullptr)
            curl_multi_wakeup(Multi(m_multi));
    }
    // Joined with the mutex released, because Run must lock it to see m_stopping. The multi handle
    // is freed only after the worker has stopped using it.
    if (m_worker.joinable())
        m_worker.join();
    if (m_multi != nullptr)
        curl_multi_cleanup(Multi(m_multi));
}

void ExchangeQueue::Start(WireRequest request, Done done) {
    auto job = std::make_unique<Job>();
    job->request = std::move(request);
    job->done = std::move(done);
    {
        std::lock_guard lock(m_mutex);
        // The multi handle exists before the thread starts and is not replaced, so Run can read it
        // without the lock.
        if (m_multi == nullptr)
            m_multi = curl_multi_init();
        if (m_multi != nullptr) {
            m_incoming.push_back(std::move(job));
            if (!m_worker.joinable())
                m_worker = std::thread([this] { Run(); });
            else
                curl_multi_wakeup(Multi(m_multi));
            return;
        }
    }
    // Reached only without a multi handle. No worker exists then, so the callback runs on the
    // calling thread, after the lock is released.
    job->done({{}, std::string("cannot start a request")});
}

void ExchangeQueue::Run() {
    CURLM* multi = Multi(m_multi);
    std::map<CURL*, std::unique_ptr<Job>> running;
    for (;;) {
        std::deque<std::unique_ptr<Job>> fresh;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
            // Taking the whole queue in one swap lets transfers be built and callbacks run
            // unlocked, so a callback may call Start without deadlock.
            fresh.swap(m_incoming);
        }
        for (auto& job : fresh) {
            try {
                job->transfer = std::make_unique<detail::Transfer>(m_config, job->request);
            } catch (const std::exception& e) {
                job->done({{}, std::string(e.what())});
                continue;
            }
            CURL* handle = job->transfer->handle();
            if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
                job->done({{}, std::string("cannot start a request")});
                continue;
            }
            running.emplace(handle, std::move(job));
        }

        int stillRunning = 0;
        curl_multi_perform(multi, &stillRunning);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            const auto it = running.find(message->easy_handle);
            if (it == running.end())
                continue;
            // The message does not outlive the handle's removal.
            const CURLcode result = message->data.result;
            // The job is moved out before erase destroys its map entry, and the easy handle leaves
            // the multi handle before the transfer is reset.
            std::unique_ptr<Job> job = std::move(it->second);
            running.erase(it);
            curl_multi_remove_handle(multi, job->transfer->handle());
            ExchangeOutcome outcome;
            try {
                outcome.body = job->transfer->Finish(result);
            } catch (const std::exception& e) {
                outcome.failure = e.what();
                // Answered must be asked here, while the transfer still exists.
                outcome.unreachable = !job->transfer->Answered();
            }
            job->transfer.reset();
            job->done(std::move(outcome));
        }
        // At most a second between rounds, so the stall check (curl's progress callback) runs
        // even while no byte arrives.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Detaches unfinished handles before the map destroys their transfers.
    for (auto& [handle, job] : running)
        curl_multi_remove_handle(multi, handle);
}

} // namespace tuvo
