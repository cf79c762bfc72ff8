// Warnings about failures that may repeat with every request (a database that is down, a store
// that refuses): one line per kind at most once a minute, so an outage is seen on standard error
// without flooding it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/clock.h"
#include "internal/platform/times.h"

namespace telvora::hub {

class Warnings {
public:
    using Sink = std::function<void(std::string_view line)>;
    static constexpr platform::Duration kEvery = std::chrono::minutes(1);

    // clock must outlive the warnings.
    Warnings(const platform::Clock& clock, Sink sink);

    // Prints "aviso: " and text, unless a line of the same kind went out less than a minute ago.
    // The text must never hold a credential.
    void Warn(std::string_view kind, std::string_view text);

    // Replaces where the lines go (tests).
    void SetSink(Sink sink);

private:
    const platform::Clock& clock_;
    std::mutex mu_;
    Sink sink_;
    std::unordered_map<std::string, platform::Time> last_;
};

// The process's warnings: standard error, the system clock.
Warnings& ProcessWarnings();

}  // namespace telvora::hub
