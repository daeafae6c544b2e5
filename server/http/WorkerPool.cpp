/*
 * Worker threads sleep on m_ready until a task or the stop arrives, run the task without the lock,
 * then signal m_idle. One mutex guards the queue, the running count and the stop flag; the flag is
 * never cleared, so a stopped pool stays stopped.
 */
#include "WorkerPool.h"

namespace tuvo::server {

WorkerPool::WorkerPool(std::size_t threads) {
    m_threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
    Shutdown();
}

void WorkerPool::Post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_tasks.push_back(std::move(task));
    }
    m_ready.notify_one();
}

std::size_t WorkerPool::DropQueued() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_tasks);
    }
    m_ready.notify_all();
    // Destroyed outside the lock: a task may hold what posts again when it goes.
    const std::size_t count = dropped.size();
    dropped.clear();
    return count;
}

bool WorkerPool::WaitIdle(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(m_mutex);
    return m_idle.wait_until(lock, until, [this] { return m_running == 0 && m_tasks.empty(); });
}

void WorkerPool::Shutdown() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_ready.notify_all();
    // Joined threads are no longer joinable, so the destructor may follow an explicit Shutdown.
    for (auto& t : m_threads)
        if (t.joinable())
            t.join();
}

void WorkerPool::Run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            // An empty queue here means the stop; tasks still queued at the stop are run first.
            if (m_tasks.empty())
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // Counted under the lock that popped it, so WaitIdle cannot miss a task between queue
            // and run.
            ++m_running;
        }
        task();
        // Destroys the captures before the count drops, and unlocked, since their destructors may
        // call Post.
        task = nullptr;
        {
            std::lock_guard lock(m_mutex);
            --m_running;
        }
        m_idle.notify_all();
    }
}

} // namespace tuvo::server
