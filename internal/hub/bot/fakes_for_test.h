// A BotStore in memory for the bot's tests: scripted reads, channels and Telegram links, a failure
// per operation, and a record of which user each read was made for. Safe to call from the
// pollers' threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/hub/stores.h"
#include "internal/notify/chat/chat.h"

namespace telvora::hub::bot::testing {

// A keyboard as text, one row a line, for comparisons: "text=data | text=data".
inline std::string Layout(const chat::Keyboard& keyboard) {
    std::string out;
    for (const auto& row : keyboard) {
        for (std::size_t index = 0; index < row.size(); ++index) {
            // The separator goes before each button but the first, so a row of two reads "A=a |
            // B=b". Each row ends in a newline, the last included, and an empty keyboard gives an
            // empty text.
            out += (index > 0 ? " | " : "") + row[index].Text + "=" + row[index].Data;
        }
        out += "\n";
    }
    return out;
}

// Keeps both interfaces in plain maps and vectors under one mutex, so that a test can change them
// while pollers run. The mutex is not recursive: read() locks it itself, while failed() expects
// the caller to hold it.
class FakeBotStore final : public BotStore, public TelegramLinkStore {
public:
    // Makes the operation (its name, e.g. "Fleet") fail with text until Heal.
    void Fail(const std::string& op, const std::string& text = "pg: caída") {
        // The name must be spelled exactly as the method passes it to failed(); another spelling
        // is stored and has no effect. A second call for the same operation replaces the text.
        std::lock_guard lock(mu);
        failures[op] = text;
    }
    void Heal(const std::string& op) {
        std::lock_guard lock(mu);
        failures.erase(op);
    }
    void AddUser(const pgstore::User& user) {
        std::lock_guard lock(mu);
        users[user.ID] = user;
    }
    // Replaces the whole list. The bot learns of it when it next calls ListChannels().
    void SetChannels(std::vector<pgstore::ChannelConfig> list) {
        std::lock_guard lock(mu);
        channels = std::move(list);
    }
    // A copy with the secrets in place, unlike the answers of SaveChannel().
    std::vector<pgstore::ChannelConfig> Channels() {
        std::lock_guard lock(mu);
        return channels;
    }
    // The user each read was made for, in order ("op tenant_id").
    std::vector<std::string> Reads() {
        std::lock_guard lock(mu);
        return reads;
    }
    // The Telegram account linked to the user, or empty.
    std::string LinkedAccount(const std::string& user_id) {
        std::lock_guard lock(mu);
        // Links are keyed by Telegram account, so finding one by user takes a scan; LinkTelegram()
        // keeps at most one for each user.
        for (const auto& [account, link] : links) {
            if (link.user_id == user_id) {
                return account;
            }
        }
        return {};
    }

    platform::Result<std::vector<pgstore::FleetStream>> Fleet(const platform::Context&,
                                                              const pgstore::User& user,
                                                              platform::Time,
                                                              platform::Duration) override {
        // The scripted value is the same for any user and time. The tenant is recorded, not used
        // as a filter, so tests check scoping through Reads().
        return read("Fleet", user.TenantID, fleet);
    }
    platform::Result<pgstore::Trend> FleetTrend(const platform::Context&,
                                                const pgstore::User& user,
                                                int days,
                                                platform::Duration,
                                                std::string_view) override {
        // One day selects the daily script; any other number of days gets the monthly one.
        auto& scripted = days == 1 ? trend_day : trend_month;
        return read("FleetTrend", user.TenantID, scripted);
    }
    platform::Result<std::vector<pgstore::IncidentRow>> Incidents(const platform::Context&,
                                                                  const pgstore::User& user,
                                                                  platform::Time since) override {
        {
            // The inner block releases mu before read() locks it again; holding it across the call
            // would deadlock.
            std::lock_guard lock(mu);
            incidents_since.push_back(since);
        }
        return read("Incidents", user.TenantID, incidents);
    }
    platform::Result<pgstore::SLAReport> SLAReport(const platform::Context&,
                                                   const pgstore::User& user,
                                                   std::string_view tenant,
                                                   platform::Time from,
                                                   platform::Time to,
                                                   platform::Duration) override {
        {
            std::lock_guard lock(mu);
            // Copied into a string, because the view may not outlive the call.
            report_tenant = std::string(tenant);
            report_from = from;
            report_to = to;
        }
        return read("SLAReport", user.TenantID, report);
    }
    platform::Result<std::vector<pgstore::ProbeInfo>> ListProbes(
        const platform::Context&, std::string_view tenant_id) override {
        // Takes a bare tenant id instead of a user, but is recorded in the same form, such as
        // "ListProbes t-a".
        return read("ListProbes", std::string(tenant_id), probes);
    }
    platform::Result<std::vector<pgstore::ChannelConfig>> ListChannels(
        const platform::Context&, std::string_view tenant_id) override {
        std::lock_guard lock(mu);
        // Counted before the failure check, so failed attempts are included. This method does not
        // go through read() and leaves no entry in Reads().
        ++list_channels_calls;
        if (auto failure = failed("ListChannels")) {
            return *failure;
        }
        std::vector<pgstore::ChannelConfig> out;
        for (const auto& channel : channels) {
            // An empty tenant id lists the channels of all tenants. Disabled ones are returned as
            // well, so leaving them out is up to the caller.
            if (tenant_id.empty() || channel.TenantID == tenant_id) {
                out.push_back(channel);
            }
        }
        return out;
    }
    platform::Result<pgstore::ChannelConfig> SaveChannel(
        const platform::Context&, const pgstore::ChannelConfig& channel) override {
        std::lock_guard lock(mu);
        if (auto failure = failed("SaveChannel")) {
            return *failure;
        }
        // An empty ID means a new channel; any other must match a stored one.
        if (channel.ID.empty()) {
            pgstore::ChannelConfig stored = channel;
            stored.ID = "ch" + std::to_string(++next_id);
            channels.push_back(stored);
            // Cleared after the push, so the store keeps the secret while the caller's answer
            // lacks it.
            stored.Secret.clear();
            return stored;
        }
        for (auto& stored : channels) {
            // The tenant must match along with the id: saving another tenant's channel ends in
            // ErrChannelNotFound and changes nothing.
            if (stored.ID == channel.ID && stored.TenantID == channel.TenantID) {
                stored.AlarmOn = channel.AlarmOn;
                stored.Enabled = channel.Enabled;
                // For these three fields an empty value means "keep what is stored": a save with
                // an empty Label leaves the old label. AlarmOn and Enabled above are overwritten
                // whatever they hold.
                for (auto [field, value] : {std::pair{&stored.Target, &channel.Target},
                                            std::pair{&stored.Secret, &channel.Secret},
                                            std::pair{&stored.Label, &channel.Label}}) {
                    if (!value->empty()) {
                        *field = *value;
                    }
                }
                pgstore::ChannelConfig answer = stored;
                answer.Secret.clear();
                return answer;
            }
        }
        return pgstore::ErrChannelNotFound;
    }
    platform::Result<bool> DeleteChannel(const platform::Context&,
                                         std::string_view tenant_id,
                                         std::string_view id) override {
        std::lock_guard lock(mu);
        if (auto failure = failed("DeleteChannel")) {
            return *failure;
        }
        // Finding nothing to delete is not an error: the answer is false.
        return std::erase_if(channels, [&](const pgstore::ChannelConfig& channel) {
                   return channel.ID == id && channel.TenantID == tenant_id;
               }) > 0;
    }

    platform::Status LinkTelegram(const platform::Context&,
                                  std::string_view tg_user_id,
                                  std::string_view chat_id,
                                  std::string_view tg_username,
                                  std::string_view user_id) override {
        std::lock_guard lock(mu);
        if (auto failure = failed("LinkTelegram")) {
            return *failure;
        }
        // Keeps accounts and users one to one. If account 42 is linked to u-ana and account 43
        // then links u-ana, the entry of 42 goes; relinking 42 to another user replaces its entry
        // too.
        std::erase_if(links, [&](const auto& entry) {
            return entry.first == tg_user_id || entry.second.user_id == user_id;
        });
        // The time is a fixed value, so tests can compare it.
        links[std::string(tg_user_id)] = {std::string(user_id), std::string(chat_id),
                                          std::string(tg_username), platform::TimeFromUnix(1)};
        return {};
    }
    platform::Result<std::optional<pgstore::User>> ResolveTelegram(
        const platform::Context&, std::string_view tg_user_id) override {
        std::lock_guard lock(mu);
        if (auto failure = failed("ResolveTelegram")) {
            return *failure;
        }
        auto link = links.find(std::string(tg_user_id));
        // An account without a link and a link to an unknown user both give an empty optional,
        // which callers can tell apart from a failed lookup.
        if (link == links.end()) {
            return std::optional<pgstore::User>();
        }
        auto user = users.find(link->second.user_id);
        if (user == users.end()) {
            return std::optional<pgstore::User>();
        }
        return std::optional<pgstore::User>(user->second);
    }
    platform::Result<bool> UnlinkTelegram(const platform::Context&,
                                          std::string_view user_id,
                                          std::string_view tg_user_id) override {
        std::lock_guard lock(mu);
        if (auto failure = failed("UnlinkTelegram")) {
            return *failure;
        }
        // Either key is enough, and an empty one is ignored so that it cannot match by accident.
        // With both given, an entry matching either is removed.
        return std::erase_if(links, [&](const auto& entry) {
                   return (!user_id.empty() && entry.second.user_id == user_id) ||
                          (!tg_user_id.empty() && entry.first == tg_user_id);
               }) > 0;
    }
    platform::Result<std::optional<pgstore::TelegramLink>> TelegramLinkOf(
        const platform::Context&, std::string_view user_id) override {
        std::lock_guard lock(mu);
        if (auto failure = failed("TelegramLinkOf")) {
            return *failure;
        }
        for (const auto& [account, link] : links) {
            if (link.user_id == user_id) {
                return std::optional<pgstore::TelegramLink>(
                    pgstore::TelegramLink{link.tg_username, link.at});
            }
        }
        return std::optional<pgstore::TelegramLink>();
    }

    platform::Status PutLinkCode(const platform::Context&,
                                 std::string_view code_hash,
                                 std::string_view user_id,
                                 platform::Time now,
                                 platform::Time expires) override {
        std::lock_guard lock(mu);
        if (auto failure = failed("PutLinkCode")) {
            return *failure;
        }
        // Voids the user's earlier code and clears out expired ones. The comparison is strict, so
        // a code expiring at this very moment stays, in agreement with TakeLinkCode().
        std::erase_if(codes, [&](const auto& entry) {
            return entry.second.first == user_id || entry.second.second < now;
        });
        codes[std::string(code_hash)] = {std::string(user_id), expires};
        return {};
    }
    platform::Result<std::optional<std::string>> TakeLinkCode(const platform::Context&,
                                                              std::string_view code_hash,
                                                              platform::Time now) override {
        std::lock_guard lock(mu);
        // A scripted failure returns before the code is touched, so the same code can be tried
        // again after Heal().
        if (auto failure = failed("TakeLinkCode")) {
            return *failure;
        }
        auto found = codes.find(std::string(code_hash));
        if (found == codes.end()) {
            return std::optional<std::string>();
        }
        // Copied out of the map, because the erase below invalidates found.
        auto [user_id, expires] = found->second;
        // Erased before the expiry is looked at: a code is spent by the first attempt, even a late
        // one.
        codes.erase(found);
        // A code is still good at the exact moment of its expiry: with ten minutes of life it
        // passes at 10:00 and fails at 10:01.
        if (now > expires) {
            return std::optional<std::string>();
        }
        return std::optional<std::string>(user_id);
    }
    platform::Result<std::int64_t> BotOffset(const platform::Context&,
                                             std::string_view token_hash) override {
        std::lock_guard lock(mu);
        if (auto failure = failed("BotOffset")) {
            return *failure;
        }
        auto found = offsets.find(std::string(token_hash));
        // A token not seen before starts at 0.
        return found == offsets.end() ? 0 : found->second;
    }
    platform::Result<bool> TakeUpdate(const platform::Context&,
                                      std::string_view token_hash,
                                      std::int64_t update_id) override {
        std::lock_guard lock(mu);
        if (auto failure = failed("TakeUpdate")) {
            return *failure;
        }
        // Creates the entry at 0 for a new token. The reference lets the check and the advance
        // happen under one lock, so two callers cannot both take the same update.
        std::int64_t& next = offsets[std::string(token_hash)];
        // With next at 8, update 7 is refused as already taken, while 8 is accepted and moves next
        // to 9. Accepting 12 instead would move it to 13 and close off 8 to 11 as well.
        if (update_id < next) {
            return false;
        }
        next = update_id + 1;
        return true;
    }

    // What is stored for a linked account; the account's own id is the key of links.
    struct Link {
        std::string user_id;
        std::string chat_id;
        std::string tg_username;
        platform::Time at{};
    };

    // Scripted answers; set before the bot runs, or under mu.
    std::mutex mu;
    std::vector<pgstore::FleetStream> fleet;
    pgstore::Trend trend_day;
    pgstore::Trend trend_month;
    std::vector<pgstore::IncidentRow> incidents;
    pgstore::SLAReport report;
    std::vector<pgstore::ProbeInfo> probes;
    std::vector<pgstore::ChannelConfig> channels;
    std::map<std::string, pgstore::User> users;
    // Keyed by the Telegram user id, not by the user of the program.
    std::map<std::string, Link> links;
    // Link codes by hash: the user and the expiry. Update offsets by token hash.
    std::map<std::string, std::pair<std::string, platform::Time>> codes;
    std::map<std::string, std::int64_t> offsets;

    // What the calls were given.
    std::vector<platform::Time> incidents_since;
    std::string report_tenant;
    platform::Time report_from{};
    platform::Time report_to{};
    int list_channels_calls = 0;

private:
    // The caller must hold mu. Gives the scripted error for the operation, or nothing when it
    // should go ahead.
    std::optional<platform::Error> failed(const std::string& op) {
        if (auto found = failures.find(op); found != failures.end()) {
            return platform::Error::New(found->second);
        }
        return std::nullopt;
    }
    template <class T>
    platform::Result<T> read(const std::string& op, const std::string& tenant_id, const T& value) {
        std::lock_guard lock(mu);
        // Recorded before the failure check, so Reads() also shows the reads that failed.
        reads.push_back(op + " " + tenant_id);
        if (auto failure = failed(op)) {
            return *failure;
        }
        // The scripted value comes in by reference and is copied into the result while mu is still
        // held, so a test may change it under the lock.
        return value;
    }

    std::map<std::string, std::string> failures;
    std::vector<std::string> reads;
    // Raised before use, so the first channel saved without an ID becomes ch1.
    int next_id = 0;
};

}  // namespace telvora::hub::bot::testing
