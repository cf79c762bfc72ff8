// The threads that run blocking handlers, so socket I/O never waits on a database call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace telvora::platform::http {

// A pool that grows on demand up to max_threads and lets idle threads go after idle_keep.
// Handlers block on the database, so a fixed small pool would queue a cheap request behind slow
// ones; growing keeps every in-flight request moving while the cap bounds a burst.
class WorkerPool {
public:
    WorkerPool(std::size_t max_threads,
               std::size_t warm_threads,
               std::chrono::milliseconds idle_keep = std::chrono::seconds(30));
    // Runs what is queued, then waits for every thread to end.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void Submit(std::function<void()> task);

private:
    void run();

    const std::size_t max_threads_;
    const std::size_t warm_threads_;
    const std::chrono::milliseconds idle_keep_;
    std::mutex mu_;
    std::condition_variable work_;
    std::condition_variable exited_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace telvora::platform::http
