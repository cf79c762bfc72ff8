// Several servers on one database through the built binary: one leads, the others only serve;
// only the leader polls Telegram, so its getUpdates meet no other of the same token; and when the
// leader is killed another takes over and the alerts go on.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/json.h"
#include "internal/platform/times.h"
#include "tests/e2e/harness.h"
#include "tests/support/fakebot.h"
#include "tests/support/pgtest.h"

namespace telvora::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kPassword = "clave-de-prueba";
const std::string kOwnToken = "444444444:DDown_token_for_replica_end_to_end_0004";
const std::string kChannelToken = "555555555:EEchannel_token_for_replica_e2e_00005";
// Given to each server through its environment and sent back by the tests as the bearer of
// /metrics requests, so both sides must keep using this one constant.
const std::string kMetricsToken = "metrics-token-for-the-replica-tests-0123456789";

// Polls the condition every 100 ms until it holds or the patience runs out. Past the deadline it
// is tried one last time, so a change during the final sleep still counts. The condition may run
// many times, and its own duration can stretch the wait beyond the patience given.
bool eventually(const std::function<bool()>& done, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Fixture for servers that share one database and one fake Telegram. SetUp creates the tenant, an
// agent and the user root with the command line tool, but starts no server: each test chooses how
// many replicas to start and with which flags. A test then logs in over HTTP, sends batches with
// report(), and reads the outcome from messages() and /metrics.
class ReplicasE2E : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A fatal failure or a skip in the base SetUp only returns from that function, so it has
        // to be checked here before the database is used.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The fake must be up before the first start(), which puts its base URL in the server's
        // environment.
        auto bot = fakebot::FakeBot::Start();
        ASSERT_TRUE(bot) << bot.error().Text();
        bot_ = std::move(*bot);
        // The tenant comes first because agent-add names it. The id is taken from the output, as
        // 36 characters of hex digits and hyphens, since the notify API is addressed by id and not
        // by name.
        const RunResult tenant = RunTelvora({"tenant-add", "-db", Dsn(), "acme"});
        ASSERT_EQ(tenant.status, 0) << tenant.err;
        std::smatch id;
        ASSERT_TRUE(std::regex_search(tenant.out, id, std::regex(R"(\(id ([0-9a-f-]{36})\))")));
        tenant_id_ = id[1];
        const RunResult added = RunTelvora({"agent-add", "-db", Dsn(), "-tenant", "acme", "enc-a"});
        ASSERT_EQ(added.status, 0) << added.err;
        std::smatch match;
        // The token is recognised by its shape: 64 hex digits alone on a line indented by two
        // spaces. The match points into added.out, so the result has to stay a named variable
        // until the token is copied.
        ASSERT_TRUE(std::regex_search(added.out, match, std::regex(R"(\n  ([0-9a-f]{64})\n)")));
        agent_token_ = match[1];
        ASSERT_EQ(RunTelvora({"user-add", "-db", Dsn(), "-pass", kPassword, "root"}).status, 0);
    }
    void TearDown() override {
        // Servers are released first, while the bot and the database they were given still exist.
        // The bot is null when SetUp stopped early.
        replicas_.clear();
        if (bot_) {
            bot_->Stop();
        }
        DatabaseTest::TearDown();
    }

    // Starts a server with the same database and bot token as its siblings, so that they compete
    // for one leadership. Extra flags go after the common ones. A failed start is recorded with
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<ServerProcess> start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-notify-for", "0s", "-notify-group", "1s", "-metrics"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto server =
            std::make_unique<ServerProcess>(args, Env{{"TELVORA_DB", Dsn()},
                                                      {"TELVORA_TELEGRAM_API", bot_->BaseURL()},
                                                      {"TELVORA_TELEGRAM_TOKEN", kOwnToken},
                                                      {"TELVORA_METRICS_TOKEN", kMetricsToken}});
        EXPECT_TRUE(server->started());
        return server;
    }

    static bool leads(const ServerProcess& server) {
        const HttpResponse metrics =
            Http(server.port(),
                 {.target = "/metrics", .headers = {{"Authorization", "Bearer " + kMetricsToken}}});
        // The newlines on both sides pin a whole metric line: a longer name ending in the same
        // words, or a value such as 10, does not match. A reply without the line counts as not
        // leading.
        return metrics.body.find("\ntelvora_leader 1\n") != std::string::npos;
    }

    std::string login(const ServerProcess& server) {
        const HttpResponse answer =
            Http(server.port(),
                 {.method = "POST",
                  .target = "/api/login",
                  .headers = {{"Content-Type", "application/json"}},
                  .body = std::string(R"({"username":"root","password":")") + kPassword + "\"}"});
        EXPECT_EQ(answer.status, 200) << answer.body;
        const std::string cookie = answer.Header("set-cookie");
        // Keeps the name=value pair and drops the attributes: "a=b; Path=/" becomes "a=b", ready
        // to send back in a Cookie header.
        return cookie.substr(0, cookie.find(';'));
    }

    // Sends a batch whose heartbeat and transition agree on the new health, and returns the HTTP
    // status. The new state comes first in the arguments: "DOWN", "RECEIVING" reports a change
    // from RECEIVING to DOWN.
    int report(const ServerProcess& server, const std::string& health, const std::string& from) {
        // Dated one second back, so the event lies before the request that carries it.
        const std::string at =
            platform::FormatRFC3339UTC(platform::SystemClock().Now() - std::chrono::seconds(1));
        const std::string body = fmt::format(
            R"({{"probe":"enc-a","machine":{{"id":"m-a","macs":["aa:bb"],"source":"dmi"}},)"
            R"("heartbeat":[{{"source":"udp://a1","name":"Canal 1","health":"{}"}}],)"
            R"("events":[{{"kind":"transition","source":"udp://a1","name":"Canal 1",)"
            R"("from":"{}","to":"{}","at":"{}"}}]}})",
            health, from, health, at);
        return Http(server.port(), {.method = "POST",
                                    .target = "/api/v1/ingest",
                                    .headers = {{"Authorization", "Bearer " + agent_token_}},
                                    .body = body})
            .status;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> texts;
        for (const fakebot::Call& sent : bot_->Calls("sendMessage")) {
            // A call without text still adds an empty entry, which keeps one entry per
            // sendMessage.
            texts.push_back(sent.String("text").value_or(""));
        }
        return texts;
    }

    std::unique_ptr<fakebot::FakeBot> bot_;
    std::string agent_token_;
    std::string tenant_id_;
    std::vector<std::unique_ptr<ServerProcess>> replicas_;
};

TEST_F(ReplicasE2E, OneLeaderPollsTelegramAndAnotherTakesOverWhenItIsKilled) {
    replicas_.push_back(start());
    replicas_.push_back(start());
    replicas_.push_back(start());
    // The rest of the test depends on this: index 0 is the leader to kill, and 1 and 2 are the
    // candidates to replace it.
    ASSERT_TRUE(leads(*replicas_[0]));
    EXPECT_FALSE(leads(*replicas_[1]));
    EXPECT_FALSE(leads(*replicas_[2]));
    for (const auto& replica : replicas_) {
        EXPECT_EQ(Http(replica->port(), {.target = "/readyz"}).status, 200);
    }

    // A channel made through a follower; the leader delivers to it.
    const std::string cookie = login(*replicas_[1]);
    const HttpResponse created =
        Http(replicas_[1]->port(),
             {.method = "POST",
              .target = "/api/notify",
              .headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}},
              .body = R"({"tenant_id":")" + tenant_id_ + R"(","target":"-101","secret":")" +
                      kChannelToken + R"(","alarm_on":"any"})"});
    ASSERT_EQ(created.status, 200) << created.body;

    // Only the leader long-polls: over several polls no getUpdates ends another.
    ASSERT_TRUE(bot_->WaitForCalls("getUpdates", 1));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(bot_->Conflicts(), 0u);

    // The leader dies; another takes over within the lease, and no two ever lead at once.
    const RunResult killed = replicas_[0]->Stop(SIGKILL);
    const auto killed_at = std::chrono::steady_clock::now();
    int new_leader = -1;
    ASSERT_TRUE(eventually(
        [&] {
            const bool one = leads(*replicas_[1]);
            const bool two = leads(*replicas_[2]);
            // Checked on each poll, not just at the end, so an overlap seen on the way to a single
            // leader also fails the test.
            EXPECT_FALSE(one && two);
            new_leader = one ? 1 : two ? 2 : -1;
            return new_leader != -1;
        },
        30s));
    // The wait above is longer than this limit on purpose: a takeover after 25 seconds fails here
    // but still leaves a valid index, and the alert checks go on.
    EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 20s);

    // Alerts go on from the new leader.
    ASSERT_EQ(report(*replicas_[new_leader], "DOWN", "RECEIVING"), 200);
    ASSERT_TRUE(eventually(
        [&] {
            for (const std::string& text : messages()) {
                if (text.find("CAÍDO") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        15s));
    // Its /metrics says alerts flow: a flush stored, a message accepted, nothing left waiting.
    ASSERT_TRUE(eventually(
        [&] {
            const HttpResponse metrics = Http(
                replicas_[new_leader]->port(),
                {.target = "/metrics", .headers = {{"Authorization", "Bearer " + kMetricsToken}}});
            return metrics.body.find("telvora_notify_outbox_rows{state=\"pending\"} 0\n") !=
                       std::string::npos &&
                   metrics.body.find("\ntelvora_notify_last_sent_timestamp_seconds 0\n") ==
                       std::string::npos &&
                   metrics.body.find("\ntelvora_notify_last_flush_timestamp_seconds 0\n") ==
                       std::string::npos;
        },
        10s));
    const RunResult stopped = replicas_[new_leader]->Stop(SIGTERM);
    EXPECT_THAT(stopped.err, HasSubstr("leader: este servidor lidera (término "));
    // The one getUpdates ended is the dead leader's, still open at the fake when the new
    // leader's came.
    EXPECT_LE(bot_->Conflicts(), 1u);
}

// Every replica reads the same last reports, so only the leader checks for silent agents: an agent
// that stops reporting is announced once, and once back, whichever replica it reported to.
TEST_F(ReplicasE2E, ASilentAgentIsAnnouncedOnceAmongReplicas) {
    replicas_.push_back(start({"-agent-timeout", "2s"}));
    replicas_.push_back(start({"-agent-timeout", "2s"}));
    ASSERT_TRUE(leads(*replicas_[0]));
    const std::string cookie = login(*replicas_[1]);
    const HttpResponse created =
        Http(replicas_[1]->port(),
             {.method = "POST",
              .target = "/api/notify",
              .headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}},
              .body = R"({"tenant_id":")" + tenant_id_ + R"(","target":"-101","secret":")" +
                      kChannelToken + R"(","alarm_on":"any"})"});
    ASSERT_EQ(created.status, 200) << created.body;
    const auto count = [&](const std::string& word) {
        int n = 0;
        for (const std::string& text : messages()) {
            // Counts messages, not occurrences: a text that holds the word twice adds one.
            n += text.find(word) != std::string::npos ? 1 : 0;
        }
        return n;
    };
    // The agent reports to the follower only, then falls silent.
    ASSERT_EQ(report(*replicas_[1], "RECEIVING", "CONNECTING"), 200);
    ASSERT_TRUE(eventually([&] { return count("SIN REPORTAR") > 0; }, 20s));
    // The first announcement is in; waiting longer than the two-second agent timeout gives a
    // duplicate from the other replica time to arrive before the exact count.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count("SIN REPORTAR"), 1);
    ASSERT_EQ(report(*replicas_[1], "RECEIVING", "CONNECTING"), 200);
    ASSERT_TRUE(eventually([&] { return count("VOLVIÓ") > 0; }, 20s));
    std::this_thread::sleep_for(3s);
    // Only the return is counted here. After the pause the agent has again been quiet for longer
    // than its timeout, so a new silence notice may be legitimate by now.
    EXPECT_EQ(count("VOLVIÓ"), 1);
}

}  // namespace
}  // namespace telvora::e2e
