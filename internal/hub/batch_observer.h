// What the ingest endpoint tells of every stored batch: the notifier implements it, so ingest and
// alerting meet only here and neither links the other.
#pragma once

#include "internal/event/wire.h"
#include "internal/hub/pgstore/registry.h"

namespace telvora::hub {

// Told of every stored batch, in the request, after the commit.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void Observe(const pgstore::Probe& probe, const event::Batch& batch) = 0;
};

}  // namespace telvora::hub
