// The agent ingest endpoint: authenticates an agent's bearer token, enforces the machine binding,
// stores the batch and hands it to the observer. Sees the store only through IngestStore.
#pragma once

#include <optional>
#include <string_view>

#include "internal/event/wire.h"
#include "internal/hub/pgstore/registry.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"

namespace telvora::pgstore {
class Store;
}

namespace telvora::hub {

// Largest accepted batch body.
inline constexpr std::size_t kMaxBatchBytes = 8 << 20;

// The store as the ingest endpoint sees it.
class IngestStore {
public:
    virtual ~IngestStore() = default;

    // The active agent with that token hash; pgstore::ErrUnknownAgent when there is none.
    virtual platform::Result<pgstore::Probe> ResolveProbe(const platform::Context& ctx,
                                                          std::string_view token_hash) = 0;
    // Whether the report may proceed: pgstore::ErrMachineMismatch or pgstore::ErrNoFingerprint
    // (after recording the conflict) when it must be refused.
    virtual platform::Status BindMachine(const platform::Context& ctx,
                                         const pgstore::Probe& probe,
                                         const std::optional<event::Machine>& machine) = 0;
    // Stores the whole batch, or nothing of it.
    virtual platform::Status Ingest(const platform::Context& ctx,
                                    const pgstore::Probe& probe,
                                    const event::Batch& batch) = 0;
};

// Told of every stored batch (the notifier), in the request, after the commit.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void Observe(const pgstore::Probe& probe, const event::Batch& batch) = 0;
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

// POST /api/v1/ingest. Copyable; the store and the observer (null when notifications are off)
// must outlive every copy.
class IngestHandler {
public:
    IngestHandler(IngestStore& store, Observer* observer) : store_(&store), observer_(observer) {}

    void operator()(platform::http::Request& request, platform::http::Response& response) const;

private:
    IngestStore* store_;
    Observer* observer_;
};

}  // namespace telvora::hub
