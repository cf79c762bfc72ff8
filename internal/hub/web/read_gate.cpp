/*
 * Counts the reads now running, in all and by user, under one mutex, and parks a read that finds
 * no room on a condition variable. Enter hands out a Ticket whose destructor calls leave, so the
 * room comes back when the ticket dies. The gate must outlive its tickets, as each keeps a bare
 * pointer to it.
 */
#include "internal/hub/web/read_gate.h"

#include <algorithm>

namespace telvora::hub::web {
namespace {

// How often a waiting read looks at its context.
constexpr std::chrono::milliseconds kSlice{100};

}  // namespace

// A bound of zero is raised to one, so a read can still get in.
ReadGate::ReadGate(std::size_t total, std::size_t per_user, std::chrono::milliseconds wait)
    : total_(std::max<std::size_t>(1, total)),
      per_user_(std::max<std::size_t>(1, per_user)),
      wait_(wait) {}

ReadGate::Ticket::~Ticket() {
    // A moved-from ticket has a null gate, so each read is counted out once.
    if (gate_ != nullptr) {
        gate_->leave(user_);
    }
}

std::optional<ReadGate::Ticket> ReadGate::Enter(const std::string& user,
                                                const platform::Context& ctx) {
    const auto until = std::chrono::steady_clock::now() + wait_;
    std::unique_lock lock(mu_);
    for (;;) {
        const auto found = by_user_.find(user);
        const std::size_t own = found == by_user_.end() ? 0 : found->second;
        if (running_ < total_ && own < per_user_) {
            ++running_;
            ++by_user_[user];
            return Ticket(this, user);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until || ctx.Done()) {
            return std::nullopt;
        }
        // Woken by every read that ends: the one that ended may not have been the user's own.
        freed_.wait_until(lock, std::min(until, now + kSlice));
    }
}

std::size_t ReadGate::Running() const {
    std::lock_guard lock(mu_);
    return running_;
}

void ReadGate::leave(const std::string& user) {
    std::lock_guard lock(mu_);
    --running_;
    // Dropping the entry at zero keeps the map to users with a read running.
    if (auto found = by_user_.find(user); found != by_user_.end() && --found->second == 0) {
        by_user_.erase(found);
    }
    freed_.notify_all();
}

}  // namespace telvora::hub::web
