#include "cmd/telvora/signals.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace telvora::cli {

namespace {

sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

SignalWatch::SignalWatch() {
    const sigset_t set = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    watcher_ = std::jthread([this, set](std::stop_token stop) {
        const timespec slice{0, 100'000'000};
        while (!stop.stop_requested()) {
            if (sigtimedwait(&set, nullptr, &slice) > 0) {
                Cancel();
            }
        }
    });
}

SignalWatch::~SignalWatch() {
    watcher_.request_stop();
    if (watcher_.joinable()) {
        watcher_.join();
    }
}

void SignalWatch::Cancel() {
    source_.Cancel();
    {
        std::lock_guard lock(mu_);
        cancelled_ = true;
    }
    cancelled_cv_.notify_all();
}

void SignalWatch::Wait() {
    std::unique_lock lock(mu_);
    cancelled_cv_.wait(lock, [this] { return cancelled_; });
}

}  // namespace telvora::cli
