// The notifier's two costs. Observe runs on every ingest request: a 50-entry batch with 2,000
// alerts tracked should cost well under 20 µs. A flush delivers what fell due: here 2,000 alerts of
// 100 tenants to their 200 channels, through the Telegram client and a fake Bot API on loopback,
// with the default 8 senders and with one (the queues drained one after another).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/hub/alerts/fakes_for_test.h"
#include "internal/hub/alerts/notifier.h"
#include "tests/support/fakebot.h"

namespace {

using namespace telvora;
using namespace std::chrono_literals;

const std::string kToken = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";
constexpr int kAgents = 40;
constexpr int kStreamsPerAgent = 50;

pgstore::Probe agent(int tenant, int index) {
    return {fmt::format("00000000-0000-0000-0001-{:06d}{:06d}", tenant, index),
            fmt::format("00000000-0000-0000-0000-{:012d}", tenant), fmt::format("enc-{}", index),
            fmt::format("Cliente {}", tenant)};
}

event::Batch heartbeat(int streams, std::string_view health) {
    event::Batch batch;
    for (int index = 0; index < streams; ++index) {
        event::StreamState state;
        state.source_id = fmt::format("srt://10.0.{}.{}:9000/live", index / 200, index % 200);
        state.name = fmt::format("Canal {}", index);
        state.health = std::string(health);
        batch.heartbeat.push_back(std::move(state));
    }
    return batch;
}

// One tenant with 40 agents of 50 streams, every stream DOWN: 2,000 alerts tracked.
struct Tracked2000 {
    hub::alerts::testing::FakeNotifyStore store;
    std::unique_ptr<hub::alerts::Notifier> notifier;
    std::vector<pgstore::Probe> agents;
    event::Batch down = heartbeat(kStreamsPerAgent, "DOWN");

    explicit Tracked2000(const platform::Clock* clock = nullptr) {
        hub::alerts::NotifierDeps deps;
        deps.clock = clock;
        notifier =
            std::make_unique<hub::alerts::Notifier>(store, hub::alerts::NotifierSettings{}, deps);
        for (int index = 0; index < kAgents; ++index) {
            agents.push_back(agent(1, index));
            notifier->Observe(agents.back(), down);
        }
    }
};

// A heartbeat that lists 50 streams: all of them tracked and still down (range 1), or all healthy
// (range 0, the usual report).
void BM_ObserveHeartbeat(benchmark::State& state) {
    Tracked2000 fleet;
    const bool down = state.range(0) == 1;
    const event::Batch healthy = heartbeat(kStreamsPerAgent, "RECEIVING");
    std::vector<pgstore::Probe> quiet;
    for (int index = 0; index < kAgents; ++index) {
        quiet.push_back(agent(1, 1000 + index));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        const std::size_t index = next++ % kAgents;
        if (down) {
            fleet.notifier->Observe(fleet.agents[index], fleet.down);
        } else {
            fleet.notifier->Observe(quiet[index], healthy);
        }
    }
    state.counters["dropped"] = static_cast<double>(fleet.notifier->Dropped());
}
BENCHMARK(BM_ObserveHeartbeat)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 50 transitions of tracked streams (DOWN and STALLED in turn), each with its own instant, so
// every one passes deduplication. The clock moves a second per batch and an evaluation pass runs
// every 100 batches (not timed), so handled event keys age out as they do while serving.
void BM_ObserveEvents(benchmark::State& state) {
    platform::FakeClock clock(platform::TimeFromUnix(1'780'000'000));
    Tracked2000 fleet(&clock);
    event::Batch batch;
    for (int index = 0; index < kStreamsPerAgent; ++index) {
        event::Event e;
        e.kind_name = "transition";
        e.source_id = fleet.down.heartbeat[static_cast<std::size_t>(index)].source_id;
        e.category = "packet_loss";
        e.detail = "pérdida de paquetes sostenida";
        batch.events.push_back(std::move(e));
    }
    std::int64_t instant = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        clock.Advance(1s);
        for (event::Event& e : batch.events) {
            e.at = clock.Now() - 1min + std::chrono::nanoseconds(++instant);
            e.to_name = (next & 1) != 0 ? "DOWN" : "STALLED";
        }
        fleet.notifier->Observe(fleet.agents[next++ % kAgents], batch);
        if (next % 100 == 0) {
            state.PauseTiming();
            benchmark::DoNotOptimize(fleet.notifier->Evaluate(platform::Context::Background()));
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_ObserveEvents)->Unit(benchmark::kMicrosecond);

// One flush: 100 tenants, 20 due alerts each from one agent listing 40 streams, two channels per
// tenant (every problem, outages only). range(0) senders; range(1) milliseconds the fake takes to
// answer each message, standing in for the round trip to Telegram.
void BM_Flush(benchmark::State& state) {
    auto started = fakebot::FakeBot::Start();
    if (!started) {
        state.SkipWithError(started.error().Text().c_str());
        return;
    }
    std::unique_ptr<fakebot::FakeBot> bot = std::move(*started);
    auto client = std::make_shared<chat::Client>(chat::ClientOptions{.base_url = bot->BaseURL()});
    hub::alerts::testing::FakeNotifyStore store;
    constexpr int kTenants = 100;
    for (int tenant = 0; tenant < kTenants; ++tenant) {
        for (std::string_view alarm_on : {"any", "down"}) {
            pgstore::ChannelConfig channel;
            channel.ID = fmt::format("c-{}-{}", tenant, alarm_on);
            channel.TenantID = agent(tenant, 0).TenantID;
            channel.Tenant = agent(tenant, 0).TenantName;
            channel.Kind = "telegram";
            channel.Target = fmt::format("-100{}{}", tenant, alarm_on == "any" ? 1 : 2);
            channel.Secret = kToken;
            channel.AlarmOn = std::string(alarm_on);
            channel.Enabled = true;
            store.Put(std::move(channel));
        }
    }
    event::Batch listing = heartbeat(40, "RECEIVING");
    for (int index = 0; index < 20; ++index) {
        listing.heartbeat[static_cast<std::size_t>(index)].health = "DOWN";
    }

    std::size_t messages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        platform::FakeClock clock(platform::TimeFromUnix(1'780'000'000));
        hub::alerts::NotifierDeps deps;
        deps.clock = &clock;
        deps.client = client;
        deps.warn = [](std::string_view) {};
        auto notifier = std::make_unique<hub::alerts::Notifier>(
            store,
            hub::alerts::NotifierSettings{.for_dur = 0s,
                                          .senders = static_cast<int>(state.range(0))},
            deps);
        for (int tenant = 0; tenant < kTenants; ++tenant) {
            notifier->Observe(agent(tenant, 0), listing);
        }
        bot->Reset();
        if (state.range(1) > 0) {
            bot->Script("sendMessage", fakebot::Answer::Ok(R"({"message_id":1})")
                                           .Delay(std::chrono::milliseconds(state.range(1)))
                                           .Times(0));
        }
        state.ResumeTiming();

        notifier->Flush(platform::Context::Background());

        state.PauseTiming();
        messages += bot->Calls("sendMessage").size();
        notifier.reset();
        state.ResumeTiming();
    }
    state.counters["messages"] =
        static_cast<double>(messages) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Flush)
    ->ArgNames({"senders", "rtt_ms"})
    ->Args({8, 0})
    ->Args({1, 0})
    ->Args({8, 20})
    ->Args({1, 20})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
