// In-memory stand-ins for what the notifier reads and writes: channels, agents, maintenance
// windows, the alert state and outbox. Safe to call from several threads, as the notifier's
// senders do.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/hub/stores.h"

namespace telvora::hub::alerts::testing {

// Every method takes mu_ for its whole body, and std::mutex cannot be locked twice by one thread,
// so no method here may call another. The getters return copies, which lets a test inspect results
// while sender threads keep writing.
class FakeNotifyStore final : public NotifyStore {
public:
    // One RecordDelivery call as it was made. An empty text means the delivery succeeded; anything
    // else is the error.
    struct Delivery {
        std::string tenant_id;
        std::string id;
        platform::Time at;
        std::string text;
    };

    // Test setup that inserts or replaces by ID alone, ignoring the tenant. Unlike SaveChannel it
    // overwrites every field, so an empty Secret or Target here really empties the stored one.
    void Put(pgstore::ChannelConfig channel) {
        std::lock_guard lock(mu_);
        for (pgstore::ChannelConfig& stored : channels_) {
            if (stored.ID == channel.ID) {
                stored = std::move(channel);
                return;
            }
        }
        channels_.push_back(std::move(channel));
    }
    // Recorded deliveries stay, so LastOutcome still answers for a channel removed while a send
    // was under way.
    void Remove(const std::string& id) {
        std::lock_guard lock(mu_);
        std::erase_if(channels_, [&](const pgstore::ChannelConfig& c) { return c.ID == id; });
    }
    std::optional<pgstore::ChannelConfig> Get(const std::string& id) {
        std::lock_guard lock(mu_);
        for (const pgstore::ChannelConfig& c : channels_) {
            if (c.ID == id) {
                return c;
            }
        }
        return std::nullopt;
    }
    std::vector<Delivery> Deliveries() {
        std::lock_guard lock(mu_);
        return deliveries_;
    }
    // The last recorded outcome of a channel, or nullopt when none was recorded.
    std::optional<std::string> LastOutcome(const std::string& id) {
        std::lock_guard lock(mu_);
        // Walks backwards because deliveries are appended in call order, so the first match is the
        // latest recorded, whatever its `at` says. After "timeout" and then a success the result
        // is an empty string, which is not the same as nullopt.
        for (auto it = deliveries_.rbegin(); it != deliveries_.rend(); ++it) {
            if (it->id == id) {
                return it->text;
            }
        }
        return std::nullopt;
    }
    int ListCalls() {
        std::lock_guard lock(mu_);
        return list_calls_;
    }
    // The error sticks: each later ListChannels call returns it until this is called again with
    // nullopt. FailSave and FailRecord work the same way.
    void FailList(std::optional<platform::Error> error) {
        std::lock_guard lock(mu_);
        list_error_ = std::move(error);
    }
    void FailSave(std::optional<platform::Error> error) {
        std::lock_guard lock(mu_);
        save_error_ = std::move(error);
    }
    void FailRecord(std::optional<platform::Error> error) {
        std::lock_guard lock(mu_);
        record_error_ = std::move(error);
    }

    platform::Result<std::vector<pgstore::ChannelConfig>> ListChannels(
        const platform::Context&, std::string_view tenant_id) override {
        std::lock_guard lock(mu_);
        // Counted before the error check, so failed calls show up in ListCalls too.
        ++list_calls_;
        if (list_error_) {
            return *list_error_;
        }
        std::vector<pgstore::ChannelConfig> out;
        for (const pgstore::ChannelConfig& c : channels_) {
            // An empty tenant_id matches the channels of all tenants; Channel follows the same
            // rule.
            if (tenant_id.empty() || c.TenantID == tenant_id) {
                out.push_back(c);
            }
        }
        return out;
    }
    platform::Result<std::optional<pgstore::ChannelConfig>> Channel(const platform::Context&,
                                                                    std::string_view tenant_id,
                                                                    std::string_view id) override {
        std::lock_guard lock(mu_);
        for (const pgstore::ChannelConfig& c : channels_) {
            if (c.ID == id && (tenant_id.empty() || c.TenantID == tenant_id)) {
                return std::optional<pgstore::ChannelConfig>(c);
            }
        }
        // A missing channel is a successful result holding an empty optional, so callers can tell
        // it from a store error.
        return std::optional<pgstore::ChannelConfig>();
    }
    // Update rules of the real store: empty target, secret and label keep the stored ones; a new
    // target clears the last error.
    platform::Result<pgstore::ChannelConfig> SaveChannel(
        const platform::Context&, const pgstore::ChannelConfig& channel) override {
        std::lock_guard lock(mu_);
        // Kept before the error check and exactly as passed in, so Saves shows failed attempts as
        // well, with the empty fields the caller sent rather than the merged row.
        saves_.push_back(channel);
        if (save_error_) {
            return *save_error_;
        }
        for (pgstore::ChannelConfig& stored : channels_) {
            if (stored.ID == channel.ID && stored.TenantID == channel.TenantID) {
                stored.Kind = channel.Kind;
                // Anything other than "down" is stored as "any", including an empty string.
                stored.AlarmOn = channel.AlarmOn == "down" ? "down" : "any";
                stored.Enabled = channel.Enabled;
                if (!channel.Target.empty()) {
                    // The comparison has to come before Target is overwritten, or a change could
                    // no longer be seen. Saving the same target again keeps LastError.
                    if (channel.Target != stored.Target) {
                        stored.LastError.clear();
                    }
                    stored.Target = channel.Target;
                }
                if (!channel.Secret.empty()) {
                    stored.Secret = channel.Secret;
                }
                if (!channel.Label.empty()) {
                    stored.Label = channel.Label;
                }
                // The secret is cleared on a copy, so the caller gets the merged row without it
                // while the stored channel keeps it.
                pgstore::ChannelConfig out = stored;
                out.Secret.clear();
                return out;
            }
        }
        // Saving only updates: an unknown ID, or a known one under another tenant, is an error and
        // adds nothing. Use Put to create a channel.
        return pgstore::ErrChannelNotFound;
    }
    std::vector<pgstore::ChannelConfig> Saves() {
        std::lock_guard lock(mu_);
        return saves_;
    }
    platform::Result<bool> DeleteChannel(const platform::Context&,
                                         std::string_view tenant_id,
                                         std::string_view id) override {
        std::lock_guard lock(mu_);
        const auto removed = std::erase_if(channels_, [&](const pgstore::ChannelConfig& c) {
            // The tenant must match exactly here; an empty tenant_id is not a wildcard as it is in
            // the reads.
            return c.ID == id && c.TenantID == tenant_id;
        });
        return removed > 0;
    }
    platform::Status RecordDelivery(const platform::Context&,
                                    std::string_view tenant_id,
                                    std::string_view id,
                                    platform::Time at,
                                    std::string_view error_text) override {
        std::lock_guard lock(mu_);
        // Returns before anything is written, so a failed record leaves both the delivery list and
        // the channel as they were.
        if (record_error_) {
            return *record_error_;
        }
        // Added even when no channel matches, for example one deleted during the send. The views
        // are copied into strings because the entry outlives the call.
        deliveries_.push_back(
            {std::string(tenant_id), std::string(id), at, std::string(error_text)});
        for (pgstore::ChannelConfig& stored : channels_) {
            if (stored.ID == id && stored.TenantID == tenant_id) {
                // A success clears LastError but leaves LastErrorAt, and a failure leaves LastOK,
                // so the time of the last event of the other kind survives.
                if (error_text.empty()) {
                    stored.LastOK = at;
                    stored.LastError.clear();
                } else {
                    stored.LastError = std::string(error_text);
                    stored.LastErrorAt = at;
                }
            }
        }
        return {};
    }

private:
    std::mutex mu_;
    std::vector<pgstore::ChannelConfig> channels_;
    std::vector<pgstore::ChannelConfig> saves_;
    std::vector<Delivery> deliveries_;
    std::optional<platform::Error> list_error_;
    std::optional<platform::Error> save_error_;
    std::optional<platform::Error> record_error_;
    int list_calls_ = 0;
};

// Returns the same probes for any tenant. The data is public so that tests can fill it directly.
class FakeProbes final : public ProbeLister {
public:
    platform::Result<std::vector<pgstore::ProbeInfo>> ListProbes(const platform::Context&,
                                                                 std::string_view) override {
        std::lock_guard lock(mu_);
        if (error) {
            return *error;
        }
        return probes;
    }
    // Sets the time as given, even if it is earlier than the stored one; an unknown id changes
    // nothing.
    void Seen(const std::string& id, platform::Time at) {
        std::lock_guard lock(mu_);
        for (pgstore::ProbeInfo& probe : probes) {
            if (probe.ID == id) {
                probe.LastSeen = at;
            }
        }
    }

    // Public along with the fields it guards: a test that touches probes or error while other
    // threads call in must hold it.
    std::mutex mu_;
    std::vector<pgstore::ProbeInfo> probes;
    std::optional<platform::Error> error;
};

class FakeMaintenance final : public MaintenanceSource {
public:
    platform::Result<std::set<std::string>> ActiveMaintenance(const platform::Context&) override {
        std::lock_guard lock(mu_);
        // Counts failed calls too, since it runs before the error check.
        ++calls;
        if (error) {
            return *error;
        }
        return active;
    }

    std::mutex mu_;
    std::set<std::string> active;
    std::optional<platform::Error> error;
    int calls = 0;
};

// The notifier's rows kept as the real store keeps them: a flush all or nothing, ended outbox
// rows keep their end, one claimer at a time. Apply stands for a batch's committed transaction.
class FakeAlertStore final : public AlertStore {
public:
    // The whole snapshot is built under one lock, so its four lists belong to the same moment and
    // no flush can land between them.
    platform::Result<pgstore::AlertSnapshot> LoadAlertState(const platform::Context&) override {
        std::lock_guard lock(mu_);
        pgstore::AlertSnapshot snapshot;
        for (const auto& [key, row] : tracked_) {
            snapshot.Tracked.push_back(row);
        }
        for (const auto& [id, row] : agents_) {
            snapshot.Agents.push_back(row);
        }
        snapshot.Due = due_;
        for (const pgstore::OutboxRow& row : outbox_) {
            // Sending rows are loaded along with pending ones because their claim may lapse and
            // the row can then be claimed again. Ended rows are left out.
            if (row.State == pgstore::kOutboxPending || row.State == pgstore::kOutboxSending) {
                snapshot.Outbox.push_back(row);
            }
        }
        return snapshot;
    }
    platform::Status SaveFlush(const platform::Context&,
                               const pgstore::FlushWrites& writes) override {
        std::lock_guard lock(mu_);
        ++saves_;
        // Checked before the first write, which is what makes a failed flush change nothing. The
        // attempt still counts in Saves.
        if (save_error) {
            return *save_error;
        }
        applyLocked(writes.Alerts);
        // Removals go first, so an agent listed in both AgentsGone and Agents ends up stored.
        for (const std::string& id : writes.AgentsGone) {
            agents_.erase(id);
        }
        for (const pgstore::SilentAgentRow& row : writes.Agents) {
            agents_[row.ProbeID] = row;
        }
        // Runs after applyLocked has added the new due rows, so a row that is both added and done
        // in one flush does not remain.
        std::erase_if(due_, [&](const pgstore::DueAlertRow& row) {
            return std::find(writes.DueDone.begin(), writes.DueDone.end(), row.ID) !=
                   writes.DueDone.end();
        });
        outbox_.insert(outbox_.end(), writes.Queued.begin(), writes.Queued.end());
        // Applied after the queued rows are added, so a flush can also change a row it has just
        // queued.
        changeLocked(writes.Changes);
        return {};
    }
    platform::Result<pgstore::Claim> ClaimOutbox(const platform::Context&,
                                                 std::string_view id,
                                                 std::string_view holder,
                                                 platform::Time now,
                                                 platform::Time until) override {
        std::lock_guard lock(mu_);
        for (pgstore::OutboxRow& row : outbox_) {
            if (row.ID != id) {
                continue;
            }
            // A pending row goes to whoever asks. A sending row goes to its current holder, who
            // thereby renews the claim, or to anyone once the claim has run out. With a claim by
            // "a" until 130, "b" is refused at 130 and succeeds at 131, as the comparison is
            // strict.
            if (row.State == pgstore::kOutboxPending ||
                (row.State == pgstore::kOutboxSending &&
                 (claims_[row.ID].first == holder || claims_[row.ID].second < now))) {
                row.State = std::string(pgstore::kOutboxSending);
                claims_[row.ID] = {std::string(holder), until};
                return pgstore::Claim::kClaimed;
            }
            // Busy means another holder's claim still runs, so a later try may succeed. An ended
            // row gives kGone, just like an unknown id.
            return row.State == pgstore::kOutboxSending ? pgstore::Claim::kBusy
                                                        : pgstore::Claim::kGone;
        }
        return pgstore::Claim::kGone;
    }
    platform::Status ChangeOutbox(const platform::Context&,
                                  const std::vector<pgstore::OutboxChange>& changes) override {
        std::lock_guard lock(mu_);
        if (change_error) {
            return *change_error;
        }
        changeLocked(changes);
        return {};
    }
    platform::Result<std::int64_t> PruneOutbox(const platform::Context&,
                                               platform::Time cutoff) override {
        std::lock_guard lock(mu_);
        // Age is measured from CreatedAt, not from when the row ended, and a row created exactly
        // at cutoff stays. Pending and sending rows are kept however old they are. ErrorOf and
        // MessageID still answer for pruned rows, as their maps are not touched.
        return static_cast<std::int64_t>(std::erase_if(outbox_, [&](const pgstore::OutboxRow& r) {
            return r.State != pgstore::kOutboxPending && r.State != pgstore::kOutboxSending &&
                   r.CreatedAt < cutoff;
        }));
    }

    // A batch's transaction committed with these rows.
    void Apply(const pgstore::AlertWrites& writes) {
        std::lock_guard lock(mu_);
        applyLocked(writes);
    }
    // Another sender holds the row until `until`.
    void ClaimFor(const std::string& id, std::string holder, platform::Time until) {
        std::lock_guard lock(mu_);
        for (pgstore::OutboxRow& row : outbox_) {
            if (row.ID == id) {
                // Set whatever the state was, so even an ended row becomes sending again.
                row.State = std::string(pgstore::kOutboxSending);
                claims_[id] = {std::move(holder), until};
            }
        }
    }
    // Telegram's id of the row's message, once sent.
    std::int64_t MessageID(const std::string& id) {
        std::lock_guard lock(mu_);
        // An id with no recorded change gives 0, since the lookup creates a zero entry.
        return message_ids_[id];
    }
    // Includes ended rows until they are pruned, unlike the snapshot from LoadAlertState.
    std::vector<pgstore::OutboxRow> Outbox() {
        std::lock_guard lock(mu_);
        return outbox_;
    }
    std::vector<pgstore::TrackedAlertRow> Tracked() {
        std::lock_guard lock(mu_);
        std::vector<pgstore::TrackedAlertRow> rows;
        for (const auto& [key, row] : tracked_) {
            rows.push_back(row);
        }
        return rows;
    }
    std::vector<pgstore::DueAlertRow> Due() {
        std::lock_guard lock(mu_);
        return due_;
    }
    int Saves() {
        std::lock_guard lock(mu_);
        return saves_;
    }
    // The error text written with the row's last change.
    std::string ErrorOf(const std::string& id) {
        std::lock_guard lock(mu_);
        return errors_[id];
    }

    // Read under mu_, which is private here, so set these two only while no other thread is using
    // the store. Each stays in force until reset.
    std::optional<platform::Error> save_error;
    std::optional<platform::Error> change_error;

private:
    // The caller must hold mu_. Untracked is applied after Tracked, so a key present in both ends
    // up removed.
    void applyLocked(const pgstore::AlertWrites& writes) {
        for (const pgstore::TrackedAlertRow& row : writes.Tracked) {
            tracked_[{row.ProbeID, row.Source}] = row;
        }
        for (const pgstore::AlertKey& key : writes.Untracked) {
            tracked_.erase({key.ProbeID, key.Source});
        }
        due_.insert(due_.end(), writes.Due.begin(), writes.Due.end());
    }
    // The caller must hold mu_. Unknown IDs are skipped.
    void changeLocked(const std::vector<pgstore::OutboxChange>& changes) {
        for (const pgstore::OutboxChange& change : changes) {
            for (pgstore::OutboxRow& row : outbox_) {
                // Only open rows change. If two changes in one list name the same row and the
                // first ends it, the second has no effect and the first one's error and message id
                // stay.
                if (row.ID == change.ID && (row.State == pgstore::kOutboxPending ||
                                            row.State == pgstore::kOutboxSending)) {
                    row.State = change.State;
                    row.Attempts = change.Attempts;
                    // Only stored: ClaimOutbox does not look at it, so waiting until this time is
                    // up to the caller.
                    row.NotBefore = change.NotBefore;
                    errors_[row.ID] = change.Error;
                    message_ids_[row.ID] = change.MessageID;
                }
            }
        }
    }

    std::mutex mu_;
    // Keyed by ProbeID and Source, so one probe can have a row for each source.
    std::map<std::pair<std::string, std::string>, pgstore::TrackedAlertRow> tracked_;
    std::map<std::string, pgstore::SilentAgentRow> agents_;
    std::vector<pgstore::DueAlertRow> due_;
    std::vector<pgstore::OutboxRow> outbox_;
    // Holder and end of claim by row ID. An entry counts only while its row is sending, so one
    // left behind when the row returns to pending does not block the next claimer.
    std::map<std::string, std::pair<std::string, platform::Time>> claims_;
    std::map<std::string, std::string> errors_;
    std::map<std::string, std::int64_t> message_ids_;
    int saves_ = 0;
};

}  // namespace telvora::hub::alerts::testing
