// Cancellation and deadlines handed down a call chain (a request, a background task, the process).
// Depends on the standard library only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "internal/platform/error.h"

namespace telvora::platform {

// Returned when an operation gave up because its context's deadline passed.
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
// Returned when an operation gave up because its context was cancelled.
inline const Error ErrCanceled = Error::Sentinel("context canceled");

// A Context is a cheap copyable view of a cancellation state; a CancelSource owns and triggers one.
// A context derived from a parent is done when the parent is done, or its own deadline has passed.
class Context {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    // Never cancelled, no deadline.
    static Context Background() { return Context(nullptr); }

    // A child that is also done once deadline has passed.
    Context WithDeadline(SteadyTime deadline) const {
        auto state = std::make_shared<State>();
        state->parent = state_;
        state->deadline = deadline;
        return Context(std::move(state));
    }
    Context WithTimeout(std::chrono::steady_clock::duration timeout) const {
        return WithDeadline(std::chrono::steady_clock::now() + timeout);
    }

    // True once cancelled or past the deadline (own or inherited).
    bool Done() const {
        const auto now = std::chrono::steady_clock::now();
        for (const State* state = state_.get(); state != nullptr; state = state->parent.get()) {
            if (state->cancelled.load(std::memory_order_acquire)) {
                return true;
            }
            if (state->deadline && now >= *state->deadline) {
                return true;
            }
        }
        return false;
    }

    // The earliest deadline along the chain, if any.
    std::optional<SteadyTime> Deadline() const {
        std::optional<SteadyTime> earliest;
        for (const State* state = state_.get(); state != nullptr; state = state->parent.get()) {
            if (state->deadline && (!earliest || *state->deadline < *earliest)) {
                earliest = state->deadline;
            }
        }
        return earliest;
    }

private:
    friend class CancelSource;
    struct State {
        std::shared_ptr<const State> parent;
        std::optional<SteadyTime> deadline;
        mutable std::atomic<bool> cancelled{false};
    };
    explicit Context(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

// Owns a cancellable context derived from a parent.
class CancelSource {
public:
    explicit CancelSource(const Context& parent = Context::Background())
        : state_(std::make_shared<Context::State>()) {
        state_->parent = parent.state_;
    }
    Context context() const { return Context(state_); }
    void Cancel() const { state_->cancelled.store(true, std::memory_order_release); }

private:
    std::shared_ptr<Context::State> state_;
};

}  // namespace telvora::platform
