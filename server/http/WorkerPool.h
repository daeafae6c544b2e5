#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tuvo::server {

// A fixed number of threads taking tasks in order from one queue. The queue itself is not capped:
// the HTTP core gives it at most one task per open connection, so the connection limit bounds it.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void Post(std::function<void()> task);
    // Takes no more tasks (later Posts are dropped) and drops the queued ones that have not
    // started; gives how many went. Tasks running go on.
    std::size_t DropQueued();
    // Waits until no task runs or `until` passes; true when none runs.
    bool WaitIdle(std::chrono::steady_clock::time_point until);
    // Runs what is queued, then joins the threads. Later Posts are dropped. Idempotent.
    void Shutdown();

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_tasks;
    std::size_t m_running = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace tuvo::server
