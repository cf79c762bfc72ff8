/*
 * Prints the first line of each kind and drops repeats until kEvery has passed since the last one
 * printed. One mutex guards both the times and the replaceable sink.
 */
#include "internal/hub/warnings.h"

#include <cstdio>

namespace telvora::hub {

Warnings::Warnings(const platform::Clock& clock, Sink sink)
    : clock_(clock), sink_(std::move(sink)) {}

void Warnings::Warn(std::string_view kind, std::string_view text) {
    const platform::Time now = clock_.Now();
    Sink sink;
    {
        std::lock_guard lock(mu_);
        auto [last, fresh] = last_.try_emplace(std::string(kind), now);
        if (!fresh) {
            // A dropped line leaves the stored time alone, so steady repeats still print once a
            // minute.
            if (now - last->second < kEvery) {
                return;
            }
            last->second = now;
        }
        // Copied under the lock but called after it, so slow output does not block other callers.
        sink = sink_;
    }
    sink("aviso: " + std::string(text));
}

void Warnings::SetSink(Sink sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
}

Warnings& ProcessWarnings() {
    static platform::SystemClock clock;
    static Warnings warnings(clock, [](std::string_view line) {
        // One write per line, so lines of concurrent requests never interleave.
        const std::string text = std::string(line) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    });
    return warnings;
}

}  // namespace telvora::hub
