// What the ingest endpoint tells of every batch it is about to store: the notifier implements it,
// so ingest and alerting meet only here and neither links the other.
#pragma once

#include "internal/event/wire.h"
#include "internal/hub/pgstore/alert_state.h"
#include "internal/hub/pgstore/registry.h"

namespace telvora::hub {

// Told of every batch before its transaction, in the request. The rows it returns (its decision
// about the batch's alerts) are written in the batch's own transaction, so an acknowledged batch
// and the alert change it caused are stored together or not at all.
class Observer {
public:
    virtual ~Observer() = default;
    virtual pgstore::AlertWrites Observe(const pgstore::Probe& probe,
                                         const event::Batch& batch) = 0;
    // The batch and with it these rows were not stored: the observer, which already holds the
    // change, has to write it another way.
    virtual void Unstored(const pgstore::AlertWrites& writes) = 0;
};

}  // namespace telvora::hub
