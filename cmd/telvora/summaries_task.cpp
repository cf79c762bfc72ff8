#include "cmd/telvora/summaries_task.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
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
        // The whole horizon is looked over at start and every kFullEvery; in between, once an
        // hour has ended, only the last two days (the current day's row grows by that hour).
        auto full_due = std::chrono::steady_clock::now();
        std::optional<std::chrono::sys_seconds> done_hour;
        // The same failure (a database away) is told once, until a pass succeeds again.
        std::string last_failure;
        do {
            const auto hour =
                std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now());
            const bool full = std::chrono::steady_clock::now() >= full_due;
            if (!full && done_hour == hour) {
                continue;
            }
            auto done = store.CatchUpSummaries(
                ctx, full ? pgstore::Store::kCatchUpHorizon : std::chrono::hours(48));
            if (ctx.Done() || stop.stop_requested()) {
                break;
            }
            if (!done) {
                if (done.error().Text() != last_failure) {
                    last_failure = done.error().Text();
                    fmt::print(stderr, "aviso: resúmenes: no pude ponerlos al día: {}\n",
                               last_failure);
                    std::fflush(stderr);
                }
                continue;
            }
            last_failure.clear();
            done_hour = hour;
            if (full) {
                full_due = std::chrono::steady_clock::now() + kFullEvery;
            }
        } while (waitFor(stop, ctx, kInterval));
    });
}

}  // namespace telvora::cli
