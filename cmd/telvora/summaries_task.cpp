#include "cmd/telvora/summaries_task.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace telvora::cli {
namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(200);

bool waitFor(const std::stop_token& stop,
             const platform::Context& ctx,
             std::chrono::steady_clock::duration span) {
    const auto due = std::chrono::steady_clock::now() + span;
    while (!stop.stop_requested() && !ctx.Done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= due) {
            return true;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(due - now, kWaitSlice));
    }
    return false;
}

}  // namespace

SummariesTask::SummariesTask(pgstore::Store& store, platform::Context ctx) {
    store.KeepSummariesInBackground();
    thread_ = std::jthread([&store, ctx = std::move(ctx)](std::stop_token stop) {
        // The same failure (a database away) is told once, until a pass succeeds again.
        std::string last_failure;
        do {
            auto done = store.CatchUpSummaries(ctx);
            if (ctx.Done() || stop.stop_requested()) {
                break;
            }
            if (!done && done.error().Text() != last_failure) {
                last_failure = done.error().Text();
                fmt::print(stderr, "aviso: resúmenes: no pude ponerlos al día: {}\n", last_failure);
                std::fflush(stderr);
            } else if (done) {
                last_failure.clear();
            }
        } while (waitFor(stop, ctx, kInterval));
    });
}

}  // namespace telvora::cli
