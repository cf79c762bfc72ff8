// The store as the hub's handlers see it: small interfaces, one per kind of caller, so handlers
// are tested with fakes and only the adapters at the bottom know pgstore::Store.
// Depends on pgstore's records, never on its connection pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hub/pgstore/alert_state.h"
#include "internal/hub/pgstore/channel.h"
#include "internal/hub/pgstore/reads.h"
#include "internal/hub/pgstore/registry.h"
#include "internal/hub/pgstore/user.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace telvora::pgstore {
class Store;
}

namespace telvora::hub {

// What the dashboard and the sessions read.
class ReadStore {
public:
    virtual ~ReadStore() = default;

    // The user with that name and password; pgstore::ErrAuth for an unknown name or a wrong
    // password, any other error for a failed check.
    virtual platform::Result<pgstore::User> Authenticate(const platform::Context& ctx,
                                                         std::string_view username,
                                                         std::string_view password) = 0;
    // Sessions, by the SHA-256 of their token (pgstore::Store's CreateSession, SessionUser and
    // EndSession): a new one within bounds, the user of one while it lasts, the end of one.
    virtual platform::Status CreateSession(const platform::Context& ctx,
                                           std::string_view token_hash,
                                           std::string_view user_id,
                                           platform::Time now,
                                           platform::Time expires,
                                           const pgstore::SessionBounds& bounds) = 0;
    virtual platform::Result<std::optional<pgstore::User>> SessionUser(const platform::Context& ctx,
                                                                       std::string_view token_hash,
                                                                       platform::Time now) = 0;
    virtual platform::Status EndSession(const platform::Context& ctx,
                                        std::string_view token_hash) = 0;

    // The fleet, its trend and its incidents as the user may see them (pgstore::Store's reads).
    virtual platform::Result<std::vector<pgstore::FleetStream>> Fleet(
        const platform::Context& ctx,
        const pgstore::User& user,
        platform::Time since,
        platform::Duration probe_timeout) = 0;
    // The same rows handed over one at a time, for answers that never hold the whole fleet. This
    // default walks Fleet; the real store builds each row only as it hands it over.
    virtual platform::Status FleetEach(
        const platform::Context& ctx,
        const pgstore::User& user,
        platform::Time since,
        platform::Duration probe_timeout,
        const std::function<platform::Status(const pgstore::FleetStream&)>& each);
    virtual platform::Result<pgstore::Trend> FleetTrend(const platform::Context& ctx,
                                                        const pgstore::User& user,
                                                        int days,
                                                        platform::Duration probe_timeout,
                                                        std::string_view probe) = 0;
    virtual platform::Result<std::vector<pgstore::IncidentRow>> Incidents(
        const platform::Context& ctx, const pgstore::User& user, platform::Time since) = 0;
    // The same list held compactly, for answers that write it out row by row. This default
    // converts Incidents; the real store builds it compactly.
    virtual platform::Result<pgstore::IncidentList> ListIncidents(const platform::Context& ctx,
                                                                  const pgstore::User& user,
                                                                  platform::Time since);
    // The newest `limit` incidents of that list with the figures of the whole list, open
    // incidents counted up to now; a non-empty probe keeps only that agent's. This default reads
    // the whole list; the real store keeps only the page.
    virtual platform::Result<pgstore::IncidentPage> IncidentsPage(const platform::Context& ctx,
                                                                  const pgstore::User& user,
                                                                  platform::Time since,
                                                                  platform::Time now,
                                                                  std::size_t limit,
                                                                  std::string_view probe);
    // One stream (agent id, source id) with its figures and its history since `since`, at most
    // `limit` changes; pgstore::ErrNotFound when the user sees no such stream.
    virtual platform::Result<pgstore::StreamHistory> StreamHistory(
        const platform::Context& ctx,
        const pgstore::User& user,
        std::string_view probe_id,
        std::string_view source_id,
        platform::Time since,
        std::size_t limit,
        platform::Duration probe_timeout) = 0;
    // Every tenant ordered by name, outside any tenant scope.
    virtual platform::Result<std::vector<pgstore::Tenant>> Tenants(
        const platform::Context& ctx) = 0;
    // The monthly report over [from, to): of the tenant named `tenant` for a global user, of the
    // user's own tenant otherwise.
    virtual platform::Result<pgstore::SLAReport> SLAReport(const platform::Context& ctx,
                                                           const pgstore::User& user,
                                                           std::string_view tenant,
                                                           platform::Time from,
                                                           platform::Time to,
                                                           platform::Duration probe_timeout) = 0;

    // The agent registry. A tenant id of "" means any tenant (the global administrator).
    virtual platform::Result<std::vector<pgstore::ProbeInfo>> ListProbes(
        const platform::Context& ctx, std::string_view tenant_id) = 0;
    // The new agent's token; "tenant %q no existe" for an unknown tenant id.
    virtual platform::Result<std::string> MintProbe(const platform::Context& ctx,
                                                    std::string_view tenant_id,
                                                    std::string_view name) = 0;
    // Revokes (or with hard deletes) the agent; false when none matched in the scope.
    virtual platform::Result<bool> RevokeProbe(const platform::Context& ctx,
                                               std::string_view tenant_id,
                                               std::string_view id,
                                               bool hard) = 0;
    virtual platform::Result<pgstore::Rotation> RotateProbe(const platform::Context& ctx,
                                                            std::string_view tenant_id,
                                                            std::string_view id) = 0;
    // Releases the active agent's machine binding, in any tenant; false when none matched.
    virtual platform::Result<bool> RebindProbe(const platform::Context& ctx,
                                               std::string_view id) = 0;

    // Maintenance windows; the errors are pgstore::ErrWindowSpan, ErrWindowPast, ErrNotFound.
    virtual platform::Result<std::vector<pgstore::Maintenance>> ListMaintenance(
        const platform::Context& ctx,
        const pgstore::User& user,
        std::string_view probe,
        platform::Duration recent) = 0;
    virtual platform::Result<pgstore::Maintenance> CreateMaintenance(const platform::Context& ctx,
                                                                     const pgstore::User& user,
                                                                     std::string_view probe_id,
                                                                     platform::Time starts_at,
                                                                     platform::Time ends_at,
                                                                     std::string_view note) = 0;
    virtual platform::Status EndMaintenance(const platform::Context& ctx,
                                            const pgstore::User& user,
                                            std::string_view id) = 0;
};

// The agent listing, for the metrics endpoint and the notifier's silent-agent check.
class ProbeLister {
public:
    virtual ~ProbeLister() = default;

    // Every agent of the tenant, or of all tenants for an empty tenant id, ordered by tenant name
    // then agent name.
    virtual platform::Result<std::vector<pgstore::ProbeInfo>> ListProbes(
        const platform::Context& ctx, std::string_view tenant_id) = 0;
};

// The update that moves channel to another chat (a group that became a supergroup): token and
// label left empty keep the stored ones, and a new target clears the last error.
pgstore::ChannelConfig Retargeted(const pgstore::ChannelConfig& channel, std::string_view target);

// Where the Telegram alert channels are kept. A tenant id of "" means every tenant.
class NotifyStore {
public:
    virtual ~NotifyStore() = default;

    virtual platform::Result<std::vector<pgstore::ChannelConfig>> ListChannels(
        const platform::Context& ctx, std::string_view tenant_id) = 0;
    // The channel, or nullopt when none matched.
    virtual platform::Result<std::optional<pgstore::ChannelConfig>> Channel(
        const platform::Context& ctx, std::string_view tenant_id, std::string_view id) = 0;
    // Inserts (empty ID) or updates; the answer never carries the token.
    virtual platform::Result<pgstore::ChannelConfig> SaveChannel(
        const platform::Context& ctx, const pgstore::ChannelConfig& channel) = 0;
    virtual platform::Result<bool> DeleteChannel(const platform::Context& ctx,
                                                 std::string_view tenant_id,
                                                 std::string_view id) = 0;
    // The outcome of one delivery: an empty text is a success.
    virtual platform::Status RecordDelivery(const platform::Context& ctx,
                                            std::string_view tenant_id,
                                            std::string_view id,
                                            platform::Time at,
                                            std::string_view error_text) = 0;
};

// Where the notifier keeps what must outlive the process: the alerts it follows and announced,
// the agents it holds silent, the due alerts and the outbox of composed messages.
class AlertStore {
public:
    virtual ~AlertStore() = default;

    virtual platform::Result<pgstore::AlertSnapshot> LoadAlertState(
        const platform::Context& ctx) = 0;
    // Everything one flush changed, all or nothing.
    virtual platform::Status SaveFlush(const platform::Context& ctx,
                                       const pgstore::FlushWrites& writes) = 0;
    // Claims a waiting row before its send, so that two senders never both deliver it.
    virtual platform::Result<pgstore::Claim> ClaimOutbox(const platform::Context& ctx,
                                                         std::string_view id,
                                                         std::string_view holder,
                                                         platform::Time now,
                                                         platform::Time until) = 0;
    // The outcome of sends (or other ends) of waiting rows.
    virtual platform::Status ChangeOutbox(const platform::Context& ctx,
                                          const std::vector<pgstore::OutboxChange>& changes) = 0;
    // Ended rows created before cutoff go.
    virtual platform::Result<std::int64_t> PruneOutbox(const platform::Context& ctx,
                                                       platform::Time cutoff) = 0;
};

// The agents inside an active maintenance window now (agent ids).
class MaintenanceSource {
public:
    virtual ~MaintenanceSource() = default;
    virtual platform::Result<std::set<std::string>> ActiveMaintenance(
        const platform::Context& ctx) = 0;
};

// What the Telegram bot reads and writes: the dashboard's reads that its answers repeat, the
// channels (which tokens to poll, the private alert switch) and the Telegram links.
class BotStore {
public:
    virtual ~BotStore() = default;

    virtual platform::Result<std::vector<pgstore::FleetStream>> Fleet(
        const platform::Context& ctx,
        const pgstore::User& user,
        platform::Time since,
        platform::Duration probe_timeout) = 0;
    // The same rows handed over one at a time (ReadStore::FleetEach). This default walks Fleet.
    virtual platform::Status FleetEach(
        const platform::Context& ctx,
        const pgstore::User& user,
        platform::Time since,
        platform::Duration probe_timeout,
        const std::function<platform::Status(const pgstore::FleetStream&)>& each);
    virtual platform::Result<pgstore::Trend> FleetTrend(const platform::Context& ctx,
                                                        const pgstore::User& user,
                                                        int days,
                                                        platform::Duration probe_timeout,
                                                        std::string_view probe) = 0;
    virtual platform::Result<std::vector<pgstore::IncidentRow>> Incidents(
        const platform::Context& ctx, const pgstore::User& user, platform::Time since) = 0;
    // The newest `limit` incidents of that list with the figures of the whole list, as
    // ReadStore::IncidentsPage gives them. This default reads the whole list; the real store keeps
    // only the page.
    virtual platform::Result<pgstore::IncidentPage> IncidentsPage(const platform::Context& ctx,
                                                                  const pgstore::User& user,
                                                                  platform::Time since,
                                                                  platform::Time now,
                                                                  std::size_t limit);
    virtual platform::Result<pgstore::SLAReport> SLAReport(const platform::Context& ctx,
                                                           const pgstore::User& user,
                                                           std::string_view tenant,
                                                           platform::Time from,
                                                           platform::Time to,
                                                           platform::Duration probe_timeout) = 0;
    // Every agent of the tenant, or of all tenants for "".
    virtual platform::Result<std::vector<pgstore::ProbeInfo>> ListProbes(
        const platform::Context& ctx, std::string_view tenant_id) = 0;

    // The channels of the tenant, or of all tenants for "".
    virtual platform::Result<std::vector<pgstore::ChannelConfig>> ListChannels(
        const platform::Context& ctx, std::string_view tenant_id) = 0;
    virtual platform::Result<pgstore::ChannelConfig> SaveChannel(
        const platform::Context& ctx, const pgstore::ChannelConfig& channel) = 0;
    virtual platform::Result<bool> DeleteChannel(const platform::Context& ctx,
                                                 std::string_view tenant_id,
                                                 std::string_view id) = 0;

    // Links the Telegram account to the user, replacing any earlier link of either.
    virtual platform::Status LinkTelegram(const platform::Context& ctx,
                                          std::string_view tg_user_id,
                                          std::string_view chat_id,
                                          std::string_view tg_username,
                                          std::string_view user_id) = 0;
    // The linked user, or nullopt when the account is not linked.
    virtual platform::Result<std::optional<pgstore::User>> ResolveTelegram(
        const platform::Context& ctx, std::string_view tg_user_id) = 0;
    // Removes the link of the user or of the Telegram account (an empty argument matches
    // nothing); true when one went.
    virtual platform::Result<bool> UnlinkTelegram(const platform::Context& ctx,
                                                  std::string_view user_id,
                                                  std::string_view tg_user_id) = 0;

    // Link codes and update offsets, by the SHA-256 of the code or the bot token (pgstore::Store's
    // PutLinkCode, TakeLinkCode, BotOffset and TakeUpdate).
    virtual platform::Status PutLinkCode(const platform::Context& ctx,
                                         std::string_view code_hash,
                                         std::string_view user_id,
                                         platform::Time now,
                                         platform::Time expires) = 0;
    virtual platform::Result<std::optional<std::string>> TakeLinkCode(const platform::Context& ctx,
                                                                      std::string_view code_hash,
                                                                      platform::Time now) = 0;
    virtual platform::Result<std::int64_t> BotOffset(const platform::Context& ctx,
                                                     std::string_view token_hash) = 0;
    virtual platform::Result<bool> TakeUpdate(const platform::Context& ctx,
                                              std::string_view token_hash,
                                              std::int64_t update_id) = 0;
};

// The dashboard's side of the Telegram links: whether a user is linked, and unlinking.
class TelegramLinkStore {
public:
    virtual ~TelegramLinkStore() = default;

    // The user's link, or nullopt.
    virtual platform::Result<std::optional<pgstore::TelegramLink>> TelegramLinkOf(
        const platform::Context& ctx, std::string_view user_id) = 0;
    virtual platform::Result<bool> UnlinkTelegram(const platform::Context& ctx,
                                                  std::string_view user_id,
                                                  std::string_view tg_user_id) = 0;
};

// The real store behind the read interfaces; it forwards every call unchanged.
class PgReadStore final : public ReadStore, public ProbeLister {
public:
    explicit PgReadStore(pgstore::Store& store) : store_(store) {}

    platform::Result<pgstore::User> Authenticate(const platform::Context& ctx,
                                                 std::string_view username,
                                                 std::string_view password) override;
    platform::Status CreateSession(const platform::Context& ctx,
                                   std::string_view token_hash,
                                   std::string_view user_id,
                                   platform::Time now,
                                   platform::Time expires,
                                   const pgstore::SessionBounds& bounds) override;
    platform::Result<std::optional<pgstore::User>> SessionUser(const platform::Context& ctx,
                                                               std::string_view token_hash,
                                                               platform::Time now) override;
    platform::Status EndSession(const platform::Context& ctx, std::string_view token_hash) override;
    platform::Result<std::vector<pgstore::FleetStream>> Fleet(
        const platform::Context& ctx,
        const pgstore::User& user,
        platform::Time since,
        platform::Duration probe_timeout) override;
    platform::Status FleetEach(
        const platform::Context& ctx,
        const pgstore::User& user,
        platform::Time since,
        platform::Duration probe_timeout,
        const std::function<platform::Status(const pgstore::FleetStream&)>& each) override;
    platform::Result<pgstore::Trend> FleetTrend(const platform::Context& ctx,
                                                const pgstore::User& user,
                                                int days,
                                                platform::Duration probe_timeout,
                                                std::string_view probe) override;
    platform::Result<std::vector<pgstore::IncidentRow>> Incidents(const platform::Context& ctx,
                                                                  const pgstore::User& user,
                                                                  platform::Time since) override;
    platform::Result<pgstore::IncidentList> ListIncidents(const platform::Context& ctx,
                                                          const pgstore::User& user,
                                                          platform::Time since) override;
    platform::Result<pgstore::IncidentPage> IncidentsPage(const platform::Context& ctx,
                                                          const pgstore::User& user,
                                                          platform::Time since,
                                                          platform::Time now,
                                                          std::size_t limit,
                                                          std::string_view probe) override;
    platform::Result<pgstore::StreamHistory> StreamHistory(
        const platform::Context& ctx,
        const pgstore::User& user,
        std::string_view probe_id,
        std::string_view source_id,
        platform::Time since,
        std::size_t limit,
        platform::Duration probe_timeout) override;
    platform::Result<std::vector<pgstore::Tenant>> Tenants(const platform::Context& ctx) override;
    platform::Result<pgstore::SLAReport> SLAReport(const platform::Context& ctx,
                                                   const pgstore::User& user,
                                                   std::string_view tenant,
                                                   platform::Time from,
                                                   platform::Time to,
                                                   platform::Duration probe_timeout) override;
    platform::Result<std::vector<pgstore::ProbeInfo>> ListProbes(
        const platform::Context& ctx, std::string_view tenant_id) override;
    platform::Result<std::string> MintProbe(const platform::Context& ctx,
                                            std::string_view tenant_id,
                                            std::string_view name) override;
    platform::Result<bool> RevokeProbe(const platform::Context& ctx,
                                       std::string_view tenant_id,
                                       std::string_view id,
                                       bool hard) override;
    platform::Result<pgstore::Rotation> RotateProbe(const platform::Context& ctx,
                                                    std::string_view tenant_id,
                                                    std::string_view id) override;
    platform::Result<bool> RebindProbe(const platform::Context& ctx, std::string_view id) override;
    platform::Result<std::vector<pgstore::Maintenance>> ListMaintenance(
        const platform::Context& ctx,
        const pgstore::User& user,
        std::string_view probe,
        platform::Duration recent) override;
    platform::Result<pgstore::Maintenance> CreateMaintenance(const platform::Context& ctx,
                                                             const pgstore::User& user,
                                                             std::string_view probe_id,
                                                             platform::Time starts_at,
                                                             platform::Time ends_at,
                                                             std::string_view note) override;
    platform::Status EndMaintenance(const platform::Context& ctx,
                                    const pgstore::User& user,
                                    std::string_view id) override;

private:
    pgstore::Store& store_;
};

// The real store behind the notifier's interfaces; it forwards every call unchanged.
class PgNotifyStore final : public NotifyStore, public MaintenanceSource, public AlertStore {
public:
    explicit PgNotifyStore(pgstore::Store& store) : store_(store) {}

    platform::Result<std::vector<pgstore::ChannelConfig>> ListChannels(
        const platform::Context& ctx, std::string_view tenant_id) override;
    platform::Result<std::optional<pgstore::ChannelConfig>> Channel(const platform::Context& ctx,
                                                                    std::string_view tenant_id,
                                                                    std::string_view id) override;
    platform::Result<pgstore::ChannelConfig> SaveChannel(
        const platform::Context& ctx, const pgstore::ChannelConfig& channel) override;
    platform::Result<bool> DeleteChannel(const platform::Context& ctx,
                                         std::string_view tenant_id,
                                         std::string_view id) override;
    platform::Status RecordDelivery(const platform::Context& ctx,
                                    std::string_view tenant_id,
                                    std::string_view id,
                                    platform::Time at,
                                    std::string_view error_text) override;
    platform::Result<std::set<std::string>> ActiveMaintenance(
        const platform::Context& ctx) override;
    platform::Result<pgstore::AlertSnapshot> LoadAlertState(const platform::Context& ctx) override;
    platform::Status SaveFlush(const platform::Context& ctx,
                               const pgstore::FlushWrites& writes) override;
    platform::Result<pgstore::Claim> ClaimOutbox(const platform::Context& ctx,
                                                 std::string_view id,
                                                 std::string_view holder,
                                                 platform::Time now,
                                                 platform::Time until) override;
    platform::Status ChangeOutbox(const platform::Context& ctx,
                                  const std::vector<pgstore::OutboxChange>& changes) override;
    platform::Result<std::int64_t> PruneOutbox(const platform::Context& ctx,
                                               platform::Time cutoff) override;

private:
    pgstore::Store& store_;
};

// The real store behind the bot's interfaces; it forwards every call unchanged.
class PgBotStore final : public BotStore, public TelegramLinkStore {
public:
    explicit PgBotStore(pgstore::Store& store) : store_(store) {}

    platform::Result<std::vector<pgstore::FleetStream>> Fleet(
        const platform::Context& ctx,
        const pgstore::User& user,
        platform::Time since,
        platform::Duration probe_timeout) override;
    platform::Status FleetEach(
        const platform::Context& ctx,
        const pgstore::User& user,
        platform::Time since,
        platform::Duration probe_timeout,
        const std::function<platform::Status(const pgstore::FleetStream&)>& each) override;
    platform::Result<pgstore::Trend> FleetTrend(const platform::Context& ctx,
                                                const pgstore::User& user,
                                                int days,
                                                platform::Duration probe_timeout,
                                                std::string_view probe) override;
    platform::Result<std::vector<pgstore::IncidentRow>> Incidents(const platform::Context& ctx,
                                                                  const pgstore::User& user,
                                                                  platform::Time since) override;
    platform::Result<pgstore::IncidentPage> IncidentsPage(const platform::Context& ctx,
                                                          const pgstore::User& user,
                                                          platform::Time since,
                                                          platform::Time now,
                                                          std::size_t limit) override;
    platform::Result<pgstore::SLAReport> SLAReport(const platform::Context& ctx,
                                                   const pgstore::User& user,
                                                   std::string_view tenant,
                                                   platform::Time from,
                                                   platform::Time to,
                                                   platform::Duration probe_timeout) override;
    platform::Result<std::vector<pgstore::ProbeInfo>> ListProbes(
        const platform::Context& ctx, std::string_view tenant_id) override;
    platform::Result<std::vector<pgstore::ChannelConfig>> ListChannels(
        const platform::Context& ctx, std::string_view tenant_id) override;
    platform::Result<pgstore::ChannelConfig> SaveChannel(
        const platform::Context& ctx, const pgstore::ChannelConfig& channel) override;
    platform::Result<bool> DeleteChannel(const platform::Context& ctx,
                                         std::string_view tenant_id,
                                         std::string_view id) override;
    platform::Status LinkTelegram(const platform::Context& ctx,
                                  std::string_view tg_user_id,
                                  std::string_view chat_id,
                                  std::string_view tg_username,
                                  std::string_view user_id) override;
    platform::Result<std::optional<pgstore::User>> ResolveTelegram(
        const platform::Context& ctx, std::string_view tg_user_id) override;
    platform::Result<bool> UnlinkTelegram(const platform::Context& ctx,
                                          std::string_view user_id,
                                          std::string_view tg_user_id) override;
    platform::Result<std::optional<pgstore::TelegramLink>> TelegramLinkOf(
        const platform::Context& ctx, std::string_view user_id) override;
    platform::Status PutLinkCode(const platform::Context& ctx,
                                 std::string_view code_hash,
                                 std::string_view user_id,
                                 platform::Time now,
                                 platform::Time expires) override;
    platform::Result<std::optional<std::string>> TakeLinkCode(const platform::Context& ctx,
                                                              std::string_view code_hash,
                                                              platform::Time now) override;
    platform::Result<std::int64_t> BotOffset(const platform::Context& ctx,
                                             std::string_view token_hash) override;
    platform::Result<bool> TakeUpdate(const platform::Context& ctx,
                                      std::string_view token_hash,
                                      std::int64_t update_id) override;

private:
    pgstore::Store& store_;
};

}  // namespace telvora::hub
