// What the dashboard and the bot keep across a restart, through the built binary, a real database
// and the fake Bot API: sessions (and on a second server of the same database), link codes, and
// how far the bot's updates were handled when the server was killed.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto.h"
#include "internal/platform/json.h"
#include "internal/platform/pg/pg.h"
#include "tests/e2e/harness.h"
#include "tests/support/fakebot.h"
#include "tests/support/pgtest.h"

namespace telvora::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kPassword = "clave-de-prueba";
const std::string kToken = "123456789:AAbot_token_for_restart_tests_00000001";

// Tries the condition every 20 ms and once more after the limit, so it runs at least once even
// with a limit of zero.
template <class Ready>
bool eventually(Ready ready, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

// Fixture for stopping and starting servers while the database and the fake Bot API stay up. What
// a new process knows can therefore come only from those two. The fake keeps its record of calls
// for the whole test, across servers, so the tests take a count before an action and wait for it
// to grow.
class RestartE2E : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto fake = fakebot::FakeBot::Start();
        ASSERT_TRUE(fake) << fake.error().Text();
        fake_ = std::move(*fake);
        // The user belongs to the tenant, so the tenant has to be added first.
        ASSERT_EQ(RunTelvora({"tenant-add", "-db", Dsn(), "acme"}).status, 0);
        ASSERT_EQ(
            RunTelvora({"user-add", "-db", Dsn(), "-pass", kPassword, "-tenant", "acme", "ana"})
                .status,
            0);
    }
    void TearDown() override {
        // The servers go before the fake and the database that they were started against.
        servers_.clear();
        if (fake_) {
            fake_->Stop();
        }
        DatabaseTest::TearDown();
    }

    // Starts one more server on the database, with the server's own bot when bot is true.
    ServerProcess& start(bool bot = false) {
        // The API address is set even without a bot token, so the server is pointed at the fake in
        // both cases.
        Env env{{"TELVORA_DB", Dsn()}, {"TELVORA_TELEGRAM_API", fake_->BaseURL()}};
        if (bot) {
            env.emplace_back("TELVORA_TELEGRAM_TOKEN", kToken);
        }
        servers_.push_back(std::make_unique<ServerProcess>(std::vector<std::string>{}, env));
        EXPECT_TRUE(servers_.back()->started());
        // The reference is to an object owned by a unique_ptr, so it stays valid when the vector
        // grows with another start(). It dangles once servers_ is cleared.
        return *servers_.back();
    }

    // The session cookie ("tv_session=...") of a login on the server.
    std::string login(const ServerProcess& server) {
        const HttpResponse answer =
            Http(server.port(),
                 {.method = "POST",
                  .target = "/api/login",
                  .headers = {{"Content-Type", "application/json"}},
                  .body = fmt::format(R"({{"username":"ana","password":"{}"}})", kPassword)});
        EXPECT_EQ(answer.status, 200) << answer.body;
        const std::string cookie = answer.Header("set-cookie");
        return cookie.substr(0, cookie.find(';'));
    }

    HttpResponse call(const ServerProcess& server,
                      const std::string& cookie,
                      const std::string& method,
                      const std::string& target) {
        return Http(server.port(),
                    {.method = method,
                     .target = target,
                     .headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}}});
    }
    int me(const ServerProcess& server, const std::string& cookie) {
        return call(server, cookie, "GET", "/api/me").status;
    }

    // Reads the first column of the first row through a pool of its own, opened for this call and
    // closed on return. SQL NULL gives an empty string; a failed query gives "<error>" and a test
    // failure.
    std::string queryText(const std::string& sql) {
        auto pool = platform::pg::Pool::Open(Dsn(), {.max_conns = 1});
        EXPECT_TRUE(pool) << pool.error().Text();
        auto row = (*pool)->QueryRow(platform::Context::Background(), sql, {});
        EXPECT_TRUE(row) << row.error().Text();
        return row ? row->Get<std::optional<std::string>>(0)->value_or("") : "<error>";
    }

    // A private message from Telegram user 42.
    std::int64_t say(const std::string& text) {
        // The value returned is the update's id, which a test can compare with the offset of a
        // later getUpdates. JsonQuote supplies the quotation marks around the text, so the
        // template has none.
        return fake_->PushUpdate(fmt::format(
            R"({{"message":{{"message_id":1,"chat":{{"id":42,"type":"private"}},)"
            R"("from":{{"id":42,"first_name":"Ana","username":"ana_tg"}},"text":{}}}}})",
            platform::JsonQuote(text)));
    }
    std::vector<std::string> replies() {
        std::vector<std::string> texts;
        for (const fakebot::Call& sent : fake_->Calls("sendMessage")) {
            // Only messages to Ana's chat count; the tests rely on the exact number of these.
            if (sent.String("chat_id") == "42") {
                texts.push_back(sent.String("text").value_or(""));
            }
        }
        return texts;
    }

    std::unique_ptr<fakebot::FakeBot> fake_;
    std::vector<std::unique_ptr<ServerProcess>> servers_;
};

TEST_F(RestartE2E, ASessionOutlivesRestartsAndHoldsOnAnotherServer) {
    ServerProcess& first = start();
    const std::string cookie = login(first);
    ASSERT_EQ(me(first, cookie), 200);
    // Only the token's hash is stored.
    const std::string token = cookie.substr(cookie.find('=') + 1);
    // The aggregate joins the hashes of all sessions with commas, so equality with a single hash
    // also shows that exactly one session is stored.
    EXPECT_EQ(queryText("SELECT string_agg(token_hash, ',') FROM sessions"),
              platform::Sha256Hex(token));

    // A second server of the database takes the session, and a logout there ends it everywhere.
    ServerProcess& second = start();
    EXPECT_EQ(me(second, cookie), 200);
    EXPECT_EQ(call(second, cookie, "POST", "/api/logout").status, 200);
    EXPECT_EQ(me(first, cookie), 401);
    EXPECT_EQ(me(second, cookie), 401);

    // The logout ended the earlier session, so a new one is needed. This same cookie must then
    // survive both rounds of the loop.
    const std::string again = login(first);
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        // All servers are stopped before the next one starts, so no running process can still hold
        // the session in memory.
        for (auto& server : servers_) {
            server->Stop(sig);
        }
        servers_.clear();
        ServerProcess& restarted = start();
        EXPECT_EQ(me(restarted, again), 200);
        const HttpResponse fleet = call(restarted, again, "GET", "/api/fleet");
        EXPECT_EQ(fleet.status, 200) << fleet.body;
    }
}

TEST_F(RestartE2E, LinkCodesAndTheBotsProgressOutliveAStopOrAKill) {
    // A code outlives a stop and a kill alike.
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        ServerProcess& server = start(true);
        const std::string cookie = login(server);
        ASSERT_TRUE(eventually([&] { return !fake_->Calls("getUpdates").empty(); }));
        const HttpResponse issued = call(server, cookie, "POST", "/api/telegram");
        ASSERT_EQ(issued.status, 200) << issued.body;
        std::smatch match;
        // The custom delimiter is needed because the pattern itself contains a closing parenthesis
        // followed by a quote, which would end a plain raw string.
        ASSERT_TRUE(
            std::regex_search(issued.body, match, std::regex(R"re("code":"([a-z2-7]+)")re")))
            << issued.body;
        const std::string code = match[1].str();
        // The code is looked up by its hash, and exactly one row must have it before the server
        // goes down.
        EXPECT_EQ(queryText("SELECT count(*)::text FROM link_codes WHERE code_hash = '" +
                            platform::Sha256Hex(code) + "'"),
                  "1");
        server.Stop(sig);
        servers_.clear();

        start(true);
        // Replies pile up over the rounds, so the answer to this code is recognised by growth over
        // the count taken just before it is sent.
        const std::size_t before = replies().size();
        say("/start " + code);
        ASSERT_TRUE(eventually([&] { return replies().size() > before; })) << "no answer";
        EXPECT_THAT(replies().back(), HasSubstr("Tu Telegram quedó vinculado"));
        servers_.back()->Stop(SIGTERM);
        servers_.clear();
    }
    // Earlier servers have polled already; only a call beyond this count shows that the new one is
    // polling.
    const std::size_t polled = fake_->Calls("getUpdates").size();
    ServerProcess& after_code = start(true);
    ASSERT_TRUE(eventually([&] { return fake_->Calls("getUpdates").size() > polled; }));

    // Killed while it answers /avisos, with /estado still waiting behind it: after the start the
    // switch is not flipped back, and /estado is answered.
    fake_->Script("sendMessage", fakebot::Answer::Ok(R"({"message_id":9})").Delay(20s));
    const std::size_t before = fake_->Calls("sendMessage").size();
    const std::int64_t avisos = say("/avisos");
    say("/estado");
    ASSERT_TRUE(eventually([&] { return fake_->Calls("sendMessage").size() > before; }));
    after_code.Stop(SIGKILL);
    servers_.clear();
    EXPECT_THAT(replies().back(), HasSubstr("Avisos activados"));

    // Taken while no server runs, so it is also the index of the next process's first poll: with
    // 12 calls on record, at(12) is the thirteenth.
    const std::size_t polls = fake_->Calls("getUpdates").size();
    ServerProcess& restarted = start(true);
    // Four replies to Ana in all: one for each of the two link codes, one for /avisos before the
    // kill, and one for /estado.
    ASSERT_TRUE(eventually([&] { return replies().size() >= 4; })) << "/estado went unanswered";
    // Telegram never heard that /avisos was handled; the store told the new process.
    EXPECT_EQ(fake_->Calls("getUpdates").at(polls).Int("offset"), avisos + 1);
    // Leaves time for an unwanted fifth reply to show up before the exact count.
    std::this_thread::sleep_for(500ms);
    const std::vector<std::string> texts = replies();
    ASSERT_EQ(texts.size(), 4u) << texts.back();
    EXPECT_THAT(texts.back(), HasSubstr("<b>acme</b>"));
    // A second run of /avisos would have turned the alerts off again, so the channel for chat 42
    // must still be listed.
    const HttpResponse channels = call(restarted, login(restarted), "GET", "/api/notify");
    EXPECT_THAT(channels.body, HasSubstr(R"("target":"42")"));
}

}  // namespace
}  // namespace telvora::e2e
