// The notifier: follows stream problems and silent agents from what agents report, decides when
// each deserves a chat message, and delivers grouped messages to every tenant's Telegram
// channels. It never reads event history: its state is what it saw while running.
// Sees the store only through NotifyStore, ProbeLister and MaintenanceSource, and the bot only
// through hub::ChatSeer; never depends on ingest, bot or web.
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
//     deps.clock = &clock;                      // optional: the system clock
//     deps.client = telegram_client;            // optional: chat::DefaultClient()
//     deps.warn = sink;                         // optional: one line each to stderr
//     Notifier notifier(notify_store, settings, deps);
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
    const platform::Clock* clock = nullptr;
    std::shared_ptr<chat::Client> client;
    // Receives each warning or notice as one line without its newline; called from several
    // threads, one call at a time.
    std::function<void(std::string_view line)> warn;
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

    Notifier(NotifyStore& store, NotifierSettings settings, NotifierDeps deps = {});
    ~Notifier() override;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    const NotifierSettings& Settings() const { return settings_; }

    // A stored batch of an agent: its events, then its heartbeat.
    void Observe(const pgstore::Probe& probe, const event::Batch& batch) override;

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
    struct Drain;

    // All under mu_.
    void trackLocked(AgentStreams& agent, std::string_view source, Tracked entry);
    void forgetLocked(AgentStreams& agent, TextMap<Tracked>::iterator it);
    void pushLocked(const std::string& tenant_id, Alert alert);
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
    void enqueue(const std::string& channel_id, Composed message, platform::Time now);
    void drop(DropReason reason, std::uint64_t count = 1);
    void drainAll(const platform::Context& ctx,
                  const std::unordered_map<std::string, const pgstore::ChannelConfig*>& channels,
                  platform::Time now);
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
    const platform::Clock* clock_;
    std::unique_ptr<platform::Clock> own_clock_;
    std::shared_ptr<chat::Client> client_;
    std::function<void(std::string_view)> warn_;
    std::atomic<ChatSeer*> seer_{nullptr};
    std::array<std::atomic<std::uint64_t>, kDropReasons> dropped_{};

    // The tracking state, one lock for all of it; never held across a store or network call.
    std::mutex mu_;
    TextMap<AgentStreams> streams_;                       // by agent id; entries are never erased
    TextMap<std::size_t> tracked_count_;                  // by tenant id
    std::map<std::string, std::vector<Alert>> outbox_;    // by tenant id
    std::deque<Seen> seen_order_;                         // oldest first
    std::unordered_map<std::string, AgentState> agents_;  // silent agents, by agent id
    std::optional<platform::Time> started_;

    std::mutex warn_mu_;
    std::set<std::string, std::less<>> warned_;

    // The delivery queues by channel id: the loop's alone.
    std::map<std::string, ChanQueue> queues_;

    // Wakes Run early when stop is requested.
    std::mutex run_mu_;
    std::condition_variable_any run_cv_;
};

}  // namespace telvora::hub::alerts
