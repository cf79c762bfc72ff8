#include "internal/hub/alerts/notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/hub/alerts/fakes_for_test.h"

namespace telvora::hub::alerts {
namespace {

using monitor::Health;
using namespace std::chrono_literals;
using platform::Duration;
using platform::Time;

constexpr std::string_view kTenant = "00000000-0000-0000-0000-00000000000a";
constexpr std::string_view kOther = "00000000-0000-0000-0000-00000000000b";

event::Event transition(std::string source, Health to, Time at, std::string category = "") {
    event::Event e;
    e.kind_name = "transition";
    e.source_id = std::move(source);
    e.to_name = std::string(monitor::Name(to));
    e.to = to;
    e.at = at;
    e.category = std::move(category);
    return e;
}

event::Event marker(std::string source, std::string kind, Time at) {
    event::Event e;
    e.kind_name = std::move(kind);
    e.kind = event::KindFromName(e.kind_name);
    e.source_id = std::move(source);
    e.at = at;
    return e;
}

std::string numbered(std::string_view prefix, int n) {
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

event::StreamState entry(std::string source, Health health, std::string name = "") {
    event::StreamState state;
    state.source_id = std::move(source);
    state.name = std::move(name);
    state.health = std::string(monitor::Name(health));
    return state;
}

// A notifier on a fake clock, observed through the evaluation pass alone.
class TrackingTest : public ::testing::Test {
protected:
    const Time t0_ = platform::TimeFromUnix(1'780'000'000);
    platform::FakeClock clock_{t0_};
    testing::FakeNotifyStore store_;
    testing::FakeProbes probes_;
    testing::FakeMaintenance maintenance_;
    std::vector<std::string> warnings_;
    std::unique_ptr<Notifier> notifier_;
    pgstore::Probe probe_{"p-1", std::string(kTenant), "enc-1", "Canal 9"};
    // Whether this server leads; unset: it runs alone.
    std::optional<bool> leads_;

    void SetUp() override { make({}); }

    void make(NotifierSettings settings, bool deadman = false) {
        NotifierDeps deps;
        deps.clock = &clock_;
        deps.maintenance = &maintenance_;
        deps.probes = deadman ? &probes_ : nullptr;
        deps.warn = [this](std::string_view line) { warnings_.emplace_back(line); };
        if (leads_) {
            deps.leading = [this] { return *leads_; };
        }
        notifier_ = std::make_unique<Notifier>(store_, std::move(settings), std::move(deps));
    }

    void events(std::vector<event::Event> list, const pgstore::Probe* probe = nullptr) {
        event::Batch batch;
        batch.events = std::move(list);
        notifier_->Observe(probe ? *probe : probe_, batch);
    }
    void heartbeat(std::vector<event::StreamState> list, const pgstore::Probe* probe = nullptr) {
        event::Batch batch;
        batch.heartbeat = std::move(list);
        notifier_->Observe(probe ? *probe : probe_, batch);
    }

    // The alerts of one tenant that fall due at now + step, by phase then source (the pass
    // walks a hash map, so its own order is arbitrary).
    std::vector<Alert> due(Duration step = 0s, std::string_view tenant = kTenant) {
        clock_.Advance(step);
        DueAlerts taken = notifier_->Evaluate(platform::Context::Background());
        auto found = taken.outbox.find(std::string(tenant));
        if (found == taken.outbox.end()) {
            return {};
        }
        std::vector<Alert> alerts = found->second;
        std::stable_sort(alerts.begin(), alerts.end(), [](const Alert& a, const Alert& b) {
            return std::tie(a.phase, a.source) < std::tie(b.phase, b.source);
        });
        return alerts;
    }
};

std::string phases(const std::vector<Alert>& alerts) {
    std::string out;
    for (const Alert& a : alerts) {
        static constexpr std::string_view kNames[] = {"open", "worse", "still", "resolved",
                                                      "unwatched"};
        out += (out.empty() ? "" : " ");
        out += a.agent ? "agent-" : "";
        out += kNames[static_cast<int>(a.phase)];
        out += ':';
        out += a.agent ? a.probe : a.source;
    }
    return out;
}

TEST_F(TrackingTest, AntiflapDelay) {
    due();  // the first pass marks the start
    events({transition("flap", Health::kDown, t0_), transition("stays", Health::kDown, t0_)});
    clock_.Advance(2min);
    events({transition("flap", Health::kReceiving, clock_.Now())});
    EXPECT_EQ(phases(due(59s)), "");
    const std::vector<Alert> fired = due(1s);
    EXPECT_EQ(phases(fired), "open:stays");
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].since, t0_);
    EXPECT_FALSE(fired[0].approx);
    EXPECT_EQ(fired[0].dur, 0s);
    EXPECT_EQ(fired[0].probe, "enc-1");
    EXPECT_EQ(phases(due(30s)), "");

    // Back to normal: resolved, with the time since it was first seen.
    events({transition("stays", Health::kReceiving, clock_.Now())});
    const std::vector<Alert> resolved = due();
    EXPECT_EQ(phases(resolved), "resolved:stays");
    EXPECT_EQ(resolved[0].dur, 3min + 30s);

    // With no delay, a problem fires at the next pass.
    make({.for_dur = 0s});
    events({transition("now", Health::kStalled, clock_.Now())});
    EXPECT_EQ(phases(due()), "open:now");
}

TEST_F(TrackingTest, WorseAndReminders) {
    events({transition("s", Health::kDegraded, t0_, "packet_loss")});
    EXPECT_EQ(phases(due(3min)), "open:s");

    clock_.Advance(1min);
    event::Event down = transition("s", Health::kDown, clock_.Now(), "source_cut");
    down.detail = "sin paquetes";
    events({down});
    std::vector<Alert> worse = due();
    EXPECT_EQ(phases(worse), "worse:s");
    EXPECT_EQ(worse[0].health, Health::kDown);
    EXPECT_EQ(worse[0].category, "source_cut");
    EXPECT_EQ(worse[0].detail, "sin paquetes");
    EXPECT_EQ(worse[0].dur, 4min);

    // Lower rank: no message, but the alert now shows it.
    events({transition("s", Health::kDegraded, clock_.Now() + 1s)});
    EXPECT_EQ(phases(due(1min)), "");

    // Reminders count from the last message about it.
    EXPECT_EQ(phases(due(4h - 1min - 1s)), "");
    std::vector<Alert> still = due(1s);
    EXPECT_EQ(phases(still), "still:s");
    EXPECT_EQ(still[0].health, Health::kDegraded);
    EXPECT_EQ(still[0].dur, 4h + 4min);
    EXPECT_EQ(phases(due(4h)), "still:s");

    // Reminders off.
    make({.repeat = 0s});
    events({transition("q", Health::kDown, clock_.Now())});
    EXPECT_EQ(phases(due(3min)), "open:q");
    EXPECT_EQ(phases(due(48h)), "");
}

TEST_F(TrackingTest, NonAlarmingStatesResolve) {
    for (Health healthy : {Health::kNoData, Health::kReceiving, Health::kConnecting}) {
        make({});
        events({transition("s", Health::kDown, clock_.Now())});
        EXPECT_EQ(phases(due(3min)), "open:s") << monitor::Name(healthy);
        events({transition("s", healthy, clock_.Now())});
        EXPECT_EQ(phases(due()), "resolved:s") << monitor::Name(healthy);
        // Forgotten: nothing more about it.
        EXPECT_EQ(phases(due(5h)), "") << monitor::Name(healthy);
    }
}

TEST_F(TrackingTest, EventsOutsideTheAgeWindowOrRepeatedAreIgnored) {
    struct Case {
        std::string_view name;
        Duration offset;
        bool tracked;
    };
    const Case cases[] = {
        {"20 min ago", -20min, false},
        {"20 min ahead", 20min, false},
        {"15 min ago", -15min, true},
        {"15 min ahead", 15min, true},
    };
    for (const Case& c : cases) {
        make({.for_dur = 0s});
        events({transition("s", Health::kDown, clock_.Now() + c.offset)});
        EXPECT_EQ(phases(due(16min)), c.tracked ? "open:s" : "") << c.name;
    }
    make({.for_dur = 0s});
    events({transition("s", Health::kDown, Time{})});
    EXPECT_EQ(phases(due()), "") << "no time";

    // A resent batch: the repeated DOWN does not reopen what the RECEIVING closed.
    make({.for_dur = 0s});
    const Time at = clock_.Now();
    const std::vector<event::Event> batch{transition("s", Health::kDown, at)};
    events(batch);
    EXPECT_EQ(phases(due()), "open:s");
    events({transition("s", Health::kReceiving, at + 1s)});
    events(batch);
    EXPECT_EQ(phases(due(1s)), "resolved:s");
    // Another agent's event at the same instant is its own.
    pgstore::Probe other{"p-2", std::string(kTenant), "enc-2", "Canal 9"};
    events(batch, &other);
    EXPECT_EQ(phases(due()), "open:s");
}

TEST_F(TrackingTest, HeartbeatsOpenResolveAndName) {
    heartbeat({entry("hb", Health::kStalled), entry("ok", Health::kReceiving)});
    std::vector<Alert> open = due(3min);
    ASSERT_EQ(phases(open), "open:hb");
    EXPECT_TRUE(open[0].approx);
    EXPECT_EQ(open[0].since, t0_);
    EXPECT_EQ(open[0].name, "");
    EXPECT_EQ(open[0].health, Health::kStalled);

    // Heartbeats fill an empty name but never change the health.
    heartbeat({entry("hb", Health::kDown, "Señal HB")});
    EXPECT_EQ(phases(due(4h)), "still:hb");
    open = due(4h);
    EXPECT_EQ(open[0].name, "Señal HB");
    EXPECT_EQ(open[0].health, Health::kStalled);

    heartbeat({entry("hb", Health::kNoData)});
    std::vector<Alert> resolved = due();
    ASSERT_EQ(phases(resolved), "resolved:hb");
    EXPECT_EQ(resolved[0].dur, 8h + 3min);

    // A pending problem that a heartbeat shows recovered vanishes.
    heartbeat({entry("brief", Health::kDown)});
    heartbeat({entry("brief", Health::kReceiving)});
    EXPECT_EQ(phases(due(3min)), "");

    // The display name falls back to the batch's own when the agent has none.
    pgstore::Probe unnamed{"p-3", std::string(kTenant), "", "Canal 9"};
    event::Batch batch;
    batch.probe = "nombre-local";
    batch.heartbeat = {entry("x", Health::kDown)};
    notifier_->Observe(unnamed, batch);
    open = due(3min);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].probe, "nombre-local");
    EXPECT_EQ(open[0].probe_id, "p-3");
}

TEST_F(TrackingTest, StopAndRemove) {
    events({transition("stopped", Health::kDown, t0_), transition("removed", Health::kDown, t0_),
            transition("resumed", Health::kDown, t0_),
            transition("pending", Health::kDown, t0_ + 2min)});
    EXPECT_EQ(phases(due(3min)), "open:removed open:resumed open:stopped");

    events({marker("stopped", "stop", clock_.Now()), marker("removed", "remove", clock_.Now()),
            marker("resumed", "stop", clock_.Now()), marker("pending", "stop", clock_.Now())});
    std::vector<Alert> removed = due();
    ASSERT_EQ(phases(removed), "unwatched:removed");
    EXPECT_EQ(removed[0].detail, "dado de baja");
    EXPECT_EQ(removed[0].dur, 3min);

    // Unwatched only after a heartbeat that comes the whole delay after the stop and no longer
    // lists the stream; a heartbeat listing it bad clears the stop mark.
    clock_.Advance(1min);
    heartbeat({entry("resumed", Health::kDown)});
    EXPECT_EQ(phases(due(2min)), "");
    heartbeat({entry("resumed", Health::kDown)});
    std::vector<Alert> unwatched = due(1s);
    ASSERT_EQ(phases(unwatched), "unwatched:stopped");
    EXPECT_EQ(unwatched[0].detail, "pausado o detenido en el agente");
    EXPECT_EQ(unwatched[0].dur, 6min + 1s);
    EXPECT_EQ(phases(due(4h)), "still:resumed");
    // The pending one was dropped by its stop.
    events({transition("pending", Health::kReceiving, clock_.Now())});
    EXPECT_EQ(phases(due()), "");
}

TEST_F(TrackingTest, MaintenanceHoldsFiringButNotEndings) {
    events({transition("s", Health::kDown, t0_)});
    events({transition("t2", Health::kDown, t0_)});
    maintenance_.active = {"p-1"};
    EXPECT_EQ(phases(due(10min)), "");
    EXPECT_EQ(phases(due(10min)), "");
    maintenance_.active.clear();
    EXPECT_EQ(phases(due(30s)), "open:s open:t2");

    // Resolutions of fired alerts still go out during a window.
    maintenance_.active = {"p-1"};
    events({transition("s", Health::kReceiving, clock_.Now())});
    EXPECT_EQ(phases(due()), "resolved:s");

    // An unreadable window list counts as none, with one warning for the life of the process.
    maintenance_.error = platform::Error::New("sin conexión");
    events({transition("t", Health::kDown, clock_.Now())});
    EXPECT_EQ(phases(due(3min)), "open:t");
    due(30s);
    EXPECT_EQ(warnings_,
              std::vector<std::string>{"aviso: notify: no pude leer las ventanas de mantenimiento: "
                                       "sin conexión"});
}

TEST_F(TrackingTest, LimitsArePerTenant) {
    std::vector<event::StreamState> many;
    for (int i = 0; i < 2001; ++i) {
        many.push_back(entry(numbered("s", i), Health::kDown));
    }
    heartbeat(many);
    EXPECT_EQ(notifier_->Dropped(), 1u);
    // One tenant at its limit leaves the others alone.
    pgstore::Probe other{"p-9", std::string(kOther), "enc-9", "Otro"};
    heartbeat({entry("x", Health::kDown)}, &other);
    EXPECT_EQ(notifier_->Dropped(), 1u);

    clock_.Advance(3min);
    DueAlerts taken = notifier_->Evaluate(platform::Context::Background());
    EXPECT_EQ(taken.outbox[std::string(kTenant)].size(), 2000u);
    EXPECT_EQ(taken.outbox[std::string(kOther)].size(), 1u);
    EXPECT_EQ(taken.streams.at("p-1"), 2001);
    EXPECT_EQ(taken.streams.at("p-9"), 1);

    // The outbox holds 2000 alerts per tenant: 2000 worse plus 2000 resolved keeps the first.
    std::vector<event::Event> worse;
    std::vector<event::Event> resolved;
    for (int i = 0; i < 2000; ++i) {
        worse.push_back(transition(numbered("s", i), Health::kDown, clock_.Now()));
        resolved.push_back(transition(numbered("s", i), Health::kReceiving, clock_.Now() + 2s));
    }
    for (event::Event& e : worse) {
        e.to_name = "STALLED";  // lower first, then up again
    }
    events(worse);
    for (event::Event& e : worse) {
        e.to_name = "DOWN";
        e.at = clock_.Now() + 1s;
    }
    events(worse);
    events(resolved);
    EXPECT_EQ(notifier_->Dropped(), 2001u);
    const std::vector<Alert> out = due();
    EXPECT_EQ(out.size(), 2000u);
    EXPECT_EQ(out.front().phase, Phase::kWorse);
}

TEST_F(TrackingTest, WorstHealthAnnouncedIsKept) {
    events({transition("s", Health::kDegraded, t0_), transition("p", Health::kDown, t0_)});
    // Rises while pending are not announced.
    events(
        {transition("s", Health::kDown, t0_ + 1s), transition("s", Health::kDegraded, t0_ + 2s)});
    std::vector<Alert> open = due(3min);
    ASSERT_EQ(open.size(), 2u);
    events({transition("s", Health::kStalled, clock_.Now()),
            transition("s", Health::kDegraded, clock_.Now() + 1s),
            transition("s", Health::kReceiving, clock_.Now() + 2s),
            transition("p", Health::kDegraded, clock_.Now()),
            transition("p", Health::kReceiving, clock_.Now() + 1s)});
    std::vector<Alert> out = due();
    ASSERT_EQ(phases(out), "worse:s resolved:p resolved:s");
    EXPECT_EQ(out[1].health, Health::kDegraded);
    EXPECT_EQ(out[1].worst, Health::kDown);
    EXPECT_EQ(out[2].health, Health::kDegraded);
    EXPECT_EQ(out[2].worst, Health::kStalled);
}

class DeadManTest : public TrackingTest {
protected:
    void SetUp() override {
        make({.agent_timeout = 90s}, true);
        for (const char* id : {"p-1", "p-old", "p-never", "p-revoked"}) {
            pgstore::ProbeInfo info;
            info.ID = id;
            info.Name = std::string("agente ") + id;
            info.TenantID = std::string(kTenant);
            probes_.probes.push_back(info);
        }
        probes_.probes[0].LastSeen = t0_;
        probes_.probes[1].LastSeen = t0_ - 1h;
        probes_.probes[3].LastSeen = t0_;
        probes_.probes[3].Revoked = true;
    }
};

TEST_F(DeadManTest, SilenceAnnouncedAfterTimeoutPlusDelay) {
    EXPECT_EQ(phases(due()), "");
    heartbeat({entry("a", Health::kReceiving), entry("b", Health::kReceiving)});
    // More than 90 s + 3 min, strictly.
    EXPECT_EQ(phases(due(4min + 30s)), "");
    std::vector<Alert> silent = due(1s);
    ASSERT_EQ(phases(silent), "agent-open:agente p-1");
    EXPECT_EQ(silent[0].since, t0_);
    EXPECT_EQ(silent[0].dur, 4min + 31s);
    EXPECT_EQ(silent[0].streams, 2);
    EXPECT_EQ(silent[0].probe_id, "p-1");

    EXPECT_EQ(phases(due(4h - 1s)), "");
    EXPECT_EQ(phases(due(1s)), "agent-still:agente p-1");

    probes_.Seen("p-1", clock_.Now());
    std::vector<Alert> back = due(10s);
    ASSERT_EQ(phases(back), "agent-resolved:agente p-1");
    EXPECT_EQ(back[0].since, t0_);
    EXPECT_EQ(back[0].dur, 4h + 4min + 31s);
}

TEST_F(DeadManTest, AgentsSilentAtStartAreNeverAnnouncedButHoldTheirStreams) {
    probes_.probes[0].LastSeen.reset();
    due();
    pgstore::Probe old{"p-old", std::string(kTenant), "agente p-old", "Canal 9"};
    events({transition("s", Health::kDown, t0_)}, &old);
    // Silent since before the start: followed, never announced, its stream alert held back.
    EXPECT_EQ(phases(due(10min)), "");
    EXPECT_EQ(phases(due(4h)), "");
    probes_.Seen("p-old", clock_.Now());
    // It reports again: no "back" message, and its stream fires at once.
    EXPECT_EQ(phases(due()), "open:s");
}

TEST_F(DeadManTest, MaintenanceAndUnreadableAgents) {
    due();
    maintenance_.active = {"p-1"};
    EXPECT_EQ(phases(due(10min)), "");
    // Silent when the window ends: announced then.
    maintenance_.active.clear();
    EXPECT_EQ(phases(due(30s)), "agent-open:agente p-1");

    // The list cannot be read: the agents held silent stay silent, their streams held back.
    probes_.error = platform::Error::New("pool cerrado");
    events({transition("s", Health::kDown, clock_.Now())});
    EXPECT_EQ(phases(due(5min)), "");
    EXPECT_EQ(phases(due(5min)), "");
    EXPECT_EQ(warnings_, std::vector<std::string>{
                             "aviso: notify: no pude leer los agentes para el dead-man: pool "
                             "cerrado"});
    // Revoked or deleted: its pending problem goes without a message.
    probes_.error.reset();
    probes_.probes[0].Revoked = true;
    EXPECT_EQ(phases(due()), "");
    EXPECT_EQ(phases(due(4h)), "");
}

// What the agent's own reports cannot end: its revocation or deletion, a report of no streams,
// and a kind of event this server does not know.
TEST_F(DeadManTest, AlarmsOfRevokedOrDeletedAgentsEndOnce) {
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "revoked");
        probes_.probes.clear();
        SetUp();
        due();
        probes_.Seen("p-1", clock_.Now());
        events({transition("s", Health::kDown, clock_.Now())});
        ASSERT_EQ(phases(due(3min)), "open:s");
        if (deleted) {
            probes_.probes.erase(probes_.probes.begin());
        } else {
            probes_.probes[0].Revoked = true;
        }
        const std::vector<Alert> ended = due(30s);
        ASSERT_EQ(phases(ended), "unwatched:s");
        EXPECT_EQ(ended[0].detail, "dado de baja");
        // Forgotten: no reminder, however long it stays away.
        EXPECT_EQ(phases(due(4h)), "");
        EXPECT_EQ(phases(due(4h)), "");
    }
}

TEST_F(TrackingTest, AnEmptyHeartbeatIsAHeartbeat) {
    due();
    heartbeat({entry("s", Health::kDown, "Señal")});
    ASSERT_EQ(phases(due(3min)), "open:s");
    events({marker("s", "stop", clock_.Now())});
    // The agent watches nothing now: its reports carry no entries.
    clock_.Advance(1min);
    heartbeat({});
    EXPECT_EQ(phases(due(1min)), "");
    clock_.Advance(1min);
    heartbeat({});
    const std::vector<Alert> unwatched = due();
    ASSERT_EQ(phases(unwatched), "unwatched:s");
    EXPECT_EQ(unwatched[0].detail, "pausado o detenido en el agente");
}

TEST_F(TrackingTest, UnknownEventKindsLeaveAlarmsAlone) {
    due();
    events({transition("s", Health::kDown, clock_.Now())});
    ASSERT_EQ(phases(due(3min)), "open:s");
    // A newer agent's kind, with no target state: it must not read as a recovery.
    event::Event loudness = marker("s", "loudness", clock_.Now());
    events({loudness});
    EXPECT_EQ(phases(due(30s)), "");
    events({marker("s", "audio_silence", clock_.Now())});
    EXPECT_EQ(phases(due(30s)), "");
    events({transition("s", Health::kReceiving, clock_.Now())});
    EXPECT_EQ(phases(due()), "resolved:s");
}

// Every server on a database reads the same last reports: only the one that leads checks for
// silent agents, and its start-up grace counts from its takeover, so a failover announces no
// agent that was quiet before it.
TEST_F(DeadManTest, OnlyTheLeaderChecksForSilentAgentsWithItsGraceFromTheTakeover) {
    leads_ = false;
    make({.agent_timeout = 90s}, true);
    EXPECT_EQ(phases(due()), "");
    EXPECT_EQ(phases(due(10min)), "");
    leads_ = true;
    EXPECT_EQ(phases(due(30s)), "");
    EXPECT_EQ(phases(due(10min)), "");
    // Reporting after the takeover, then quiet again: announced as usual.
    probes_.Seen("p-1", clock_.Now());
    EXPECT_EQ(phases(due()), "");
    EXPECT_EQ(phases(due(4min + 31s)), "agent-open:agente p-1");
    // Leadership lost: nothing more is said of it from here.
    leads_ = false;
    EXPECT_EQ(phases(due(4h)), "");
}

}  // namespace
}  // namespace telvora::hub::alerts
