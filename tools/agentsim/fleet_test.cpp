#include "tools/agentsim/fleet.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/hub/labels.h"

namespace telvora::agentsim {
namespace {

using namespace std::chrono_literals;

// Twelve hours of a demo fleet, each agent reporting every 5 seconds and every report accepted.
TEST(DemoFleetTest, LooksLikeARealFleet) {
    constexpr int kAgents = 10;
    const AgentShape shape{.streams = 6, .events_per_batch = 1, .demo = true};
    std::vector<SimAgent> agents;
    for (int agent_idx = 0; agent_idx < kAgents; ++agent_idx) {
        agents.emplace_back("token-" + std::to_string(agent_idx), agent_idx, shape, 7 + agent_idx);
    }

    const platform::Time start = platform::TimeFromUnix(1'767'225'600);
    std::int64_t samples = 0;
    std::int64_t troubled = 0;
    std::map<std::pair<int, std::string>, int> transitions;
    std::map<int, int> silent_samples;
    std::map<std::string, int> categories;
    for (platform::Time now = start; now < start + 12h; now += 5s) {
        for (int agent_idx = 0; agent_idx < kAgents; ++agent_idx) {
            SimAgent& agent = agents[static_cast<std::size_t>(agent_idx)];
            if (agent.Silent(now)) {
                ++silent_samples[agent_idx];
                continue;
            }
            const event::Batch batch = agent.NextBatch(now);
            agent.Acknowledge();
            for (const event::StreamState& entry : batch.heartbeat) {
                ++samples;
                troubled += entry.health != "RECEIVING" ? 1 : 0;
            }
            for (const event::Event& item : batch.events) {
                if (item.kind == event::Kind::kTransition) {
                    ++transitions[{agent_idx, item.source_id}];
                    if (!item.category.empty()) {
                        ++categories[item.category];
                    }
                }
            }
        }
    }

    // Every category is one the dashboard has a label for, never a raw key.
    ASSERT_FALSE(categories.empty());
    for (const auto& [category, count] : categories) {
        EXPECT_NE(hub::CategoryLabel(category), category) << category;
    }
    // Mostly healthy, yet with trouble to show.
    const double share = static_cast<double>(troubled) / static_cast<double>(samples);
    EXPECT_GT(share, 0.01);
    EXPECT_LT(share, 0.15);
    // One stream flaps; the others change now and then.
    const std::pair<int, std::string> flapping{0, "src-000"};
    EXPECT_GT(transitions[flapping], 300);
    for (const auto& [stream, count] : transitions) {
        if (stream != flapping) {
            EXPECT_LT(count, 60) << stream.first << " " << stream.second;
        }
    }
    // Agent 1 goes quiet for a few minutes every half hour, and only agent 1.
    EXPECT_EQ(silent_samples.size(), 1u);
    EXPECT_NEAR(static_cast<double>(silent_samples[1]) / (12 * 3600 / 5), 4.0 / 30, 0.01);
}

}  // namespace
}  // namespace telvora::agentsim
