// Leadership among the servers on one database: every server serves requests, and the one that
// holds the lease runs what must run once (alert evaluation and delivery, the Telegram pollers,
// retention). The lease lives in the database, on its clock; a leader that cannot renew stops
// acting before its lease can have run out. Sees the store only through LeaseStore; never
// depends on ingest, alerts, bot or web.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "internal/hub/pgstore/store.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/times.h"

namespace telvora::hub::leader {

// The lease row as the election sees it.
class LeaseStore {
public:
    virtual ~LeaseStore() = default;
    // The new term, or 0 while another holder's lease runs.
    virtual platform::Result<std::int64_t> Acquire(const platform::Context& ctx,
                                                   std::string_view holder,
                                                   platform::Duration length) = 0;
    // False when the lease is no longer holder's in that term.
    virtual platform::Result<bool> Renew(const platform::Context& ctx,
                                         std::string_view holder,
                                         std::int64_t term,
                                         platform::Duration length) = 0;
    virtual platform::Status Release(const platform::Context& ctx,
                                     std::string_view holder,
                                     std::int64_t term) = 0;
};

// The real store behind LeaseStore.
class PgLeaseStore final : public LeaseStore {
public:
    explicit PgLeaseStore(pgstore::Store& store) : store_(store) {}
    platform::Result<std::int64_t> Acquire(const platform::Context& ctx,
                                           std::string_view holder,
                                           platform::Duration length) override {
        return store_.AcquireLease(ctx, holder, length);
    }
    platform::Result<bool> Renew(const platform::Context& ctx,
                                 std::string_view holder,
                                 std::int64_t term,
                                 platform::Duration length) override {
        return store_.RenewLease(ctx, holder, term, length);
    }
    platform::Status Release(const platform::Context& ctx,
                             std::string_view holder,
                             std::int64_t term) override {
        return store_.ReleaseLease(ctx, holder, term);
    }

private:
    pgstore::Store& store_;
};

struct LeaderSettings {
    // How long a lease lasts on the database's clock, and how often it is renewed (or, without
    // it, asked for).
    platform::Duration lease = std::chrono::seconds(15);
    platform::Duration renew = std::chrono::seconds(5);
    // How long after sending a renewal that succeeded this process trusts it: shorter than the
    // lease by more than a renewal's round trip, so a leader that is paused, cut off or slow
    // stops acting before another can have taken over.
    platform::Duration trust = std::chrono::seconds(10);
};

// A random name for this process as a lease holder: host, process id and random bytes.
std::string NewHolderName();

class Leadership {
public:
    Leadership(LeaseStore& store,
               std::string holder,
               LeaderSettings settings = {},
               std::function<void(std::string_view)> log = {});

    const std::string& Holder() const { return holder_; }
    // The term while this process leads and still trusts its lease; 0 otherwise.
    std::int64_t Term() const;
    bool Leading() const { return Term() != 0; }

    // Takes and renews the lease until ctx is done or stop is requested, then gives it up.
    void Run(const platform::Context& ctx, std::stop_token stop);
    // One step of Run: acquire or renew once. Run calls it every settings.renew. Each change
    // of leadership is logged, but for the first step's: a server alone leads from its start
    // without a word.
    void Step(const platform::Context& ctx);
    // Gives the lease up at once, if held.
    void Release(const platform::Context& ctx);

    // Blocks until this process leads (its term) or stop is requested (0); woken by Step.
    std::int64_t WaitLeading(std::stop_token stop, std::chrono::milliseconds slice);

private:
    using Steady = std::chrono::steady_clock;
    void stepDownLocked(std::string_view why, bool quiet = false);

    LeaseStore& store_;
    const std::string holder_;
    const LeaderSettings settings_;
    std::function<void(std::string_view)> log_;

    mutable std::mutex mu_;
    std::condition_variable_any changed_;
    std::int64_t term_ = 0;
    bool stepped_ = false;
    Steady::time_point trusted_until_{};
};

// Runs job while this process leads: it starts when leadership is taken, and is stopped (its
// stop token requested and its context cancelled) and joined when it is lost; then it waits to
// lead again. job must return soon after its stop is requested.
class WhileLeading {
public:
    using Job = std::function<void(const platform::Context& ctx, std::stop_token stop)>;

    WhileLeading(Leadership& leadership, const platform::Context& process, Job job);
    ~WhileLeading();
    WhileLeading(const WhileLeading&) = delete;
    WhileLeading& operator=(const WhileLeading&) = delete;

private:
    platform::CancelSource stop_;
    std::jthread thread_;
};

}  // namespace telvora::hub::leader
