// Event retention while serving: one pass at start-up, then one every 24 hours.
#pragma once

#include <cstdio>
#include <functional>
#include <thread>

#include "internal/hub/pgstore/store.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/times.h"

namespace telvora::cli {

// Deletes the events older than now minus retention (each stream keeps its newest one) and
// reports on err: the count when something was deleted, a warning when the pass failed. A failed
// pass changes nothing else.
void RetentionPass(pgstore::Store& store,
                   const platform::Context& ctx,
                   const platform::Clock& clock,
                   platform::Duration retention,
                   std::FILE* err = stderr);

// Runs a pass every kInterval, the first one kInterval after it starts, until ctx is cancelled or
// the task is destroyed. Passes run one after another, never overlapping, and only while
// leading() says this server leads (always, without it).
class RetentionTask {
public:
    static constexpr platform::Duration kInterval = std::chrono::hours(24);

    RetentionTask(pgstore::Store& store,
                  platform::Context ctx,
                  const platform::Clock& clock,
                  platform::Duration retention,
                  std::function<bool()> leading = {});

private:
    std::jthread thread_;
};

}  // namespace telvora::cli
