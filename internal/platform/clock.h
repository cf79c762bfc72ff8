// The one seam through which code that decides by the time of day reads it.
#pragma once

#include <mutex>

#include "internal/platform/times.h"

namespace telvora::platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
public:
    Time Now() const override {
        return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
    }
};

// A settable clock for tests.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Time start) : now_(start) {}
    Time Now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    void Set(Time now) {
        std::lock_guard lock(mu_);
        now_ = now;
    }
    void Advance(Duration step) {
        std::lock_guard lock(mu_);
        now_ += step;
    }

private:
    mutable std::mutex mu_;
    Time now_;
};

}  // namespace telvora::platform
