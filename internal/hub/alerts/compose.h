// Alert messages: turns the alerts that fell due in one grouping window, for one tenant and one
// channel, into at most two Spanish chat messages (one for agents, one for streams). Pure
// functions over plain values: no clock, store or network here; the caller passes the time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/monitor/health.h"
#include "internal/notify/chat/chat.h"
#include "internal/platform/times.h"

namespace telvora::hub::alerts {

// What one alert message says.
enum class Phase : std::uint8_t {
    kOpen = 0,       // problem confirmed / agent went silent
    kWorse = 1,      // the stream's problem became more serious
    kStill = 2,      // reminder: still open
    kResolved = 3,   // back to a non-alarming state / agent reports again
    kUnwatched = 4,  // monitoring stopped while the alarm was open
};

// DEGRADED 1, STALLED 2, DOWN 3, anything else 0.
int AlarmRank(monitor::Health health);
inline bool Alarming(monitor::Health health) { return AlarmRank(health) > 0; }

// Open phases (open, worse, still) come before ended ones (resolved, unwatched).
inline bool IsOpen(Phase phase) { return phase <= Phase::kStill; }

// One notification unit.
struct Alert {
    Phase phase = Phase::kOpen;
    // A silent-agent alert rather than a stream alert.
    bool agent = false;
    // The agent's display name, and its id: names need not be unique, so grouping by agent and
    // stream counts go by the id.
    std::string probe;
    std::string probe_id;
    // The stream's source identifier and name (either may be empty for agent alerts).
    std::string source;
    std::string name;
    // The latest known bad state.
    monitor::Health health = monitor::Health::kConnecting;
    // The worst state any message about this alert announced while it was open. An ending is
    // filtered by it, so every channel told of a problem is told that it ended.
    monitor::Health worst = monitor::Health::kConnecting;
    // A worsening: the worst state announced before it. A channel that hears only of outages
    // and was told nothing then hears the worsening as the problem's opening.
    monitor::Health announced = monitor::Health::kConnecting;
    std::string category;
    std::string detail;
    // When the problem began (stream) or the agent's last report (agent).
    platform::Time since{};
    // since is only an upper bound: the problem was first seen in a heartbeat.
    bool approx = false;
    // The elapsed time the message reports; zero when not applicable.
    platform::Duration dur{};
    // Agent alerts: streams in the agent's last heartbeat.
    int streams = 0;
};

// The number of streams in an agent's last heartbeat, by agent id (0 when unknown).
using StreamsOf = std::function<int(std::string_view probe_id)>;

// The stream message for alerts (all of one tenant, at least one). Sorts alerts in place: open
// before ended, then worse health first, then earlier start first.
chat::Message Compose(std::vector<Alert>& alerts,
                      std::string_view tenant_name,
                      const StreamsOf& streams_of,
                      platform::Time now,
                      std::string_view url);

// The message for silent and returning agents (at least one alert). Sorts alerts in place.
chat::Message ComposeAgents(std::vector<Alert>& alerts,
                            std::string_view tenant_name,
                            platform::Time now,
                            std::string_view url);

// The time of day of t in the process's local time zone: "15:04:05" on now's calendar day,
// "02/01 15:04" on any other.
std::string WhenES(platform::Time t, platform::Time now);

// "45 s" under a minute (rounded, halves up); else "1 min", "4 h", "1 h 30 min" (truncated).
std::string DurES(platform::Duration d);

}  // namespace telvora::hub::alerts
