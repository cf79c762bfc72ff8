// Login limiter: slows password guessing per client address with a growing delay, bounds the
// failed checks against one account and the checks of clients never seen to log in, and shares
// the few password checks (bcrypt) that run at once so that known clients go first. Pure: no
// HTTP, no store, no logging; time is read only through the injected Clock (waiting for a check
// slot alone uses the steady clock).
#pragma once

#include <atomic>
#include <condition_variable>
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

// Who tries to log in: the client address, the account named, and the device token the browser
// holds from an earlier login (empty when none).
struct Login {
    std::string_view client;
    std::string_view account;
    std::string_view device;
};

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

    // The first call releases the slot, then records the outcome for the client and the account;
    // it returns true exactly when this failure has just started the delays for the client (the
    // moment to write the lockout line to the log). Later calls do nothing and return false.
    bool Finish(bool success);

private:
    friend class Limiter;
    Attempt(Limiter* limiter, std::string client, std::string account)
        : limiter_(limiter), client_(std::move(client)), account_(std::move(account)) {}

    std::atomic<Limiter*> limiter_;
    std::string client_;
    std::string account_;
};

// The answer of Begin: an attempt to go ahead with; or the wait before the client may try again;
// or, only when Begin was told not to wait, neither: the attempt would have to wait for a slot.
struct Decision {
    std::optional<Attempt> attempt;
    platform::Duration wait{};  // positive when refused, zero otherwise
};

// wait in whole seconds rounded up, as Retry-After carries it: 1.2 s is 2, never 0 for a wait.
std::int64_t RetryAfterSeconds(platform::Duration wait);

class Limiter {
public:
    static constexpr int kBurst = 5;                   // failures that pass without delay
    static constexpr int kSlots = 2;                   // password checks running at once
    static constexpr std::size_t kMaxTracked = 10000;  // client addresses, and accounts, remembered
    static constexpr platform::Duration kStale = std::chrono::minutes(30);
    static constexpr platform::Duration kSweepEvery = std::chrono::minutes(1);
    static constexpr platform::Duration kFirstDelay = std::chrono::seconds(2);
    static constexpr platform::Duration kMaxDelay = std::chrono::minutes(15);
    static constexpr platform::Duration kBusyWait = std::chrono::seconds(1);
    // A client that logged in to an account is known for it this long: by its address, and by
    // the device token of that login.
    static constexpr platform::Duration kAddressKnownFor = std::chrono::hours(24);
    static constexpr platform::Duration kDeviceKnownFor = std::chrono::hours(24 * 30);
    static constexpr std::size_t kMaxKnown = 10000;
    static constexpr std::size_t kMaxKnownPerAccount = 20;

    struct Options {
        int burst = kBurst;
        int slots = kSlots;
        // Failed checks of one account, from clients not known for it: a bucket of this many,
        // refilled at the same number an hour, so that no hour sees more than twice as many
        // (100: the most that ASVS 2.2.1 allows).
        int account_failures = 50;
        // Password checks per second over the whole server for clients not known for the
        // account, and how many may come at once; 0 leaves them unbounded. Well under what the
        // password checks' own processor budget allows (about one a second at bcrypt's cost
        // 10), so that a flood of guesses leaves that budget to the known clients.
        double unknown_rate = 0.5;
        int unknown_burst = 10;
        // How long a login waits for a check slot, and how many may wait at once (known and
        // unknown clients each); the rest are told to come back in a second.
        std::chrono::milliseconds queue_wait = std::chrono::seconds(3);
        int max_waiting = 16;
    };

    // clock must outlive the limiter, and the limiter every Attempt it hands out.
    explicit Limiter(const platform::Clock& clock, Options options);
    explicit Limiter(const platform::Clock& clock) : Limiter(clock, Options{}) {}

    // Admits or refuses one login attempt. A client under delay is refused with the rest of its
    // delay, known or not. A client not known for the account is refused while the account has
    // no failed checks left, and while the server's rate for unknown clients is spent. An
    // attempt that finds every slot taken waits for one, up to the queue's wait, behind every
    // known client waiting; when may_wait is false it returns at once with neither an attempt
    // nor a wait. A refusal is not counted as a failure.
    Decision Begin(const Login& login, bool may_wait);
    // An attempt from client with no account and no device, that never waits.
    Decision Begin(std::string_view client) { return Begin(Login{client, {}, {}}, false); }

    // Makes the device token known for the account: given to the browser of a successful login.
    void RememberDevice(std::string_view device, std::string_view account);

    // Number of clients currently remembered, and of logins waiting for a slot (for metrics and
    // tests).
    std::size_t Tracked() const;
    int Waiting() const;

private:
    friend class Attempt;

    struct Entry {
        int fails = 0;
        platform::Time last{};
        platform::Time until{};  // the epoch when no delay is in force
    };
    // Failed checks left to an account; refilled as time passes.
    struct Bucket {
        double tokens = 0;
        platform::Time at{};
    };
    struct Known {
        std::string account;
        platform::Time until{};
    };

    bool knownLocked(const Login& login, platform::Time now) const;
    // Refills the bucket up to capacity at rate per second as of now.
    static void refill(Bucket& bucket, double capacity, double rate, platform::Time now);
    bool slotFreeLocked(bool known) const;
    void release();
    bool record(const std::string& client, const std::string& account, bool success);
    void rememberLocked(std::string key, std::string_view account, platform::Time until);
    void sweepLocked(platform::Time now);

    const platform::Clock& clock_;
    const Options options_;

    mutable std::mutex mu_;
    std::condition_variable slot_freed_;
    int in_flight_ = 0;
    int known_waiting_ = 0;
    int unknown_waiting_ = 0;
    Bucket unknown_checks_;
    std::unordered_map<std::string, Entry> ips_;
    std::unordered_map<std::string, Bucket> accounts_;
    // Keyed by "a <client>\n<account>" for addresses and "d <token>" for devices.
    std::unordered_map<std::string, Known> known_;
    platform::Time last_sweep_{};
};

}  // namespace telvora::loginlimit
