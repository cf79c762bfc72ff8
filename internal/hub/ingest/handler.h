// The agent ingest endpoint: authenticates an agent's bearer token, enforces the machine binding,
// stores the batch and hands it to the observer. Sees the store only through IngestStore and
// alerting only through hub::Observer; never depends on alerts, bot or web.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/event/wire.h"
#include "internal/hub/batch_observer.h"
#include "internal/hub/pgstore/registry.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"

namespace telvora::pgstore {
class Store;
}

namespace telvora::hub::ingest {

// Largest accepted batch body.
inline constexpr std::size_t kMaxBatchBytes = 8 << 20;

// Bytes of ingest bodies read, decoded and stored at the same time, over the whole server. A body
// takes several times its size while it is decoded and stored, so without a bound a few dozen
// large batches at once could exhaust memory; agents resend a refused batch, so a request that
// finds no room waits a little and is then told to come back.
inline constexpr std::size_t kIngestBodyBudget = 64 << 20;
// What one agent, and all the agents of one tenant, may hold of it. A token sits on a machine at
// a client's site and may leak; with it, uploads that announce large bodies and then send them
// slowly hold their reservation until the read time-out. Capped so, one agent holds one largest
// batch and one tenant a quarter of the budget, and the other tenants always find room.
inline constexpr std::size_t kIngestAgentShare = kMaxBatchBytes;
inline constexpr std::size_t kIngestTenantShare = kIngestBodyBudget / 4;

class BodyBudget {
public:
    struct Limits {
        std::size_t total = kIngestBodyBudget;
        std::size_t per_agent = kIngestAgentShare;
        std::size_t per_tenant = kIngestTenantShare;
    };

    // Given back when destroyed.
    class Reservation {
    public:
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&&) = delete;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();

    private:
        friend class BodyBudget;
        Reservation(BodyBudget* budget, std::size_t size, std::string agent, std::string tenant)
            : budget_(budget), size_(size), agent_(std::move(agent)), tenant_(std::move(tenant)) {}

        BodyBudget* budget_;
        std::size_t size_;
        std::string agent_;
        std::string tenant_;
    };

    explicit BodyBudget(Limits limits, std::chrono::milliseconds wait = std::chrono::seconds(2))
        : limits_(limits), wait_(wait) {}

    // Reserves size bytes for the agent of the tenant (never more than the smallest limit, so any
    // one request fits alone); none at once when the agent's or the tenant's share has no room,
    // and none when the whole budget had no room within the wait.
    std::optional<Reservation> Acquire(std::size_t size,
                                       std::string_view agent,
                                       std::string_view tenant);

    // The budget that every handler of the process shares.
    static BodyBudget& Server();

private:
    void release(const Reservation& reservation);

    const Limits limits_;
    const std::chrono::milliseconds wait_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t used_ = 0;
    // Only agents and tenants holding something are listed.
    std::unordered_map<std::string, std::size_t> by_agent_;
    std::unordered_map<std::string, std::size_t> by_tenant_;
};

// The store as the ingest endpoint sees it.
class IngestStore {
public:
    virtual ~IngestStore() = default;

    // The active agent with that token hash; pgstore::ErrUnknownAgent when there is none.
    virtual platform::Result<pgstore::Probe> ResolveProbe(const platform::Context& ctx,
                                                          std::string_view token_hash) = 0;
    // Whether the report may proceed: pgstore::ErrMachineMismatch or pgstore::ErrNoFingerprint
    // (after recording the conflict) when it must be refused. This and Ingest fail with
    // pgstore::ErrUnknownAgent for an agent revoked since its token was resolved.
    virtual platform::Status BindMachine(const platform::Context& ctx,
                                         const pgstore::Probe& probe,
                                         const std::optional<event::Machine>& machine) = 0;
    // Stores the whole batch, or nothing of it.
    virtual platform::Status Ingest(const platform::Context& ctx,
                                    const pgstore::Probe& probe,
                                    const event::Batch& batch) = 0;
};

// The real store behind IngestStore; it forwards every call unchanged.
class PgIngestStore final : public IngestStore {
public:
    explicit PgIngestStore(pgstore::Store& store) : store_(store) {}

    platform::Result<pgstore::Probe> ResolveProbe(const platform::Context& ctx,
                                                  std::string_view token_hash) override;
    platform::Status BindMachine(const platform::Context& ctx,
                                 const pgstore::Probe& probe,
                                 const std::optional<event::Machine>& machine) override;
    platform::Status Ingest(const platform::Context& ctx,
                            const pgstore::Probe& probe,
                            const event::Batch& batch) override;

private:
    pgstore::Store& store_;
};

// POST /api/v1/ingest. Copyable; the store, the observer (null when notifications are off) and
// the budget (the server's when null) must outlive every copy.
class IngestHandler {
public:
    IngestHandler(IngestStore& store, Observer* observer, BodyBudget* budget = nullptr)
        : store_(&store),
          observer_(observer),
          budget_(budget != nullptr ? budget : &BodyBudget::Server()) {}

    void operator()(platform::http::Request& request, platform::http::Response& response) const;

private:
    IngestStore* store_;
    Observer* observer_;
    BodyBudget* budget_;
};

}  // namespace telvora::hub::ingest
