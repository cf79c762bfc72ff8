// The daily summaries kept current off the request path: a pass at start-up (a database restored
// from a backup, or upgraded, is caught up while reads answer from the events), then as each hour
// ends and every hour in full, so that a read finds every closed hour summed up and derives
// nothing but the current hour.
#pragma once

#include <thread>

#include "internal/hub/pgstore/store.h"
#include "internal/platform/context.h"

namespace telvora::cli {

class SummariesTask {
public:
    static constexpr auto kInterval = std::chrono::minutes(1);
    static constexpr auto kFullEvery = std::chrono::hours(1);

    // Tells the store to leave the deriving to this task, then starts it.
    SummariesTask(pgstore::Store& store, platform::Context ctx);

private:
    std::jthread thread_;
};

}  // namespace telvora::cli
