// How many heavy dashboard reads (the fleet, its summary, trends, incident lists, exports) run
// at once: in all and per user. Each holds a pool connection and tens of megabytes while it
// runs, so without a bound a few users stacking them would starve ingest and the bot of both.
// Plain C++ over the standard library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/platform/context.h"

namespace telvora::hub::web {

class ReadGate {
public:
    // Up to `total` reads at once, at most `per_user` of them by one user; a read finding no room
    // waits up to `wait` for some.
    ReadGate(std::size_t total, std::size_t per_user, std::chrono::milliseconds wait);
    ReadGate(const ReadGate&) = delete;
    ReadGate& operator=(const ReadGate&) = delete;

    // Room for one read, given back when it ends.
    class Ticket {
    public:
        Ticket(ReadGate* gate, std::string user) : gate_(gate), user_(std::move(user)) {}
        Ticket(Ticket&& other) noexcept
            : gate_(std::exchange(other.gate_, nullptr)), user_(std::move(other.user_)) {}
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

    private:
        ReadGate* gate_;
        std::string user_;
    };

    // A ticket for the user's read, or none when no room came within the wait (or the context
    // ended meanwhile).
    std::optional<Ticket> Enter(const std::string& user, const platform::Context& ctx);

    std::size_t Running() const;

private:
    void leave(const std::string& user);

    const std::size_t total_;
    const std::size_t per_user_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mu_;
    std::condition_variable freed_;
    std::size_t running_ = 0;
    std::map<std::string, std::size_t, std::less<>> by_user_;
};

}  // namespace telvora::hub::web
