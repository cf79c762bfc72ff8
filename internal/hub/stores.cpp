/*
 * Connects the hub's store interfaces to pgstore::Store through thin adapters that hold a
 * reference to one store and keep no other state. Many plain reads go through retriedRead, which
 * gives them a second try when the database was unavailable, while calls that change stored data
 * are sent once, because a lost connection does not tell whether the change was committed.
 * ReadStore and BotStore also carry default versions of the streaming, compact and paged reads,
 * built on their own Fleet and Incidents, so a store that implements only the plain lists still
 * answers them. The Pg adapters override those defaults and pass the work down to the store.
 */
#include "internal/hub/stores.h"

#include "internal/hub/pgstore/store.h"
#include "internal/platform/pg/pg.h"

namespace telvora::hub {
namespace {

// A read that met an unavailable database (its connection lost to a failover, or made to a server
// that turned out to be a standby) is tried once more: the pool has dropped that connection, so
// the second try runs on another one, often already on the new primary.
template <typename Read>
auto retriedRead(const Read& read) -> decltype(read()) {
    // The callable may run twice, so pass only reads that leave nothing behind. The lambdas given
    // here capture their arguments by reference, which holds because both tries finish before the
    // calling method returns.
    auto result = read();
    // The test is on the error, not on the value: a result holding nullopt, false or an empty list
    // is a success and returns after one try. Other errors, such as a refused password, also
    // return at once.
    if (!result && platform::pg::Unavailable(result.error())) {
        // There is no loop, so a read costs at most two tries. If both meet an unavailable
        // database, the caller gets the second error. Both tries use the same context.
        return read();
    }
    return result;
}

}  // namespace

// Starts from an empty record rather than a copy of channel, so any field not set below stays at
// its default. That is what leaves the token and label empty; copying the whole channel would send
// along whatever it held there. Nothing is stored until the result is given to SaveChannel.
pgstore::ChannelConfig Retargeted(const pgstore::ChannelConfig& channel, std::string_view target) {
    pgstore::ChannelConfig update;
    // SaveChannel inserts when the ID is empty, so this line is what makes the record an update of
    // the existing channel.
    update.ID = channel.ID;
    update.TenantID = channel.TenantID;
    // These settings are carried over so that the update states the channel's present values and
    // not the defaults of a new record.
    update.Kind = channel.Kind;
    update.AlarmOn = channel.AlarmOn;
    update.Enabled = channel.Enabled;
    // Copied into a string of its own, so the record stays valid after the text behind the view is
    // gone.
    update.Target = std::string(target);
    return update;
}

platform::Result<pgstore::User> PgReadStore::Authenticate(const platform::Context& ctx,
                                                          std::string_view username,
                                                          std::string_view password) {
    // A wrong name or password is an ordinary error, not an unavailable database, so it is
    // answered after a single check.
    return retriedRead([&] { return store_.Authenticate(ctx, username, password); });
}

// Sent once: after a lost connection the session may or may not exist, and the caller sees the
// error. The times and bounds come from the caller; no clock is read here.
platform::Status PgReadStore::CreateSession(const platform::Context& ctx,
                                            std::string_view token_hash,
                                            std::string_view user_id,
                                            platform::Time now,
                                            platform::Time expires,
                                            const pgstore::SessionBounds& bounds) {
    return store_.CreateSession(ctx, token_hash, user_id, now, expires, bounds);
}

platform::Result<std::optional<pgstore::User>> PgReadStore::SessionUser(
    const platform::Context& ctx, std::string_view token_hash, platform::Time now) {
    // Two outcomes must be kept apart: an error means the lookup failed, and may be retried, while
    // nullopt is a successful answer that no user was found for this token, and is not.
    return retriedRead([&] { return store_.SessionUser(ctx, token_hash, now); });
}

platform::Status PgReadStore::EndSession(const platform::Context& ctx,
                                         std::string_view token_hash) {
    return store_.EndSession(ctx, token_hash);
}

// This one override serves both ReadStore and ProbeLister, which declare the same signature. A
// change to the signature must be made in both interfaces.
platform::Result<std::vector<pgstore::ProbeInfo>> PgReadStore::ListProbes(
    const platform::Context& ctx, std::string_view tenant_id) {
    return retriedRead([&] { return store_.ListProbes(ctx, tenant_id); });
}

platform::Result<std::vector<pgstore::FleetStream>> PgReadStore::Fleet(
    const platform::Context& ctx,
    const pgstore::User& user,
    platform::Time since,
    platform::Duration probe_timeout) {
    return retriedRead([&] { return store_.Fleet(ctx, user, since, probe_timeout); });
}

platform::Result<pgstore::Trend> PgReadStore::FleetTrend(const platform::Context& ctx,
                                                         const pgstore::User& user,
                                                         int days,
                                                         platform::Duration probe_timeout,
                                                         std::string_view probe) {
    return retriedRead([&] { return store_.FleetTrend(ctx, user, days, probe_timeout, probe); });
}

// Gives the rows as a plain vector. ListIncidents and IncidentsPage below do not go through this
// method in this adapter, so a change made here does not reach them.
platform::Result<std::vector<pgstore::IncidentRow>> PgReadStore::Incidents(
    const platform::Context& ctx, const pgstore::User& user, platform::Time since) {
    return retriedRead([&] { return store_.Incidents(ctx, user, since); });
}

platform::Result<pgstore::StreamHistory> PgReadStore::StreamHistory(
    const platform::Context& ctx,
    const pgstore::User& user,
    std::string_view probe_id,
    std::string_view source_id,
    platform::Time since,
    std::size_t limit,
    platform::Duration probe_timeout) {
    return store_.StreamHistoryOf(ctx, user, probe_id, source_id, since, limit, probe_timeout);
}

namespace {

// The page of a whole incident list, for stores that can only give the list; a non-empty probe
// keeps that agent's incidents alone.
platform::Result<pgstore::IncidentPage> pageOfList(
    platform::Result<std::vector<pgstore::IncidentRow>> rows,
    platform::Time since,
    platform::Time now,
    std::size_t limit,
    std::string_view probe) {
    // The error must be returned before the rows are touched, since a failed result holds no list
    // to filter or page.
    if (!rows) {
        return rows.error();
    }
    // The filter runs before the page is cut, so both the limit and the figures count only the
    // chosen agent. With 5 rows, 2 of them from the agent, and a limit of 3, PageOf receives those
    // 2 and both fit; cutting first could drop them in favour of other agents' newer rows. If no
    // row matches, PageOf still runs, on an empty list.
    if (!probe.empty()) {
        // Erases in place, which is harmless to the caller because rows was taken by value.
        std::erase_if(*rows, [&](const pgstore::IncidentRow& row) { return row.ProbeID != probe; });
    }
    return pgstore::PageOf(*rows, since, now, limit);
}

// A fleet read whole, handed over row by row, for stores that cannot stream it.
platform::Status handEach(
    const platform::Result<std::vector<pgstore::FleetStream>>& fleet,
    const std::function<platform::Status(const pgstore::FleetStream&)>& each) {
    // When the read failed, each is never called, so the receiver has written nothing yet and can
    // still answer with an error.
    if (!fleet) {
        return fleet.error();
    }
    for (const pgstore::FleetStream& row : *fleet) {
        // The first failure from each ends the walk and becomes the result. With 3 rows and a
        // failure on the second, each has run twice, the third row is never offered, and the first
        // is not taken back.
        if (platform::Status handed = each(row); !handed) {
            return handed;
        }
    }
    // Also reached for an empty fleet: that is a success in which each was never called.
    return {};
}

}  // namespace

platform::Status ReadStore::FleetEach(
    const platform::Context& ctx,
    const pgstore::User& user,
    platform::Time since,
    platform::Duration probe_timeout,
    const std::function<platform::Status(const pgstore::FleetStream&)>& each) {
    // Fleet is virtual, so the rows come from whichever store implements it. Its temporary result
    // lives until handEach returns, so the row references given to each are valid during the call
    // but must not be kept after it.
    return handEach(Fleet(ctx, user, since, probe_timeout), each);
}

platform::Status PgReadStore::FleetEach(
    const platform::Context& ctx,
    const pgstore::User& user,
    platform::Time since,
    platform::Duration probe_timeout,
    const std::function<platform::Status(const pgstore::FleetStream&)>& each) {
    // Sent once although it is a read. Rows may already have been handed over when the connection
    // fails, and a second run would start again from the first row: after a failure at row 40, the
    // receiver would get the first 39 twice.
    return store_.FleetEach(ctx, user, since, probe_timeout, each);
}

platform::Result<pgstore::IncidentList> ReadStore::ListIncidents(const platform::Context& ctx,
                                                                 const pgstore::User& user,
                                                                 platform::Time since) {
    // The plain list is complete in memory before the conversion starts, so for a moment this
    // default may hold both forms.
    auto rows = Incidents(ctx, user, since);
    if (!rows) {
        return rows.error();
    }
    return pgstore::IncidentList::Of(*rows);
}

platform::Result<pgstore::IncidentList> PgReadStore::ListIncidents(const platform::Context& ctx,
                                                                   const pgstore::User& user,
                                                                   platform::Time since) {
    // Can be retried, unlike FleetEach, because the list is returned whole: nothing from a failed
    // first try has reached the caller.
    return retriedRead([&] { return store_.ListIncidents(ctx, user, since); });
}

platform::Result<pgstore::IncidentPage> ReadStore::IncidentsPage(const platform::Context& ctx,
                                                                 const pgstore::User& user,
                                                                 platform::Time since,
                                                                 platform::Time now,
                                                                 std::size_t limit,
                                                                 std::string_view probe) {
    // The limit shortens only the answer, not the read: Incidents still fetches everything from
    // since onwards, and pageOfList then filters, counts and cuts. A read error passes through
    // pageOfList unchanged.
    return pageOfList(Incidents(ctx, user, since), since, now, limit, probe);
}

platform::Result<pgstore::IncidentPage> PgReadStore::IncidentsPage(const platform::Context& ctx,
                                                                   const pgstore::User& user,
                                                                   platform::Time since,
                                                                   platform::Time now,
                                                                   std::size_t limit,
                                                                   std::string_view probe) {
    // Both tries share the caller's now, so open incidents are counted up to the same moment
    // whichever try succeeds. The probe filter is left to the store here; pageOfList is not
    // involved.
    return retriedRead([&] { return store_.IncidentsPage(ctx, user, since, now, limit, probe); });
}

platform::Result<std::vector<pgstore::Tenant>> PgReadStore::Tenants(const platform::Context& ctx) {
    return retriedRead([&] { return store_.Tenants(ctx); });
}

platform::Result<pgstore::SLAReport> PgReadStore::SLAReport(const platform::Context& ctx,
                                                            const pgstore::User& user,
                                                            std::string_view tenant,
                                                            platform::Time from,
                                                            platform::Time to,
                                                            platform::Duration probe_timeout) {
    // The second try repeats the same period and tenant, so a retried report covers exactly what
    // was asked for.
    return retriedRead(
        [&] { return store_.SLAReport(ctx, user, tenant, from, to, probe_timeout); });
}

// Sent once because each successful call makes a new agent. If the connection broke after the
// commit, a repeat would leave two agents, one with a token nobody received. On an error the agent
// may therefore still exist.
platform::Result<std::string> PgReadStore::MintProbe(const platform::Context& ctx,
                                                     std::string_view tenant_id,
                                                     std::string_view name) {
    return store_.MintProbe(ctx, tenant_id, name);
}

// A repeat could answer false for an agent that the first try had already deleted, hiding a change
// that was made, so the error is passed on instead.
platform::Result<bool> PgReadStore::RevokeProbe(const platform::Context& ctx,
                                                std::string_view tenant_id,
                                                std::string_view id,
                                                bool hard) {
    return store_.RevokeProbe(ctx, tenant_id, id, hard);
}

// Repeating this after a commit that went unreported would rotate the agent a second time, so an
// unavailable database is reported to the caller.
platform::Result<pgstore::Rotation> PgReadStore::RotateProbe(const platform::Context& ctx,
                                                             std::string_view tenant_id,
                                                             std::string_view id) {
    return store_.RotateProbe(ctx, tenant_id, id);
}

// Takes no tenant id, unlike the revoke and rotate calls above, so the agent is chosen by its id
// alone.
platform::Result<bool> PgReadStore::RebindProbe(const platform::Context& ctx, std::string_view id) {
    return store_.RebindProbe(ctx, id);
}

platform::Result<std::vector<pgstore::Maintenance>> PgReadStore::ListMaintenance(
    const platform::Context& ctx,
    const pgstore::User& user,
    std::string_view probe,
    platform::Duration recent) {
    return retriedRead([&] { return store_.ListMaintenance(ctx, user, probe, recent); });
}

// Sent once, since a repeat after an unreported commit could leave two windows for the same
// period.
platform::Result<pgstore::Maintenance> PgReadStore::CreateMaintenance(const platform::Context& ctx,
                                                                      const pgstore::User& user,
                                                                      std::string_view probe_id,
                                                                      platform::Time starts_at,
                                                                      platform::Time ends_at,
                                                                      std::string_view note) {
    return store_.CreateMaintenance(ctx, user, probe_id, starts_at, ends_at, note);
}

platform::Status PgReadStore::EndMaintenance(const platform::Context& ctx,
                                             const pgstore::User& user,
                                             std::string_view id) {
    return store_.EndMaintenance(ctx, user, id);
}

platform::Result<std::vector<pgstore::ChannelConfig>> PgNotifyStore::ListChannels(
    const platform::Context& ctx, std::string_view tenant_id) {
    return retriedRead([&] { return store_.ListChannels(ctx, tenant_id); });
}

platform::Result<std::optional<pgstore::ChannelConfig>> PgNotifyStore::Channel(
    const platform::Context& ctx, std::string_view tenant_id, std::string_view id) {
    // An unknown channel comes back as a successful nullopt, so callers must check the result
    // first and then the optional inside it.
    return retriedRead([&] { return store_.Channel(ctx, tenant_id, id); });
}

// Sent once because an empty ID inserts: a repeat after an unreported commit could leave the same
// channel stored twice.
platform::Result<pgstore::ChannelConfig> PgNotifyStore::SaveChannel(
    const platform::Context& ctx, const pgstore::ChannelConfig& channel) {
    return store_.SaveChannel(ctx, channel);
}

// The false of a repeated delete could mean that the first try had removed the row, so the call is
// not retried and false keeps its meaning of no match.
platform::Result<bool> PgNotifyStore::DeleteChannel(const platform::Context& ctx,
                                                    std::string_view tenant_id,
                                                    std::string_view id) {
    return store_.DeleteChannel(ctx, tenant_id, id);
}

platform::Status PgNotifyStore::RecordDelivery(const platform::Context& ctx,
                                               std::string_view tenant_id,
                                               std::string_view id,
                                               platform::Time at,
                                               std::string_view error_text) {
    return store_.RecordDelivery(ctx, tenant_id, id, at, error_text);
}

platform::Result<std::set<std::string>> PgNotifyStore::ActiveMaintenance(
    const platform::Context& ctx) {
    // No time is passed, so the moment that decides which windows are active is chosen below this
    // adapter, not by the caller.
    return retriedRead([&] { return store_.ActiveMaintenance(ctx); });
}

platform::Result<pgstore::AlertSnapshot> PgNotifyStore::LoadAlertState(
    const platform::Context& ctx) {
    return store_.LoadAlertState(ctx);
}

// The whole set of writes goes down in one call. Splitting it here into several calls would lose
// the all-or-nothing rule that AlertStore promises.
platform::Status PgNotifyStore::SaveFlush(const platform::Context& ctx,
                                          const pgstore::FlushWrites& writes) {
    return store_.SaveFlush(ctx, writes);
}

// Sent once. An error leaves open whether the row was claimed, so only a successful result may be
// taken as an answer; sending after an error could deliver a message that another sender also
// holds.
platform::Result<pgstore::Claim> PgNotifyStore::ClaimOutbox(const platform::Context& ctx,
                                                            std::string_view id,
                                                            std::string_view holder,
                                                            platform::Time now,
                                                            platform::Time until) {
    return store_.ClaimOutbox(ctx, id, holder, now, until);
}

// All the changes travel in a single call, in the order the caller gave them.
platform::Status PgNotifyStore::ChangeOutbox(const platform::Context& ctx,
                                             const std::vector<pgstore::OutboxChange>& changes) {
    return store_.ChangeOutbox(ctx, changes);
}

platform::Result<std::int64_t> PgNotifyStore::PruneOutbox(const platform::Context& ctx,
                                                          platform::Time cutoff) {
    return store_.PruneOutbox(ctx, cutoff);
}

// BotStore and ReadStore share no base, so the bot's reads are forwarded separately here with the
// same retry rule as in PgReadStore. A change to that rule for one read usually concerns its twin
// as well.
platform::Result<std::vector<pgstore::FleetStream>> PgBotStore::Fleet(
    const platform::Context& ctx,
    const pgstore::User& user,
    platform::Time since,
    platform::Duration probe_timeout) {
    return retriedRead([&] { return store_.Fleet(ctx, user, since, probe_timeout); });
}

platform::Result<pgstore::Trend> PgBotStore::FleetTrend(const platform::Context& ctx,
                                                        const pgstore::User& user,
                                                        int days,
                                                        platform::Duration probe_timeout,
                                                        std::string_view probe) {
    return retriedRead([&] { return store_.FleetTrend(ctx, user, days, probe_timeout, probe); });
}

platform::Result<std::vector<pgstore::IncidentRow>> PgBotStore::Incidents(
    const platform::Context& ctx, const pgstore::User& user, platform::Time since) {
    return retriedRead([&] { return store_.Incidents(ctx, user, since); });
}

platform::Status BotStore::FleetEach(
    const platform::Context& ctx,
    const pgstore::User& user,
    platform::Time since,
    platform::Duration probe_timeout,
    const std::function<platform::Status(const pgstore::FleetStream&)>& each) {
    // Shares handEach with ReadStore, so both defaults stop at the first failed row and both hold
    // the whole fleet while they walk it.
    return handEach(Fleet(ctx, user, since, probe_timeout), each);
}

platform::Status PgBotStore::FleetEach(
    const platform::Context& ctx,
    const pgstore::User& user,
    platform::Time since,
    platform::Duration probe_timeout,
    const std::function<platform::Status(const pgstore::FleetStream&)>& each) {
    // Sent once for the same reason as in PgReadStore: rows already handed over cannot be recalled
    // before a second try.
    return store_.FleetEach(ctx, user, since, probe_timeout, each);
}

platform::Result<pgstore::IncidentPage> BotStore::IncidentsPage(const platform::Context& ctx,
                                                                const pgstore::User& user,
                                                                platform::Time since,
                                                                platform::Time now,
                                                                std::size_t limit) {
    // The empty probe makes pageOfList skip its filter, so the page and its figures cover every
    // agent whose incidents the user's list contains.
    return pageOfList(Incidents(ctx, user, since), since, now, limit, {});
}

platform::Result<pgstore::IncidentPage> PgBotStore::IncidentsPage(const platform::Context& ctx,
                                                                  const pgstore::User& user,
                                                                  platform::Time since,
                                                                  platform::Time now,
                                                                  std::size_t limit) {
    // Calls the store without a probe argument, as the bot's interface offers no filter by agent.
    return retriedRead([&] { return store_.IncidentsPage(ctx, user, since, now, limit); });
}

platform::Result<pgstore::SLAReport> PgBotStore::SLAReport(const platform::Context& ctx,
                                                           const pgstore::User& user,
                                                           std::string_view tenant,
                                                           platform::Time from,
                                                           platform::Time to,
                                                           platform::Duration probe_timeout) {
    return retriedRead(
        [&] { return store_.SLAReport(ctx, user, tenant, from, to, probe_timeout); });
}

platform::Result<std::vector<pgstore::ProbeInfo>> PgBotStore::ListProbes(
    const platform::Context& ctx, std::string_view tenant_id) {
    return retriedRead([&] { return store_.ListProbes(ctx, tenant_id); });
}

platform::Result<std::vector<pgstore::ChannelConfig>> PgBotStore::ListChannels(
    const platform::Context& ctx, std::string_view tenant_id) {
    return retriedRead([&] { return store_.ListChannels(ctx, tenant_id); });
}

platform::Result<pgstore::ChannelConfig> PgBotStore::SaveChannel(
    const platform::Context& ctx, const pgstore::ChannelConfig& channel) {
    // Not retried, as in PgNotifyStore: an insert that was committed but not reported would be
    // made twice.
    return store_.SaveChannel(ctx, channel);
}

platform::Result<bool> PgBotStore::DeleteChannel(const platform::Context& ctx,
                                                 std::string_view tenant_id,
                                                 std::string_view id) {
    return store_.DeleteChannel(ctx, tenant_id, id);
}

// The order of the arguments matters: here the Telegram account comes first and the user last,
// while UnlinkTelegram takes the user first. All of them are string views, so the compiler does
// not notice a swap.
platform::Status PgBotStore::LinkTelegram(const platform::Context& ctx,
                                          std::string_view tg_user_id,
                                          std::string_view chat_id,
                                          std::string_view tg_username,
                                          std::string_view user_id) {
    return store_.LinkTelegram(ctx, tg_user_id, chat_id, tg_username, user_id);
}

platform::Result<std::optional<pgstore::User>> PgBotStore::ResolveTelegram(
    const platform::Context& ctx, std::string_view tg_user_id) {
    // nullopt is the normal answer for an account that was never linked, and it is returned
    // without a second try.
    return retriedRead([&] { return store_.ResolveTelegram(ctx, tg_user_id); });
}

// One override serves both BotStore and TelegramLinkStore, so the bot and the dashboard unlink
// through the same path. It is sent once: a repeat could answer false although the first try had
// removed the link.
platform::Result<bool> PgBotStore::UnlinkTelegram(const platform::Context& ctx,
                                                  std::string_view user_id,
                                                  std::string_view tg_user_id) {
    return store_.UnlinkTelegram(ctx, user_id, tg_user_id);
}

platform::Result<std::optional<pgstore::TelegramLink>> PgBotStore::TelegramLinkOf(
    const platform::Context& ctx, std::string_view user_id) {
    // Belongs to TelegramLinkStore alone; code that holds only a BotStore cannot call it.
    return retriedRead([&] { return store_.TelegramLinkOf(ctx, user_id); });
}

platform::Status PgBotStore::PutLinkCode(const platform::Context& ctx,
                                         std::string_view code_hash,
                                         std::string_view user_id,
                                         platform::Time now,
                                         platform::Time expires) {
    return store_.PutLinkCode(ctx, code_hash, user_id, now, expires);
}

// Sent once: if a first try took the code and its answer was lost, a repeat could find nothing and
// present a valid code as unknown. The error lets the caller tell a failed check from a nullopt.
platform::Result<std::optional<std::string>> PgBotStore::TakeLinkCode(const platform::Context& ctx,
                                                                      std::string_view code_hash,
                                                                      platform::Time now) {
    return store_.TakeLinkCode(ctx, code_hash, now);
}

platform::Result<std::int64_t> PgBotStore::BotOffset(const platform::Context& ctx,
                                                     std::string_view token_hash) {
    return store_.BotOffset(ctx, token_hash);
}

// Sent once: if a first try was committed but its answer lost, a second could report the update as
// already taken, and the caller could not tell that from a true duplicate.
platform::Result<bool> PgBotStore::TakeUpdate(const platform::Context& ctx,
                                              std::string_view token_hash,
                                              std::int64_t update_id) {
    return store_.TakeUpdate(ctx, token_hash, update_id);
}

}  // namespace telvora::hub
