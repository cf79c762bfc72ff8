// Alert delivery: the notifier's loop, the per-channel queues with their retries, the test
// message and chat discovery. Tracking is in notifier.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "internal/hub/alerts/notifier.h"

namespace telvora::hub::alerts {

namespace {

using platform::Duration;
using platform::Time;

// How often a waiting loop looks at its context: a cancelled context cannot wake a wait.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

constexpr Duration kRetrySlack = std::chrono::seconds(1);

// The text shown on a channel after a failed delivery: the operator's hint first when there is
// one, then what Telegram said.
std::string deliveryErr(const chat::Error& error) {
    if (error.Api) {
        std::string hint = error.Hint();
        if (!hint.empty()) {
            return hint + " — " + error.Text();
        }
    }
    return error.Text();
}

}  // namespace

// One queue to drain in this flush, with the freshly read channel it belongs to.
struct Notifier::Drain {
    std::map<std::string, ChanQueue>::iterator queue;
    const pgstore::ChannelConfig* channel = nullptr;
    // The channel cannot be used: its queue goes.
    bool remove = false;
};

void Notifier::Run(const platform::Context& ctx, std::stop_token stop) {
    {
        std::lock_guard lock(mu_);
        if (!started_) {
            started_ = clock_->Now();
        }
    }
    using Steady = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Steady::duration>(settings_.flush);
    // Firings are counted from the start, like a ticker; a flush that overruns a period skips
    // it rather than running twice in a row.
    auto due = Steady::now() + period;
    while (true) {
        {
            std::unique_lock lock(run_mu_);
            while (!stop.stop_requested() && !ctx.Done() && Steady::now() < due) {
                const auto slice = std::min<Steady::duration>(due - Steady::now(), kWaitSlice);
                run_cv_.wait_for(lock, stop, slice, [] { return false; });
            }
        }
        if (stop.stop_requested() || ctx.Done()) {
            return;
        }
        Flush(ctx);
        while (due <= Steady::now()) {
            due += period;
        }
    }
}

void Notifier::Flush(const platform::Context& ctx) {
    const Time now = clock_->Now();
    DueAlerts due = evaluate(ctx, now);
    if (alert_store_ != nullptr && (!pruned_at_ || now - *pruned_at_ >= std::chrono::hours(1))) {
        // Ended outbox rows are kept a week, for later edits of and replies to what was sent.
        pruned_at_ = now;
        (void)alert_store_->PruneOutbox(ctx, now - kOutboxKept);
    }
    pgstore::FlushWrites writes;
    if (due.outbox.empty() && queues_.empty()) {
        // Nothing to deliver; a change of state (an agent held silent unannounced, a stop) is
        // still written.
        if (save(ctx, due, writes)) {
            last_flush_.store(platform::WideTime(now).UnixSeconds(), std::memory_order_relaxed);
        }
        return;
    }
    auto channels = store_.ListChannels(ctx, "");
    if (!channels) {
        warn(fmt::format("aviso: notify: no pude leer los canales: {}", channels.error().Text()));
        restore(due);
        return;
    }
    std::unordered_map<std::string, std::vector<const pgstore::ChannelConfig*>> by_tenant;
    std::unordered_map<std::string, const pgstore::ChannelConfig*> by_id;
    for (const pgstore::ChannelConfig& channel : *channels) {
        by_tenant[channel.TenantID].push_back(&channel);
        by_id[channel.ID] = &channel;
    }
    for (const auto& [tenant_id, alerts] : due.outbox) {
        auto found = by_tenant.find(tenant_id);
        if (found == by_tenant.end()) {
            continue;
        }
        for (const pgstore::ChannelConfig* channel : found->second) {
            if (!channel->Enabled) {
                continue;
            }
            for (Composed& message : messagesFor(*channel, alerts, due, now)) {
                enqueue(*channel, std::move(message), now, writes);
            }
        }
    }
    // The composed messages are stored with the alert changes that caused them before any is
    // sent, so a crash from here on repeats nothing and loses nothing.
    if (!save(ctx, due, writes)) {
        return;
    }
    last_flush_.store(platform::WideTime(now).UnixSeconds(), std::memory_order_relaxed);
    drainAll(ctx, by_id, now);
}

bool Notifier::save(const platform::Context& ctx, DueAlerts& due, pgstore::FlushWrites& writes) {
    if (alert_store_ == nullptr) {
        return true;
    }
    std::vector<std::pair<StreamKey, std::uint64_t>> streams;
    std::vector<std::pair<std::string, std::uint64_t>> agents;
    {
        std::lock_guard lock(mu_);
        takeDirtyLocked(writes, streams, agents);
    }
    for (const auto& [tenant_id, alerts] : due.outbox) {
        for (const Alert& alert : alerts) {
            if (!alert.due_id.empty()) {
                writes.DueDone.push_back(alert.due_id);
            }
        }
    }
    {
        std::lock_guard lock(unsaved_mu_);
        writes.Changes.insert(writes.Changes.begin(), unsaved_.begin(), unsaved_.end());
        unsaved_.clear();
    }
    platform::Status saved = alert_store_->SaveFlush(ctx, writes);
    if (!saved) {
        WarnOnce("save",
                 fmt::format("aviso: notify: no pude guardar los avisos; los reintento en cada "
                             "ronda hasta lograrlo: {}",
                             saved.error().Text()));
        // Undone as if the flush had not composed anything: the alerts go back to the outbox,
        // the new messages leave the queues (they are composed again), and the rows that
        // changed stay marked for the next flush.
        std::unordered_set<std::string_view> unsaved_messages;
        for (const pgstore::OutboxRow& row : writes.Queued) {
            unsaved_messages.insert(row.ID);
        }
        for (auto it = queues_.begin(); it != queues_.end();) {
            std::erase_if(it->second.msgs, [&](const Queued& queued) {
                return unsaved_messages.count(queued.id) > 0;
            });
            it = it->second.msgs.empty() && it->second.owed.empty() ? queues_.erase(it)
                                                                    : std::next(it);
        }
        {
            std::lock_guard lock(unsaved_mu_);
            unsaved_.insert(unsaved_.begin(), writes.Changes.begin(), writes.Changes.end());
        }
        restore(due);
        return false;
    }
    {
        std::lock_guard lock(warn_mu_);
        // A later failure is told again.
        if (auto said = warned_.find(std::string_view("save")); said != warned_.end()) {
            warned_.erase(said);
        }
    }
    std::lock_guard lock(mu_);
    for (const auto& [key, generation] : streams) {
        auto it = dirty_streams_.find(key);
        if (it != dirty_streams_.end() && it->second == generation) {
            dirty_streams_.erase(it);
        }
    }
    for (const auto& [probe_id, generation] : agents) {
        auto it = dirty_agents_.find(probe_id);
        if (it != dirty_agents_.end() && it->second == generation) {
            dirty_agents_.erase(it);
        }
    }
    return true;
}

void Notifier::restore(DueAlerts& due) {
    std::lock_guard lock(mu_);
    for (auto& [tenant_id, taken] : due.outbox) {
        std::vector<Alert>& list = outbox_[tenant_id];
        // The taken alerts are older than what arrived meanwhile, so they go first.
        taken.insert(taken.end(), std::make_move_iterator(list.begin()),
                     std::make_move_iterator(list.end()));
        if (taken.size() > kMaxOutbox) {
            drop(DropReason::kOutboxFull, taken.size() - kMaxOutbox);
            taken.resize(kMaxOutbox);
        }
        list = std::move(taken);
    }
}

std::vector<Notifier::Composed> Notifier::messagesFor(const pgstore::ChannelConfig& channel,
                                                      const std::vector<Alert>& alerts,
                                                      const DueAlerts& due,
                                                      Time now) const {
    const bool outages_only = channel.AlarmOn == "down";
    const int outage = AlarmRank(monitor::Health::kStalled);
    std::vector<Alert> agents;
    std::vector<Alert> streams;
    Composed agent_message;
    Composed stream_message;
    for (const Alert& alert : alerts) {
        if (alert.agent) {
            agents.push_back(alert);
            if (alert.phase == Phase::kOpen) {
                agent_message.openings.push_back({alert.probe_id, {}, true});
            }
            continue;
        }
        // An ending goes wherever the problem was announced at its worst.
        const int rank = AlarmRank(IsOpen(alert.phase) ? alert.health : alert.worst);
        if (outages_only ? rank < outage : rank == 0) {
            continue;
        }
        streams.push_back(alert);
        // A channel that hears only of outages was told nothing of the milder problem before
        // it: the worsening is its opening.
        if (outages_only && alert.phase == Phase::kWorse && AlarmRank(alert.announced) < outage) {
            streams.back().phase = Phase::kOpen;
        }
        if (streams.back().phase == Phase::kOpen) {
            stream_message.openings.push_back({alert.probe_id, alert.source, false});
        }
    }
    std::vector<Composed> messages;
    if (!agents.empty()) {
        agent_message.m = ComposeAgents(agents, channel.Tenant, now, settings_.base_url);
        messages.push_back(std::move(agent_message));
    }
    if (!streams.empty()) {
        const StreamsOf streams_of = [&](std::string_view probe_id) {
            auto found = due.streams.find(std::string(probe_id));
            return found == due.streams.end() ? 0 : found->second;
        };
        stream_message.m = Compose(streams, channel.Tenant, streams_of, now, settings_.base_url);
        messages.push_back(std::move(stream_message));
    }
    return messages;
}

std::vector<Notifier::Composed> Notifier::owedReminders(const pgstore::ChannelConfig& channel,
                                                        const std::set<Opening>& owed,
                                                        Time now) {
    DueAlerts due;
    std::vector<Alert>& alerts = due.outbox[channel.TenantID];
    {
        std::lock_guard lock(mu_);
        for (const Opening& opening : owed) {
            auto agent = streams_.find(std::string_view(opening.probe_id));
            if (opening.agent) {
                auto state = agents_.find(opening.probe_id);
                if (state == agents_.end() || !state->second.announced) {
                    continue;
                }
                Alert alert;
                alert.phase = Phase::kStill;
                alert.agent = true;
                alert.probe = state->second.name;
                alert.probe_id = opening.probe_id;
                alert.since = state->second.last_seen;
                alert.dur = now - state->second.last_seen;
                alert.streams = agent == streams_.end() ? 0 : agent->second.streams;
                alerts.push_back(std::move(alert));
                continue;
            }
            if (agent == streams_.end()) {
                continue;
            }
            auto tracked = agent->second.tracked.find(std::string_view(opening.source));
            if (tracked == agent->second.tracked.end() || !tracked->second.fired ||
                tracked->second.stopped_at) {
                continue;
            }
            Alert alert = tracked->second.a;
            alert.phase = Phase::kStill;
            alert.dur = now - tracked->second.first_seen;
            alerts.push_back(std::move(alert));
            due.streams.emplace(opening.probe_id, agent->second.streams);
        }
    }
    if (alerts.empty()) {
        return {};
    }
    std::vector<Opening> agent_openings;
    std::vector<Opening> stream_openings;
    for (const Alert& alert : alerts) {
        (alert.agent ? agent_openings : stream_openings)
            .push_back({alert.probe_id, alert.agent ? std::string() : alert.source, alert.agent});
    }
    std::vector<Composed> messages = messagesFor(channel, alerts, due, now);
    // Told again, they are still owed should this message be lost too. The agents' message,
    // when there is one, comes first.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const bool agents = i == 0 && !agent_openings.empty();
        messages[i].openings = agents ? agent_openings : stream_openings;
    }
    return messages;
}

void Notifier::enqueue(const pgstore::ChannelConfig& channel,
                       Composed message,
                       Time now,
                       pgstore::FlushWrites& writes) {
    ChanQueue& queue = queues_[channel.ID];
    if (queue.msgs.size() >= kQueueCapacity) {
        Queued& oldest = queue.msgs.front();
        if (!oldest.id.empty()) {
            // Pushed out before it was ever stored, it is not stored at all.
            auto unsaved =
                std::find_if(writes.Queued.begin(), writes.Queued.end(),
                             [&](const pgstore::OutboxRow& row) { return row.ID == oldest.id; });
            if (unsaved != writes.Queued.end()) {
                writes.Queued.erase(unsaved);
            } else {
                writes.Changes.push_back(
                    {oldest.id,
                     std::string(pgstore::kOutboxDropped),
                     oldest.attempts,
                     now,
                     fmt::format("la cola del canal se llenó ({})", kQueueCapacity),
                     {}});
            }
        }
        queue.owed.insert(oldest.openings.begin(), oldest.openings.end());
        queue.msgs.pop_front();
        ++queue.overflowed;
        drop(DropReason::kQueueFull);
    }
    Queued queued{std::move(message.m), now, std::move(message.openings), {}, 0};
    if (alert_store_ != nullptr) {
        queued.id = newOutboxID();
        pgstore::OutboxRow row;
        row.ID = queued.id;
        row.TenantID = channel.TenantID;
        row.ChannelID = channel.ID;
        for (const Opening& opening : queued.openings) {
            row.AlertKeys.push_back(opening.agent ? opening.probe_id
                                                  : opening.probe_id + "/" + opening.source);
        }
        row.Phase = queued.openings.empty() ? 0 : static_cast<int>(Phase::kOpen);
        row.Title = queued.m.Title;
        row.Body = queued.m.Body;
        row.URL = queued.m.URL;
        for (const chat::Field& field : queued.m.Fields) {
            row.FieldKeys.push_back(field.K);
            row.FieldValues.push_back(field.V);
        }
        row.CreatedAt = now;
        row.NotBefore = now;
        writes.Queued.push_back(std::move(row));
    }
    queue.msgs.push_back(std::move(queued));
}

void Notifier::drainAll(
    const platform::Context& ctx,
    const std::unordered_map<std::string, const pgstore::ChannelConfig*>& channels,
    Time now) {
    std::vector<Drain> jobs;
    for (auto it = queues_.begin(); it != queues_.end();) {
        auto found = channels.find(it->first);
        if (found == channels.end() || !found->second->Enabled) {
            // Deleted or disabled: its messages go with it.
            for (const Queued& queued : it->second.msgs) {
                change({queued.id,
                        std::string(pgstore::kOutboxDiscarded),
                        queued.attempts,
                        now,
                        "",
                        {}});
            }
            it = queues_.erase(it);
            continue;
        }
        jobs.push_back({it, found->second});
        ++it;
    }

    // Each queue is drained in order by one thread, a few queues at once, so a chat that hangs
    // until the client's timeout delays only its own messages.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t index = next.fetch_add(1); index < jobs.size();
             index = next.fetch_add(1)) {
            drainOne(ctx, jobs[index], now);
        }
    };
    {
        std::vector<std::jthread> helpers;
        // This thread is one of the senders.
        const std::size_t senders =
            std::min(jobs.size(), static_cast<std::size_t>(settings_.senders));
        for (std::size_t i = 1; i < senders; ++i) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer helpers; this thread still works through every queue
            }
        }
        work();
    }

    for (Drain& job : jobs) {
        if (job.remove || (job.queue->second.msgs.empty() && job.queue->second.owed.empty())) {
            queues_.erase(job.queue);
        }
    }
}

void Notifier::drainOne(const platform::Context& ctx, Drain& job, Time now) {
    ChanQueue& queue = job.queue->second;
    const pgstore::ChannelConfig& channel = *job.channel;
    std::string pending;

    const std::size_t expired = std::erase_if(queue.msgs, [&](const Queued& queued) {
        if (now - queued.at <= settings_.max_age) {
            return false;
        }
        queue.owed.insert(queued.openings.begin(), queued.openings.end());
        change({queued.id,
                std::string(pgstore::kOutboxExpired),
                queued.attempts,
                now,
                fmt::format("no se pudo entregar en {}", DurES(settings_.max_age)),
                {}});
        return true;
    });
    if (expired > 0) {
        drop(DropReason::kExpired, expired);
        pending = fmt::format("{} aviso(s) descartado(s): no se pudieron entregar en {}", expired,
                              DurES(settings_.max_age));
    }
    if (queue.overflowed > 0) {
        if (!pending.empty()) {
            pending += "; ";
        }
        pending += fmt::format("{} aviso(s) descartado(s): la cola del canal se llenó ({})",
                               queue.overflowed, kQueueCapacity);
        queue.overflowed = 0;
    }
    // A back-off is counted from one flush's clock read to another's: the flushes keep a steady
    // period, but their reads jitter by milliseconds, and a strict comparison would leave a
    // retry due now for the next window.
    const Duration slack =
        queue.strict ? Duration::zero() : std::min<Duration>(settings_.flush / 2, kRetrySlack);
    if (now + slack < queue.not_before) {
        if (!pending.empty()) {
            record(ctx, channel, now, pending);
        }
        return;
    }
    // Openings whose message was lost are told again, as reminders, while they are still open.
    if (!queue.owed.empty() && channel.SecretError.empty()) {
        for (Composed& reminder : owedReminders(channel, queue.owed, now)) {
            queue.msgs.push_back({std::move(reminder.m), now, std::move(reminder.openings), {}, 0});
        }
        queue.owed.clear();
    }
    if (queue.msgs.empty()) {
        if (!pending.empty()) {
            record(ctx, channel, now, pending);
        }
        return;
    }

    const std::string unusable_key = "unusable:" + channel.ID;
    if (!channel.SecretError.empty()) {
        // The token could not be read back: nothing can be sent until it is saved again.
        WarnOnce(unusable_key,
                 fmt::format("aviso: notify: el canal {} del cliente {} no se puede usar: {}",
                             channel.ID, channel.Tenant, channel.SecretError));
        record(ctx, channel, now, channel.SecretError);
        failAll(queue, channel.SecretError, now);
        job.remove = true;
        return;
    }
    auto built = chat::New(channel.Kind, channel.Target, channel.Secret, client_);
    if (!built) {
        WarnOnce(unusable_key,
                 fmt::format("aviso: notify: el canal {} del cliente {} no se puede usar: {}",
                             channel.ID, channel.Tenant, built.error().Text()));
        failAll(queue, built.error().Text(), now);
        job.remove = true;
        return;
    }
    std::unique_ptr<chat::Telegram> telegram = std::move(*built);
    std::string target = channel.Target;
    bool migrated = false;
    bool temporary = false;
    Duration retry_after{};
    std::chrono::steady_clock::duration attempt{};
    while (!queue.msgs.empty()) {
        Queued& head = queue.msgs.front();
        // A stored message is claimed before it is sent, so that no other sender delivers it
        // too. (A reminder of a lost opening is composed here and never stored.)
        if (!head.id.empty()) {
            auto claim = alert_store_->ClaimOutbox(ctx, head.id, holder_, now, now + kClaimFor);
            if (!claim) {
                WarnOnce("claim",
                         fmt::format("aviso: notify: no pude reservar un aviso para enviarlo; lo "
                                     "reintento en la próxima ronda: {}",
                                     claim.error().Text()));
                break;
            }
            if (*claim == pgstore::Claim::kGone) {
                queue.msgs.pop_front();  // another sender delivered or ended it
                continue;
            }
            if (*claim == pgstore::Claim::kBusy) {
                break;
            }
        }
        const auto attempt_started = std::chrono::steady_clock::now();
        const chat::Result<std::int64_t> sent = telegram->Deliver(ctx, head.m);
        attempt = std::chrono::steady_clock::now() - attempt_started;
        ++head.attempts;
        if (sent) {
            last_sent_.store(platform::WideTime(clock_->Now()).UnixSeconds(),
                             std::memory_order_relaxed);
            change(
                {head.id, std::string(pgstore::kOutboxSent), head.attempts, now, "", now, *sent});
            queue.msgs.pop_front();
            queue.backoff = Duration::zero();
            pending.clear();
            continue;
        }
        const chat::Error& error = sent.error();
        if (!error.MigrateTo.empty() && !migrated) {
            migrated = true;
            if (migrate(ctx, channel, target, error.MigrateTo)) {
                auto rebuilt = chat::New(channel.Kind, error.MigrateTo, channel.Secret, client_);
                if (rebuilt) {
                    target = error.MigrateTo;
                    telegram = std::move(*rebuilt);
                    continue;  // the same message, to the supergroup
                }
            }
        }
        pending = deliveryErr(error);
        warn(fmt::format("aviso: notify: canal {} ({}): {}", channel.ID, channel.Tenant,
                         error.Text()));
        if (!error.Api || error.Temporary()) {
            temporary = true;
            retry_after = error.RetryAfter;
            break;
        }
        // Refused for good (bad request, kicked, no rights): the next message may still pass.
        change({head.id, std::string(pgstore::kOutboxFailed), head.attempts, now, pending, {}});
        queue.msgs.pop_front();
        drop(DropReason::kRefused);
    }
    if (temporary) {
        queue.backoff = std::clamp<Duration>(queue.backoff * 2, settings_.flush, kMaxBackoff);
        queue.strict = retry_after > queue.backoff;
        // A send that failed only after a while (no answer within the client's bound) may still
        // be in Telegram's hands: its backoff counts from when it ended, so that the repeat does
        // not follow on its heels. Whole seconds only, so that a quick failure's retry stays due
        // at the tick it falls on, even when Telegram's delay is kept strictly.
        queue.not_before = now + std::chrono::floor<std::chrono::seconds>(attempt) +
                           std::max(queue.backoff, retry_after);
        if (!queue.msgs.empty()) {
            const Queued& head = queue.msgs.front();
            change({head.id,
                    std::string(pgstore::kOutboxPending),
                    head.attempts,
                    queue.not_before,
                    pending,
                    {}});
        }
    }
    record(ctx, channel, now, pending);
}

void Notifier::change(pgstore::OutboxChange change) {
    if (alert_store_ == nullptr || change.ID.empty()) {
        return;
    }
    // What Telegram did with a claimed row is written even while the server stops (the stop
    // waits for the loop): a row left claimed would wait for its claim to run out.
    const platform::Context ctx = platform::Context::Background().WithTimeout(kMarkTimeout);
    platform::Status changed = alert_store_->ChangeOutbox(ctx, {change});
    if (!changed) {
        WarnOnce("outbox",
                 fmt::format("aviso: notify: no pude asentar un envío; lo reintento en la próxima "
                             "ronda: {}",
                             changed.error().Text()));
        std::lock_guard lock(unsaved_mu_);
        unsaved_.push_back(std::move(change));
    }
}

void Notifier::failAll(const ChanQueue& queue, const std::string& reason, Time now) {
    for (const Queued& queued : queue.msgs) {
        change({queued.id, std::string(pgstore::kOutboxFailed), queued.attempts, now, reason, {}});
    }
}

bool Notifier::migrate(const platform::Context& ctx,
                       const pgstore::ChannelConfig& channel,
                       std::string_view old_target,
                       std::string_view new_target) {
    auto saved = store_.SaveChannel(ctx, Retargeted(channel, new_target));
    if (!saved) {
        warn(fmt::format(
            "aviso: notify: el grupo del canal {} pasó a supergrupo ({}) y no pude guardarlo: {}",
            channel.ID, new_target, saved.error().Text()));
        return false;
    }
    warn(fmt::format("notify: el grupo del canal {} ({}) pasó a supergrupo: chat_id {} → {}",
                     channel.ID, channel.Tenant, old_target, new_target));
    return true;
}

void Notifier::record(const platform::Context& ctx,
                      const pgstore::ChannelConfig& channel,
                      Time now,
                      std::string_view text) {
    auto recorded = store_.RecordDelivery(ctx, channel.TenantID, channel.ID, now, text);
    if (!recorded) {
        WarnOnce("record:" + channel.ID,
                 fmt::format("aviso: notify: no pude asentar la entrega del canal {}: {}",
                             channel.ID, recorded.error().Text()));
    }
}

chat::Message Notifier::testMessage(const pgstore::ChannelConfig& channel) const {
    chat::Message message;
    message.Title = "✅ telvora — prueba de avisos";
    message.Body = "Si estás leyendo esto, el canal quedó configurado.";
    message.URL = settings_.base_url;
    message.Fields.push_back({"Cliente", channel.Tenant});
    message.Fields.push_back({"Umbral", channel.AlarmOn == "down"
                                            ? "solo cortes (CAÍDO / DETENIDO)"
                                            : "cualquier problema (incluye DEGRADADO)"});
    const std::string reminder = settings_.repeat > Duration::zero()
                                     ? "cada " + DurES(settings_.repeat)
                                     : std::string("sin recordatorio");
    message.Fields.push_back(
        {"Cadencia", fmt::format("avisa si dura más de {} · agrupa {} · recuerda {}",
                                 DurES(settings_.for_dur), DurES(settings_.flush), reminder)});
    if (probes_ != nullptr && settings_.agent_timeout > Duration::zero()) {
        message.Fields.push_back(
            {"Agentes", "avisa si uno deja de reportar más de " +
                            DurES(settings_.agent_timeout + settings_.for_dur)});
    }
    return message;
}

platform::Status Notifier::SendTest(const platform::Context& ctx,
                                    const pgstore::ChannelConfig& channel) {
    const Time now = clock_->Now();
    if (!channel.SecretError.empty()) {
        record(ctx, channel, now, channel.SecretError);
        return platform::Error::New(channel.SecretError);
    }
    auto built = chat::New(channel.Kind, channel.Target, channel.Secret, client_);
    if (!built) {
        return built.error();
    }
    std::unique_ptr<chat::Telegram> telegram = std::move(*built);
    const chat::Message message = testMessage(channel);
    chat::Status sent = telegram->Send(ctx, message);
    if (!sent && !sent.error().MigrateTo.empty()) {
        const std::string new_target = sent.error().MigrateTo;
        if (migrate(ctx, channel, channel.Target, new_target)) {
            auto rebuilt = chat::New(channel.Kind, new_target, channel.Secret, client_);
            if (rebuilt) {
                sent = (*rebuilt)->Send(ctx, message);
            }
        }
    }
    const std::string text = sent ? std::string() : deliveryErr(sent.error());
    record(ctx, channel, now, text);
    if (!sent) {
        return platform::Error::New(text);
    }
    return {};
}

platform::Result<chat::Discovery> Notifier::Discover(const platform::Context& ctx,
                                                     std::string_view token) {
    const chat::Telegram telegram(std::string(token), "", client_);
    ChatSeer* seer = seer_.load(std::memory_order_acquire);
    if (seer != nullptr && seer->Polling(token)) {
        // The bot polls this token: reading updates here would race it, so its own record of
        // the chats it has seen answers instead.
        auto me = telegram.Me(ctx);
        if (!me) {
            return platform::Error::New(deliveryErr(me.error()));
        }
        return chat::Discovery{*me, seer->SeenChats(token)};
    }
    auto found = telegram.Discover(ctx);
    if (!found) {
        return platform::Error::New(deliveryErr(found.error()));
    }
    return std::move(*found);
}

}  // namespace telvora::hub::alerts
