// Alert tracking: what the notifier learns from each stored batch, and the evaluation pass that
// decides, at every flush, which alerts fall due. Delivery is in notifier_delivery.cpp.
#include "internal/hub/alerts/notifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

#include "internal/platform/crypto.h"

namespace telvora::hub::alerts {

namespace {

using monitor::Health;
using platform::Duration;
using platform::Time;

// Sits between the stream's source id and the raw time bytes in the transition dedup key built by
// Observe.
constexpr char kSep = '\0';

// The state an event moves to: its name when it has one, else its numeric form.
Health targetOf(const event::Event& event) {
    // The name wins when both are present, so the numeric value is read only for events that
    // arrive without one.
    return event.to_name.empty() ? event.to : monitor::HealthFromName(event.to_name);
}

// On equal rank the first argument is kept, so comparing a stored value with a new one of the same
// rank leaves the stored one in place.
Health worseOf(Health a, Health b) { return AlarmRank(b) > AlarmRank(a) ? b : a; }

// A fresh UUID (version 4) for a row this process writes.
std::string newRowID() {
    // A failed read of random bytes does not stop the caller: the fallback below fills the same 16
    // bytes one at a time, and the code after it indexes bytes 6 and 8 either way.
    auto bytes = platform::RandomBytes(16);
    std::string raw;
    if (bytes) {
        raw = std::move(*bytes);
    } else {
        std::random_device device;
        for (int i = 0; i < 16; ++i) {
            raw.push_back(static_cast<char>(device()));
        }
    }
    // The masks set the version and variant bits a version 4 UUID requires: a byte 0xff at index 6
    // becomes 0x4f, and one at index 8 becomes 0xbf.
    raw[6] = static_cast<char>((raw[6] & 0x0f) | 0x40);
    raw[8] = static_cast<char>((raw[8] & 0x3f) | 0x80);
    const std::string hex = platform::Hex(raw);
    // Sixteen bytes give 32 hex digits, cut here as 8-4-4-4-12, so the last group starts at digit
    // 20.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

// A default-constructed Time stands for "never" in memory and becomes an empty optional in a row.
// Load does the reverse with value_or(Time{}), so the two must stay in step.
std::optional<Time> setOrNone(Time t) {
    return t == Time{} ? std::nullopt : std::optional<Time>(t);
}

// Default sink for warnings. It writes by length, so the view need not end in a null byte, and
// flushes so that a line shows up at once.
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
      alert_store_(deps.alerts),
      clock_(deps.clock),
      client_(std::move(deps.client)),
      warn_(std::move(deps.warn)),
      leading_(std::move(deps.leading)) {
    // Out-of-range settings are replaced rather than rejected. Zero is legal for for_dur (a
    // problem fires at the next pass) and for repeat (no reminders), so those two are tested with
    // < while flush and max_age, which must be positive, are tested with <=.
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
    // Strips each trailing slash, so a base ending in two of them loses both; an empty base is
    // left alone.
    while (!settings_.base_url.empty() && settings_.base_url.back() == '/') {
        settings_.base_url.pop_back();
    }
    // clock_ is a plain pointer used everywhere else; own_clock_ only keeps the fallback clock
    // alive for as long as the notifier.
    if (clock_ == nullptr) {
        own_clock_ = std::make_unique<platform::SystemClock>();
        clock_ = own_clock_.get();
    }
    if (!warn_) {
        warn_ = printToStderr;
    }
    // Made anew for each Notifier, so two instances differ even inside one process.
    holder_ = newRowID();
}

Notifier::~Notifier() = default;

// The switch has no default label, which lets a compiler point out an enumerator added without a
// name; a value outside the enum falls through to "unknown".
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

// Each counter is read on its own with relaxed order, so a total taken while drops are being
// counted may mix older and newer values.
std::uint64_t Notifier::Dropped() const {
    std::uint64_t total = 0;
    for (const auto& count : dropped_) {
        total += count.load(std::memory_order_relaxed);
    }
    return total;
}

// The enum value is the index into dropped_, so a new reason needs a slot in that array. The
// counters are atomic, so no lock is needed for this.
void Notifier::drop(DropReason reason, std::uint64_t count) {
    dropped_[static_cast<std::size_t>(reason)].fetch_add(count, std::memory_order_relaxed);
}

// The sink runs with warn_mu_ held, which keeps lines from different threads apart; a sink must
// therefore not call back into warn or WarnOnce.
void Notifier::warn(std::string_view line) {
    std::lock_guard lock(warn_mu_);
    warn_(line);
}

// The key decides, not the text: once "deadman" has been reported, a later failure with a
// different error under that key stays quiet. It calls warn_ directly because it already holds the
// lock that warn would take.
void Notifier::WarnOnce(std::string_view key, std::string_view text) {
    std::lock_guard lock(warn_mu_);
    if (warned_.find(key) != warned_.end()) {
        return;
    }
    warned_.emplace(key);
    warn_(text);
}

std::string Notifier::newOutboxID() { return newRowID(); }

// The caller holds mu_ and has checked that the source is not tracked yet: the counter goes up
// whether or not emplace inserts. A false return means the entry was discarded and counted as
// dropped.
bool Notifier::trackLocked(AgentStreams& agent, std::string_view source, Tracked entry) {
    auto count = tracked_count_.find(std::string_view(agent.tenant_id));
    if (count == tracked_count_.end()) {
        count = tracked_count_.emplace(agent.tenant_id, 0).first;
    }
    // Counted per tenant, so that one tenant (or one agent listing thousands of bad sources)
    // cannot keep every other tenant's problems from being followed.
    if (count->second >= kMaxTracked) {
        drop(DropReason::kTrackedFull);
        return false;
    }
    agent.tracked.emplace(std::string(source), std::move(entry));
    ++count->second;
    return true;
}

// Counterpart of trackLocked, and the way entries should leave agent.tracked, since erasing one
// directly would leave the tenant's count too high. It invalidates the iterator and any reference
// to the entry, so loops take std::next first.
void Notifier::forgetLocked(AgentStreams& agent, TextMap<Tracked>::iterator it) {
    auto count = tracked_count_.find(std::string_view(agent.tenant_id));
    // A tenant whose last entry goes loses its counter too, so the map holds only tenants with
    // something tracked.
    if (count != tracked_count_.end() && --count->second == 0) {
        tracked_count_.erase(count);
    }
    agent.tracked.erase(it);
}

// The limit applies to one tenant's list, and a full list refuses the new alert rather than
// pushing out an old one. Callers that also store the alert need the result, so that a refused one
// is not written.
bool Notifier::pushLocked(const std::string& tenant_id, Alert alert) {
    std::vector<Alert>& list = outbox_[tenant_id];
    if (list.size() >= kMaxOutbox) {
        drop(DropReason::kOutboxFull);
        return false;
    }
    list.push_back(std::move(alert));
    return true;
}

// Snapshot of an entry as it is now; Load reads the same fields back, so a field added to one must
// be added to the other.
pgstore::TrackedAlertRow Notifier::rowOf(const AgentStreams& agent,
                                         std::string_view source,
                                         const Tracked& t) const {
    pgstore::TrackedAlertRow row;
    row.TenantID = agent.tenant_id;
    row.ProbeID = t.a.probe_id;
    row.Source = std::string(source);
    row.Probe = t.a.probe;
    row.Name = t.a.name;
    row.Health = std::string(monitor::Name(t.a.health));
    row.Worst = std::string(monitor::Name(t.a.worst));
    row.Category = t.a.category;
    row.Detail = t.a.detail;
    row.Since = t.a.since;
    row.Approx = t.a.approx;
    row.FirstSeen = t.first_seen;
    // There is no separate column for the fired flag: Load takes the presence of FiredAt as fired,
    // so a pending entry must leave it empty.
    if (t.fired) {
        row.FiredAt = t.fired_at;
    }
    row.LastNotif = setOrNone(t.last_notif);
    row.StoppedAt = t.stopped_at;
    return row;
}

// The alert must already have its due_id, which becomes the row's key. The phase is stored as its
// integer value, so renumbering the enum would change the meaning of rows already written.
static pgstore::DueAlertRow dueRowOf(const std::string& tenant_id, const Alert& alert) {
    pgstore::DueAlertRow row;
    row.ID = alert.due_id;
    row.TenantID = tenant_id;
    row.ProbeID = alert.probe_id;
    row.Phase = static_cast<int>(alert.phase);
    row.Agent = alert.agent;
    row.Probe = alert.probe;
    row.Source = alert.source;
    row.Name = alert.name;
    row.Health = std::string(monitor::Name(alert.health));
    row.Worst = std::string(monitor::Name(alert.worst));
    row.Category = alert.category;
    row.Detail = alert.detail;
    row.Since = alert.since;
    row.Approx = alert.approx;
    row.Dur = alert.dur;
    row.Streams = alert.streams;
    return row;
}

// Marks a stream whose row must be rewritten or deleted. The generation grows with each mark,
// shared with the agents' marks, so a stream marked again while a write is under way carries a
// higher number than the one that was taken.
void Notifier::dirtyLocked(std::string_view probe_id, std::string_view source) {
    dirty_streams_[StreamKey(probe_id, source)] = ++generation_;
}

void Notifier::dirtyAgentLocked(const std::string& probe_id) {
    dirty_agents_[probe_id] = ++generation_;
}

// Turns the marks into rows without clearing them. The generations copied to streams and agents
// let the caller recognise, after the write, which marks have not moved since.
void Notifier::takeDirtyLocked(pgstore::FlushWrites& writes,
                               std::vector<std::pair<StreamKey, std::uint64_t>>& streams,
                               std::vector<std::pair<std::string, std::uint64_t>>& agents) {
    // The mark says only that something changed; the row is built from the state at this moment. A
    // stream marked three times gives one row, and one that is no longer tracked, or whose agent
    // is unknown, gives a deletion.
    for (const auto& [key, generation] : dirty_streams_) {
        streams.emplace_back(key, generation);
        auto agent = streams_.find(std::string_view(key.first));
        if (agent != streams_.end()) {
            auto it = agent->second.tracked.find(std::string_view(key.second));
            if (it != agent->second.tracked.end()) {
                writes.Alerts.Tracked.push_back(rowOf(agent->second, key.second, it->second));
                continue;
            }
        }
        writes.Alerts.Untracked.push_back({key.first, key.second});
    }
    for (const auto& [probe_id, generation] : dirty_agents_) {
        agents.emplace_back(probe_id, generation);
        auto state = agents_.find(probe_id);
        // An agent missing from agents_ is no longer silent, so its stored row is to be deleted.
        if (state == agents_.end()) {
            writes.AgentsGone.push_back(probe_id);
            continue;
        }
        pgstore::SilentAgentRow row;
        row.TenantID = state->second.tenant_id;
        row.ProbeID = probe_id;
        row.Name = state->second.name;
        row.LastSeen = state->second.last_seen;
        row.Announced = state->second.announced;
        row.LastNotif = setOrNone(state->second.last_notif);
        writes.Agents.push_back(std::move(row));
    }
}

// Takes back what Observe returned when it was not stored. Only the keys are used: memory already
// holds the change, perhaps with newer ones on top, so marking the streams lets the next
// takeDirtyLocked write their current state.
void Notifier::Unstored(const pgstore::AlertWrites& writes) {
    std::lock_guard lock(mu_);
    for (const pgstore::TrackedAlertRow& row : writes.Tracked) {
        dirtyLocked(row.ProbeID, row.Source);
    }
    for (const pgstore::AlertKey& key : writes.Untracked) {
        dirtyLocked(key.ProbeID, key.Source);
    }
    // The due alerts stay in the outbox; the flush that composes them finds no row to delete.
}

// Rebuilds the in-memory state from the store and must finish before the loop starts. Without an
// alert store there is nothing to restore, which counts as success; on a read error memory is left
// untouched.
platform::Status Notifier::Load(const platform::Context& ctx) {
    if (alert_store_ == nullptr) {
        return {};
    }
    auto snapshot = alert_store_->LoadAlertState(ctx);
    if (!snapshot) {
        return snapshot.error();
    }
    std::lock_guard lock(mu_);
    for (pgstore::TrackedAlertRow& row : snapshot->Tracked) {
        auto found = streams_.find(std::string_view(row.ProbeID));
        if (found == streams_.end()) {
            found = streams_.emplace(row.ProbeID, AgentStreams{}).first;
            found->second.tenant_id = row.TenantID;
            // Observe sets this on the agent's first report. Until then evaluate skips its
            // streams, so restored alarms neither fire nor remind on old knowledge.
            found->second.reported = false;
        }
        Tracked t;
        t.a.probe = std::move(row.Probe);
        t.a.probe_id = row.ProbeID;
        t.a.source = row.Source;
        t.a.name = std::move(row.Name);
        t.a.health = monitor::HealthFromName(row.Health);
        t.a.worst = monitor::HealthFromName(row.Worst);
        t.a.category = std::move(row.Category);
        t.a.detail = std::move(row.Detail);
        t.a.since = row.Since;
        t.a.approx = row.Approx;
        t.first_seen = row.FirstSeen;
        // These two lines undo the encoding of rowOf: a row with FiredAt is an announced alert,
        // one without is still waiting out its delay, measured from FirstSeen.
        t.fired = row.FiredAt.has_value();
        t.fired_at = row.FiredAt.value_or(Time{});
        t.last_notif = row.LastNotif.value_or(Time{});
        t.stopped_at = row.StoppedAt;
        (void)trackLocked(found->second, row.Source, std::move(t));
    }
    for (pgstore::SilentAgentRow& row : snapshot->Agents) {
        AgentState state;
        state.tenant_id = std::move(row.TenantID);
        state.name = std::move(row.Name);
        state.last_seen = row.LastSeen;
        state.announced = row.Announced;
        state.last_notif = row.LastNotif.value_or(Time{});
        agents_[row.ProbeID] = std::move(state);
    }
    for (pgstore::DueAlertRow& row : snapshot->Due) {
        Alert alert;
        alert.phase = static_cast<Phase>(row.Phase);
        alert.agent = row.Agent;
        alert.probe = std::move(row.Probe);
        alert.probe_id = std::move(row.ProbeID);
        alert.source = std::move(row.Source);
        alert.name = std::move(row.Name);
        alert.health = monitor::HealthFromName(row.Health);
        alert.worst = monitor::HealthFromName(row.Worst);
        alert.category = std::move(row.Category);
        alert.detail = std::move(row.Detail);
        alert.since = row.Since;
        alert.approx = row.Approx;
        alert.dur = row.Dur;
        alert.streams = row.Streams;
        // Keeps the stored id, so the alert stays tied to the row it came from instead of gaining
        // a second one.
        alert.due_id = std::move(row.ID);
        (void)pushLocked(row.TenantID, std::move(alert));
    }
    // The queues are the loop's, which has not started yet.
    for (pgstore::OutboxRow& row : snapshot->Outbox) {
        ChanQueue& queue = queues_[row.ChannelID];
        Queued queued;
        queued.m.Title = std::move(row.Title);
        queued.m.Body = std::move(row.Body);
        queued.m.URL = std::move(row.URL);
        // Keys and values come as two parallel lists; an unpaired tail of the longer one is
        // ignored instead of being read out of range.
        for (std::size_t i = 0; i < row.FieldKeys.size() && i < row.FieldValues.size(); ++i) {
            queued.m.Fields.push_back({std::move(row.FieldKeys[i]), std::move(row.FieldValues[i])});
        }
        queued.at = row.CreatedAt;
        // The alerts the message opened are owed again should it expire.
        for (const std::string& key : row.AlertKeys) {
            // Only the first slash splits, since a source may contain more: "p1/disk/a" gives
            // agent p1 and source "disk/a". A key without a slash, such as "p1", is taken whole
            // with an empty source and the flag set.
            const std::size_t slash = key.find('/');
            if (slash == std::string::npos) {
                queued.openings.push_back({key, {}, true});
            } else {
                queued.openings.push_back({key.substr(0, slash), key.substr(slash + 1), false});
            }
        }
        queued.id = std::move(row.ID);
        queued.attempts = row.Attempts;
        // Only the first row met for a channel sets the queue's wait; later rows for it just line
        // up behind, in the snapshot's order.
        if (queue.msgs.empty()) {
            // The queue waits as its oldest message did, with the backoff its failures reached.
            queue.not_before = row.NotBefore;
            Duration backoff{};
            // Replays the doubling. With three attempts the backoff goes from zero to flush, then
            // twice flush, then four times flush, each step capped at kMaxBackoff; with no
            // attempts it stays zero.
            for (int attempt = 0; attempt < row.Attempts; ++attempt) {
                backoff = std::clamp<Duration>(backoff * 2, settings_.flush, kMaxBackoff);
            }
            queue.backoff = backoff;
        }
        queue.msgs.push_back(std::move(queued));
    }
    return {};
}

// Applies a batch to memory at once and returns the rows that belong with it. It does not write
// them itself; if they fail to be stored, Unstored marks the streams again. Without an alert store
// the returned lists stay empty.
pgstore::AlertWrites Notifier::Observe(const pgstore::Probe& probe, const event::Batch& batch) {
    pgstore::AlertWrites writes;
    const Time now = clock_->Now();
    const std::string& display = probe.Name.empty() ? batch.probe : probe.Name;
    const Duration max_age = settings_.max_age;
    const bool persist = alert_store_ != nullptr;

    // What allocates or formats is prepared before the lock is taken; under it there are only
    // lookups and updates, so ingest requests and the loop hold it briefly.
    struct PreparedEvent {
        // Points into the batch, which must outlive the call's use of it; the views in touched
        // rely on the same thing.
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
            // The age is computed and checked in the wide type before the narrowing below, so only
            // instants within max_age of now, in either direction, are converted.
            const Duration age = platform::WideTime(now) - e.at;
            if (age > max_age || age < -max_age) {
                continue;
            }
            prepared.at = e.at.ToTime();
            // An agent may resend a batch after a lost answer, so transitions are deduplicated
            // by agent, stream and instant.
            const std::int64_t seconds = e.at.UnixSeconds();
            const std::int32_t nanos = e.at.Nanos();
            // The key is the source, a separator, then 8 and 4 raw bytes: 17 bytes for the source
            // "disk". The numbers are in the machine's own byte order, which is fine as long as
            // the keys live only in this process.
            prepared.seen_key.reserve(e.source_id.size() + 1 + sizeof seconds + sizeof nanos);
            prepared.seen_key.append(e.source_id).push_back(kSep);
            prepared.seen_key.append(reinterpret_cast<const char*>(&seconds), sizeof seconds);
            prepared.seen_key.append(reinterpret_cast<const char*>(&nanos), sizeof nanos);
        }
        events.push_back(std::move(prepared));
    }

    // Common part of a new entry. Callers still have to set since and first_seen, on which the
    // delay depends; worst is filled in only when the alert fires.
    auto fresh = [&](const std::string& source, const std::string& name, Health health) {
        Tracked entry;
        entry.a.probe = display;
        entry.a.probe_id = probe.ID;
        entry.a.source = source;
        entry.a.name = name;
        entry.a.health = health;
        return entry;
    };
    // Works on a copy, so the tracked entry keeps its own phase and duration. The length runs up
    // to now; a caller that knows a better end overwrites dur.
    auto ended = [&](const Tracked& t, Phase phase) {
        Alert alert = t.a;
        alert.phase = phase;
        alert.dur = now - t.first_seen;
        return alert;
    };
    // The streams whose followed alert changed; their rows go with the batch.
    std::vector<std::string_view> touched;
    // The set weeds out repeats while the vector keeps the order of first touch, so a stream
    // changed by five events yields one row.
    std::unordered_set<std::string_view> touched_once;
    auto touch = [&](std::string_view source) {
        if (persist && touched_once.insert(source).second) {
            touched.push_back(source);
        }
    };

    std::lock_guard lock(mu_);
    auto found_agent = streams_.find(std::string_view(probe.ID));
    if (found_agent == streams_.end()) {
        found_agent = streams_.emplace(probe.ID, AgentStreams{}).first;
        found_agent->second.tenant_id = probe.TenantID;
    }
    AgentStreams& agent = found_agent->second;
    agent.reported = true;
    // A due alert the batch caused is stored with it, so that it is delivered after a crash.
    auto due = [&](Alert alert) {
        // The row is built before the alert is moved into the outbox but kept only if the outbox
        // took it; otherwise the store would hold an alert that memory has already counted as
        // dropped.
        if (persist) {
            alert.due_id = newRowID();
            pgstore::DueAlertRow row = dueRowOf(agent.tenant_id, alert);
            if (pushLocked(agent.tenant_id, std::move(alert))) {
                writes.Due.push_back(std::move(row));
            }
            return;
        }
        (void)pushLocked(agent.tenant_id, std::move(alert));
    };

    // Events are applied in batch order, and the iterator is looked up again for each, because an
    // earlier event may have added or erased the entry.
    for (PreparedEvent& prepared : events) {
        const event::Event& e = *prepared.event;
        auto it = agent.tracked.find(std::string_view(e.source_id));
        // Stops and removals carry no dedup key and need none: a repeated stop leaves the first
        // stopped_at, and a repeated removal finds no entry.
        if (prepared.kind == event::Kind::kStop) {
            if (it == agent.tracked.end()) {
                continue;
            }
            touch(e.source_id);
            if (it->second.fired) {
                // The first stop counts. Overwriting it on each repeat would keep pushing back the
                // closing that evaluate does after for_dur.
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
            touch(e.source_id);
            // Only an announced alert is owed an ending; a pending one is forgotten in silence, as
            // nobody was told it began.
            if (it->second.fired) {
                Alert alert = ended(it->second, Phase::kUnwatched);
                alert.detail = "dado de baja";
                due(std::move(alert));
            }
            forgetLocked(agent, it);
            continue;
        }

        // The key is recorded before the transition is acted on, so a resent copy stops here and
        // cannot open, worsen or close anything again.
        auto [seen, inserted] = agent.seen.insert(std::move(prepared.seen_key));
        if (!inserted) {
            continue;
        }
        // Elements of an unordered set keep their address across rehashing.
        seen_order_.push_back({now, &agent, &*seen});

        const Health to = targetOf(e);
        // A fresh transition proves that the stream is being watched again, so the wait to close
        // it as stopped is called off.
        if (it != agent.tracked.end() && it->second.stopped_at) {
            it->second.stopped_at.reset();
            touch(e.source_id);
        }
        // A calm state ends whatever was followed, and the entry goes whether or not it had fired;
        // a later alarm starts a new one with its own delay.
        if (!Alarming(to)) {
            if (it != agent.tracked.end()) {
                touch(e.source_id);
                if (it->second.fired) {
                    // The outage lasted until the transition: one that ended while the server
                    // was stopped is told with its own length, not up to the restart.
                    Alert alert = ended(it->second, Phase::kResolved);
                    // With first_seen 10:00, a recovery at 10:20 and the batch arriving at 12:00,
                    // the length told is 20 minutes, not two hours. A recovery time outside that
                    // span is not used and the length runs to now.
                    if (prepared.at > it->second.first_seen && prepared.at < now) {
                        alert.dur = prepared.at - it->second.first_seen;
                    }
                    due(std::move(alert));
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
            // The delay counts from the event, not its arrival: an alarm of 10:00 that arrives at
            // 10:04 with a five-minute for_dur is due at 10:05.
            entry.first_seen = prepared.at;
            if (trackLocked(agent, e.source_id, std::move(entry))) {
                touch(e.source_id);
            }
            continue;
        }
        Tracked& t = it->second;
        // Read before health is overwritten below, as the comparison for a worsening needs the
        // previous rank.
        const int old_rank = AlarmRank(t.a.health);
        if (t.a.health != to || t.a.category != e.category || t.a.detail != e.detail) {
            touch(e.source_id);
        }
        // first_seen is not touched, so a pending problem that changes severity or detail keeps
        // its timer instead of starting over.
        t.a.health = to;
        t.a.category = e.category;
        t.a.detail = e.detail;
        if (t.fired) {
            // Taken before worst is raised, so the alert can carry both the level known until now
            // and the new one.
            const Health announced = t.a.worst;
            t.a.worst = worseOf(t.a.worst, to);
            // Compared with the previous state, not the worst: ranks going 1, 2, 1, 2 after firing
            // give two worsening alerts. A drop to a lower but still alarming rank is recorded
            // without an alert.
            if (AlarmRank(to) > old_rank) {
                Alert worse = ended(t, Phase::kWorse);
                worse.announced = announced;
                due(std::move(worse));
                // Counts as a notice, so the next reminder waits a full repeat interval from here.
                t.last_notif = now;
            }
        }
    }

    // Every report carries the agent's heartbeat; an empty one says it watches nothing now.
    {
        agent.streams = static_cast<int>(batch.heartbeat.size());
        agent.heartbeat_at = now;
        // Numbers this report. Listed streams below are stamped with it, so an entry whose stamp
        // differs from agent.heartbeats was absent from the latest report.
        const std::uint64_t heartbeat = ++agent.heartbeats;
        for (const event::StreamState& state : batch.heartbeat) {
            const Health health = monitor::HealthFromName(state.health);
            const bool alarming = Alarming(health);
            auto it = agent.tracked.find(std::string_view(state.source_id));
            if (it != agent.tracked.end()) {
                // Covers a recovery whose transition never arrived. The heartbeat gives no instant
                // for it, so the length runs up to now.
                if (!alarming) {
                    touch(state.source_id);
                    if (it->second.fired) {
                        due(ended(it->second, Phase::kResolved));
                    }
                    forgetLocked(agent, it);
                } else {
                    // An alarming listing refreshes only the stamp, the stop mark and a missing
                    // name; health, category and detail stay as the transitions left them.
                    it->second.listed = heartbeat;
                    if (it->second.stopped_at) {
                        it->second.stopped_at.reset();
                        touch(state.source_id);
                    }
                    if (it->second.a.name.empty() && !state.name.empty()) {
                        it->second.a.name = state.name;
                        touch(state.source_id);
                    }
                }
            } else if (alarming) {
                // The alarm is known only from the heartbeat, so its real start is unknown: it is
                // dated now and marked approximate, and the full delay runs from here.
                Tracked entry = fresh(state.source_id, state.name, health);
                entry.a.since = now;
                entry.a.approx = true;
                entry.first_seen = now;
                entry.listed = heartbeat;
                if (trackLocked(agent, state.source_id, std::move(entry))) {
                    touch(state.source_id);
                }
            }
        }
    }

    // Rows are built last so that each holds the final state after the events and the heartbeat. A
    // stream that alarmed and recovered within this batch ends as a deletion, even if no row for
    // it was ever stored.
    for (std::string_view source : touched) {
        auto it = agent.tracked.find(source);
        if (it != agent.tracked.end()) {
            writes.Tracked.push_back(rowOf(agent, source, it->second));
        } else {
            writes.Untracked.push_back({probe.ID, std::string(source)});
        }
    }
    return writes;
}

// Brings agents_ in line with the listing, queues the alerts for agents going silent or returning,
// and returns those silent now so that evaluate leaves their streams alone. The caller holds mu_
// and has set started_.
std::set<std::string> Notifier::checkAgentsLocked(const std::vector<pgstore::ProbeInfo>& probes,
                                                  const std::set<std::string>& maintenance,
                                                  Time now) {
    std::set<std::string> silent;
    std::unordered_set<std::string_view> qualifying;
    const Time started = *started_;
    // The timeout plus the usual delay: with three and two minutes, an agent is silent once more
    // than five have passed.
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
        // An agent that is revoked or has never reported is left out of qualifying, so the sweep
        // at the end also drops any state kept for it.
        if (p.Revoked || !p.LastSeen) {
            continue;
        }
        qualifying.insert(p.ID);
        const Time last = *p.LastSeen;
        // Silence is counted from the start at the earliest. With a start at 10:00, a last report
        // at 09:00 and a limit of five minutes, the agent is not taken as silent until after
        // 10:05.
        const Time effective = std::max(last, started);
        auto state = agents_.find(p.ID);
        // An agent held silent stays so until it reports again, also during the start-up grace
        // after a restart (its state was kept across it).
        const bool reported_since = state != agents_.end() && last > state->second.last_seen;
        if (now - effective > limit || (state != agents_.end() && !reported_since)) {
            silent.insert(p.ID);
            if (state == agents_.end()) {
                // Not recorded during maintenance, though still returned as silent. If the silence
                // outlasts the window, the first pass after it finds no state and opens the alert
                // then.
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
                dirtyAgentLocked(p.ID);
            } else if (state->second.announced && settings_.repeat > Duration::zero() &&
                       now - state->second.last_notif >= settings_.repeat) {
                // Only announced agents reach this, and moving last_notif makes the next reminder
                // wait another full interval.
                state->second.last_notif = now;
                pushLocked(p.TenantID, agentAlert(p, Phase::kStill, last));
                dirtyAgentLocked(p.ID);
            }
        } else if (state != agents_.end()) {
            if (state->second.announced) {
                Alert alert = agentAlert(p, Phase::kResolved, last);
                // The stored last_seen is frozen when the silence is recorded, so it marks the
                // start of the gap: 10:00 stored and 10:30 now listed give an outage of 30
                // minutes, whenever this pass runs.
                alert.since = state->second.last_seen;
                alert.dur = last - state->second.last_seen;
                pushLocked(p.TenantID, std::move(alert));
            }
            agents_.erase(state);
            dirtyAgentLocked(p.ID);
        }
    }
    // Revoked, deleted or never reported: nothing more to say about them.
    for (auto it = agents_.begin(); it != agents_.end();) {
        if (qualifying.count(it->first) == 0) {
            dirtyAgentLocked(it->first);
            it = agents_.erase(it);
        } else {
            ++it;
        }
    }
    return silent;
}

// tracking must have been collected before probes was listed. An agent that gained its first alert
// after that is skipped here, as it may be too new for the listing; the next pass judges it.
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
            // Marked before the erase, while it->first is still valid; takeDirtyLocked will then
            // find no entry and delete the row.
            dirtyLocked(agent_id, it->first);
            auto next = std::next(it);
            forgetLocked(agent, it);
            it = next;
        }
    }
}

// Run by evaluate when a server that was not leading starts to lead. The store is read before mu_
// is taken, so a slow read does not hold up Observe.
void Notifier::takeOver(const platform::Context& ctx, Time now) {
    // The silent agents as the last leader left them, so that what it announced stays announced
    // and its agents come back with a "VOLVIÓ" from here.
    std::optional<std::vector<pgstore::SilentAgentRow>> agents;
    if (alert_store_ != nullptr) {
        if (auto snapshot = alert_store_->LoadAlertState(ctx); snapshot) {
            agents = std::move(snapshot->Agents);
        } else {
            WarnOnce("takeover", fmt::format("aviso: notify: no pude leer los agentes silenciosos "
                                             "al tomar el liderazgo: {}",
                                             snapshot.error().Text()));
        }
    }
    std::lock_guard lock(mu_);
    if (agents) {
        // The stored agents replace the ones in memory, which may date from an earlier term. If
        // the read failed this is skipped and the old map stays.
        agents_.clear();
        for (pgstore::SilentAgentRow& row : *agents) {
            AgentState state;
            state.tenant_id = std::move(row.TenantID);
            state.name = std::move(row.Name);
            state.last_seen = row.LastSeen;
            state.announced = row.Announced;
            state.last_notif = row.LastNotif.value_or(Time{});
            agents_[row.ProbeID] = std::move(state);
        }
    }
    // The start-up grace counts from the takeover: an agent already silent then is followed
    // but never announced, so a failover does not announce every quiet agent.
    started_ = now;
}

DueAlerts Notifier::Evaluate(const platform::Context& ctx) { return evaluate(ctx, clock_->Now()); }

// One pass in a fixed order: leadership, store reads without the lock, then under it closing
// agents that are gone, judging silent ones, and walking the streams. The silent set must be ready
// before the walk, which skips those agents.
DueAlerts Notifier::evaluate(const platform::Context& ctx, Time now) {
    // With no leading callback set, the server counts as the leader.
    const bool leads = !leading_ || leading_();
    if (!led_) {
        // The first pass: a server that leads from its start has loaded what the last one left.
        led_ = leads;
    }
    // True only on a change from not leading to leading. led_ is updated right after, so the
    // takeover is not repeated on each later pass.
    if (leads && !*led_) {
        takeOver(ctx, now);
    }
    led_ = leads;
    {
        std::lock_guard lock(mu_);
        // Set once on the first pass, unless takeOver has already set it; checkAgentsLocked
        // dereferences it.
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
    // The check for silent agents is for the leader alone and is switched off by a zero timeout;
    // closing the alerts of gone agents below does not depend on it.
    const bool deadman = leads && probes_ != nullptr && settings_.agent_timeout > Duration::zero();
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
    // The listing is read only when one of its two uses needs it. On failure listed stays empty,
    // and no agent is taken as gone merely because it could not be read.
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
        // timers keep running and a problem that outlasts the window fires right after it. So
        // are those loaded at the start until the agent reports here.
        if (agent.tracked.empty() || !agent.reported || silent.count(agent_id) > 0 ||
            maintenance.count(agent_id) > 0) {
            continue;
        }
        // The iterator moves at the bottom, except where an entry is erased: there it jumps to the
        // saved successor and skips the increment.
        for (auto it = agent.tracked.begin(); it != agent.tracked.end();) {
            Tracked& t = it->second;
            if (!t.fired && !t.stopped_at) {
                // A zero for_dur fires on the first pass after the alarm. An entry whose delay ran
                // out during maintenance fires on the first pass that no longer skips its agent.
                if (now - t.first_seen >= settings_.for_dur) {
                    t.fired = true;
                    t.fired_at = now;
                    t.last_notif = now;
                    dirtyLocked(agent_id, it->first);
                    // worst starts at the level being announced; what the stream went through
                    // while pending does not count. Observe raises it from here on.
                    t.a.worst = t.a.health;
                    pushLocked(agent.tenant_id, t.a);
                }
            } else if (t.fired && !t.stopped_at) {
                // A zero repeat turns reminders off; otherwise the interval runs from the last
                // notice, be it the opening, a worsening or an earlier reminder.
                if (settings_.repeat > Duration::zero() && now - t.last_notif >= settings_.repeat) {
                    t.last_notif = now;
                    dirtyLocked(agent_id, it->first);
                    Alert alert = t.a;
                    alert.phase = Phase::kStill;
                    alert.dur = now - t.first_seen;
                    pushLocked(agent.tenant_id, std::move(alert));
                }
            } else if (t.fired) {
                // Stopped: no longer watched once the agent has reported for a while without
                // listing the stream.
                const Time stopped = *t.stopped_at;
                // Time alone is not enough: the agent must also have reported at least for_dur
                // after the stop. With a stop at 10:00 and five minutes, a last report at 10:04
                // keeps the alert open at 10:30; one at 10:05 that omits the stream closes it.
                if (agent.heartbeat_at && now - stopped >= settings_.for_dur &&
                    *agent.heartbeat_at - stopped >= settings_.for_dur &&
                    t.listed != agent.heartbeats) {
                    Alert alert = t.a;
                    alert.phase = Phase::kUnwatched;
                    alert.detail = "pausado o detenido en el agente";
                    alert.dur = now - t.first_seen;
                    pushLocked(agent.tenant_id, std::move(alert));
                    dirtyLocked(agent_id, it->first);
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
    // seen_order_ is in arrival order, so the scan ends at the first recent key. The set entry is
    // erased before the queue item, since the item's pointer is what finds it; erasing by iterator
    // avoids passing a view of the string being destroyed.
    while (!seen_order_.empty() && seen_order_.front().at < cutoff) {
        const Seen& oldest = seen_order_.front();
        oldest.agent->seen.erase(oldest.agent->seen.find(std::string_view(*oldest.key)));
        seen_order_.pop_front();
    }

    // Hands over everything queued since the last pass, including what Observe added, and leaves
    // outbox_ empty for the next one.
    due.outbox.swap(outbox_);
    for (const auto& [tenant_id, alerts] : due.outbox) {
        for (const Alert& alert : alerts) {
            // Stream counts are looked up once per agent, here under the lock, so the caller need
            // not read streams_ later. Agent alerts are skipped because they already carry their
            // own count.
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
