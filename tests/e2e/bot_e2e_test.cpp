// The Telegram bot through the built binary, a real database and the fake Bot API: linking a
// Telegram account from the dashboard, unlinking it from either side, and what each chat may see.
// The groups of both tenants use the server's own bot, so one poller reads every chat.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/json.h"
#include "internal/platform/pg/pg.h"
#include "internal/platform/times.h"
#include "tests/e2e/harness.h"
#include "tests/support/fakebot.h"
#include "tests/support/pgtest.h"

namespace telvora::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Used for user-add in SetUp and for the logins in startServer, so both must agree.
constexpr const char* kPassword = "clave-de-prueba";
// The server receives this token from its environment, and the tests also send it as a channel's
// secret, so those channels use the server's own bot. TearDown searches the server's error output
// for the part after the colon.
const std::string kToken = "123456789:AAbot_token_for_end_to_end_tests_0001";

// Polls ready every 20 ms until it holds or the limit passes. The steady clock keeps the wait
// right if the wall clock is changed. ready runs many times, so it should only look, not act; the
// last call after the deadline catches a condition that became true during the final sleep.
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

// A heartbeat of one RECEIVING stream from machine.
std::string batch(const std::string& machine, const std::string& source) {
    // One time for both the heartbeat and the start event. The arguments are inserted unescaped
    // and must not hold quotes or backslashes.
    const std::string at = platform::FormatRFC3339UTC(platform::SystemClock().Now() - 1min);
    return R"({"probe":"enc","version":"v2026.08.01.abcdef12","machine":{"id":")" + machine +
           R"(","macs":["aa:bb"],"source":"dmi"},"heartbeat":[{"source":")" + source +
           R"(","name":"Canal )" + source + R"(","health":"RECEIVING","mbps":4.5,"at":")" + at +
           R"("}],"events":[{"kind":"start","source":")" + source + R"(","at":")" + at + R"("}]})";
}

// Runs the server against a real database and a fake Telegram API. Each tenant has one agent that
// has reported, one user and one group channel (-1001 for acme, -1002 for beta), and root sees
// everything. Tests act as a person in Telegram with say() and ask(), as a dashboard user with
// call(), and compare what the two sides show.
class BotE2E : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip or fatal failure in the base class only returns from its own SetUp, so it has to
        // be checked before the database is used.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The fake API comes up first because startServer passes its address to the server.
        auto fake = fakebot::FakeBot::Start();
        ASSERT_TRUE(fake) << fake.error().Text();
        fake_ = std::move(*fake);
        tenants_["acme"] = run({"tenant-add", "-db", Dsn(), "acme"}, R"(\(id ([0-9a-f-]{36})\))");
        tenants_["beta"] = run({"tenant-add", "-db", Dsn(), "beta"}, R"(\(id ([0-9a-f-]{36})\))");
        tokens_["enc-a"] =
            run({"agent-add", "-db", Dsn(), "-tenant", "acme", "enc-a"}, R"(\n  ([0-9a-f]{64})\n)");
        tokens_["enc-b"] =
            run({"agent-add", "-db", Dsn(), "-tenant", "beta", "enc-b"}, R"(\n  ([0-9a-f]{64})\n)");
        // The first list spells out its type so that the loop's element type can be deduced; the
        // plain braced lists after it could not supply it.
        for (std::vector<std::string> who : {std::vector<std::string>{"root"},
                                             {"-tenant", "acme", "ana"},
                                             {"-tenant", "beta", "bruno"}}) {
            std::vector<std::string> args{"user-add", "-db", Dsn(), "-pass", kPassword};
            args.insert(args.end(), who.begin(), who.end());
            EXPECT_EQ(RunTelvora(args).status, 0);
        }

        // Each tenant's group is a channel of the server's own bot. The bot reads the channels
        // when it starts, so the server is started again once they exist.
        startServer();
        // Sent to the first server instance; the reports are in the database and are still there
        // after the restart.
        ASSERT_EQ(ingest("enc-a", "machine-a", "udp-a"), 200);
        ASSERT_EQ(ingest("enc-b", "machine-b", "udp-b"), 200);
        // Negative ids are groups. The request does not name a tenant: the channel belongs to that
        // of the user who creates it.
        for (const auto& [user, chat] : {std::pair{"ana", "-1001"}, std::pair{"bruno", "-1002"}}) {
            // Doubled braces are literal braces to fmt::format; the single pairs are its
            // arguments.
            const HttpResponse created = call(
                user, "POST", "/api/notify",
                fmt::format(R"({{"target":"{}","secret":"{}","label":"Guardia"}})", chat, kToken));
            ASSERT_TRUE(created.status == 200 || created.status == 201) << created.body;
        }
        server_->Stop(SIGTERM);
        // Clears the calls of the first server once it has stopped, so that the wait below is met
        // only by polling from the second one.
        fake_->Reset();
        startServer();
        // Polling once the bot has told Telegram its menu.
        ASSERT_TRUE(eventually([&] { return !fake_->Calls("getUpdates").empty(); }));
    }
    void TearDown() override {
        // Null when SetUp returned early, as is fake_ when the fake API did not start.
        if (server_) {
            const RunResult stopped = server_->Stop(SIGTERM);
            // The bot's secret must not appear in anything the server wrote to its error output,
            // whatever the test did. Only the part after the colon is searched for, since the
            // number in front is not secret.
            EXPECT_THAT(stopped.err, Not(HasSubstr(kToken.substr(kToken.find(':') + 1))));
            server_.reset();
        }
        if (fake_) {
            // Stopped after the server, which polls it until the end.
            fake_->Stop();
        }
        DatabaseTest::TearDown();
    }

    // Runs a command that must succeed and returns the first group that pattern captures from its
    // output: a tenant id or an agent token. A mismatch records a failure and returns "".
    std::string run(const std::vector<std::string>& args, const char* pattern) {
        const RunResult result = RunTelvora(args);
        EXPECT_EQ(result.status, 0) << result.err;
        std::smatch match;
        EXPECT_TRUE(std::regex_search(result.out, match, std::regex(pattern))) << result.out;
        return match.size() > 1 ? match[1].str() : "";
    }

    // Starts a server on the test's database and logs the three users in, replacing their cookies.
    // The new process is created before the old server_ object is destroyed, so a caller that
    // restarts must first stop the running one, or two pollers would read the same bot.
    void startServer(std::vector<std::string> args = {"-notify-for", "1h"}) {
        server_ = std::make_unique<ServerProcess>(
            std::move(args), Env{{"TELVORA_DB", Dsn()},
                                 {"TELVORA_TELEGRAM_API", fake_->BaseURL()},
                                 {"TELVORA_TELEGRAM_TOKEN", kToken},
                                 {"TELVORA_TELEGRAM_LINK", "https://t.example.test/"}});
        ASSERT_TRUE(server_->started());
        for (const char* name : {"root", "ana", "bruno"}) {
            const HttpResponse login = Http(
                server_->port(),
                {.method = "POST",
                 .target = "/api/login",
                 .headers = {{"Content-Type", "application/json"}},
                 .body = fmt::format(R"({{"username":"{}","password":"{}"}})", name, kPassword)});
            ASSERT_EQ(login.status, 200) << login.body;
            const std::string cookie = login.Header("set-cookie");
            // Cuts the cookie's attributes off at the first semicolon, leaving the name=value pair
            // that call() sends back.
            cookies_[name] = cookie.substr(0, cookie.find(';'));
        }
    }

    // Reports one stream as the named agent and returns the HTTP status. agent is the key in
    // tokens_, not the token itself.
    int ingest(const std::string& agent, const std::string& machine, const std::string& source) {
        return Http(server_->port(), {.method = "POST",
                                      .target = "/api/v1/ingest",
                                      .headers = {{"Authorization", "Bearer " + tokens_[agent]}},
                                      .body = batch(machine, source)})
            .status;
    }

    // A dashboard request with the session of user; at() throws for a user who has not logged in.
    HttpResponse call(const std::string& user,
                      const std::string& method,
                      const std::string& target,
                      const std::string& body = {}) {
        return Http(server_->port(), {.method = method,
                                      .target = target,
                                      .headers = {{"Cookie", cookies_.at(user)},
                                                  {"Content-Type", "application/json"}},
                                      .body = body});
    }

    // A text message in a chat; a private chat's id is its person's.
    void say(const std::string& chat, const std::string& text, const std::string& from = "") {
        // Telegram gives groups negative ids, so the sign decides the chat type. chat must not be
        // empty, because front() reads its first character.
        const bool is_private = chat.front() != '-';
        // Without from the sender has the chat's own id, which is right for a private chat. The
        // user name follows from the same id: a message in chat 501 comes from tg_501. The ids go
        // in as bare numbers, while JsonQuote escapes the text and adds its quotes.
        fake_->PushUpdate(fmt::format(
            R"({{"message":{{"message_id":1,"chat":{{"id":{},"type":"{}","title":"Grupo"}},)"
            R"("from":{{"id":{},"first_name":"Persona","username":"tg_{}"}},"text":{}}}}})",
            chat, is_private ? "private" : "supergroup", from.empty() ? chat : from,
            from.empty() ? chat : from, platform::JsonQuote(text)));
    }
    // The texts the server sent to one chat, in the order of the recorded calls.
    std::vector<std::string> repliesTo(const std::string& chat) {
        std::vector<std::string> texts;
        for (const fakebot::Call& call : fake_->Calls("sendMessage")) {
            if (call.String("chat_id") == chat) {
                texts.push_back(call.String("text").value_or(""));
            }
        }
        return texts;
    }
    // Says text in chat and returns the reply it gets ("" when none comes).
    std::string ask(const std::string& chat, const std::string& text) {
        // The count is taken before the message goes out, so an earlier reply cannot pass for the
        // new one. When the bot answers with more than one message, the last one seen is returned.
        const std::size_t before = repliesTo(chat).size();
        say(chat, text);
        if (!eventually([&] { return repliesTo(chat).size() > before; })) {
            return "";
        }
        return repliesTo(chat).back();
    }
    // Says text in chat, then a probe that is answered; true when only the probe got a reply.
    bool ignored(const std::string& chat, const std::string& text) {
        const std::size_t before = repliesTo(chat).size();
        say(chat, text);
        say(chat, "/id");
        if (!eventually([&] { return repliesTo(chat).size() > before; })) {
            return false;
        }
        // One poller handles a chat's updates in order: a reply to text would be here already.
        return repliesTo(chat).size() == before + 1 &&
               repliesTo(chat).back().find("<code>") != std::string::npos;
    }

    // The link state as the dashboard shows it. An answer that is not JSON records a failure and
    // gives an empty object, so callers can still look up keys.
    platform::JsonDocument linkState(const std::string& user) {
        const HttpResponse answer = call(user, "GET", "/api/telegram");
        EXPECT_EQ(answer.status, 200) << answer.body;
        auto document = platform::JsonDocument::Parse(answer.body);
        EXPECT_TRUE(document) << answer.body;
        return document ? std::move(*document) : *platform::JsonDocument::Parse("{}");
    }
    // A missing or non-boolean field counts as not linked.
    bool linked(const std::string& user) {
        auto state = linkState(user);
        auto value = state.Root().Object()->Find("linked");
        if (!value) {
            return false;
        }
        auto flag = value->Bool();
        return flag && *flag;
    }
    // A fresh code of user, made through the dashboard.
    std::string newCode(const std::string& user) {
        // Making a code cancels the user's previous one, so a test that needs an older code must
        // keep it and expect it to be refused.
        const HttpResponse made = call(user, "POST", "/api/telegram");
        EXPECT_EQ(made.status, 200) << made.body;
        auto document = platform::JsonDocument::Parse(made.body);
        if (!document) {
            return "";
        }
        std::string code;
        EXPECT_TRUE(document->Root().Object()->ReadString("code", code));
        return code;
    }
    // Links a Telegram account to a dashboard user by sending a new code from that account's
    // private chat; account is both the chat id and the person's id.
    void link(const std::string& user, const std::string& account) {
        const std::string reply = ask(account, "/start " + newCode(user));
        ASSERT_THAT(reply, HasSubstr("Tu Telegram quedó vinculado a telvora")) << user;
    }

    // The channels the user's GET /api/notify lists, by target.
    std::map<std::string, platform::JsonDocument> channelsByTarget(const std::string& user) {
        std::map<std::string, platform::JsonDocument> by_target;
        const HttpResponse listed = call(user, "GET", "/api/notify");
        EXPECT_EQ(listed.status, 200) << listed.body;
        auto document = platform::JsonDocument::Parse(listed.body);
        if (!document) {
            return by_target;
        }
        auto list = document->Root().Object()->FindArray("channels");
        if (!list || !*list) {
            return by_target;
        }
        for (platform::JsonValue item : **list) {
            // Each channel is serialized and parsed again into a document of its own, so the
            // entries stay valid after the listing's document is gone.
            by_target.emplace(*item.Object()->Find("target")->String(),
                              *platform::JsonDocument::Parse(item.Serialize()));
        }
        return by_target;
    }
    // The id of the channel on a chat as the given user sees it, or "" when that user's list has
    // none.
    std::string channelID(const std::string& user, const std::string& target) {
        auto channels = channelsByTarget(user);
        auto found = channels.find(target);
        if (found == channels.end()) {
            return "";
        }
        return *found->second.Root().Object()->Find("id")->String();
    }
    // One field of a channel as JSON text, so a string keeps its quotes. A missing channel and a
    // missing field give different markers, neither of which is valid JSON.
    std::string channelField(const std::string& user,
                             const std::string& target,
                             const std::string& key) {
        auto channels = channelsByTarget(user);
        auto found = channels.find(target);
        if (found == channels.end()) {
            return "<no channel>";
        }
        auto value = found->second.Root().Object()->Find(key);
        return value ? value->Serialize() : "<absent>";
    }

    // Runs one statement on the test's database, as the application's role.
    void sql(const std::string& statement, const std::vector<std::string>& params = {}) {
        // A pool with one connection, opened for this call alone. It serves states that the API
        // offers no way to create, such as a failing delete.
        auto pool = platform::pg::Pool::Open(Dsn(), {.max_conns = 1});
        ASSERT_TRUE(pool) << pool.error().Text();
        std::vector<platform::pg::Param> values(params.begin(), params.end());
        auto done = (*pool)->Exec(platform::Context::Background(), statement, values);
        ASSERT_TRUE(done) << done.error().Text();
    }

    // Declared before server_ so that it is destroyed after it, as members are destroyed in
    // reverse order.
    std::unique_ptr<fakebot::FakeBot> fake_;
    std::unique_ptr<ServerProcess> server_;
    std::map<std::string, std::string> tenants_;
    std::map<std::string, std::string> tokens_;
    std::map<std::string, std::string> cookies_;
};

// Follows one link from the code to the confirmation, and tries a replaced, an unknown and a used
// code on the way.
TEST_F(BotE2E, ACodeFromTheDashboardLinksOnce) {
    // Once the bot knows its name, the code comes with the deep link to it.
    ASSERT_TRUE(eventually([&] {
        return call("ana", "GET", "/api/telegram").body ==
               "{\"bot\":\"telvora_test_bot\",\"enabled\":true,\"linked\":false}\n";
    }));
    const HttpResponse made = call("ana", "POST", "/api/telegram");
    ASSERT_EQ(made.status, 200);
    // The lambda lets the match be const. It holds iterators into made.body, so made has to stay
    // alive and unchanged while match is read.
    const std::smatch match = [&] {
        std::smatch found;
        std::regex_search(made.body, found, std::regex(R"re("code":"([a-z2-7]{16})")re"));
        return found;
    }();
    ASSERT_EQ(match.size(), 2u) << made.body;
    const std::string code = match[1].str();
    // The link carries the same code as its start parameter, so opening it sends the /start
    // message that the test types below. The code lasts 600 seconds, ten minutes.
    EXPECT_EQ(made.body, "{\"bot\":\"telvora_test_bot\",\"code\":\"" + code +
                             "\",\"expires_in\":600,\"link\":\"https://t.example.test/"
                             "telvora_test_bot?start=" +
                             code + "\"}\n");

    // A newer code voids this one; an unknown one is refused like a used one.
    const std::string newer = newCode("ana");
    const std::string refused =
        "Ese código venció o ya se usó. Generá otro en telvora: <b>Gestión → Telegram</b>.";
    EXPECT_EQ(ask("501", "/start " + code), refused);
    // Sixteen letters from the code's own alphabet, so it is refused because no such code exists
    // and not because of its form. The text is the same as for a replaced code and does not tell a
    // sender which case it is.
    EXPECT_EQ(ask("501", "/start zzzzzzzzzzzzzzzz"), refused);
    // Neither refusal linked anything.
    EXPECT_FALSE(linked("ana"));

    EXPECT_EQ(ask("501", "/start " + newer),
              "✅ <b>Listo, ana.</b> Tu Telegram quedó vinculado a telvora y vas a ver "
              "<b>acme</b>.\n\nPreguntame con los botones o con /estado, /problemas, /incidentes, "
              "/sla, /reporte y /agentes. Con <b>/avisos</b> te mando las alarmas acá mismo.");
    const platform::JsonDocument state = linkState("ana");
    const platform::JsonObject object = *state.Root().Object();
    EXPECT_TRUE(*object.Find("linked")->Bool());
    // The name comes from the Telegram message: say() gives chat 501 the user name tg_501.
    EXPECT_EQ(*object.Find("tg_user")->String(), "@tg_501");
    EXPECT_TRUE(platform::ParseRFC3339(*object.Find("since")->String()));
    // Taken once: not even another account can present it again.
    EXPECT_EQ(ask("502", "/start " + newer), refused);
    // The refused attempt from 502 created no link for the other user.
    EXPECT_FALSE(linked("bruno"));
}

// Unlinks one user from the chat and another from the dashboard, and checks each result on both
// sides.
TEST_F(BotE2E, UnlinkingFromTheChatOrFromTheDashboard) {
    link("ana", "501");
    link("root", "700");
    EXPECT_EQ(ask("501", "/desvincular"),
              "Listo: tu Telegram ya no está vinculado. Para volver, generá un enlace nuevo en "
              "telvora.");
    EXPECT_FALSE(linked("ana"));
    // The next message from that account is treated as a stranger's and gets the greeting, not the
    // state it asked for.
    EXPECT_THAT(ask("501", "/estado"), HasSubstr("<b>Hola 👋 soy el bot de telvora.</b>"));

    // Unlinking ana left the other link alone.
    EXPECT_TRUE(linked("root"));
    const HttpResponse removed = call("root", "DELETE", "/api/telegram");
    EXPECT_EQ(removed.status, 204);
    EXPECT_EQ(removed.body, "");
    EXPECT_FALSE(linked("root"));
    EXPECT_THAT(ask("700", "/estado"), HasSubstr("vinculá tu cuenta"));
    // Removing a link that is already gone succeeds too, so a repeated click is no error.
    EXPECT_EQ(call("root", "DELETE", "/api/telegram").status, 204);
}

// Asks the same commands from the four kinds of chat: a group with a channel, a group without one,
// a linked private chat and an unlinked one. Replies must name the tenant's own agent and must not
// name the other's.
TEST_F(BotE2E, EachChatSeesOnlyWhatItMay) {
    link("ana", "501");
    link("root", "700");

    // Groups: the tenant of the channel the chat is.
    std::string reply = ask("-1001", "/agentes");
    EXPECT_THAT(reply, HasSubstr("<b>enc-a</b>"));
    EXPECT_THAT(reply, Not(HasSubstr("enc-b")));
    // SetUp reported one stream for each tenant, so a tenant's chat counts 1 and the
    // administrator's chat further down counts 2.
    EXPECT_THAT(ask("-1001", "/estado"), HasSubstr("<b>acme</b> · 1 señales"));
    // In groups Telegram adds the bot's name to a command; the suffix has to be accepted as if it
    // were not there.
    reply = ask("-1002", "/problemas@telvora_test_bot");
    EXPECT_EQ(reply, "✅ <b>Ninguna señal con problemas ahora.</b>");
    reply = ask("-1002", "/agentes");
    EXPECT_THAT(reply, HasSubstr("<b>enc-b</b>"));
    EXPECT_THAT(reply, Not(HasSubstr("enc-a")));
    EXPECT_THAT(ask("-1002", "/reporte"), HasSubstr("· beta</b>"));
    // A group without a channel gets no answer except to /id, which tells its members the chat id
    // needed to set up a channel.
    EXPECT_TRUE(ignored("-1003", "/estado"));
    EXPECT_THAT(repliesTo("-1003").back(), HasSubstr("<code>-1003</code>"));

    // Private chats: the linked user's rights; a tenant user names no other tenant.
    reply = ask("501", "/agentes");
    EXPECT_THAT(reply, HasSubstr("<b>enc-a</b>"));
    EXPECT_THAT(reply, Not(HasSubstr("enc-b")));
    // Naming beta does not raise an error for a tenant user: the report is still acme's.
    EXPECT_THAT(ask("501", "/reporte 2024-01 beta"), HasSubstr("· acme</b>"));
    EXPECT_THAT(ask("501", "/id"), HasSubstr("<b>acme</b>"));
    reply = ask("700", "/agentes");
    // The administrator's chat lists both tenants, so each agent carries its tenant's name.
    EXPECT_THAT(reply, HasSubstr("<b>enc-a</b> · acme"));
    EXPECT_THAT(reply, HasSubstr("<b>enc-b</b> · beta"));
    EXPECT_THAT(ask("700", "/estado"), HasSubstr("<b>Toda la flota</b> · 2 señales"));

    // Anyone else: the greeting, nothing of any tenant.
    for (const char* command : {"/estado", "/agentes", "/reporte 2024-01 acme", "sla", "/id"}) {
        reply = ask("999", command);
        EXPECT_THAT(reply, HasSubstr("vinculá tu cuenta")) << command;
        EXPECT_THAT(reply, Not(HasSubstr("acme"))) << command;
        EXPECT_THAT(reply, Not(HasSubstr("enc-"))) << command;
    }
}

// Tries to reach another tenant through the bot that all of them share: by listing its chats, by
// moving a channel, and by claiming a chat already in use. It then checks that the channels follow
// groups that change their id and that a deleted channel frees its chat. Each part works on the
// channels the part before it left behind.
TEST_F(BotE2E, AChatAnswersForOneTenantAndTheServersBotForNoOther) {
    link("ana", "501");
    // Turning the alerts on creates a channel on the private chat, whose id the next line reads.
    ASSERT_THAT(ask("501", "/avisos"), HasSubstr("Avisos activados"));
    const std::string own_private = channelID("ana", "501");
    const std::string own_group = channelID("ana", "-1001");
    // Empty ids would make the requests below fail for the wrong reason.
    ASSERT_FALSE(own_private.empty());
    ASSERT_FALSE(own_group.empty());

    // Whoever wrote to the server's bot is not for a tenant user to list, however the token comes.
    say("999", "hola");
    // Waits until the bot has answered the stranger, so the server has seen chat 999 before it is
    // asked for its chats. Otherwise its absence from the answers would prove nothing.
    ASSERT_TRUE(eventually([&] { return !repliesTo("999").empty(); }));
    // Three ways to point at the server's bot: a stored private channel, a stored group channel,
    // and the token itself.
    for (const std::string& body :
         {R"({"id":")" + own_private + "\"}", R"({"id":")" + own_group + "\"}",
          R"({"secret":")" + kToken + "\"}"}) {
        const HttpResponse found = call("ana", "POST", "/api/notify/discover", body);
        // The refusal is a normal 200 answer with ok set to false and a message.
        EXPECT_EQ(found.status, 200) << body;
        EXPECT_THAT(found.body, HasSubstr(R"("ok":false)")) << body;
        EXPECT_THAT(found.body, HasSubstr("el bot propio del central no muestra sus chats"))
            << body;
        EXPECT_THAT(found.body, Not(HasSubstr("999"))) << body;
    }
    // The operator of the whole fleet may.
    EXPECT_THAT(
        call("root", "POST", "/api/notify/discover", R"({"id":")" + own_private + "\"}").body,
        HasSubstr(R"({"id":"999")"));

    // A stored token of the server's bot never moves to another chat, and a chat that answers for
    // one tenant through a bot is not taken by another tenant's channel on that bot.
    const std::string retarget = "no se puede llevar a otro chat";
    const std::string taken = "ese chat ya está vinculado a otro cliente con este bot";
    // One attempt to save a channel: who sends which body, the status expected, and a part of the
    // error text, empty when the save must succeed.
    struct Save {
        std::string name;
        std::string user;
        std::string body;
        int status;
        std::string error;
    };
    // The first two rows change the target without giving the token and fail with 400 before it
    // matters who holds the new chat: 777 belongs to nobody. Rows that do give the token get past
    // that rule and fail with 409 because the chat is another tenant's. Saving a channel on the
    // chat it already has needs no token.
    const std::vector<Save> saves = {
        {"private channel to a stranger", "ana",
         R"({"id":")" + own_private + R"(","target":"777"})", 400, retarget},
        {"group channel to the other tenant's group", "ana",
         R"({"id":")" + own_group + R"(","target":"-1002"})", 400, retarget},
        {"the same chat again", "ana", R"({"id":")" + own_private + R"(","target":"501"})", 200,
         ""},
        {"a new channel on the other tenant's group", "ana",
         R"({"target":"-1002","secret":")" + kToken + "\"}", 409, taken},
        {"with the token given, still the other tenant's group", "ana",
         R"({"id":")" + own_group + R"(","target":"-1002","secret":")" + kToken + "\"}", 409,
         taken},
        {"the administrator for acme on beta's group", "root",
         R"({"tenant_id":")" + tenants_["acme"] + R"(","target":"-1002","secret":")" + kToken +
             "\"}",
         409, taken},
        {"beta on acme's private chat", "bruno", R"({"target":"501","secret":")" + kToken + "\"}",
         409, taken},
    };
    for (const Save& save : saves) {
        const HttpResponse saved = call(save.user, "POST", "/api/notify", save.body);
        EXPECT_EQ(saved.status, save.status) << save.name << ": " << saved.body;
        if (!save.error.empty()) {
            EXPECT_THAT(saved.body, HasSubstr(save.error)) << save.name;
        }
    }
    EXPECT_EQ(channelField("ana", "501", "enabled"), "true");
    EXPECT_EQ(channelField("ana", "-1001", "enabled"), "true");
    // The two groups and ana's private chat: none of the refused saves left a channel behind.
    EXPECT_EQ(channelsByTarget("root").size(), 3u);
    // Both groups still answer for their first tenant.
    EXPECT_THAT(ask("-1002", "/id"), HasSubstr("<b>beta</b>"));
    EXPECT_THAT(ask("-1001", "/id"), HasSubstr("<b>acme</b>"));

    // A group that becomes a supergroup takes its link along at once.
    struct Migration {
        std::string name;
        std::string user;
        std::string old_chat;
        std::string new_chat;
        // The notice in the old group names the new chat; the one in the supergroup the old.
        std::string notice;
        std::string tenant;
    };
    // The first notice comes from the old chat with migrate_to_chat_id, the second from the new
    // chat with migrate_from_chat_id. Either one alone must be enough to move the channel.
    const std::vector<Migration> migrations = {
        {"notice in the old group", "ana", "-1001", "-100900",
         R"({"message":{"message_id":9,"chat":{"id":-1001,"type":"group","title":"Grupo"},)"
         R"("from":{"id":501,"first_name":"Ana"},"migrate_to_chat_id":-100900}})",
         "acme"},
        {"notice in the supergroup", "bruno", "-1002", "-100901",
         R"({"message":{"message_id":1,"chat":{"id":-100901,"type":"supergroup","title":"Grupo"},)"
         R"("from":{"id":502,"first_name":"Bruno"},"migrate_from_chat_id":-1002}})",
         "beta"},
    };
    for (const Migration& migration : migrations) {
        fake_->PushUpdate(migration.notice);
        // Updates are handled in order, so by the time /id is answered the notice has been
        // processed and no extra wait is needed.
        EXPECT_THAT(ask(migration.new_chat, "/id"), HasSubstr("<b>" + migration.tenant + "</b>"))
            << migration.name;
        EXPECT_EQ(channelField(migration.user, migration.new_chat, "enabled"), "true")
            << migration.name;
        // The channel moved rather than being copied: the old id has none, and the old chat is
        // ignored like any unknown group.
        EXPECT_EQ(channelField(migration.user, migration.old_chat, "enabled"), "<no channel>")
            << migration.name;
        EXPECT_TRUE(ignored(migration.old_chat, "/estado")) << migration.name;
    }

    // Once beta's channel is gone, the chat is free.
    EXPECT_EQ(call("bruno", "DELETE", "/api/notify?id=" + channelID("bruno", "-100901")).status,
              200);
    // The same kind of request got 409 while beta held its group; with that channel deleted ana
    // may take the chat.
    const HttpResponse freed =
        call("ana", "POST", "/api/notify", R"({"target":"-100901","secret":")" + kToken + "\"}");
    EXPECT_EQ(freed.status, 200) << freed.body;
}

// Ties the private alert channel to the link that created it. The first half covers a paused
// channel and an unlink that fails in the database; the second goes through the ways a link can
// end and checks from root's view whether the channel went with it.
TEST_F(BotE2E, ThePrivateAlertsGoWithTheLinkAndOnlyTheirOwnerSwitchesThem) {
    // The switch changes only the level of a channel paused in the dashboard, and a failed
    // unlink says so and keeps both the link and the alerts.
    link("ana", "516");
    ASSERT_THAT(ask("516", "/avisos"), HasSubstr("Avisos activados"));
    // Pauses the channel from the dashboard by sending its id with enabled set to false; the
    // target is left out and stays 516.
    const HttpResponse paused =
        call("ana", "POST", "/api/notify",
             R"({"id":")" + channelID("ana", "516") + R"(","kind":"telegram","enabled":false})");
    ASSERT_EQ(paused.status, 200) << paused.body;
    // The command raises the level to any event but does not undo the pause, and the reply says
    // so.
    EXPECT_THAT(ask("516", "/avisos todo"), HasSubstr("<b>en pausa</b> en el central"));
    EXPECT_EQ(channelField("ana", "516", "enabled"), "false");
    EXPECT_EQ(channelField("ana", "516", "alarm_on"), "\"any\"");

    // A trigger that raises an error makes the next delete from telegram_links fail inside the
    // database, so the server meets a real failure and not a simulated one.
    sql("CREATE FUNCTION refuse_unlink() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'sin desvincular'; END$$");
    sql("CREATE TRIGGER refuse_unlink BEFORE DELETE ON telegram_links "
        "FOR EACH ROW EXECUTE FUNCTION refuse_unlink()");
    EXPECT_EQ(ask("516", "/desvincular"),
              "No pude desvincular tu Telegram ahora. Probá de nuevo en un rato.");
    // The link and the channel must both survive the failed attempt; losing just one would leave a
    // link without its alerts or alerts without an owner.
    EXPECT_TRUE(linked("ana"));
    EXPECT_TRUE(channelsByTarget("ana").contains("516"));
    // Has to go before the next unlink, and the cases below need working deletes as well.
    sql("DROP TRIGGER refuse_unlink ON telegram_links");
    EXPECT_THAT(ask("516", "/desvincular"), HasSubstr("Listo: tu Telegram"));
    EXPECT_FALSE(linked("ana"));

    // Every way a link ends takes the private alerts along, except the same link made again.
    struct Way {
        std::string name;
        // A chat of its own for each way, so that the chats' rate limit stays out of the way.
        std::string account;
        std::function<void(const std::string& account)> unlink;
        bool removed;
    };
    // The user's deletion comes last: ana is gone after it.
    const std::vector<Way> ways = {
        {"the same account linked again to the same user", "511",
         [&](const std::string& account) { link("ana", account); }, false},
        {"/desvincular in the chat", "512",
         [&](const std::string& account) {
             EXPECT_THAT(ask(account, "/desvincular"), HasSubstr("Listo: tu Telegram"));
         },
         true},
        {"Desvincular in the dashboard", "513",
         [&](const std::string&) { EXPECT_EQ(call("ana", "DELETE", "/api/telegram").status, 204); },
         true},
        {"the account linked to another user", "514",
         [&](const std::string& account) { link("bruno", account); }, true},
        {"the user deleted", "515",
         [&](const std::string&) { sql("DELETE FROM users WHERE username = $1", {"ana"}); }, true},
    };
    for (const Way& way : ways) {
        // Each round starts with a new link and a new channel for ana.
        link("ana", way.account);
        ASSERT_THAT(ask(way.account, "/avisos"), HasSubstr("Avisos activados")) << way.name;
        // Read as root, who sees both tenants and still exists after the last row has deleted ana.
        ASSERT_TRUE(channelsByTarget("root").contains(way.account)) << way.name;
        way.unlink(way.account);
        EXPECT_EQ(channelsByTarget("root").contains(way.account), !way.removed) << way.name;
        if (!way.removed) {
            // /avisos is a switch, so an answer that the alerts are now off shows that they were
            // still on after the second link.
            EXPECT_THAT(ask(way.account, "/avisos"), HasSubstr("Avisos apagados")) << way.name;
        }
    }
    // The group channels are no one's link and stay.
    EXPECT_TRUE(channelsByTarget("root").contains("-1001"));
    EXPECT_TRUE(channelsByTarget("root").contains("-1002"));
}

// Restarts the server with an agent timeout of zero and checks that the bot does not take an agent
// that has just reported for a silent one.
TEST_F(BotE2E, WithoutTheSilentAgentCheckTheBotStillSeesAgentsLive) {
    // The server from SetUp has to stop first, since startServer does not stop it before starting
    // another.
    server_->Stop(SIGTERM);
    startServer({"-notify-for", "1h", "-agent-timeout", "0s"});
    // Reports again after the restart, so the new process has itself heard from the agent.
    ASSERT_EQ(ingest("enc-a", "machine-a", "udp-a"), 200);
    const std::string agents = ask("-1001", "/agentes");
    EXPECT_THAT(agents, HasSubstr("conectado"));
    // The agent list and the state summary word a silent agent differently, so each reply is
    // checked for its own phrase.
    EXPECT_THAT(agents, Not(HasSubstr("sin reportar")));
    const std::string now = ask("-1001", "/estado");
    EXPECT_THAT(now, HasSubstr("<b>acme</b> · 1 señales"));
    EXPECT_THAT(now, Not(HasSubstr("sin reporte")));
}

}  // namespace
}  // namespace telvora::e2e
