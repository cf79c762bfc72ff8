// Alert tracking: what the notifier learns from each stored batch, and the evaluation pass that
// decides, at every flush, which alerts fall due. Delivery is in notifier_delivery.cpp.
#include "internal/hub/alerts/notifier.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

namespace telvora::hub::alerts {

namespace {

using monitor::Health;
using platform::Duration;
using platform::Time;

constexpr char kSep = '\0';

// The state an event moves to: its name when it has one, else its numeric form.
Health targetOf(const event::Event& event) {
    return event.to_name.empty() ? event.to : monitor::HealthFromName(event.to_name);
}

Health worseOf(Health a, Health b) { return AlarmRank(b) > AlarmRank(a) ? b : a; }

void printToStderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

Notifier::Notifier(NotifyStore& store, NotifierSettings settings, NotifierDeps deps)
    : store_(store),
      settings_(std::move(settings)),
      probes_(deps.probes),
      maintenance_(deps.maintenance),
      clock_(deps.clock),
      client_(std::move(deps.client)),
      warn_(std::move(deps.warn)) {
    const NotifierSettings defaults;
    if (settings_.for_dur < Duration::zero()) {
        settings_.for_dur = defaults.for_dur;
    }
    if (settings_.flush <= Duration::zero()) {
        settings_.flush = defaults.flush;
    }
    if (settings_.repeat < Duration::zero()) {
        settings_.repeat = defaults.repeat;
    }
    if (settings_.max_age <= Duration::zero()) {
        settings_.max_age = defaults.max_age;
    }
    if (settings_.senders < 1) {
        settings_.senders = 1;
    }
    while (!settings_.base_url.empty() && settings_.base_url.back() == '/') {
        settings_.base_url.pop_back();
    }
    if (clock_ == nullptr) {
        own_clock_ = std::make_unique<platform::SystemClock>();
        clock_ = own_clock_.get();
    }
    if (!warn_) {
        warn_ = printToStderr;
    }
}

Notifier::~Notifier() = default;

std::string_view DropReasonName(DropReason reason) {
    switch (reason) {
        case DropReason::kTrackedFull:
            return "tracked_full";
        case DropReason::kOutboxFull:
            return "outbox_full";
        case DropReason::kQueueFull:
            return "queue_full";
        case DropReason::kExpired:
            return "expired";
        case DropReason::kRefused:
            return "refused";
    }
    return "unknown";
}

std::uint64_t Notifier::Dropped() const {
    std::uint64_t total = 0;
    for (const auto& count : dropped_) {
        total += count.load(std::memory_order_relaxed);
    }
    return total;
}

void Notifier::drop(DropReason reason, std::uint64_t count) {
    dropped_[static_cast<std::size_t>(reason)].fetch_add(count, std::memory_order_relaxed);
}

void Notifier::warn(std::string_view line) {
    std::lock_guard lock(warn_mu_);
    warn_(line);
}

void Notifier::WarnOnce(std::string_view key, std::string_view text) {
    std::lock_guard lock(warn_mu_);
    if (warned_.find(key) != warned_.end()) {
        return;
    }
    warned_.emplace(key);
    warn_(text);
}

void Notifier::trackLocked(AgentStreams& agent, std::string_view source, Tracked entry) {
    auto count = tracked_count_.find(std::string_view(agent.tenant_id));
    if (count == tracked_count_.end()) {
        count = tracked_count_.emplace(agent.tenant_id, 0).first;
    }
    // Counted per tenant, so that one tenant (or one agent listing thousands of bad sources)
    // cannot keep every other tenant's problems from being followed.
    if (count->second >= kMaxTracked) {
        drop(DropReason::kTrackedFull);
        return;
    }
    agent.tracked.emplace(std::string(source), std::move(entry));
    ++count->second;
}

void Notifier::forgetLocked(AgentStreams& agent, TextMap<Tracked>::iterator it) {
    auto count = tracked_count_.find(std::string_view(agent.tenant_id));
    if (count != tracked_count_.end() && --count->second == 0) {
        tracked_count_.erase(count);
    }
    agent.tracked.erase(it);
}

void Notifier::pushLocked(const std::string& tenant_id, Alert alert) {
    std::vector<Alert>& list = outbox_[tenant_id];
    if (list.size() >= kMaxOutbox) {
        drop(DropReason::kOutboxFull);
        return;
    }
    list.push_back(std::move(alert));
}

void Notifier::Observe(const pgstore::Probe& probe, const event::Batch& batch) {
    const Time now = clock_->Now();
    const std::string& display = probe.Name.empty() ? batch.probe : probe.Name;
    const Duration max_age = settings_.max_age;

    // What allocates or formats is prepared before the lock is taken; under it there are only
    // lookups and updates, so ingest requests and the loop hold it briefly.
    struct PreparedEvent {
        const event::Event* event;
        event::Kind kind;
        std::string seen_key;
        Time at{};
    };
    std::vector<PreparedEvent> events;
    events.reserve(batch.events.size());
    for (const event::Event& e : batch.events) {
        // A newer agent may send kinds this server does not know: they are stored, and say
        // nothing about a stream's health.
        if (!e.kind_name.empty() && !event::KnownName(e.kind_name)) {
            continue;
        }
        const event::Kind kind = event::KindOf(e);
        if (kind != event::Kind::kTransition && kind != event::Kind::kStop &&
            kind != event::Kind::kRemove) {
            continue;
        }
        PreparedEvent prepared{&e, kind, {}, {}};
        if (kind == event::Kind::kTransition) {
            // Events without a time, from an agent whose clock is far off, or resent long after
            // say nothing about now.
            if (e.at == platform::WideTime{}) {
                continue;
            }
            const Duration age = platform::WideTime(now) - e.at;
            if (age > max_age || age < -max_age) {
                continue;
            }
            prepared.at = e.at.ToTime();
            // An agent may resend a batch after a lost answer, so transitions are deduplicated
            // by agent, stream and instant.
            const std::int64_t seconds = e.at.UnixSeconds();
            const std::int32_t nanos = e.at.Nanos();
            prepared.seen_key.reserve(e.source_id.size() + 1 + sizeof seconds + sizeof nanos);
            prepared.seen_key.append(e.source_id).push_back(kSep);
            prepared.seen_key.append(reinterpret_cast<const char*>(&seconds), sizeof seconds);
            prepared.seen_key.append(reinterpret_cast<const char*>(&nanos), sizeof nanos);
        }
        events.push_back(std::move(prepared));
    }

    auto fresh = [&](const std::string& source, const std::string& name, Health health) {
        Tracked entry;
        entry.a.probe = display;
        entry.a.probe_id = probe.ID;
        entry.a.source = source;
        entry.a.name = name;
        entry.a.health = health;
        return entry;
    };
    auto ended = [&](const Tracked& t, Phase phase) {
        Alert alert = t.a;
        alert.phase = phase;
        alert.dur = now - t.first_seen;
        return alert;
    };

    std::lock_guard lock(mu_);
    auto found_agent = streams_.find(std::string_view(probe.ID));
    if (found_agent == streams_.end()) {
        found_agent = streams_.emplace(probe.ID, AgentStreams{}).first;
        found_agent->second.tenant_id = probe.TenantID;
    }
    AgentStreams& agent = found_agent->second;

    for (PreparedEvent& prepared : events) {
        const event::Event& e = *prepared.event;
        auto it = agent.tracked.find(std::string_view(e.source_id));
        if (prepared.kind == event::Kind::kStop) {
            if (it == agent.tracked.end()) {
                continue;
            }
            if (it->second.fired) {
                if (!it->second.stopped_at) {
                    it->second.stopped_at = now;
                }
            } else {
                // A pending problem on a stream the agent stops watching never fires.
                forgetLocked(agent, it);
            }
            continue;
        }
        if (prepared.kind == event::Kind::kRemove) {
            if (it == agent.tracked.end()) {
                continue;
            }
            if (it->second.fired) {
                Alert alert = ended(it->second, Phase::kUnwatched);
                alert.detail = "dado de baja";
                pushLocked(agent.tenant_id, std::move(alert));
            }
            forgetLocked(agent, it);
            continue;
        }

        auto [seen, inserted] = agent.seen.insert(std::move(prepared.seen_key));
        if (!inserted) {
            continue;
        }
        // Elements of an unordered set keep their address across rehashing.
        seen_order_.push_back({now, &agent, &*seen});

        const Health to = targetOf(e);
        if (it != agent.tracked.end()) {
            it->second.stopped_at.reset();
        }
        if (!Alarming(to)) {
            if (it != agent.tracked.end()) {
                if (it->second.fired) {
                    pushLocked(agent.tenant_id, ended(it->second, Phase::kResolved));
                }
                // A pending problem that recovers within the delay vanishes without a word.
                forgetLocked(agent, it);
            }
            continue;
        }
        if (it == agent.tracked.end()) {
            Tracked entry = fresh(e.source_id, e.name, to);
            entry.a.category = e.category;
            entry.a.detail = e.detail;
            entry.a.since = prepared.at;
            entry.first_seen = prepared.at;
            trackLocked(agent, e.source_id, std::move(entry));
            continue;
        }
        Tracked& t = it->second;
        const int old_rank = AlarmRank(t.a.health);
        t.a.health = to;
        t.a.category = e.category;
        t.a.detail = e.detail;
        if (t.fired) {
            const Health announced = t.a.worst;
            t.a.worst = worseOf(t.a.worst, to);
            if (AlarmRank(to) > old_rank) {
                Alert worse = ended(t, Phase::kWorse);
                worse.announced = announced;
                pushLocked(agent.tenant_id, std::move(worse));
                t.last_notif = now;
            }
        }
    }

    // Every report carries the agent's heartbeat; an empty one says it watches nothing now.
    {
        agent.streams = static_cast<int>(batch.heartbeat.size());
        agent.heartbeat_at = now;
        const std::uint64_t heartbeat = ++agent.heartbeats;
        for (const event::StreamState& state : batch.heartbeat) {
            const Health health = monitor::HealthFromName(state.health);
            const bool alarming = Alarming(health);
            auto it = agent.tracked.find(std::string_view(state.source_id));
            if (it != agent.tracked.end()) {
                if (!alarming) {
                    if (it->second.fired) {
                        pushLocked(agent.tenant_id, ended(it->second, Phase::kResolved));
                    }
                    forgetLocked(agent, it);
                } else {
                    it->second.listed = heartbeat;
                    it->second.stopped_at.reset();
                    if (it->second.a.name.empty()) {
                        it->second.a.name = state.name;
                    }
                }
            } else if (alarming) {
                Tracked entry = fresh(state.source_id, state.name, health);
                entry.a.since = now;
                entry.a.approx = true;
                entry.first_seen = now;
                entry.listed = heartbeat;
                trackLocked(agent, state.source_id, std::move(entry));
            }
        }
    }
}

std::set<std::string> Notifier::checkAgentsLocked(const std::vector<pgstore::ProbeInfo>& probes,
                                                  const std::set<std::string>& maintenance,
                                                  Time now) {
    std::set<std::string> silent;
    std::unordered_set<std::string_view> qualifying;
    const Time started = *started_;
    const Duration limit = settings_.agent_timeout + settings_.for_dur;

    auto agentAlert = [&](const pgstore::ProbeInfo& p, Phase phase, Time last) {
        Alert alert;
        alert.phase = phase;
        alert.agent = true;
        alert.probe = p.Name;
        alert.probe_id = p.ID;
        alert.since = last;
        alert.dur = now - last;
        auto reported = streams_.find(std::string_view(p.ID));
        alert.streams = reported == streams_.end() ? 0 : reported->second.streams;
        return alert;
    };

    for (const pgstore::ProbeInfo& p : probes) {
        if (p.Revoked || !p.LastSeen) {
            continue;
        }
        qualifying.insert(p.ID);
        const Time last = *p.LastSeen;
        const Time effective = std::max(last, started);
        auto state = agents_.find(p.ID);
        if (now - effective > limit) {
            silent.insert(p.ID);
            if (state == agents_.end()) {
                if (maintenance.count(p.ID) > 0) {
                    continue;
                }
                AgentState fresh;
                fresh.tenant_id = p.TenantID;
                fresh.name = p.Name;
                fresh.last_seen = last;
                // An agent already silent when the server started is followed but never
                // announced: the server cannot tell how long it has been away.
                fresh.announced = !(last < started);
                if (fresh.announced) {
                    fresh.last_notif = now;
                    pushLocked(p.TenantID, agentAlert(p, Phase::kOpen, last));
                }
                agents_.emplace(p.ID, std::move(fresh));
            } else if (state->second.announced && settings_.repeat > Duration::zero() &&
                       now - state->second.last_notif >= settings_.repeat) {
                state->second.last_notif = now;
                pushLocked(p.TenantID, agentAlert(p, Phase::kStill, last));
            }
        } else if (state != agents_.end()) {
            if (state->second.announced) {
                Alert alert = agentAlert(p, Phase::kResolved, last);
                alert.since = state->second.last_seen;
                alert.dur = last - state->second.last_seen;
                pushLocked(p.TenantID, std::move(alert));
            }
            agents_.erase(state);
        }
    }
    // Revoked, deleted or never reported: nothing more to say about them.
    for (auto it = agents_.begin(); it != agents_.end();) {
        if (qualifying.count(it->first) == 0) {
            it = agents_.erase(it);
        } else {
            ++it;
        }
    }
    return silent;
}

void Notifier::closeGoneLocked(const std::vector<pgstore::ProbeInfo>& probes,
                               const std::unordered_set<std::string>& tracking,
                               Time now) {
    std::unordered_set<std::string_view> active;
    for (const pgstore::ProbeInfo& p : probes) {
        if (!p.Revoked) {
            active.insert(p.ID);
        }
    }
    // A revoked or deleted agent reports no more: its open alarms end once, as a removal does,
    // instead of being reminded for good.
    for (auto& [agent_id, agent] : streams_) {
        if (agent.tracked.empty() || tracking.count(agent_id) == 0 || active.count(agent_id) > 0) {
            continue;
        }
        for (auto it = agent.tracked.begin(); it != agent.tracked.end();) {
            if (it->second.fired) {
                Alert alert = it->second.a;
                alert.phase = Phase::kUnwatched;
                alert.detail = "dado de baja";
                alert.dur = now - it->second.first_seen;
                pushLocked(agent.tenant_id, std::move(alert));
            }
            auto next = std::next(it);
            forgetLocked(agent, it);
            it = next;
        }
    }
}

DueAlerts Notifier::Evaluate(const platform::Context& ctx) { return evaluate(ctx, clock_->Now()); }

DueAlerts Notifier::evaluate(const platform::Context& ctx, Time now) {
    {
        std::lock_guard lock(mu_);
        if (!started_) {
            started_ = now;
        }
    }

    // Store reads happen before the lock is taken.
    std::set<std::string> maintenance;
    if (maintenance_ != nullptr) {
        auto active = maintenance_->ActiveMaintenance(ctx);
        if (active) {
            maintenance = std::move(*active);
        } else {
            WarnOnce("maint",
                     fmt::format("aviso: notify: no pude leer las ventanas de mantenimiento: {}",
                                 active.error().Text()));
        }
    }
    const bool deadman = probes_ != nullptr && settings_.agent_timeout > Duration::zero();
    // The agents with alerts before the listing is read: each of them existed then, so one
    // missing from the listing (or revoked in it) is gone, not too new to be listed.
    std::unordered_set<std::string> tracking;
    if (probes_ != nullptr) {
        std::lock_guard lock(mu_);
        for (const auto& [agent_id, agent] : streams_) {
            if (!agent.tracked.empty()) {
                tracking.insert(agent_id);
            }
        }
    }
    std::optional<std::vector<pgstore::ProbeInfo>> listed;
    if (deadman || !tracking.empty()) {
        auto probes = probes_->ListProbes(ctx, "");
        if (probes) {
            listed = std::move(*probes);
        } else {
            WarnOnce("deadman",
                     fmt::format("aviso: notify: no pude leer los agentes para el dead-man: {}",
                                 probes.error().Text()));
        }
    }

    DueAlerts due;
    std::lock_guard lock(mu_);
    if (listed && !tracking.empty()) {
        closeGoneLocked(*listed, tracking, now);
    }
    std::set<std::string> silent;
    if (deadman && listed) {
        silent = checkAgentsLocked(*listed, maintenance, now);
    } else if (deadman) {
        // The agents cannot be listed: those held silent stay silent.
        for (const auto& [id, state] : agents_) {
            silent.insert(id);
        }
    }

    for (auto& [agent_id, agent] : streams_) {
        // A silent agent's streams or one in maintenance: left exactly as they are, so the
        // timers keep running and a problem that outlasts the window fires right after it.
        if (agent.tracked.empty() || silent.count(agent_id) > 0 ||
            maintenance.count(agent_id) > 0) {
            continue;
        }
        for (auto it = agent.tracked.begin(); it != agent.tracked.end();) {
            Tracked& t = it->second;
            if (!t.fired && !t.stopped_at) {
                if (now - t.first_seen >= settings_.for_dur) {
                    t.fired = true;
                    t.last_notif = now;
                    t.a.worst = t.a.health;
                    pushLocked(agent.tenant_id, t.a);
                }
            } else if (t.fired && !t.stopped_at) {
                if (settings_.repeat > Duration::zero() && now - t.last_notif >= settings_.repeat) {
                    t.last_notif = now;
                    Alert alert = t.a;
                    alert.phase = Phase::kStill;
                    alert.dur = now - t.first_seen;
                    pushLocked(agent.tenant_id, std::move(alert));
                }
            } else if (t.fired) {
                // Stopped: no longer watched once the agent has reported for a while without
                // listing the stream.
                const Time stopped = *t.stopped_at;
                if (agent.heartbeat_at && now - stopped >= settings_.for_dur &&
                    *agent.heartbeat_at - stopped >= settings_.for_dur &&
                    t.listed != agent.heartbeats) {
                    Alert alert = t.a;
                    alert.phase = Phase::kUnwatched;
                    alert.detail = "pausado o detenido en el agente";
                    alert.dur = now - t.first_seen;
                    pushLocked(agent.tenant_id, std::move(alert));
                    auto next = std::next(it);
                    forgetLocked(agent, it);
                    it = next;
                    continue;
                }
            }
            ++it;
        }
    }

    const Time cutoff = now - settings_.max_age;
    while (!seen_order_.empty() && seen_order_.front().at < cutoff) {
        const Seen& oldest = seen_order_.front();
        oldest.agent->seen.erase(oldest.agent->seen.find(std::string_view(*oldest.key)));
        seen_order_.pop_front();
    }

    due.outbox.swap(outbox_);
    for (const auto& [tenant_id, alerts] : due.outbox) {
        for (const Alert& alert : alerts) {
            if (alert.agent || due.streams.count(alert.probe_id) > 0) {
                continue;
            }
            auto reported = streams_.find(std::string_view(alert.probe_id));
            due.streams.emplace(alert.probe_id,
                                reported == streams_.end() ? 0 : reported->second.streams);
        }
    }
    return due;
}

}  // namespace telvora::hub::alerts
