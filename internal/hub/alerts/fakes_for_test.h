// In-memory stand-ins for what the notifier reads and writes: channels, agents, maintenance
// windows. Safe to call from several threads, as the notifier's senders do.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/hub/stores.h"

namespace telvora::hub::alerts::testing {

class FakeNotifyStore final : public NotifyStore {
public:
    struct Delivery {
        std::string tenant_id;
        std::string id;
        platform::Time at;
        std::string text;
    };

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
        ++list_calls_;
        if (list_error_) {
            return *list_error_;
        }
        std::vector<pgstore::ChannelConfig> out;
        for (const pgstore::ChannelConfig& c : channels_) {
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
        return std::optional<pgstore::ChannelConfig>();
    }
    // Update rules of the real store: empty target, secret and label keep the stored ones; a new
    // target clears the last error.
    platform::Result<pgstore::ChannelConfig> SaveChannel(
        const platform::Context&, const pgstore::ChannelConfig& channel) override {
        std::lock_guard lock(mu_);
        saves_.push_back(channel);
        if (save_error_) {
            return *save_error_;
        }
        for (pgstore::ChannelConfig& stored : channels_) {
            if (stored.ID == channel.ID && stored.TenantID == channel.TenantID) {
                stored.Kind = channel.Kind;
                stored.AlarmOn = channel.AlarmOn == "down" ? "down" : "any";
                stored.Enabled = channel.Enabled;
                if (!channel.Target.empty()) {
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
                pgstore::ChannelConfig out = stored;
                out.Secret.clear();
                return out;
            }
        }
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
        if (record_error_) {
            return *record_error_;
        }
        deliveries_.push_back(
            {std::string(tenant_id), std::string(id), at, std::string(error_text)});
        for (pgstore::ChannelConfig& stored : channels_) {
            if (stored.ID == id && stored.TenantID == tenant_id) {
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
    void Seen(const std::string& id, platform::Time at) {
        std::lock_guard lock(mu_);
        for (pgstore::ProbeInfo& probe : probes) {
            if (probe.ID == id) {
                probe.LastSeen = at;
            }
        }
    }

    std::mutex mu_;
    std::vector<pgstore::ProbeInfo> probes;
    std::optional<platform::Error> error;
};

class FakeMaintenance final : public MaintenanceSource {
public:
    platform::Result<std::set<std::string>> ActiveMaintenance(const platform::Context&) override {
        std::lock_guard lock(mu_);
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

}  // namespace telvora::hub::alerts::testing
