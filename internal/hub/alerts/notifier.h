// The notifier: follows stream problems and silent agents from what agents report, decides when
// each deserves a chat message, and delivers grouped messages to every tenant's Telegram
// channels. It never reads event history: its state is what it saw, kept in the AlertStore when
// it has one (alerts followed and announced, silent agents, due alerts, the outbox of messages),
// so a restart neither repeats nor forgets an alert. Sees the store only through NotifyStore,
// AlertStore, ProbeLister and MaintenanceSource, and the bot only through hub::ChatSeer; never
// depends on ingest, bot or web.
//
// Construction:
//
//     NotifierSettings settings;                // forDur 3 min, flush 30 s, repeat 4 h,
//     settings.for_dur = notify_for;            // maxAge 15 min, agentTimeout 0 (off)
//     settings.agent_timeout = agent_timeout;
//     settings.base_url = public_url;           // trailing "/" trimmed
//     NotifierDeps deps;
//     deps.probes = &lister;                    // optional: the silent-agent check needs it
//     deps.maintenance = &store;                // optional: no windows without it
//     deps.alerts = &store;                     // optional: state in memory only without it
//     deps.clock = &clock;                      // optional: the system clock
//     deps.client = telegram_client;            // optional: chat::DefaultClient()
//     deps.warn = sink;                         // optional: one line each to stderr
//     Notifier notifier(notify_store, settings, deps);
//     notifier.Load(ctx);                       // with an AlertStore: what it knew before
//     notifier.SetChatSeer(&bot);               // optional, when the Telegram bot runs
//     std::jthread loop([&](std::stop_token stop) { notifier.Run(ctx, stop); });
//
// The ingest handler calls Observe (any thread, never blocked by the loop's network or store
// work); the dashboard calls SendTest and Discover (any thread). Run and Flush belong to one loop
// thread. Every referenced object must outlive the notifier, and the notifier its loop.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/event/wire.h"
#include "internal/hub/alerts/compose.h"
#include "internal/hub/alerts/service.h"
#include "internal/hub/batch_observer.h"
#include "internal/hub/chat_seer.h"
#include "internal/hub/stores.h"
#include "internal/notify/chat/chat.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/times.h"

namespace telvora::hub::alerts {

struct NotifierSettings {
    // A problem must last this long before its first message; 0 = at once. Negative keeps 3 min.
    platform::Duration for_dur = std::chrono::minutes(3);
    // The grouping window (period of the loop) and the shortest retry delay. Zero or negative
    // keeps 30 s.
    platform::Duration flush = std::chrono::seconds(30);
    // Reminder interval for what stays open; 0 = none. Negative keeps 4 h.
    platform::Duration repeat = std::chrono::hours(4);
    // Older events are ignored and older queued messages discarded. Zero or negative keeps 15 min.
    platform::Duration max_age = std::chrono::minutes(15);
    // Silence threshold of the dead-man switch; 0 or less turns it off.
    platform::Duration agent_timeout{};
    // The public dashboard address, the link of every message.
    std::string base_url{};
    // Channels drained at once per flush, each queue still in order.
    int senders = 8;
};

struct NotifierDeps {
    ProbeLister* probes = nullptr;
    MaintenanceSource* maintenance = nullptr;
    AlertStore* alerts = nullptr;
    const platform::Clock* clock = nullptr;
    std::shared_ptr<chat::Client> client;
    // Receives each warning or notice as one line without its newline; called from several
    // threads, one call at a time.
    std::function<void(std::string_view line)> warn;
    // Whether this server leads the servers on its database (always, when unset). Only the
    // leader checks for silent agents: every server reads the same last reports, and two would
    // announce each agent twice.
    std::function<bool()> leading;
};

// The alerts that fell due at one evaluation pass, and what composing them needs.
struct DueAlerts {
    // By tenant id, each tenant's alerts in the order they fell due.
    std::map<std::string, std::vector<Alert>> outbox;
    // Streams in the last heartbeat of the agents those stream alerts name, by agent id.
    std::unordered_map<std::string, int> streams;
};

// Why an alert or a message was discarded; the counts are on /metrics.
enum class DropReason : std::uint8_t {
    kTrackedFull = 0,  // a tenant already follows kMaxTracked alerts
    kOutboxFull = 1,   // a tenant's due alerts waiting for a flush are at kMaxOutbox
    kQueueFull = 2,    // a channel's queue was full: its oldest message goes
    kExpired = 3,      // not delivered within max_age
    kRefused = 4,      // Telegram refused the message for good
};
inline constexpr std::size_t kDropReasons = 5;

// "tracked_full", "outbox_full", "queue_full", "expired", "refused".
std::string_view DropReasonName(DropReason reason);

class Notifier final : public Observer, public NotifyService {
public:
    // Tracked alerts, and due alerts waiting for a flush, per tenant.
    static constexpr std::size_t kMaxTracked = 2000;
    static constexpr std::size_t kMaxOutbox = 2000;
    // Messages waiting per channel.
    static constexpr std::size_t kQueueCapacity = 50;
    static constexpr platform::Duration kMaxBackoff = std::chrono::minutes(5);
    // How long a claimed outbox row stays this sender's: longer than one send and the write of
    // its outcome can take. A row claimed by a sender that died waits this long.
    static constexpr platform::Duration kClaimFor = std::chrono::seconds(20);
    // Bound of writing a send's outcome, which does not end with the process context.
    static constexpr std::chrono::seconds kMarkTimeout{5};
    // How long sent and otherwise ended outbox rows are kept.
    static constexpr platform::Duration kOutboxKept = std::chrono::hours(24 * 7);

    Notifier(NotifyStore& store, NotifierSettings settings, NotifierDeps deps = {});
    ~Notifier() override;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    const NotifierSettings& Settings() const { return settings_; }

    // Reads the state kept in the AlertStore (nothing without one). Called once, before the
    // first Observe and the loop.
    platform::Status Load(const platform::Context& ctx);

    // A batch of an agent about to be stored: its events, then its heartbeat. The rows returned
    // (empty when the batch changed no alert, and always without an AlertStore) record the
    // change and commit with the batch.
    pgstore::AlertWrites Observe(const pgstore::Probe& probe, const event::Batch& batch) override;
    // The batch of these rows was not stored: the next flush writes the change.
    void Unstored(const pgstore::AlertWrites& writes) override;

    // One flush every settings.flush, the first one period after the start, until ctx is
    // cancelled or stop is requested.
    void Run(const platform::Context& ctx, std::stop_token stop = {});
    // One flush: evaluate, queue the due messages per channel, drain the queues.
    void Flush(const platform::Context& ctx);
    // The evaluation pass alone (maintenance, silent agents, firing, reminders, streams no
    // longer watched), handing over the due alerts. Flush runs it first.
    DueAlerts Evaluate(const platform::Context& ctx);

    platform::Status SendTest(const platform::Context& ctx,
                              const pgstore::ChannelConfig& channel) override;
    platform::Result<chat::Discovery> Discover(const platform::Context& ctx,
                                               std::string_view token) override;

    // The Telegram bot, asked first by Discover; null to detach.
    void SetChatSeer(ChatSeer* seer) { seer_.store(seer, std::memory_order_release); }

    // Alerts and messages discarded for lack of room, by age or after a refusal: in all, and
    // for one reason.
    std::uint64_t Dropped() const;

    // When the last flush stored what it decided, and when Telegram last accepted a message
    // (Unix seconds; 0 for never): an outside monitor alerts on alerts that stopped flowing.
    std::int64_t LastFlush() const { return last_flush_.load(std::memory_order_relaxed); }
    std::int64_t LastSent() const { return last_sent_.load(std::memory_order_relaxed); }
    std::uint64_t Dropped(DropReason reason) const {
        return dropped_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
    }

    // Prints text the first time key is seen, never again.
    void WarnOnce(std::string_view key, std::string_view text);

private:
    // Lookups by std::string_view, so the ingest path builds no key to find an entry. Not
    // noexcept on purpose: libstdc++ then keeps each element's hash, so rehashing and probing a
    // bucket do not hash or compare whole keys again.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    template <typename Value>
    using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
    using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

    // A stream alert being followed.
    struct Tracked {
        Alert a;
        platform::Time first_seen{};
        bool fired = false;
        platform::Time fired_at{};
        platform::Time last_notif{};
        std::optional<platform::Time> stopped_at;
        // The agent's last heartbeat that listed this stream (see AgentStreams::heartbeats).
        std::uint64_t listed = 0;
    };
    // What one agent reported: its tracked alerts by source, the transitions already handled and
    // its last heartbeat.
    struct AgentStreams {
        std::string tenant_id;
        TextMap<Tracked> tracked;
        // Source, NUL, the event's instant in binary.
        TextSet seen;
        std::optional<platform::Time> heartbeat_at;
        // Heartbeats counted; a stream is in the last one when its listed equals this.
        std::uint64_t heartbeats = 0;
        // Entries of the last heartbeat.
        int streams = 0;
        // Alerts loaded at the start wait for the agent's first report to this server: a
        // replica that never receives its batches then neither reminds them nor writes them.
        bool reported = true;
    };
    struct Seen {
        platform::Time at;
        AgentStreams* agent;
        const std::string* key;
    };
    struct AgentState {
        std::string tenant_id;
        std::string name;
        platform::Time last_seen{};
        bool announced = false;
        platform::Time last_notif{};
    };
    // An alert a message opened: a stream (agent id and source) or a silent agent (no source).
    struct Opening {
        std::string probe_id;
        std::string source;
        bool agent = false;
        auto operator<=>(const Opening&) const = default;
    };
    struct Composed {
        chat::Message m;
        std::vector<Opening> openings;
    };
    struct Queued {
        chat::Message m;
        platform::Time at{};
        std::vector<Opening> openings;
        // The outbox row (with an AlertStore) and the sends tried so far.
        std::string id;
        int attempts = 0;
    };
    struct ChanQueue {
        std::deque<Queued> msgs;
        platform::Time not_before{};
        // A wait Telegram asked for (429) is kept to the second; a back-off is due at the flush
        // nearest to it.
        bool strict = false;
        platform::Duration backoff{};
        // Openings of alerts whose message expired or was pushed out: told again as reminders
        // once delivery works, if still open.
        std::set<Opening> owed;
        std::size_t overflowed = 0;
    };
    using StreamKey = std::pair<std::string, std::string>;  // agent id, source
    struct Drain;

    // All under mu_.
    // False when the tenant already has kMaxTracked alerts (counted as dropped).
    bool trackLocked(AgentStreams& agent, std::string_view source, Tracked entry);
    void forgetLocked(AgentStreams& agent, TextMap<Tracked>::iterator it);
    // False when the tenant's outbox is full (counted as dropped).
    bool pushLocked(const std::string& tenant_id, Alert alert);
    // The row of a followed alert, and marks of rows the next flush writes.
    pgstore::TrackedAlertRow rowOf(const AgentStreams& agent,
                                   std::string_view source,
                                   const Tracked& t) const;
    void dirtyLocked(std::string_view probe_id, std::string_view source);
    void dirtyAgentLocked(const std::string& probe_id);
    // Collects the dirty rows into writes, with the marks they clear once written.
    void takeDirtyLocked(pgstore::FlushWrites& writes,
                         std::vector<std::pair<StreamKey, std::uint64_t>>& streams,
                         std::vector<std::pair<std::string, std::uint64_t>>& agents);
    // This server now leads: silent agents from the store, and the start-up grace from now.
    void takeOver(const platform::Context& ctx, platform::Time now);
    void closeGoneLocked(const std::vector<pgstore::ProbeInfo>& probes,
                         const std::unordered_set<std::string>& tracking,
                         platform::Time now);
    std::set<std::string> checkAgentsLocked(const std::vector<pgstore::ProbeInfo>& probes,
                                            const std::set<std::string>& maintenance,
                                            platform::Time now);

    DueAlerts evaluate(const platform::Context& ctx, platform::Time now);
    // Puts alerts that could not be delivered back into the outbox, ahead of newer ones.
    void restore(DueAlerts& due);
    std::vector<Composed> messagesFor(const pgstore::ChannelConfig& channel,
                                      const std::vector<Alert>& alerts,
                                      const DueAlerts& due,
                                      platform::Time now) const;
    // Reminders of the owed openings that are still open, as this channel hears of them.
    std::vector<Composed> owedReminders(const pgstore::ChannelConfig& channel,
                                        const std::set<Opening>& owed,
                                        platform::Time now);
    void enqueue(const pgstore::ChannelConfig& channel,
                 Composed message,
                 platform::Time now,
                 pgstore::FlushWrites& writes);
    // Writes what the flush changed; false (and the flush undone where it must be) on failure.
    bool save(const platform::Context& ctx, DueAlerts& due, pgstore::FlushWrites& writes);
    void drop(DropReason reason, std::uint64_t count = 1);
    void drainAll(const platform::Context& ctx,
                  const std::unordered_map<std::string, const pgstore::ChannelConfig*>& channels,
                  platform::Time now);
    // Records the new state of an outbox row, kept for the next flush when it cannot be written.
    void change(pgstore::OutboxChange change);
    // Every message of a queue whose channel cannot be used ends as failed, for that reason.
    void failAll(const ChanQueue& queue, const std::string& reason, platform::Time now);
    // A fresh id for an outbox row.
    static std::string newOutboxID();
    void drainOne(const platform::Context& ctx, Drain& job, platform::Time now);
    bool migrate(const platform::Context& ctx,
                 const pgstore::ChannelConfig& channel,
                 std::string_view old_target,
                 std::string_view new_target);
    void record(const platform::Context& ctx,
                const pgstore::ChannelConfig& channel,
                platform::Time now,
                std::string_view text);
    void warn(std::string_view line);
    chat::Message testMessage(const pgstore::ChannelConfig& channel) const;

    NotifyStore& store_;
    NotifierSettings settings_;
    ProbeLister* probes_;
    MaintenanceSource* maintenance_;
    AlertStore* alert_store_;
    const platform::Clock* clock_;
    std::unique_ptr<platform::Clock> own_clock_;
    std::shared_ptr<chat::Client> client_;
    std::function<void(std::string_view)> warn_;
    std::function<bool()> leading_;
    std::atomic<ChatSeer*> seer_{nullptr};
    std::array<std::atomic<std::uint64_t>, kDropReasons> dropped_{};
    std::atomic<std::int64_t> last_flush_{0};
    std::atomic<std::int64_t> last_sent_{0};

    // The tracking state, one lock for all of it; never held across a store or network call.
    std::mutex mu_;
    TextMap<AgentStreams> streams_;                       // by agent id; entries are never erased
    TextMap<std::size_t> tracked_count_;                  // by tenant id
    std::map<std::string, std::vector<Alert>> outbox_;    // by tenant id
    std::deque<Seen> seen_order_;                         // oldest first
    std::unordered_map<std::string, AgentState> agents_;  // silent agents, by agent id
    std::optional<platform::Time> started_;
    // Whether the last evaluation pass ran as the leader; unset before the first. The loop's.
    std::optional<bool> led_;
    // Rows the next flush writes, with the generation of their last change.
    std::map<StreamKey, std::uint64_t> dirty_streams_;
    std::map<std::string, std::uint64_t> dirty_agents_;
    std::uint64_t generation_ = 0;

    std::mutex warn_mu_;
    std::set<std::string, std::less<>> warned_;

    // The delivery queues by channel id: the loop's alone.
    std::map<std::string, ChanQueue> queues_;
    // The outbox rows' sender name, and row states not yet written (senders add to it).
    std::string holder_;
    std::mutex unsaved_mu_;
    std::vector<pgstore::OutboxChange> unsaved_;
    std::optional<platform::Time> pruned_at_;

    // Wakes Run early when stop is requested.
    std::mutex run_mu_;
    std::condition_variable_any run_cv_;
};

}  // namespace telvora::hub::alerts
