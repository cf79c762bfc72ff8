/*
 * Begin turns a client away while its delay runs; otherwise it takes a slot from an atomic counter
 * and hands it to an Attempt. Finishing, destroying or overwriting the attempt swaps its limiter
 * pointer for null, so the slot goes back once, and only Finish also records a result. Failure
 * counts and delays live in a map under mu_, which the slot counter does not need.
 */
#include "internal/loginlimit/limiter.h"

#include <algorithm>
#include <utility>

namespace telvora::loginlimit {

using platform::Duration;
using platform::Time;

Attempt::Attempt(Attempt&& other) noexcept
    : limiter_(other.limiter_.exchange(nullptr)), client_(std::move(other.client_)) {}

Attempt& Attempt::operator=(Attempt&& other) noexcept {
    if (this != &other) {
        // The inner exchange empties other before this attempt takes its slot, so one slot never
        // has two owners; the slot held here until now is given back.
        if (Limiter* held = limiter_.exchange(other.limiter_.exchange(nullptr))) {
            held->release();
        }
        client_ = std::move(other.client_);
    }
    return *this;
}

Attempt::~Attempt() {
    if (Limiter* held = limiter_.exchange(nullptr)) {
        held->release();
    }
}

bool Attempt::Finish(bool success) {
    Limiter* held = limiter_.exchange(nullptr);
    if (held == nullptr) {
        return false;
    }
    // The slot goes back before recording, so the next password check need not wait for the map.
    held->release();
    return held->record(client_, success);
}

std::int64_t RetryAfterSeconds(Duration wait) {
    if (wait <= Duration::zero()) {
        return 0;
    }
    return std::chrono::ceil<std::chrono::seconds>(wait).count();
}

Limiter::Limiter(const platform::Clock& clock, int burst, int slots)
    : clock_(clock), burst_(burst), slots_(slots) {}

Decision Limiter::Begin(std::string_view client) {
    const Time now = clock_.Now();
    std::string key(client);
    {
        std::lock_guard lock(mu_);
        auto it = ips_.find(key);
        if (it != ips_.end() && now < it->second.until) {
            return Decision{std::nullopt, it->second.until - now};
        }
    }
    // Taken only after the delay check, so a client under delay never uses up a slot.
    if (!tryAcquire()) {
        return Decision{std::nullopt, kBusyWait};
    }
    return Decision{Attempt(this, std::move(key)), Duration::zero()};
}

std::size_t Limiter::Tracked() const {
    std::lock_guard lock(mu_);
    return ips_.size();
}

bool Limiter::tryAcquire() {
    int taken = in_flight_.load(std::memory_order_relaxed);
    while (taken < slots_) {
        // A failed exchange reloads taken, so the loop tests the current count against slots_
        // again before retrying.
        if (in_flight_.compare_exchange_weak(taken, taken + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void Limiter::release() { in_flight_.fetch_sub(1, std::memory_order_release); }

bool Limiter::record(const std::string& client, bool success) {
    const Time now = clock_.Now();
    std::lock_guard lock(mu_);
    if (success) {
        ips_.erase(client);
        return false;
    }
    sweepLocked(now);
    auto it = ips_.find(client);
    if (it == ips_.end()) {
        // A full table keeps the delays of the clients it already tracks rather than evicting
        // them, so a flood of new addresses cannot wash out a guesser's delay.
        if (ips_.size() >= kMaxTracked) {
            return false;
        }
        it = ips_.emplace(client, Entry{}).first;
    } else if (now - it->second.last > kStale) {
        // Starts the count over even when the sweep, which runs at most once a minute, has not yet
        // removed the old entry.
        it->second = Entry{};
    }
    Entry& entry = it->second;
    ++entry.fails;
    entry.last = now;
    const int over = entry.fails - burst_;
    if (over <= 0) {
        return false;
    }
    // Capping the doubling count first keeps the shift far from overflow.
    const int doublings = std::min(over - 1, 20);
    // With a burst of 5, failure 6 shifts by 0 and waits 2 s, failure 14 shifts by 8 and waits 512
    // s, and failure 15 would give 1024 s, so it is cut to 900 s.
    const Duration delay =
        std::min<Duration>(kFirstDelay * (std::int64_t{1} << doublings), kMaxDelay);
    entry.until = now + delay;
    return over == 1;
}

void Limiter::sweepLocked(Time now) {
    if (now - last_sweep_ < kSweepEvery) {
        return;
    }
    last_sweep_ = now;
    std::erase_if(ips_, [now](const auto& item) {
        const Entry& entry = item.second;
        return now - entry.last > kStale && !(entry.until > now);
    });
}

}  // namespace telvora::loginlimit
