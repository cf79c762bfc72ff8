// The agent ingest endpoint: authenticates an agent's bearer token, enforces the machine binding,
// stores the batch and hands it to the observer. Sees the store only through IngestStore and
// alerting only through hub::Observer; never depends on alerts, bot or web.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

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

class BodyBudget {
public:
    explicit BodyBudget(std::size_t capacity,
                        std::chrono::milliseconds wait = std::chrono::seconds(2))
        : capacity_(capacity), wait_(wait) {}

    // Reserves size bytes (never more than the capacity, so any one request fits alone); false
    // when no room came within the wait.
    bool Acquire(std::size_t size);
    void Release(std::size_t size);

    // The budget of kIngestBodyBudget that every handler of the process shares.
    static BodyBudget& Server();

private:
    std::size_t charge(std::size_t size) const { return size < capacity_ ? size : capacity_; }

    std::mutex mutex_;
    std::condition_variable freed_;
    const std::size_t capacity_;
    const std::chrono::milliseconds wait_;
    std::size_t used_ = 0;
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
