// The notifier's state as rows: the stream alerts it follows, the agents it holds silent, the
// alerts due for the next grouping window and the outbox of composed messages per channel. Kept
// in the database so that a restart neither repeats nor forgets an alert. Plain records only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/times.h"

namespace telvora::pgstore {

// One stream alert being followed (alert_tracked).
struct TrackedAlertRow {
    std::string TenantID;
    std::string ProbeID;
    std::string Source;
    // The agent's display name and the stream's name.
    std::string Probe;
    std::string Name;
    // Health names: the latest known bad state, and the worst one announced.
    std::string Health;
    std::string Worst;
    std::string Category;
    std::string Detail;
    platform::Time Since{};
    bool Approx = false;
    platform::Time FirstSeen{};
    // When the first message was released; unset while the problem is pending.
    std::optional<platform::Time> FiredAt;
    std::optional<platform::Time> LastNotif;
    std::optional<platform::Time> StoppedAt;
};

// One agent held silent (alert_agents).
struct SilentAgentRow {
    std::string TenantID;
    std::string ProbeID;
    std::string Name;
    platform::Time LastSeen{};
    bool Announced = false;
    std::optional<platform::Time> LastNotif;
};

// One alert due at the next grouping window (alert_due), in the order it fell due.
struct DueAlertRow {
    std::string ID;  // a UUID chosen by the writer
    std::string TenantID;
    std::string ProbeID;
    int Phase = 0;
    bool Agent = false;
    std::string Probe;
    std::string Source;
    std::string Name;
    std::string Health;
    std::string Worst;
    std::string Category;
    std::string Detail;
    platform::Time Since{};
    bool Approx = false;
    platform::Duration Dur{};
    int Streams = 0;
};

struct AlertKey {
    std::string ProbeID;
    std::string Source;
};

// What one batch changed in the notifier's state, written in the batch's own transaction.
struct AlertWrites {
    std::vector<TrackedAlertRow> Tracked;  // new or changed
    std::vector<AlertKey> Untracked;       // no longer followed
    std::vector<DueAlertRow> Due;          // fell due

    bool Empty() const { return Tracked.empty() && Untracked.empty() && Due.empty(); }
};

// Outbox row states: waiting, claimed by a sender, and the ends a row can come to.
inline constexpr std::string_view kOutboxPending = "pending";
inline constexpr std::string_view kOutboxSending = "sending";
inline constexpr std::string_view kOutboxSent = "sent";
inline constexpr std::string_view kOutboxFailed = "failed";        // refused for good
inline constexpr std::string_view kOutboxExpired = "expired";      // too old to deliver
inline constexpr std::string_view kOutboxDropped = "dropped";      // pushed out of a full queue
inline constexpr std::string_view kOutboxDiscarded = "discarded";  // channel disabled or deleted

// One composed message for one channel (notify_outbox).
struct OutboxRow {
    std::string ID;  // a UUID chosen by the writer
    std::string TenantID;
    std::string ChannelID;
    // The alerts the message speaks of ("agent id/source"), and the phase of the first.
    std::vector<std::string> AlertKeys;
    int Phase = 0;
    std::string Title;
    std::string Body;
    std::string URL;
    std::vector<std::string> FieldKeys;
    std::vector<std::string> FieldValues;
    platform::Time CreatedAt{};
    platform::Time NotBefore{};
    int Attempts = 0;
    std::string State{kOutboxPending};
};

// A row's new state after a flush or a send.
struct OutboxChange {
    std::string ID;
    std::string State;
    int Attempts = 0;
    platform::Time NotBefore{};
    std::string Error;
    std::optional<platform::Time> SentAt;
    // The id Telegram gave the message sent; 0 when unknown. Later messages may edit or
    // answer it.
    std::int64_t MessageID = 0;
};

// The rows not yet delivered: waiting their turn (pending) or being sent (sending), and how
// long the oldest of them has waited (zero when none does).
struct OutboxWaiting {
    std::int64_t Pending = 0;
    std::int64_t Sending = 0;
    platform::Duration OldestAge{};
};

// Everything one flush writes, in one transaction.
struct FlushWrites {
    AlertWrites Alerts;
    std::vector<SilentAgentRow> Agents;   // new or changed
    std::vector<std::string> AgentsGone;  // agent ids no longer held silent
    std::vector<std::string> DueDone;     // due alerts composed or discarded
    std::vector<OutboxRow> Queued;        // new messages
    std::vector<OutboxChange> Changes;    // rows expired, dropped, discarded

    bool Empty() const {
        return Alerts.Empty() && Agents.empty() && AgentsGone.empty() && DueDone.empty() &&
               Queued.empty() && Changes.empty();
    }
};

// The state a notifier starts from.
struct AlertSnapshot {
    std::vector<TrackedAlertRow> Tracked;
    std::vector<SilentAgentRow> Agents;
    std::vector<DueAlertRow> Due;
    // Rows still waiting (pending, or claimed by a sender), oldest first.
    std::vector<OutboxRow> Outbox;
};

// What claiming a row before its send found.
enum class Claim {
    kClaimed,  // this sender holds it now
    kBusy,     // another live sender holds it
    kGone,     // sent, ended or deleted meanwhile
};

}  // namespace telvora::pgstore
