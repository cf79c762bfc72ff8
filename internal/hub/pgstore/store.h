// The store: the only code that talks to PostgreSQL. Every SQL statement of the hub lives in this
// folder, one .cpp per area, as members of Store. Depends on platform/pg, never on internal/hub.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/event/incident.h"
#include "internal/event/uptime.h"
#include "internal/event/window.h"
#include "internal/event/wire.h"
#include "internal/hub/pgstore/alert_state.h"
#include "internal/hub/pgstore/channel.h"
#include "internal/hub/pgstore/lease.h"
#include "internal/hub/pgstore/reads.h"
#include "internal/hub/pgstore/registry.h"
#include "internal/hub/pgstore/secretbox.h"
#include "internal/hub/pgstore/user.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/pg/pg.h"

namespace telvora::pgstore {

class Store {
public:
    // Creates the pool and brings the schema up to date. "pgstore: conexión: ..." for an unusable
    // connection string; "pgstore: migrar: ..." when the schema cannot be applied (an unreachable
    // server shows here, since creating the pool does not connect).
    static platform::Result<std::unique_ptr<Store>> Open(const platform::Context& ctx,
                                                         std::string_view dsn);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Closes the pool, waiting for borrowed connections to come back.
    void Close();
    // The most connections the pool opens.
    int PoolSize() const;

    // Sends a line to sink when the database becomes unavailable (a failover, a dead server) and
    // one when it answers again: one pair per outage, however many requests failed meanwhile.
    void ReportOutages(std::function<void(std::string_view line)> sink);

    // Leadership among the servers on this database (lease.cpp), on the database's clock.
    // AcquireLease gives the new term, or 0 while someone else holds an unexpired lease.
    platform::Result<std::int64_t> AcquireLease(const platform::Context& ctx,
                                                std::string_view holder,
                                                platform::Duration length);
    // False when the lease is no longer holder's in that term, or ran out before this renewal.
    platform::Result<bool> RenewLease(const platform::Context& ctx,
                                      std::string_view holder,
                                      std::int64_t term,
                                      platform::Duration length);
    // Ends the lease at once, so that another server need not wait for it to run out.
    platform::Status ReleaseLease(const platform::Context& ctx,
                                  std::string_view holder,
                                  std::int64_t term);
    // An empty holder when no server ever led.
    platform::Result<LeaseState> CurrentLease(const platform::Context& ctx);
    // Whether the database answers a statement now.
    platform::Status Ping(const platform::Context& ctx);

    // Longest wait for a table lock while the schema is applied.
    static constexpr std::string_view kSchemaLockTimeout = "5s";

    // Agent registry (registry.cpp). A tenant id of "" means any tenant (global administrator).
    platform::Result<std::string> CreateTenant(const platform::Context& ctx, std::string_view name);
    platform::Result<std::string> TenantIDByName(const platform::Context& ctx,
                                                 std::string_view name);
    platform::Result<std::string> CreateProbe(const platform::Context& ctx,
                                              std::string_view tenant_name,
                                              std::string_view name);
    platform::Result<std::string> MintProbe(const platform::Context& ctx,
                                            std::string_view tenant_id,
                                            std::string_view name);
    platform::Result<std::vector<ProbeInfo>> ListProbes(const platform::Context& ctx,
                                                        std::string_view tenant_id);
    platform::Result<bool> RevokeProbe(const platform::Context& ctx,
                                       std::string_view tenant_id,
                                       std::string_view id,
                                       bool hard);
    platform::Result<Rotation> RotateProbe(const platform::Context& ctx,
                                           std::string_view tenant_id,
                                           std::string_view id);
    platform::Result<bool> RebindProbe(const platform::Context& ctx, std::string_view id);
    platform::Result<Probe> ResolveProbe(const platform::Context& ctx, std::string_view token_hash);
    platform::Result<std::vector<Tenant>> Tenants(const platform::Context& ctx);

    // ---- Summaries kept in the background (summaries.cpp) ---------------------------------------
    // How far back the background keeps the daily summaries: the dashboard's longest window and
    // a day.
    static constexpr platform::Duration kCatchUpHorizon = std::chrono::hours(31 * 24);
    // From now on reads leave the deriving of summaries to CatchUpSummaries (bar the hour that
    // has just ended): a read that finds days missing answers from the events instead.
    void KeepSummariesInBackground() { background_summaries_ = true; }
    // Derives every missing daily summary (uptime and incidents) of the days from `back` ago,
    // tenant by tenant and a slice of streams at a time, under the same agent locks as a read that
    // derives them; the number of tenants done. Called by the background task (over
    // kCatchUpHorizon at start and now and then, over the last days as hours pass); a database
    // restored from a backup or upgraded is thus caught up while reads go on.
    platform::Result<int> CatchUpSummaries(const platform::Context& ctx,
                                           platform::Duration back = kCatchUpHorizon);

    // Users and Telegram links (users.cpp).
    platform::Status CreateUser(const platform::Context& ctx,
                                std::string_view tenant_name,
                                std::string_view username,
                                std::string_view password,
                                std::string_view role);
    platform::Result<User> Authenticate(const platform::Context& ctx,
                                        std::string_view username,
                                        std::string_view password);
    platform::Status LinkTelegram(const platform::Context& ctx,
                                  std::string_view tg_user_id,
                                  std::string_view chat_id,
                                  std::string_view tg_username,
                                  std::string_view user_id);
    // The linked user, or nullopt when the account is not linked.
    platform::Result<std::optional<User>> ResolveTelegram(const platform::Context& ctx,
                                                          std::string_view tg_user_id);
    platform::Result<bool> UnlinkTelegram(const platform::Context& ctx,
                                          std::string_view user_id,
                                          std::string_view tg_user_id);
    platform::Result<std::optional<TelegramLink>> TelegramLinkOf(const platform::Context& ctx,
                                                                 std::string_view user_id);

    // Dashboard sessions, Telegram link codes and the bot's update offsets (sessions.cpp). Tokens
    // and codes are passed as their SHA-256 in hex (platform::Sha256Hex), never in clear. Times
    // come from the caller's clock.
    // Stores a new session after sweeping the expired ones and making room within bounds.
    platform::Status CreateSession(const platform::Context& ctx,
                                   std::string_view token_hash,
                                   std::string_view user_id,
                                   platform::Time now,
                                   platform::Time expires,
                                   const SessionBounds& bounds);
    // The user of the session while now is not after its expiry, read as the user is now;
    // nullopt for an unknown, ended or expired session. Neither extends nor removes a session.
    platform::Result<std::optional<User>> SessionUser(const platform::Context& ctx,
                                                      std::string_view token_hash,
                                                      platform::Time now);
    platform::Status EndSession(const platform::Context& ctx, std::string_view token_hash);
    // Keeps the code as the user's one pending code (replacing any earlier one) until expires.
    platform::Status PutLinkCode(const platform::Context& ctx,
                                 std::string_view code_hash,
                                 std::string_view user_id,
                                 platform::Time now,
                                 platform::Time expires);
    // The code's user when it exists and now is not after its expiry; the code is gone either way.
    platform::Result<std::optional<std::string>> TakeLinkCode(const platform::Context& ctx,
                                                              std::string_view code_hash,
                                                              platform::Time now);
    // The first update of the bot token not taken yet (0 when none was).
    platform::Result<std::int64_t> BotOffset(const platform::Context& ctx,
                                             std::string_view token_hash);
    // Takes the update for handling: true when no earlier call took it or a later one.
    platform::Result<bool> TakeUpdate(const platform::Context& ctx,
                                      std::string_view token_hash,
                                      std::int64_t update_id);

    // Agent reports (ingest.cpp).
    platform::Status BindMachine(const platform::Context& ctx,
                                 const Probe& probe,
                                 const std::optional<event::Machine>& machine);
    // Stores the batch and, in the same transaction, the alert changes it caused (none when
    // null or empty, which costs nothing more).
    platform::Status Ingest(const platform::Context& ctx,
                            const Probe& probe,
                            const event::Batch& batch,
                            const AlertWrites* alerts = nullptr);
    platform::Result<std::int64_t> PruneEvents(const platform::Context& ctx, platform::Time cutoff);
    platform::Result<std::vector<StreamRow>> Streams(const platform::Context& ctx,
                                                     std::string_view tenant_id);
    platform::Result<std::int64_t> EventCount(const platform::Context& ctx,
                                              std::string_view tenant_id);

    // The notifier's state (alert_state.cpp), read and written in administrator mode.
    platform::Result<AlertSnapshot> LoadAlertState(const platform::Context& ctx);
    // Everything one flush changed, in one transaction.
    platform::Status SaveFlush(const platform::Context& ctx, const FlushWrites& writes);
    // Claims a waiting outbox row for holder until `until` (a claim that ran out before now is
    // taken over).
    platform::Result<Claim> ClaimOutbox(const platform::Context& ctx,
                                        std::string_view id,
                                        std::string_view holder,
                                        platform::Time now,
                                        platform::Time until);
    // New states of waiting rows; a row already ended keeps its end.
    platform::Status ChangeOutbox(const platform::Context& ctx,
                                  const std::vector<OutboxChange>& changes);
    // Deletes ended outbox rows created before cutoff.
    platform::Result<std::int64_t> PruneOutbox(const platform::Context& ctx, platform::Time cutoff);
    // The rows still waiting to be delivered, across tenants, for /metrics.
    platform::Result<OutboxWaiting> WaitingOutbox(const platform::Context& ctx);

    // ---- Read side: fleet, trends, incidents, SLA report, maintenance windows ----------------
    // (reads.cpp, reports.cpp, maintenance.cpp). Reads on behalf of a user run in one
    // transaction scoped to that user, so row-level security decides what a tenant user sees.
    // "Now" is read from the clock set here: the system clock unless SetClock gave another
    // (tests); set it before the store is shared.
public:
    void SetClock(std::shared_ptr<const platform::Clock> clock);

    // Every visible stream with its uptime since `since`, coverage, open incidents and whether a
    // maintenance window covers its agent now; ordered by tenant name, agent name, source id. A
    // stream not updated for more than probe_timeout (when > 0) is analysed up to its last update.
    platform::Result<std::vector<FleetStream>> Fleet(const platform::Context& ctx,
                                                     const User& user,
                                                     platform::Time since,
                                                     platform::Duration probe_timeout);
    // The same rows handed to `each` one at a time, in the same order, after the transaction:
    // only the one being handed over is held. An error from `each` stops the read and is returned.
    platform::Status FleetEach(const platform::Context& ctx,
                               const User& user,
                               platform::Time since,
                               platform::Duration probe_timeout,
                               const std::function<platform::Status(const FleetStream&)>& each);
    // Availability of the fleet and of each agent over `days` (>= 1) rolling 24-hour days ending
    // now, oldest first; probe (an agent id) restricts it to that agent's streams when not empty.
    platform::Result<Trend> FleetTrend(const platform::Context& ctx,
                                       const User& user,
                                       int days,
                                       platform::Duration probe_timeout,
                                       std::string_view probe);
    // One stream (an agent id and a source id) as the user may see it, with its figures and its
    // history since `since` (at most `limit` changes, the newest); ErrNotFound when the user sees
    // no such stream. Analysed up to its last update when older than probe_timeout, as in Fleet.
    platform::Result<StreamHistory> StreamHistoryOf(const platform::Context& ctx,
                                                    const User& user,
                                                    std::string_view probe_id,
                                                    std::string_view source_id,
                                                    platform::Time since,
                                                    std::size_t limit,
                                                    platform::Duration probe_timeout);
    // Incidents still open or opened at or after since, newest first.
    platform::Result<std::vector<IncidentRow>> Incidents(const platform::Context& ctx,
                                                         const User& user,
                                                         platform::Time since);
    // The same list held compactly, for answers that write it out row by row.
    platform::Result<IncidentList> ListIncidents(const platform::Context& ctx,
                                                 const User& user,
                                                 platform::Time since);
    // The first `limit` rows of that list, with the figures of the whole list (IncidentPage; open
    // incidents counted up to now), without holding the whole list. A non-empty probe keeps only
    // that agent's incidents, rows and figures alike.
    platform::Result<IncidentPage> IncidentsPage(const platform::Context& ctx,
                                                 const User& user,
                                                 platform::Time since,
                                                 platform::Time now,
                                                 std::size_t limit,
                                                 std::string_view probe = {});
    // The report of one tenant over [from, to): for a global user the tenant named `tenant`
    // (exact name; an unknown one gives an empty report), for a tenant user always its own.
    // Days are calendar days of the process's local time zone, starting at from's clock time.
    platform::Result<pgstore::SLAReport> SLAReport(const platform::Context& ctx,
                                                   const User& user,
                                                   std::string_view tenant,
                                                   platform::Time from,
                                                   platform::Time to,
                                                   platform::Duration probe_timeout);

    // Windows in the user's scope that end later than `recent` before now, oldest start first:
    // all of them, or when probe (an agent id) is set, that agent's plus its tenant's tenant-wide
    // ones.
    platform::Result<std::vector<Maintenance>> ListMaintenance(const platform::Context& ctx,
                                                               const User& user,
                                                               std::string_view probe,
                                                               platform::Duration recent);
    // Schedules a window over one active agent of the user's scope. ErrWindowSpan, ErrWindowPast
    // (start more than 5 minutes ago), ErrNotFound (unknown, revoked or foreign agent).
    platform::Result<Maintenance> CreateMaintenance(const platform::Context& ctx,
                                                    const User& user,
                                                    std::string_view probe_id,
                                                    platform::Time starts_at,
                                                    platform::Time ends_at,
                                                    std::string_view note);
    // Deletes a scheduled window, or cuts a running one to now. ErrWindowPast for an ended one,
    // ErrNotFound for an unknown or foreign id.
    platform::Status EndMaintenance(const platform::Context& ctx,
                                    const User& user,
                                    std::string_view id);
    // The ids of every agent of every tenant under a running window (tenant-wide windows count
    // for each agent of their tenant).
    platform::Result<std::set<std::string>> ActiveMaintenance(const platform::Context& ctx);

private:
    // The current row of one stream.
    struct StreamMeta {
        std::string probe_id;
        std::string tenant_id;
        std::string tenant;
        std::string probe;
        std::string source_id;
        std::string name;
        std::string uri;
        std::string health;
        double mbps = 0;
        platform::Time updated_at{};
    };
    // The visible streams ordered by tenant name, agent name, source id, and where each one is
    // in that order by streamKey.
    struct ScopedStreams {
        std::vector<StreamMeta> list;
        std::unordered_map<std::string, std::size_t> index;
    };
    // The tenant a read names explicitly, beside row-level security (which still applies): the
    // planner uses the tenant_id indexes only for a condition it can see.
    struct TenantFilter {
        enum class By { kAny, kID, kName } by = By::kAny;
        std::string value;
    };
    using WindowsByProbe = std::unordered_map<std::string, std::vector<event::Window>>;
    // Called with one stream (its index in ScopedStreams::list) and its events; the list may be
    // reused for the next stream once the call returns.
    using StreamEventsFn =
        std::function<platform::Status(std::size_t stream, std::vector<event::Event>& events)>;

    // Set at the start of every read of events: room for the server to order a day or a tenant's
    // month of events in memory rather than on disk, no compilation of the plan, which costs
    // more than it saves on these statements, and no cache of a stream's rows by its key, which
    // these reads never ask for twice.
    static constexpr std::string_view kReadSettings =
        R"sql(SELECT set_config('work_mem', '64MB', true), set_config('jit', 'off', true),
       set_config('enable_memoize', 'off', true))sql";

    // The agents' summary locks ($1, agent ids), exclusive: whoever changes what a summary is
    // derived from (events, windows) takes them shared before deleting the summaries, so a
    // summary derived while a late event was being stored is either derived with it or deleted
    // after it. (29812 marks these locks among the advisory locks.)
    static constexpr std::string_view kLockAgents = R"sql(
SELECT count(pg_advisory_xact_lock(29812, hashtext(a::text)))
FROM (SELECT DISTINCT a FROM unnest($1::uuid[]) a ORDER BY a) agents_in_order)sql";

    platform::Time now() const { return clock_->Now(); }
    // A tenant user's own tenant; nothing for a global user.
    static TenantFilter filterFor(const User& user);
    // sql with every "{tenant:alias}" replaced by the filter's condition on alias.tenant_id, whose
    // value is parameter $param (nothing for kAny); params gets that value appended.
    static std::string withTenant(std::string_view sql,
                                  const TenantFilter& filter,
                                  std::vector<platform::pg::Param>& params);
    // Agent id, NUL, source id: a source id is unique only within its agent.
    static std::string streamKey(std::string_view probe_id, std::string_view source_id);
    // The same into key, whose room is used again from one row to the next.
    static void streamKey(std::string_view probe_id, std::string_view source_id, std::string& key);
    static const std::vector<event::Window>& windowsOf(const WindowsByProbe& windows,
                                                       const std::string& probe_id);
    static platform::Result<ScopedStreams> scopedStreams(platform::pg::Tx& tx,
                                                         const TenantFilter& filter);
    // Hands each stream of `streams` that has events to fn, one stream at a time and each
    // stream once: the last event before since that carries a health (the state in force), then
    // every event from since on that carries one, in time and id order. Markers carry no health
    // and change no figure, so they are never read. Only one stream's events are held at a time.
    // With until, the events from until on stop at the stream's first closing event: enough for
    // every figure of [since, until), and for the incidents open at until, whole.
    static platform::Status streamEvents(platform::pg::Tx& tx,
                                         const ScopedStreams& streams,
                                         platform::Time since,
                                         std::optional<platform::Time> until,
                                         const StreamEventsFn& fn);
    // Windows overlapping [from, to), per agent they cover.
    static platform::Result<WindowsByProbe> scopedWindows(platform::pg::Tx& tx,
                                                          const TenantFilter& filter,
                                                          platform::Time from,
                                                          platform::Time to);
    // A stream's fleet row with what its stream row tells (names, health, rate, last update),
    // before any figure of its window.
    static FleetStream fleetRowOf(const StreamMeta& meta);
    // A stream row as the stream reads select it: agent and tenant ids and names, source, name,
    // URI, health, bitrate and last update, in that order.
    static platform::Status scanStreamMeta(const platform::pg::Row& row, StreamMeta& meta);
    // Monitored seconds over the seconds of [from, to), capped at 1; 0 for an empty span.
    static double coverage(platform::Time from, platform::Time to, double monitored);
    static bool inWindow(const std::vector<event::Window>& windows, platform::Time t);
    // One stream's uptime over each day [bounds[i], bounds[i + 1]) cut at end, with windows
    // excluded, from events that all carry a health (markers are never read for it). Each day is
    // computed on the slice of the history that can reach it, which gives the same figures as
    // the whole history at a fraction of the cost.
    static std::vector<event::UptimeSpans> dailyUptime(const std::vector<event::Event>& events,
                                                       const std::vector<platform::Time>& bounds,
                                                       platform::Time end,
                                                       const std::vector<event::Window>& windows);
    // Fleet and FleetTrend from every event of the window.
    platform::Result<std::vector<FleetStream>> fleetFromEvents(const platform::Context& ctx,
                                                               const User& user,
                                                               platform::Time since,
                                                               platform::Duration probe_timeout,
                                                               platform::Time now);
    platform::Result<Trend> trendFromEvents(const platform::Context& ctx,
                                            const User& user,
                                            int days,
                                            platform::Duration probe_timeout,
                                            std::string_view probe,
                                            platform::Time now);
    // The trend of streams' days (each stream's spans per day, streams in stream order).
    static Trend sumTrend(const ScopedStreams& streams,
                          const std::vector<std::vector<event::UptimeSpans>>& stream_days,
                          std::string_view probe,
                          int days);
    // How the rows of an event read name their stream: by its ids (the first two columns: probe
    // id, source id, then kind, to_state, detail, category, at), or by its place in the streams'
    // list, from 1 (kind, to_state, detail, category, at, then the place).
    enum class RowStream { kKey, kPlace };
    // Calls fn with each stream's events from the rows of sql, which come ordered by stream,
    // then time and id.
    static platform::Status groupedEvents(platform::pg::Tx& tx,
                                          std::string_view sql,
                                          const std::vector<platform::pg::Param>& params,
                                          const ScopedStreams& streams,
                                          const StreamEventsFn& fn,
                                          RowStream named_by = RowStream::kKey);
    // The same for rows that also carry the event's id and come in any order: they are held by
    // stream and each stream's put in time and id order here, which spares the server a sort of
    // them all. For reads small enough to hold (the pieces of windows that summaries leave).
    static platform::Status heldEvents(platform::pg::Tx& tx,
                                       std::string_view sql,
                                       const std::vector<platform::pg::Param>& params,
                                       const ScopedStreams& streams,
                                       const StreamEventsFn& fn);

    // ---- Daily summaries (summaries.cpp) ----
    struct StreamDays;
    class DayLookup;
    // What a read from summaries gives: the visible streams, the windows, and per stream its
    // spans over each piece [bounds[i], bounds[i + 1]) cut at the stream's end.
    struct SummaryRead {
        ScopedStreams streams;
        WindowsByProbe windows;
        std::vector<std::vector<event::UptimeSpans>> spans;
        bool complete = false;
        // With want_tails, per stream the events that decide its incidents still open at the end
        // of its list from bounds[0] (see openTail), or needs_tail when they must be read.
        bool want_tails = false;
        std::vector<std::vector<event::Event>> tails;
        std::vector<bool> needs_tail;
    };
    // The tail of a stream's list from the events since the sealed time (the end of the last hour
    // that is over) and the state then, when they decide it: after a closing event since, or when
    // nothing was open at the sealed time.
    static void openTail(const StreamDays& days,
                         const DayLookup& lookup,
                         platform::Time sealed,
                         SummaryRead& read,
                         std::size_t stream);
    // The streams of one transaction that derives summaries: of one tenant, from one first day.
    struct DeriveGroup {
        const std::string& tenant_id;
        platform::Time first_day;
        const std::vector<std::size_t>& members;    // in the scoped streams
        const std::vector<std::string>& probe_ids;  // of each member
        const std::vector<std::string>& source_ids;
    };
    using DeriveFn = std::function<platform::Status(platform::pg::Tx&, const DeriveGroup&)>;
    // Calls fn for the streams `which` grouped by tenant and the first day given with each, each
    // group in a transaction of its tenant with the read settings set and the summary locks of
    // its agents held.
    platform::Status deriveByGroup(const platform::Context& ctx,
                                   const ScopedStreams& streams,
                                   const std::vector<std::pair<std::size_t, platform::Time>>& which,
                                   const DeriveFn& fn);
    // groupedEvents, then fn with no events for each of members that had none.
    static platform::Status membersEvents(platform::pg::Tx& tx,
                                          std::string_view sql,
                                          const std::vector<platform::pg::Param>& params,
                                          const ScopedStreams& streams,
                                          const std::vector<std::size_t>& members,
                                          const StreamEventsFn& fn);
    // Derives and stores the days of the streams `which` from the day given with each up to
    // sealed (the current day's row cut there), tenant by tenant.
    platform::Status deriveDays(const platform::Context& ctx,
                                const ScopedStreams& streams,
                                const std::vector<std::pair<std::size_t, platform::Time>>& which,
                                platform::Time sealed);
    // The visible streams' days of [first_day, sealed) with the sums at the starts of hours
    // hours[0] and hours[1] and the state at the start of hours[2]; streams lacking a day (or
    // whose current day was cut earlier) are added to missing with their first such day.
    static platform::Result<std::vector<StreamDays>> readDays(
        platform::pg::Tx& tx,
        const TenantFilter& filter,
        const ScopedStreams& streams,
        platform::Time first_day,
        platform::Time sealed,
        const std::array<int, 3>& hours,
        std::vector<std::pair<std::size_t, platform::Time>>& missing);
    // Whole days (every hour) of some streams.
    static platform::Status readWholeDays(
        platform::pg::Tx& tx,
        const ScopedStreams& streams,
        platform::Time first_day,
        const std::vector<std::pair<std::size_t, platform::Time>>& wanted,
        std::vector<StreamDays>& days);
    // One stream's spans over [from, to): whole hours from its summaries, the rest from its
    // events; nullopt when something needed was not read.
    static std::optional<event::UptimeSpans> spansOver(const StreamDays& days,
                                                       const DayLookup& lookup,
                                                       platform::Time sealed,
                                                       platform::Time from,
                                                       platform::Time to,
                                                       const std::vector<event::Window>& windows);
    // Every visible stream's spans over the pieces of bounds, from summaries (deriving missing
    // days first); then more, in the same transaction. False when the summaries cannot serve the
    // read (a window within the current hour, or days still missing), and it must be derived from
    // the events.
    // With catch_up (the background task), every missing day is derived; a read derives only
    // what readsMayDerive allows.
    platform::Result<bool> summaryUptime(
        const platform::Context& ctx,
        const User& user,
        platform::Time now,
        platform::Duration probe_timeout,
        const std::vector<platform::Time>& bounds,
        SummaryRead& read,
        const std::function<platform::Status(platform::pg::Tx&, SummaryRead&)>& more,
        bool catch_up = false);
    // Whether a read may derive the missing pieces itself: always, unless summaries are kept
    // in the background; then only the hour that has just ended, or days before the
    // background's horizon, which it never derives.
    bool readsMayDerive(const std::vector<std::pair<std::size_t, platform::Time>>& missing,
                        platform::Time sealed,
                        platform::Time now) const;

    // Sorts a stream's events by time (equal times kept in their order) unless they already are,
    // as the incident walk needs them.
    static void inTimeOrder(std::vector<event::Event>& events);
    // Adds an incident of the stream to the page's tally; its row is built only when kept.
    static void tallyIncident(IncidentTally& tally,
                              const StreamMeta& meta,
                              const event::IncidentSpan& span,
                              const IncidentTally::Place& place);

    // ---- Incident summaries (incident_days.cpp) ----
    struct IncidentDays;
    // The page from the summaries of the window's whole days, its edges from events; nullopt
    // when the window holds no whole day before the current one.
    platform::Result<std::optional<IncidentPage>> pageFromDays(const platform::Context& ctx,
                                                               const User& user,
                                                               platform::Time since,
                                                               platform::Time now,
                                                               std::size_t limit,
                                                               std::string_view probe,
                                                               bool catch_up = false);
    // Reads the summaries of the visible streams (of probe, when not empty) over the days of
    // [first_day, end); the streams lacking one go to missing with their first such day.
    static platform::Result<IncidentDays> readIncidentDays(
        platform::pg::Tx& tx,
        const TenantFilter& filter,
        const ScopedStreams& streams,
        platform::Time first_day,
        platform::Time end,
        std::string_view probe,
        std::vector<std::pair<std::size_t, platform::Time>>& missing);
    // Derives and stores the summaries of the streams `which` from the day given with each up to
    // end (a day's start), tenant by tenant.
    platform::Status deriveIncidentDays(
        const platform::Context& ctx,
        const ScopedStreams& streams,
        const std::vector<std::pair<std::size_t, platform::Time>>& which,
        platform::Time end);

    // The incidents of the window, each with its stream and its place in the list, in no
    // particular order; start, when set, sees the scoped streams before any incident.
    using IncidentFn = std::function<void(
        const StreamMeta&, const event::IncidentSpan&, const IncidentTally::Place&)>;
    platform::Status eachIncident(const platform::Context& ctx,
                                  const User& user,
                                  platform::Time since,
                                  const std::function<void(const ScopedStreams&)>& start,
                                  const IncidentFn& fn);

    std::shared_ptr<const platform::Clock> clock_ = std::make_shared<platform::SystemClock>();
    // ---- End of the read side ----------------------------------------------------------------

    // ---- Notification channels (notify.cpp) --------------------------------------------------
    // A tenant id of "" means every tenant (administrator mode); any other scopes the
    // transaction to that tenant, so row-level security hides and protects the others' rows.
public:
    // The keys that seal the channels' bot tokens at rest (standard base64 of 32 bytes each;
    // empty = none), set before the store is shared. A malformed key is an error naming its
    // variable. With a key, every stored token not yet sealed with it (kept in the clear, or
    // sealed with the previous key) is sealed with it now, so a rotation ends at this start.
    platform::Status UseSecretKeys(const platform::Context& ctx,
                                   std::string_view key,
                                   std::string_view previous_key);
    // True when tokens are stored encrypted.
    bool EncryptsSecrets() const { return secrets_.Enabled(); }

    // The channels of the tenant, ordered by tenant name then creation. Reads carry the token
    // (Secret); one that cannot be decrypted leaves Secret empty and says so in SecretError.
    platform::Result<std::vector<ChannelConfig>> ListChannels(const platform::Context& ctx,
                                                              std::string_view tenant_id);
    // The channel with that id in the scope, or nullopt.
    platform::Result<std::optional<ChannelConfig>> Channel(const platform::Context& ctx,
                                                           std::string_view tenant_id,
                                                           std::string_view id);
    // Inserts (empty ID) or updates the channel in its own tenant's scope; on update an empty
    // target, token or label keeps the stored one. The answer never carries the token.
    // ErrChannelNoTenant, ErrChannelNotFound.
    platform::Result<ChannelConfig> SaveChannel(const platform::Context& ctx,
                                                const ChannelConfig& channel);
    // False when nothing matched; ErrNoTenant for an empty tenant.
    platform::Result<bool> DeleteChannel(const platform::Context& ctx,
                                         std::string_view tenant_id,
                                         std::string_view id);
    // The outcome of one delivery (an empty text is a success); a channel that no longer exists
    // is no error. ErrNoTenant for an empty tenant.
    platform::Status RecordDelivery(const platform::Context& ctx,
                                    std::string_view tenant_id,
                                    std::string_view id,
                                    platform::Time at,
                                    std::string_view error_text);

private:
    // withSetting for a channel operation: administrator mode for "", else the tenant's scope.
    platform::Status withChannelScope(const platform::Context& ctx,
                                      std::string_view tenant_id,
                                      const std::function<platform::Status(platform::pg::Tx&)>& fn);
    // The channel of one result row, its token opened.
    platform::Result<ChannelConfig> scanChannel(const platform::pg::Row& row) const;
    // ErrChatTaken when another tenant has a channel on the chat the save leaves this one with,
    // through the same bot token.
    platform::Status chatFree(const platform::Context& ctx, const ChannelConfig& channel);
    // The stored token sealed with the current key, or nothing when it already is, is empty, or
    // cannot be opened.
    platform::Result<std::optional<std::string>> resealed(std::string_view stored,
                                                          std::string_view tenant_id) const;

    SecretBox secrets_;
    // ---- End of notification channels -------------------------------------------------------

private:
    // Tests reach the scope wrappers through this.
    friend struct StoreTestPeer;

    using TxFn = std::function<platform::Status(platform::pg::Tx&)>;

    explicit Store(std::unique_ptr<platform::pg::Pool> pool);
    // The statements of alert changes, for a batch or a flush that already set its scope.
    static void addAlertWrites(platform::pg::Batch& batch, const AlertWrites& writes);
    // The same for one agent's batch, under the agent's alert lock (see alert_state.cpp).
    static void addAgentAlertWrites(platform::pg::Batch& batch,
                                    std::string_view probe_id,
                                    const AlertWrites& writes);
    // Brings the schema up to date unless the database already has this very schema.
    platform::Status migrate(const platform::Context& ctx);

    // Runs fn in a transaction in which the setting name has value; the setting is local to the
    // transaction, so a pooled connection never carries it to the next user. Any failure rolls
    // the whole transaction back.
    // One statement in administrator mode (the maintenance deletes that span tenants); the rows
    // it affected.
    platform::Result<std::int64_t> execAsAdmin(const platform::Context& ctx,
                                               std::string_view sql,
                                               const std::vector<platform::pg::Param>& params);
    platform::Status withSetting(const platform::Context& ctx,
                                 std::string_view name,
                                 std::string_view value,
                                 const TxFn& fn);
    // withSetting with the user's tenant (app.current_tenant), or the admin mode (app.admin =
    // "on") for a user without a tenant.
    platform::Status withScope(const platform::Context& ctx, const User& user, const TxFn& fn);

    std::unique_ptr<platform::pg::Pool> pool_;
    std::atomic<bool> background_summaries_{false};
};

}  // namespace telvora::pgstore
