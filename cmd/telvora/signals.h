// Interrupt and terminate delivered as the cancellation of one process-wide context.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/platform/context.h"

namespace telvora::cli {

// While it lives, SIGINT and SIGTERM no longer end the process: the first of either cancels
// context(), and later ones are absorbed, so a signal during the shutdown grace changes nothing.
// Create it before any other thread, so that every thread inherits the blocked signals.
class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    platform::Context context() const { return source_.context(); }
    // Cancels the context as a signal would (used when start-up fails).
    void Cancel();
    // Blocks until the context is cancelled.
    void Wait();

private:
    platform::CancelSource source_;
    std::mutex mu_;
    std::condition_variable cancelled_cv_;
    bool cancelled_ = false;
    std::jthread watcher_;
};

}  // namespace telvora::cli
