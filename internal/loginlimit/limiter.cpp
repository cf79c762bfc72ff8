#include "internal/loginlimit/limiter.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace telvora::loginlimit {

using platform::Duration;
using platform::Time;

namespace {

std::string addressKey(std::string_view client, std::string_view account) {
    std::string key = "a ";
    key.append(client).append("\n").append(account);
    return key;
}

std::string deviceKey(std::string_view device) { return "d " + std::string(device); }

double seconds(Duration span) { return std::chrono::duration<double>(span).count(); }

Duration fromSeconds(double span) {
    return std::chrono::ceil<Duration>(std::chrono::duration<double>(span));
}

}  // namespace

Attempt::Attempt(Attempt&& other) noexcept
    : limiter_(other.limiter_.exchange(nullptr)),
      client_(std::move(other.client_)),
      account_(std::move(other.account_)) {}

Attempt& Attempt::operator=(Attempt&& other) noexcept {
    if (this != &other) {
        if (Limiter* held = limiter_.exchange(other.limiter_.exchange(nullptr))) {
            held->release();
        }
        client_ = std::move(other.client_);
        account_ = std::move(other.account_);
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
    // The slot goes back before recording, so the next password check need not wait for it.
    held->release();
    return held->record(client_, account_, success);
}

std::int64_t RetryAfterSeconds(Duration wait) {
    if (wait <= Duration::zero()) {
        return 0;
    }
    return std::chrono::ceil<std::chrono::seconds>(wait).count();
}

Limiter::Limiter(const platform::Clock& clock, Options options) : clock_(clock), options_(options) {
    unknown_checks_ = Bucket{static_cast<double>(options_.unknown_burst), clock_.Now()};
}

Decision Limiter::Begin(const Login& login, bool may_wait) {
    const Time now = clock_.Now();
    std::unique_lock lock(mu_);
    // The address's own schedule holds for everyone: a known client that keeps failing is slowed
    // like any other.
    if (auto it = ips_.find(std::string(login.client));
        it != ips_.end() && now < it->second.until) {
        return Decision{std::nullopt, it->second.until - now};
    }
    const bool known = knownLocked(login, now);
    Bucket* account = nullptr;
    if (!known && !login.account.empty()) {
        if (auto it = accounts_.find(std::string(login.account)); it != accounts_.end()) {
            account = &it->second;
        }
    }
    if (account != nullptr) {
        const double capacity = options_.account_failures;
        refill(*account, capacity, capacity / 3600, now);
        if (account->tokens < 1) {
            return Decision{std::nullopt, fromSeconds((1 - account->tokens) * 3600 / capacity)};
        }
    }
    const bool rated = !known && options_.unknown_rate > 0;
    if (rated) {
        refill(unknown_checks_, options_.unknown_burst, options_.unknown_rate, now);
        if (unknown_checks_.tokens < 1) {
            return Decision{std::nullopt,
                            fromSeconds((1 - unknown_checks_.tokens) / options_.unknown_rate)};
        }
    }
    int& waiting = known ? known_waiting_ : unknown_waiting_;
    if (!slotFreeLocked(known)) {
        if (waiting >= options_.max_waiting) {
            return Decision{std::nullopt, kBusyWait};
        }
        if (!may_wait) {
            return Decision{};
        }
    }
    // Spent whether the attempt is checked at once or waits: a flood queues no faster than the
    // rate either.
    if (rated) {
        unknown_checks_.tokens -= 1;
    }
    if (!slotFreeLocked(known)) {
        ++waiting;
        const bool got =
            slot_freed_.wait_for(lock, options_.queue_wait, [&] { return slotFreeLocked(known); });
        --waiting;
        if (!got) {
            return Decision{std::nullopt, kBusyWait};
        }
    }
    ++in_flight_;
    return Decision{Attempt(this, std::string(login.client), std::string(login.account)),
                    Duration::zero()};
}

bool Limiter::slotFreeLocked(bool known) const {
    // Known clients go first: an unknown one takes a free slot only when none of them waits.
    return in_flight_ < options_.slots && (known || known_waiting_ == 0);
}

bool Limiter::knownLocked(const Login& login, Time now) const {
    const auto holds = [&](const std::string& key) {
        const auto it = known_.find(key);
        return it != known_.end() && it->second.account == login.account && now < it->second.until;
    };
    if (login.account.empty()) {
        return false;
    }
    return (!login.device.empty() && holds(deviceKey(login.device))) ||
           holds(addressKey(login.client, login.account));
}

void Limiter::refill(Bucket& bucket, double capacity, double rate, Time now) {
    if (now > bucket.at) {
        bucket.tokens = std::min(capacity, bucket.tokens + seconds(now - bucket.at) * rate);
    }
    bucket.at = now;
}

void Limiter::RememberDevice(std::string_view device, std::string_view account) {
    const Time now = clock_.Now();
    std::lock_guard lock(mu_);
    rememberLocked(deviceKey(device), account, now + kDeviceKnownFor);
}

std::size_t Limiter::Tracked() const {
    std::lock_guard lock(mu_);
    return ips_.size();
}

int Limiter::Waiting() const {
    std::lock_guard lock(mu_);
    return known_waiting_ + unknown_waiting_;
}

void Limiter::release() {
    {
        std::lock_guard lock(mu_);
        --in_flight_;
    }
    slot_freed_.notify_all();
}

bool Limiter::record(const std::string& client, const std::string& account, bool success) {
    const Time now = clock_.Now();
    std::lock_guard lock(mu_);
    if (success) {
        ips_.erase(client);
        if (!account.empty()) {
            rememberLocked(addressKey(client, account), account, now + kAddressKnownFor);
        }
        return false;
    }
    sweepLocked(now);
    // Every failed check counts against the account, from known clients too: the bound is on the
    // guesses one account may take in an hour.
    if (!account.empty()) {
        auto it = accounts_.find(account);
        if (it == accounts_.end() && accounts_.size() < kMaxTracked) {
            it = accounts_
                     .emplace(account, Bucket{static_cast<double>(options_.account_failures), now})
                     .first;
        }
        if (it != accounts_.end()) {
            const double capacity = options_.account_failures;
            refill(it->second, capacity, capacity / 3600, now);
            it->second.tokens -= 1;
        }
    }
    auto it = ips_.find(client);
    if (it == ips_.end()) {
        // A full table keeps the delays of the clients it already tracks rather than evicting
        // them, so a flood of new addresses cannot wash out a guesser's delay.
        if (ips_.size() >= kMaxTracked) {
            return false;
        }
        it = ips_.emplace(client, Entry{}).first;
    } else if (now - it->second.last > kStale) {
        it->second = Entry{};
    }
    Entry& entry = it->second;
    ++entry.fails;
    entry.last = now;
    const int over = entry.fails - options_.burst;
    if (over <= 0) {
        return false;
    }
    // Capping the doubling count first keeps the shift far from overflow.
    const int doublings = std::min(over - 1, 20);
    const Duration delay =
        std::min<Duration>(kFirstDelay * (std::int64_t{1} << doublings), kMaxDelay);
    entry.until = now + delay;
    return over == 1;
}

void Limiter::rememberLocked(std::string key, std::string_view account, Time until) {
    // Room is made by dropping the entry that ends first: the account's own when it holds its
    // share (so one user's many logins never push out another's), else anyone's.
    const auto dropFirstEnding = [&](bool same_account) {
        auto first = known_.end();
        for (auto it = known_.begin(); it != known_.end(); ++it) {
            if (same_account && it->second.account != account) {
                continue;
            }
            if (first == known_.end() || it->second.until < first->second.until) {
                first = it;
            }
        }
        if (first != known_.end()) {
            known_.erase(first);
        }
    };
    if (!known_.contains(key)) {
        const auto held = static_cast<std::size_t>(
            std::count_if(known_.begin(), known_.end(),
                          [&](const auto& item) { return item.second.account == account; }));
        if (held >= kMaxKnownPerAccount) {
            dropFirstEnding(true);
        } else if (known_.size() >= kMaxKnown) {
            dropFirstEnding(false);
        }
    }
    known_[std::move(key)] = Known{std::string(account), until};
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
    // An account whose bucket has filled up again holds nothing worth remembering.
    const double capacity = options_.account_failures;
    for (auto it = accounts_.begin(); it != accounts_.end();) {
        refill(it->second, capacity, capacity / 3600, now);
        it = it->second.tokens >= capacity ? accounts_.erase(it) : std::next(it);
    }
    std::erase_if(known_, [now](const auto& item) { return !(now < item.second.until); });
}

}  // namespace telvora::loginlimit
