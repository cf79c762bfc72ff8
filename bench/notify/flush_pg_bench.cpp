// One flush with its state in PostgreSQL: 2,000 alerts tracked over 100 tenants (20 DOWN streams
// of one agent each, two channels per tenant) fire in one flush, then end in another. Prints the
// time of each flush and what it asked of the store (the flush's one transaction with its rows,
// each claim and each mark), and the time of the batches that stored the alerts. Needs a database
// the role owns (argument or TELVORA_BENCH_DB); it adds tenants named flush-bench-N. Never fails on
// a time.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/hub/alerts/notifier.h"
#include "internal/hub/pgstore/store.h"
#include "internal/hub/stores.h"
#include "internal/platform/pg/pg.h"
#include "tests/support/fakebot.h"

namespace {

using namespace telvora;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// With kStreams this sets the load: 100 tenants of 20 streams make 2,000 alerts, and two channels
// per tenant make 200 chats.
constexpr int kTenants = 100;
constexpr int kStreams = 20;
const std::string kToken = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";

// The real store, each call counted: every call is one round trip (a pipeline or a statement)
// or, for the channel reads and records, one short transaction.
class CountingStore final : public hub::NotifyStore, public hub::AlertStore {
public:
    // Keeps a reference, so the store must outlive this wrapper. Calls made directly on the store,
    // as the setup and the ingest in main are, do not reach the counters.
    explicit CountingStore(pgstore::Store& store) : store_(store) {}

    platform::Result<std::vector<pgstore::ChannelConfig>> ListChannels(
        const platform::Context& ctx, std::string_view tenant_id) override {
        ++reads;
        return store_.ListChannels(ctx, tenant_id);
    }
    platform::Result<std::optional<pgstore::ChannelConfig>> Channel(const platform::Context& ctx,
                                                                    std::string_view tenant_id,
                                                                    std::string_view id) override {
        // Passed through without a count, as are saving, deleting and loading: the table has no
        // column for them.
        return store_.Channel(ctx, tenant_id, id);
    }
    platform::Result<pgstore::ChannelConfig> SaveChannel(
        const platform::Context& ctx, const pgstore::ChannelConfig& channel) override {
        return store_.SaveChannel(ctx, channel);
    }
    platform::Result<bool> DeleteChannel(const platform::Context& ctx,
                                         std::string_view tenant_id,
                                         std::string_view id) override {
        return store_.DeleteChannel(ctx, tenant_id, id);
    }
    platform::Status RecordDelivery(const platform::Context& ctx,
                                    std::string_view tenant_id,
                                    std::string_view id,
                                    platform::Time at,
                                    std::string_view error_text) override {
        ++records;
        return store_.RecordDelivery(ctx, tenant_id, id, at, error_text);
    }
    platform::Result<pgstore::AlertSnapshot> LoadAlertState(const platform::Context& ctx) override {
        return store_.LoadAlertState(ctx);
    }
    platform::Status SaveFlush(const platform::Context& ctx,
                               const pgstore::FlushWrites& writes) override {
        ++saves;
        // Adds up the rows of the five lists in one flush: 3 tracked, 1 untracked, 2 due, 4 queued
        // and no changes count as 10 rows but one save.
        rows +=
            static_cast<int>(writes.Alerts.Tracked.size() + writes.Alerts.Untracked.size() +
                             writes.DueDone.size() + writes.Queued.size() + writes.Changes.size());
        return store_.SaveFlush(ctx, writes);
    }
    platform::Result<pgstore::Claim> ClaimOutbox(const platform::Context& ctx,
                                                 std::string_view id,
                                                 std::string_view holder,
                                                 platform::Time now,
                                                 platform::Time until) override {
        ++claims;
        return store_.ClaimOutbox(ctx, id, holder, now, until);
    }
    platform::Status ChangeOutbox(const platform::Context& ctx,
                                  const std::vector<pgstore::OutboxChange>& changes) override {
        // Counts calls, not the changes inside: a call that marks five messages adds one.
        ++marks;
        return store_.ChangeOutbox(ctx, changes);
    }
    platform::Result<std::int64_t> PruneOutbox(const platform::Context& ctx,
                                               platform::Time cutoff) override {
        ++prunes;
        return store_.PruneOutbox(ctx, cutoff);
    }
    // Called between the ingest and the flush, while no flush is running, so the counts that
    // follow belong to one flush.
    void Reset() { reads = records = saves = rows = claims = marks = prunes = 0; }

    // Atomic because the notifier can deliver with several senders at once, which call the store
    // from their own threads.
    std::atomic<int> reads{0}, records{0}, saves{0}, rows{0}, claims{0}, marks{0}, prunes{0};

private:
    pgstore::Store& store_;
};

// Builds one heartbeat entry and one transition event per stream, tied by the same source id. The
// health is the state now reported and the other argument is what the event says it changed to;
// main passes the same word for both. The ids do not vary by tenant, so the probe given along with
// the batch is what tells the tenants' streams apart.
event::Batch listing(std::string_view health, std::string_view to) {
    event::Batch batch;
    const platform::Time now = platform::SystemClock().Now();
    for (int index = 0; index < kStreams; ++index) {
        event::StreamState state;
        state.source_id = fmt::format("srt://10.0.0.{}:9000/live", index);
        state.name = fmt::format("Canal {}", index);
        state.health = std::string(health);
        batch.heartbeat.push_back(state);
        event::Event e;
        e.kind_name = "transition";
        e.source_id = state.source_id;
        e.name = state.name;
        e.to_name = std::string(to);
        e.at = now;
        batch.events.push_back(std::move(e));
    }
    return batch;
}

// Returns the exit code, so that main can print the error and leave in one statement.
int fail(const platform::Error& error) {
    std::fprintf(stderr, "error: %s\n", error.Text().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dsn = argc > 1 ? argv[1] : std::getenv("TELVORA_BENCH_DB");
    if (dsn == nullptr) {
        std::fprintf(stderr, "uso: flush_pg_bench DSN\n");
        return 2;
    }
    const platform::Context ctx = platform::Context::Background();
    auto opened = pgstore::Store::Open(ctx, dsn);
    if (!opened) {
        return fail(opened.error());
    }
    // Valid as long as the opened result lives, which is until main returns.
    pgstore::Store& store = **opened;
    auto fake = fakebot::FakeBot::Start();
    if (!fake) {
        return fail(fake.error());
    }

    // Whole seconds since the epoch, used in the tenant names and chat ids so that a later run
    // does not collide with the rows left by this one.
    const std::string run = std::to_string(std::chrono::system_clock::now().time_since_epoch() /
                                           std::chrono::seconds(1));
    std::vector<pgstore::Probe> agents;
    for (int tenant = 0; tenant < kTenants; ++tenant) {
        const std::string name = fmt::format("flush-bench-{}-{}", run, tenant);
        auto tenant_id = store.CreateTenant(ctx, name);
        if (!tenant_id) {
            return fail(tenant_id.error());
        }
        auto token = store.CreateProbe(ctx, name, "enc-1");
        if (!token) {
            return fail(token.error());
        }
        // Creating the probe gives back its token, while the lookup goes by the token's hash. The
        // resolved probe carries the identity that Observe and Ingest need below.
        auto probe = store.ResolveProbe(ctx, pgstore::HashToken(*token));
        if (!probe) {
            return fail(probe.error());
        }
        agents.push_back(*probe);
        // One channel takes every problem and the other outages only, so a stream that is DOWN
        // concerns both. Their chat ids end in 1 and 2: if the run's last five digits are 12345,
        // tenant 7 gets -100123450071 and -100123450072.
        for (std::string_view alarm_on : {"any", "down"}) {
            pgstore::ChannelConfig channel;
            channel.TenantID = *tenant_id;
            channel.Kind = "telegram";
            // A chat belongs to one tenant per bot: each run has chats of its own.
            channel.Target = fmt::format("-100{}{:03d}{}", std::stoll(run) % 100000, tenant,
                                         alarm_on == "any" ? 1 : 2);
            channel.Secret = kToken;
            channel.AlarmOn = std::string(alarm_on);
            channel.Enabled = true;
            if (auto saved = store.SaveChannel(ctx, channel); !saved) {
                return fail(saved.error());
            }
        }
    }

    // Made after the setup, which used the store directly, so creating tenants and channels is not
    // counted.
    CountingStore notify_store(store);
    hub::alerts::NotifierDeps deps;
    // The same wrapper serves as alert store here and as channel store in the constructor, so both
    // kinds of call land in one set of counters.
    deps.alerts = &notify_store;
    deps.client =
        std::make_shared<chat::Client>(chat::ClientOptions{.base_url = (*fake)->BaseURL()});
    deps.warn = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    // With no waiting time an alert is due as soon as it is observed, so the flush right after the
    // ingest can send it.
    hub::alerts::Notifier notifier(notify_store, hub::alerts::NotifierSettings{.for_dur = 0s},
                                   deps);
    // State saved in the database is read before anything is observed; a failure here ends the
    // run, since the figures would start from an unknown state.
    if (platform::Status loaded = notifier.Load(ctx); !loaded) {
        return fail(loaded.error());
    }
    // Only this run's tenants have channels with the fake's chats; older runs' rows are left.
    (void)notifier.Evaluate(ctx);

    // After the time come the sendMessage calls, then the wrapper's counters: channel reads,
    // saves, rows, claims, marks and recorded deliveries. Pruning is counted but has no column.
    std::printf("%-34s %9s %9s %9s %9s %9s %9s %9s %9s\n", "", "ms", "mensajes", "canales",
                "guardar", "filas", "reservas", "marcas", "entregas");
    // Runs one round in two timed parts: first the batches of the 100 agents, then a single flush.
    // The batch is built before the clock starts and is the same for all the agents.
    auto phase = [&](std::string_view label, std::string_view health, std::string_view to) {
        const event::Batch batch = listing(health, to);
        auto start = Steady::now();
        for (const pgstore::Probe& probe : agents) {
            // Observe updates the notifier's memory and returns the matching alert rows, which
            // Ingest then stores with the batch. The order matters: the rows have to exist before
            // they can be passed on.
            pgstore::AlertWrites writes = notifier.Observe(probe, batch);
            // A failed ingest is printed and the loop goes on, so an error line means that the
            // figures of this round cover fewer stored alerts.
            if (platform::Status stored = store.Ingest(ctx, probe, batch, &writes); !stored) {
                std::fprintf(stderr, "error: %s\n", stored.error().Text().c_str());
            }
        }
        // Covers both Observe and the store's writes for all the agents, not the database alone.
        const std::chrono::duration<double, std::milli> stored = Steady::now() - start;
        std::printf("%-34s %9.1f\n", fmt::format("{} lotes: {}", kTenants, label).c_str(),
                    stored.count());
        (*fake)->Reset();
        // The fake's calls and the counters are cleared after the ingest and before the clock
        // starts, so the row printed below describes the flush alone.
        notify_store.Reset();
        start = Steady::now();
        notifier.Flush(ctx);
        const std::chrono::duration<double, std::milli> flushed = Steady::now() - start;
        std::printf("%-34s %9.1f %9zu %9d %9d %9d %9d %9d %9d\n", "su ronda", flushed.count(),
                    (*fake)->Calls("sendMessage").size(), notify_store.reads.load(),
                    notify_store.saves.load(), notify_store.rows.load(), notify_store.claims.load(),
                    notify_store.marks.load(), notify_store.records.load());
    };
    // The order of the two rounds matters: the second reports the same streams as healthy and so
    // resolves the alerts that the first one opened and left tracked in the notifier.
    phase("2000 alertas se abren", "DOWN", "DOWN");
    phase("2000 alertas se resuelven", "RECEIVING", "RECEIVING");
    std::printf(
        "guardar: una transacción (un viaje, una sentencia por clase de fila) con todas las filas "
        "de la ronda;\nreservas y marcas: un viaje por mensaje; canales y entregas: una "
        "transacción corta cada una\n");
    return 0;
}
