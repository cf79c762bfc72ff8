// The optional /metrics endpoint: the liveness of every active agent in the Prometheus text
// format, behind a bearer token of its own. Reads the agents through hub::ProbeLister only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/hub/pgstore/alert_state.h"
#include "internal/hub/stores.h"
#include "internal/platform/clock.h"
#include "internal/platform/error.h"
#include "internal/platform/http/router.h"
#include "internal/platform/times.h"

namespace telvora::cli {

// Tokens shorter than this are refused at start-up: the endpoint lists every tenant and agent.
inline constexpr std::size_t kMinMetricsToken = 24;

// A label value as the exposition format needs it: backslash, double quote and newline escaped.
std::string promEscape(std::string_view text);

// Alerts and messages the notifier discarded, by reason; empty without notifications.
using DiscardCounts = std::function<std::vector<std::pair<std::string_view, std::uint64_t>>()>;

// What /metrics tells besides the agents, each left out when unset.
struct MetricsSources {
    DiscardCounts discarded;
    // This server's lease term while it leads, else 0.
    std::function<std::int64_t()> leader_term;
    // The notifier's own health: the outbox rows not yet delivered, when its last flush was
    // stored and when Telegram last accepted a message (Unix seconds, 0 for never).
    std::function<platform::Result<pgstore::OutboxWaiting>(const platform::Context&)> outbox;
    std::function<std::int64_t()> last_flush;
    std::function<std::int64_t()> last_sent;
};

// Answers every request with the agents' liveness and what sources has. probes and clock must
// outlive the handler.
platform::http::Handler MetricsHandler(hub::ProbeLister& probes,
                                       const platform::Clock& clock,
                                       platform::Duration agent_timeout,
                                       MetricsSources sources = {});

// Puts inner behind the token: empty closes the endpoint (503), "off" opens it to anyone, and
// any other token must come as "Authorization: Bearer <token>". The first two write a warning
// through warn; a token under kMinMetricsToken bytes is an error.
platform::Result<platform::http::Handler> metricsGuard(
    std::string_view token,
    platform::http::Handler inner,
    const std::function<void(std::string_view)>& warn);

}  // namespace telvora::cli
