// The notifier with its state in a store: what a batch changes is handed over as rows, a second
// notifier started from the same rows neither repeats nor forgets, and a store or Telegram that
// fails delays messages without losing them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/hub/alerts/fakes_for_test.h"
#include "internal/hub/alerts/notifier.h"
#include "tests/support/fakebot.h"

namespace telvora::hub::alerts {
namespace {

using fakebot::Answer;
using monitor::Health;
using namespace std::chrono_literals;
using platform::Time;

constexpr std::string_view kTenant = "00000000-0000-0000-0000-00000000000a";
const std::string kToken = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";

class PersistenceTest : public ::testing::Test {
protected:
    const Time t0_ = platform::TimeFromUnix(1'780'000'000);
    platform::FakeClock clock_{t0_};
    testing::FakeNotifyStore channels_;
    testing::FakeAlertStore rows_;
    std::unique_ptr<fakebot::FakeBot> bot_;
    std::shared_ptr<chat::Client> client_;
    std::unique_ptr<Notifier> notifier_;
    std::vector<std::string> warnings_;
    std::mutex warnings_mu_;
    const platform::Context ctx_ = platform::Context::Background();
    const pgstore::Probe probe_{"p-1", std::string(kTenant), "enc-1", "Canal 9"};

    void SetUp() override {
        auto started = fakebot::FakeBot::Start();
        ASSERT_TRUE(started) << started.error().Text();
        bot_ = std::move(*started);
        client_ = std::make_shared<chat::Client>(chat::ClientOptions{.base_url = bot_->BaseURL()});
        pgstore::ChannelConfig c;
        c.ID = "c-1";
        c.TenantID = std::string(kTenant);
        c.Tenant = "Canal 9";
        c.Kind = "telegram";
        c.Target = "-100";
        c.Secret = kToken;
        c.AlarmOn = "any";
        c.Enabled = true;
        channels_.Put(c);
        start();
    }

    // A notifier (again) from the stored rows, as a restarted server starts.
    void start() {
        NotifierDeps deps;
        deps.clock = &clock_;
        deps.client = client_;
        deps.alerts = &rows_;
        deps.warn = [this](std::string_view line) {
            std::lock_guard lock(warnings_mu_);
            warnings_.emplace_back(line);
        };
        NotifierSettings settings;
        settings.for_dur = 1min;
        settings.repeat = 1h;
        notifier_ = std::make_unique<Notifier>(channels_, settings, std::move(deps));
        ASSERT_TRUE(notifier_->Load(ctx_));
    }

    // A batch whose transaction commits: its alert rows are stored.
    pgstore::AlertWrites report(const std::string& source,
                                Health health,
                                std::optional<Health> to = std::nullopt) {
        event::Batch batch;
        event::StreamState state;
        state.source_id = source;
        state.name = "Canal " + source;
        state.health = std::string(monitor::Name(health));
        batch.heartbeat.push_back(state);
        if (to) {
            event::Event e;
            e.kind_name = "transition";
            e.source_id = source;
            e.name = state.name;
            e.to_name = std::string(monitor::Name(*to));
            e.at = clock_.Now();
            batch.events.push_back(e);
        }
        pgstore::AlertWrites writes = notifier_->Observe(probe_, batch);
        rows_.Apply(writes);
        return writes;
    }

    void flush(platform::Duration step = 0s) {
        clock_.Advance(step);
        notifier_->Flush(ctx_);
    }

    std::vector<std::string> sent() {
        std::vector<std::string> texts;
        for (const fakebot::Call& call : bot_->Calls("sendMessage")) {
            texts.push_back(call.String("text").value_or(""));
        }
        return texts;
    }
    std::size_t warned(std::string_view part) {
        std::lock_guard lock(warnings_mu_);
        return std::count_if(warnings_.begin(), warnings_.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    }
};

TEST_F(PersistenceTest, OnlyABatchThatChangesAnAlertCarriesRows) {
    EXPECT_TRUE(report("a", Health::kReceiving).Empty());
    const pgstore::AlertWrites opened = report("a", Health::kDown, Health::kDown);
    ASSERT_EQ(opened.Tracked.size(), 1u);
    EXPECT_EQ(opened.Tracked[0].FirstSeen, t0_);
    EXPECT_FALSE(opened.Tracked[0].FiredAt);
    // The same state again changes nothing.
    EXPECT_TRUE(report("a", Health::kDown).Empty());

    flush(1min);
    ASSERT_EQ(sent().size(), 1u);
    // The ending is stored with its batch, as a due alert, and is gone once composed.
    const pgstore::AlertWrites ended = report("a", Health::kReceiving, Health::kReceiving);
    ASSERT_EQ(ended.Untracked.size(), 1u);
    ASSERT_EQ(ended.Due.size(), 1u);
    EXPECT_EQ(ended.Due[0].Phase, static_cast<int>(Phase::kResolved));
    flush(30s);
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_TRUE(rows_.Due().empty());
    EXPECT_TRUE(rows_.Tracked().empty());
    // Each sent row keeps the id Telegram gave its message.
    std::set<std::int64_t> ids;
    for (const pgstore::OutboxRow& row : rows_.Outbox()) {
        EXPECT_EQ(row.State, pgstore::kOutboxSent);
        ids.insert(rows_.MessageID(row.ID));
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids.count(0), 0u);
}

TEST_F(PersistenceTest, ARestartedNotifierKeepsWhatWasAnnouncedAndItsSchedule) {
    report("a", Health::kDown, Health::kDown);
    report("b", Health::kDown, Health::kDown);
    flush(1min);
    ASSERT_EQ(sent().size(), 1u);
    // b's problem ends in a batch stored just before the stop: its ending is due.
    report("b", Health::kReceiving, Health::kReceiving);

    start();
    // The agent reports again (still down), as agents do every few seconds.
    report("a", Health::kDown);
    flush(30s);
    // After the restart: b's ending, and no second opening of a.
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_NE(sent()[1].find("RESUELTO"), std::string::npos) << sent()[1];
    EXPECT_EQ(sent()[1].find("Canal a"), std::string::npos) << sent()[1];

    // The reminder keeps the schedule of the first opening (an hour after it, not the restart).
    flush(29min);
    EXPECT_EQ(sent().size(), 2u);
    flush(31min);
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_NE(sent()[2].find("Canal a"), std::string::npos) << sent()[2];

    // A pending problem keeps its start across a restart.
    clock_.Advance(10s);
    report("c", Health::kDown, Health::kDown);
    start();
    // Loaded alerts wait for their agent's first report to this server.
    flush(50s);
    EXPECT_EQ(sent().size(), 3u);
    report("c", Health::kDown);
    flush();
    EXPECT_EQ(sent().size(), 3u);
    flush(10s);
    ASSERT_EQ(sent().size(), 4u);
    EXPECT_NE(sent()[3].find("Canal c"), std::string::npos) << sent()[3];
}

// Another server on the database loads the same rows; the agent keeps reporting to the first.
TEST_F(PersistenceTest, AServerThatNeverHearsFromAnAgentLeavesItsAlertsAlone) {
    report("a", Health::kDown, Health::kDown);
    flush(1min);
    ASSERT_EQ(sent().size(), 1u);
    const std::optional<Time> notified = rows_.Tracked()[0].LastNotif;
    start();
    flush(2h);
    EXPECT_EQ(sent().size(), 1u);
    ASSERT_EQ(rows_.Tracked().size(), 1u);
    EXPECT_EQ(rows_.Tracked()[0].LastNotif, notified);
}

TEST_F(PersistenceTest, AFailedSaveDelaysTheMessageWarnsOnceAndLosesNothing) {
    report("a", Health::kDown, Health::kDown);
    rows_.save_error = platform::Error::New("conexión perdida");
    flush(1min);
    flush(30s);
    // Not stored, not sent: a message is sent only once it is stored.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(warned("no pude guardar los avisos"), 1u);

    rows_.save_error.reset();
    flush(30s);
    ASSERT_EQ(sent().size(), 1u);
    flush(30s);
    EXPECT_EQ(sent().size(), 1u);
    ASSERT_EQ(rows_.Tracked().size(), 1u);
    EXPECT_TRUE(rows_.Tracked()[0].FiredAt);

    // A batch whose transaction failed hands its rows back: the next flush writes them.
    event::Batch batch;
    event::StreamState state;
    state.source_id = "b";
    state.health = "DOWN";
    batch.heartbeat.push_back(state);
    notifier_->Unstored(notifier_->Observe(probe_, batch));
    EXPECT_EQ(rows_.Tracked().size(), 1u);
    flush(1s);
    EXPECT_EQ(rows_.Tracked().size(), 2u);
}

TEST_F(PersistenceTest, RowsEndAsTelegramAndOtherSendersDecide) {
    // Refused for good: failed, with the reason, and never tried again.
    bot_->Script("sendMessage", Answer::Fail(403, "Forbidden: bot was kicked from the group chat"));
    report("a", Health::kDown, Health::kDown);
    flush(1min);
    ASSERT_EQ(rows_.Outbox().size(), 1u);
    const pgstore::OutboxRow refused = rows_.Outbox()[0];
    EXPECT_EQ(refused.State, pgstore::kOutboxFailed);
    EXPECT_NE(rows_.ErrorOf(refused.ID).find("HTTP 403"), std::string::npos);
    flush(30s);
    EXPECT_EQ(bot_->Calls("sendMessage").size(), 1u);

    // Telegram busy: the row waits, pending, with the retry time; a restart keeps both.
    bot_->Script("sendMessage", Answer::Fail(429, "Too Many Requests", R"({"retry_after":120})"));
    report("b", Health::kDown, Health::kDown);
    flush(1min);
    ASSERT_EQ(rows_.Outbox().size(), 2u);
    pgstore::OutboxRow waiting = rows_.Outbox()[1];
    EXPECT_EQ(waiting.State, pgstore::kOutboxPending);
    EXPECT_EQ(waiting.Attempts, 1);
    EXPECT_EQ(waiting.NotBefore, clock_.Now() + 120s);
    start();
    flush(60s);
    EXPECT_EQ(bot_->Calls("sendMessage").size(), 2u);

    // Another live sender holds it: not sent here; once its claim ran out, it is.
    rows_.ClaimFor(waiting.ID, "other", clock_.Now() + 90s);
    flush(61s);
    EXPECT_EQ(bot_->Calls("sendMessage").size(), 2u);
    flush(30s);
    ASSERT_EQ(bot_->Calls("sendMessage").size(), 3u);
    EXPECT_EQ(rows_.Outbox()[1].State, pgstore::kOutboxSent);
}

}  // namespace
}  // namespace telvora::hub::alerts
