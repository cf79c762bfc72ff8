#include "internal/platform/http/worker_pool.h"

#include <system_error>
#include <thread>

namespace telvora::platform::http {

WorkerPool::WorkerPool(std::size_t max_threads,
                       std::size_t warm_threads,
                       std::chrono::milliseconds idle_keep)
    : max_threads_(max_threads < 1 ? 1 : max_threads),
      warm_threads_(warm_threads),
      idle_keep_(idle_keep) {}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    exited_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::Submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && threads_ < max_threads_) {
        ++threads_;
        try {
            // Detached: the destructor waits on threads_ instead of joining.
            std::thread([this] { run(); }).detach();
            return;
        } catch (const std::system_error&) {
            // Out of threads: the task waits for one of the running ones.
            --threads_;
        }
    }
    work_.notify_one();
}

void WorkerPool::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (!queue_.empty()) {
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) {
            break;
        }
        ++idle_;
        const bool woken =
            work_.wait_for(lock, idle_keep_, [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woken && threads_ > warm_threads_) {
            break;
        }
    }
    --threads_;
    // Notified under the lock, so the destructor cannot free the pool before this returns.
    exited_.notify_all();
}

}  // namespace telvora::platform::http
