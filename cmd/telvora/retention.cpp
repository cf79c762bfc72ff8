#include "cmd/telvora/retention.h"

#include <fmt/format.h>

namespace telvora::cli {
namespace {

// How often the waiting task looks at its context: a cancelled context cannot wake a sleep.
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

// Waits until due; false when stopped or cancelled first.
bool waitUntil(const std::stop_token& stop,
               const platform::Context& ctx,
               std::chrono::steady_clock::time_point due) {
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

void RetentionPass(pgstore::Store& store,
                   const platform::Context& ctx,
                   const platform::Clock& clock,
                   platform::Duration retention,
                   std::FILE* err) {
    auto deleted = store.PruneEvents(ctx, clock.Now() - retention);
    if (!deleted) {
        fmt::print(err, "aviso: retención: poda falló: {}\n", deleted.error().Text());
    } else if (*deleted > 0) {
        fmt::print(err, "retención: {} eventos anteriores a {} podados\n", *deleted,
                   platform::FormatDuration(retention));
    }
    std::fflush(err);
}

RetentionTask::RetentionTask(pgstore::Store& store,
                             platform::Context ctx,
                             const platform::Clock& clock,
                             platform::Duration retention,
                             std::function<bool()> leading)
    : thread_([&store, ctx = std::move(ctx), &clock, retention, leading = std::move(leading)](
                  std::stop_token stop) {
          // Firings are counted from the start, like a ticker; a pass that overruns one
          // skips it rather than running twice in a row.
          auto due = std::chrono::steady_clock::now() + kInterval;
          while (waitUntil(stop, ctx, due)) {
              if (!leading || leading()) {
                  RetentionPass(store, ctx, clock, retention);
              }
              while (due <= std::chrono::steady_clock::now()) {
                  due += kInterval;
              }
          }
      }) {}

}  // namespace telvora::cli
