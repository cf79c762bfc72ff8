// The Telegram bot against the fake Bot API on loopback and the seeded fleet of bench/reads
// (2,000 streams, 1.5 million events): how many updates one poller handles per second, each a
// command answered from the store, and the time from a /estado update to its sendMessage.
// Every chat is a group channel of one of the seeded tenants, one command per chat, so the rate
// limit never refuses. Prints figures; never fails on a time.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/hub/bot/bot.h"
#include "internal/hub/pgstore/store.h"
#include "internal/hub/stores.h"
#include "tests/support/fakebot.h"

namespace {

using namespace std::chrono_literals;
using namespace telvora;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kToken = "111111:bench-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// The chat counter in main runs on through the command rounds and the latency samples and never
// goes back, so this bounds the whole run. With the default 200 updates, five commands take 200
// chats and two take 20, which is 1,040, and the samples take 200 more.
constexpr int kChats = 4000;

// The real store for every read, and a channel list made here: one group per chat id, the
// tenants taken in turn, so the database is only read.
class BenchStore final : public hub::BotStore {
public:
    // Needs at least one tenant, since the chat number is taken modulo the list's size; main
    // checks this first. With 3 tenants, chats 0, 3 and 6 go to the first one.
    BenchStore(pgstore::Store& store, const std::vector<pgstore::Tenant>& tenants) : real_(store) {
        for (int chat = 0; chat < kChats; ++chat) {
            const pgstore::Tenant& tenant = tenants[chat % tenants.size()];
            pgstore::ChannelConfig channel;
            channel.ID = fmt::format("c{}", chat);
            channel.TenantID = tenant.ID;
            channel.Tenant = tenant.Name;
            channel.Kind = "telegram";
            channel.Target = chatID(chat);
            channel.Secret = std::string(kToken);
            channel.Enabled = true;
            channels_.push_back(std::move(channel));
        }
    }
    // Used for both the channel's target and the chat in the pushed update, so that an update
    // finds its channel. Chat 0 gives -1001000000 and chat 3999 gives -1001003999.
    static std::string chatID(int chat) { return fmt::format("-100{}", 1000000 + chat); }

    platform::Result<std::vector<pgstore::FleetStream>> Fleet(const platform::Context& ctx,
                                                              const pgstore::User& user,
                                                              platform::Time since,
                                                              platform::Duration timeout) override {
        return real_.Fleet(ctx, user, since, timeout);
    }
    platform::Result<pgstore::Trend> FleetTrend(const platform::Context& ctx,
                                                const pgstore::User& user,
                                                int days,
                                                platform::Duration timeout,
                                                std::string_view probe) override {
        return real_.FleetTrend(ctx, user, days, timeout, probe);
    }
    platform::Result<std::vector<pgstore::IncidentRow>> Incidents(const platform::Context& ctx,
                                                                  const pgstore::User& user,
                                                                  platform::Time since) override {
        return real_.Incidents(ctx, user, since);
    }
    platform::Result<pgstore::SLAReport> SLAReport(const platform::Context& ctx,
                                                   const pgstore::User& user,
                                                   std::string_view tenant,
                                                   platform::Time from,
                                                   platform::Time to,
                                                   platform::Duration timeout) override {
        return real_.SLAReport(ctx, user, tenant, from, to, timeout);
    }
    platform::Result<std::vector<pgstore::ProbeInfo>> ListProbes(
        const platform::Context& ctx, std::string_view tenant_id) override {
        return real_.ListProbes(ctx, tenant_id);
    }
    // Ignores the tenant asked for and returns the whole list of 4,000 channels, whichever tenant
    // they were assigned to.
    platform::Result<std::vector<pgstore::ChannelConfig>> ListChannels(const platform::Context&,
                                                                       std::string_view) override {
        return channels_;
    }
    platform::Result<pgstore::ChannelConfig> SaveChannel(const platform::Context&,
                                                         const pgstore::ChannelConfig&) override {
        // Writes are refused with an error, not silently accepted, so a command that tried to
        // change the seeded database would show it.
        return platform::Error::New("bench: solo lectura");
    }
    platform::Result<bool> DeleteChannel(const platform::Context&,
                                         std::string_view,
                                         std::string_view) override {
        return false;
    }
    platform::Status LinkTelegram(const platform::Context&,
                                  std::string_view,
                                  std::string_view,
                                  std::string_view,
                                  std::string_view) override {
        return platform::Error::New("bench: solo lectura");
    }
    platform::Result<std::optional<pgstore::User>> ResolveTelegram(const platform::Context&,
                                                                   std::string_view) override {
        // A successful result holding no user: the chat's sender is simply not linked, which
        // differs from a failed lookup.
        return std::optional<pgstore::User>();
    }
    platform::Result<bool> UnlinkTelegram(const platform::Context&,
                                          std::string_view,
                                          std::string_view) override {
        return false;
    }
    platform::Status PutLinkCode(const platform::Context&,
                                 std::string_view,
                                 std::string_view,
                                 platform::Time,
                                 platform::Time) override {
        return platform::Error::New("bench: solo lectura");
    }
    platform::Result<std::optional<std::string>> TakeLinkCode(const platform::Context&,
                                                              std::string_view,
                                                              platform::Time) override {
        return std::optional<std::string>();
    }
    // Updates are taken in memory: the benchmark times the answers, not the offsets' writes.
    platform::Result<std::int64_t> BotOffset(const platform::Context&, std::string_view) override {
        // The next id to take, 0 on a new run. Nothing is stored, so a second run starts from 0
        // again.
        return next_update_;
    }
    platform::Result<bool> TakeUpdate(const platform::Context&,
                                      std::string_view,
                                      std::int64_t update_id) override {
        // An id below the next expected one was already taken, so it is refused and cannot be
        // answered twice. After update 7 the next is 8: another 7 returns false, while 9 is
        // accepted and moves the mark to 10.
        if (update_id < next_update_) {
            return false;
        }
        next_update_ = update_id + 1;
        return true;
    }

private:
    // Held by reference, so the store has to outlive this object; main opens it earlier and keeps
    // it to the end.
    pgstore::Store& real_;
    std::int64_t next_update_ = 0;
    std::vector<pgstore::ChannelConfig> channels_;
};

// The braces are doubled because the JSON is a fmt pattern. The chat id goes in as a bare number
// and the text is not escaped, so the text must hold no quotes or backslashes.
void pushCommand(fakebot::FakeBot& fake, int chat, std::string_view text) {
    fake.PushUpdate(fmt::format(
        R"({{"message":{{"message_id":1,"chat":{{"id":{},"type":"supergroup","title":"G"}},)"
        R"("from":{{"id":42,"first_name":"Ana"}},"text":"{}"}}}})",
        BenchStore::chatID(chat), text));
}

// The count is a running total, not the replies to the latest push: the fake's record is not reset
// during this run, so callers add to their total before waiting.
bool waitSent(const fakebot::FakeBot& fake, std::size_t count) {
    return fake.WaitForCalls("sendMessage", count, std::chrono::minutes(10));
}

// Takes the values by copy, so sorting leaves the caller's list in its order. The index is rounded
// to the nearest rank: for 200 samples, 0.5 gives index 100, 0.99 gives 197 and 1.0 gives 199, the
// largest. Needs at least one value.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    // The argument wins over the environment variable. With neither, the program prints its usage
    // and exits with 2; later failures exit with 1.
    const char* dsn = argc > 1 ? argv[1] : std::getenv("TELVORA_BENCH_DB");
    const int updates = argc > 2 ? std::atoi(argv[2]) : 200;
    if (dsn == nullptr) {
        std::fprintf(stderr, "uso: bot_bench DSN [updates]\n");
        return 2;
    }
    auto store = pgstore::Store::Open(platform::Context::Background(), dsn);
    if (!store) {
        std::fprintf(stderr, "error: %s\n", store.error().Text().c_str());
        return 1;
    }
    auto tenants = (*store)->Tenants(platform::Context::Background());
    // An empty list has to stop here, because BenchStore divides by its size.
    if (!tenants || tenants->empty()) {
        std::fprintf(stderr, "error: sin tenants (¿sembrada con bench/reads/seed.sql?)\n");
        return 1;
    }
    auto fake = fakebot::FakeBot::Start();
    if (!fake) {
        std::fprintf(stderr, "error: %s\n", fake.error().Text().c_str());
        return 1;
    }
    BenchStore bench_store(**store, *tenants);
    chat::ClientOptions options;
    // Sends the client's calls to the fake on loopback instead of Telegram.
    options.base_url = (*fake)->BaseURL();
    options.timeout = 45s;
    hub::bot::BotSettings settings;
    settings.stale_after = 90s;
    hub::bot::BotDeps deps;
    deps.client = std::make_shared<chat::Client>(options);
    // A string_view need not end in a null character, so its length is passed to the format.
    deps.warn = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
    };
    hub::bot::Bot bot(bench_store, settings, deps);
    platform::CancelSource run;
    // The wait that follows holds back the first push until the poller has asked for updates,
    // which keeps the bot's start out of the first command's time.
    bot.Sync(run.context());
    (*fake)->WaitForCalls("getUpdates", 1, 30s);

    std::printf("%-12s %8s %12s %10s\n", "command", "updates", "updates/s", "ms/update");
    int chat = 0;
    // Replies expected since the start of the run, which is what waitSent compares with.
    std::size_t sent = 0;
    for (std::string_view command :
         {"/id", "/estado", "/problemas", "/incidentes", "/agentes", "/sla", "/reporte"}) {
        // These two commands run a tenth of the updates, but at least 10: 200 gives 20, and 50
        // gives 10.
        const int count =
            command == "/sla" || command == "/reporte" ? std::max(updates / 10, 10) : updates;
        // Ends the table, not just this command, once the chats would run out. With 900 updates,
        // four commands use 3,600 chats and the fifth would need 4,500, so the rest are left out
        // and 400 chats remain for the latency samples.
        if (chat + count > kChats) {
            break;
        }
        // All of them queued at once: the poller takes them 100 per getUpdates.
        const auto start = Steady::now();
        // A new chat for each update, which is what keeps the rate limit out of the figures.
        for (int index = 0; index < count; ++index) {
            pushCommand(**fake, chat++, command);
        }
        sent += static_cast<std::size_t>(count);
        if (!waitSent(**fake, sent)) {
            std::fprintf(stderr, "error: %s sin respuesta\n", std::string(command).c_str());
            return 1;
        }
        // The time covers pushing the updates as well as answering them, up to the last reply. If
        // 200 updates take 0.5 s, the row shows 400.0 updates/s and 2.50 ms/update.
        const std::chrono::duration<double> took = Steady::now() - start;
        std::printf("%-12s %8d %12.1f %10.2f\n", std::string(command).c_str(), count,
                    count / took.count(), took.count() * 1000 / count);
    }

    // One /estado at a time: from the update's arrival to its reply.
    std::vector<double> latencies;
    // No more samples than chats left over from the table.
    const int samples = std::min(updates, kChats - chat);
    for (int index = 0; index < samples; ++index) {
        const auto pushed = Steady::now();
        pushCommand(**fake, chat++, "/estado");
        // Waiting for the reply before the next push means no sample includes time spent queued
        // behind another.
        if (!waitSent(**fake, ++sent)) {
            std::fprintf(stderr, "error: /estado sin respuesta\n");
            return 1;
        }
        // With one update in flight, the last recorded call is this update's reply. Its time is
        // the one the fake noted, so the delay in waking this thread and copying the calls is not
        // counted.
        const auto replies = (*fake)->Calls("sendMessage");
        const std::chrono::duration<double, std::milli> latency = replies.back().at - pushed;
        latencies.push_back(latency.count());
    }
    std::printf(
        "\n/estado update → sendMessage, %d samples: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
        samples, percentile(latencies, 0.5), percentile(latencies, 0.99),
        percentile(latencies, 1.0));
    // The bot is cancelled and stopped before the fake, so its poller does not go on calling a
    // server that has closed.
    run.Cancel();
    bot.StopAll();
    (*fake)->Stop();
    return 0;
}
