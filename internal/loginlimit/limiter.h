// Login limiter: slows password guessing per client address with a growing delay, and bounds how
// many password checks (bcrypt) run at once over the whole server. Pure: no HTTP, no store, no
// logging; time is read only through the injected Clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/platform/clock.h"
#include "internal/platform/times.h"

namespace telvora::loginlimit {

class Limiter;

// One admitted login attempt. It holds one of the limiter's check slots until Finish is called or
// the attempt is destroyed, so an abandoned attempt never keeps a slot forever.
class Attempt {
public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&& other) noexcept;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    // Releases the slot without recording anything when Finish was never called.
    ~Attempt();

    // The first call releases the slot, then records the outcome for the client; it returns true
    // exactly when this failure has just started the delays for the client (the moment to write
    // the lockout line to the log). Later calls do nothing and return false.
    bool Finish(bool success);

private:
    friend class Limiter;
    Attempt(Limiter* limiter, std::string client) : limiter_(limiter), client_(std::move(client)) {}

    std::atomic<Limiter*> limiter_;
    std::string client_;
};

// The answer of Begin: an attempt to go ahead with, or the wait before the client may try again.
struct Decision {
    std::optional<Attempt> attempt;
    platform::Duration wait{};  // positive when refused, zero when admitted
};

// wait in whole seconds rounded up, as Retry-After carries it: 1.2 s is 2, never 0 for a wait.
std::int64_t RetryAfterSeconds(platform::Duration wait);

class Limiter {
public:
    static constexpr int kBurst = 5;                   // failures that pass without delay
    static constexpr int kSlots = 2;                   // password checks running at once
    static constexpr std::size_t kMaxTracked = 10000;  // client addresses remembered
    static constexpr platform::Duration kStale = std::chrono::minutes(30);
    static constexpr platform::Duration kSweepEvery = std::chrono::minutes(1);
    static constexpr platform::Duration kFirstDelay = std::chrono::seconds(2);
    static constexpr platform::Duration kMaxDelay = std::chrono::minutes(15);
    static constexpr platform::Duration kBusyWait = std::chrono::seconds(1);

    // clock must outlive the limiter, and the limiter every Attempt it hands out.
    explicit Limiter(const platform::Clock& clock, int burst = kBurst, int slots = kSlots);

    // Admits or refuses one login attempt from client. A client under delay is refused with the
    // rest of its delay; while every slot is taken any client is refused with a wait of 1 s. A
    // refusal is not counted as a failure. Never waits.
    Decision Begin(std::string_view client);

    // Number of clients currently remembered (for metrics and tests).
    std::size_t Tracked() const;

private:
    friend class Attempt;

    struct Entry {
        int fails = 0;
        platform::Time last{};
        platform::Time until{};  // the epoch when no delay is in force
    };

    bool tryAcquire();
    void release();
    bool record(const std::string& client, bool success);
    void sweepLocked(platform::Time now);

    const platform::Clock& clock_;
    const int burst_;
    const int slots_;
    std::atomic<int> in_flight_{0};

    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> ips_;
    platform::Time last_sweep_{};
};

}  // namespace telvora::loginlimit
