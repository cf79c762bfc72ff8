// Telegram alerts through the built binary, with a fake Bot API on loopback as Telegram: the
// channel endpoints for a viewer and the global administrator, grouped alert messages per channel
// and tenant, silent agents, Telegram's refusals and rate limits, and a Telegram that hangs. No
// answer, log line or message of any of these tests may carry a bot token.
#include <fmt/format.h>
#include <fmt/ranges.h>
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

#include "internal/notify/chat/chat.h"
#include "internal/platform/clock.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"
#include "internal/platform/times.h"
#include "tests/e2e/harness.h"
#include "tests/support/fakebot.h"
#include "tests/support/pgtest.h"

namespace telvora::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// user() creates the three accounts with this password and startServer() logs them in with it.
constexpr const char* kPassword = "clave-de-prueba";
// Each token has a number, a colon and a secret, and expectNoToken() cuts at the colon. The
// tenants use different tokens so that a message sent through the wrong bot shows in the recorded
// call. The spare one is never stored on a channel, only typed into a discovery request.
const std::string kAcmeToken = "111111111:AAacme_token_for_end_to_end_tests_0001";
const std::string kBetaToken = "222222222:BBbeta_token_for_end_to_end_tests_0002";
const std::string kSpareToken = "333333333:CCspare_token_for_end_to_end_tests_003";
constexpr std::chrono::seconds kPatience{30};

// One stream as a heartbeat lists it.
struct Stream {
    // source and name are JSON-quoted when the batch is built, while health goes in as it is and
    // must be a plain word.
    std::string source;
    std::string name;
    std::string health;
};

// One state change an agent reports.
struct Change {
    // A change does not alter the heartbeat by itself. The caller lists both, and the last state
    // in to should agree with the health given for that source.
    std::string source;
    std::string name;
    std::string from;
    std::string to;
};

// A batch of agent (on its machine) with a heartbeat and transitions stamped a second ago.
std::string batch(const std::string& agent,
                  const std::vector<Stream>& heartbeat,
                  const std::vector<Change>& changes = {}) {
    // All entries and events of one batch carry this single time. It is taken again on each call,
    // so a second report of the same state is a new one and not a resend.
    const std::string at =
        platform::FormatRFC3339UTC(platform::SystemClock().Now() - std::chrono::seconds(1));
    std::vector<std::string> entries;
    for (const Stream& stream : heartbeat) {
        entries.push_back(
            fmt::format(R"({{"source":{},"name":{},"health":"{}","mbps":4.5,"at":"{}"}})",
                        platform::JsonQuote(stream.source), platform::JsonQuote(stream.name),
                        stream.health, at));
    }
    std::vector<std::string> events;
    for (const Change& change : changes) {
        events.push_back(
            fmt::format(R"({{"kind":"transition","source":{},"name":{},"from":"{}","to":"{}",)"
                        R"("category":"pcr_timing","detail":"PCR","at":"{}"}})",
                        platform::JsonQuote(change.source), platform::JsonQuote(change.name),
                        change.from, change.to, at));
    }
    // The machine id is derived from the agent's name, for example machine-enc-a, so repeated
    // reports match the binding made by the first one. Doubled braces are literal braces to fmt,
    // and joining an empty list leaves a valid [].
    return fmt::format(
        R"({{"probe":{},"version":"3.1.0","machine":{{"id":"machine-{}","macs":["aa:bb"],)"
        R"("source":"dmi"}},"heartbeat":[{}],"events":[{}]}})",
        platform::JsonQuote(agent), agent, fmt::join(entries, ","), fmt::join(events, ","));
}

// Polls until done() holds or the patience runs out; the result is done()'s last answer.
bool eventually(const std::function<bool()>& done, std::chrono::seconds patience = kPatience) {
    // The steady clock keeps the deadline independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last look after the deadline counts a condition that came true between the
            // previous check and the clock reading. The patience bounds the polling, not the time
            // done() itself takes.
            return done();
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Bad JSON is recorded as a failure and replaced by an empty object, because the callers return
// values and cannot use ASSERT. They then find their keys missing and go on with their own
// fallbacks.
platform::JsonDocument parse(const std::string& text) {
    auto document = platform::JsonDocument::Parse(text);
    if (!document) {
        ADD_FAILURE() << "not JSON: " << text;
        return std::move(*platform::JsonDocument::Parse("{}"));
    }
    return std::move(*document);
}

// The chat a sendMessage went to, whether Telegram got it as text or as a number.
std::string chatOf(const fakebot::Call& sent) {
    return sent.String("chat_id").value_or(sent.Param("chat_id"));
}

// The value of key in object as compact JSON, or "<absent>".
std::string field(const platform::JsonObject& object, std::string_view key) {
    // Strings keep their quotes, so an expected value is written "\"acme\"" and the text "true"
    // differs from the boolean. "<absent>" is not valid JSON and cannot be mistaken for a stored
    // value; a key holding null gives null instead.
    auto value = object.Find(key);
    return value ? value->Serialize() : "<absent>";
}

class NotifyE2E : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip or fatal failure in the base SetUp only ends that function, so it is checked
        // again before the database is used.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The fake has to run before any server, because its address is handed to the server
        // process through the environment.
        auto bot = fakebot::FakeBot::Start();
        ASSERT_TRUE(bot) << bot.error().Text();
        bot_ = std::move(*bot);
        tenants_["acme"] = tenant("acme");
        tenants_["beta"] = tenant("beta");
        // agents_ keeps the agent's token, whereas tenants_ keeps ids. The token is what report()
        // sends as the bearer credential.
        agents_["enc-a"] = agent("acme", "enc-a");
        agents_["enc-b"] = agent("beta", "enc-b");
        // root is created without a tenant and is the global administrator; ana belongs to acme
        // and bruno to beta.
        user({"root"});
        user({"-tenant", "acme", "ana"});
        user({"-tenant", "beta", "bruno"});
    }
    // The server goes first because it may still be talking to the fake. Going through
    // stopServer() also means that the output of each test's server is searched for tokens, even
    // if the test never stops it. bot_ is null when SetUp returned early.
    void TearDown() override {
        stopServer();
        if (bot_) {
            bot_->Stop();
        }
        DatabaseTest::TearDown();
    }

    // Starts serve against the fake Bot API and logs the three users in.
    void startServer(std::vector<std::string> args) {
        server_ = std::make_unique<ServerProcess>(
            args, Env{{"TELVORA_DB", Dsn()}, {"TELVORA_TELEGRAM_API", bot_->BaseURL()}});
        ASSERT_TRUE(server_->started());
        for (const char* name : {"root", "ana", "bruno"}) {
            const HttpResponse login =
                Http(server_->port(), {.method = "POST",
                                       .target = "/api/login",
                                       .headers = {{"Content-Type", "application/json"}},
                                       .body = std::string(R"({"username":")") + name +
                                               R"(","password":")" + kPassword + "\"}"});
            ASSERT_EQ(login.status, 200) << login.body;
            const std::string cookie = login.Header("set-cookie");
            // A Cookie header carries just name=value, so the attributes after the first semicolon
            // are cut off. Without a semicolon find() gives npos and the whole header is kept.
            cookies_[name] = cookie.substr(0, cookie.find(';'));
        }
    }

    // Stops serve with SIGTERM; what it printed must hold no token.
    RunResult stopServer() {
        // This makes a second call harmless: a test may stop the server itself, and TearDown then
        // finds nothing to do and gets an empty result.
        if (!server_) {
            return {};
        }
        // The result is taken before the process object is destroyed, because the exit status and
        // the captured output are needed afterwards.
        RunResult stopped = server_->Stop(SIGTERM, 20s);
        server_.reset();
        expectNoToken(stopped.out, "standard output");
        expectNoToken(stopped.err, "standard error");
        return stopped;
    }

    static void expectNoToken(const std::string& text, const std::string& where) {
        for (const std::string& token : {kAcmeToken, kBetaToken, kSpareToken}) {
            // Only the part after the colon is searched for. That catches a secret printed without
            // its number and allows the number alone to appear.
            const std::string secret = token.substr(token.find(':') + 1);
            EXPECT_THAT(text, Not(HasSubstr(secret))) << where;
        }
    }

    std::string tenant(const std::string& name) {
        const RunResult added = RunTelvora({"tenant-add", "-db", Dsn(), name});
        EXPECT_EQ(added.status, 0) << added.err;
        std::smatch match;
        // The id is read from the tool's own output: 36 characters of hex digits and hyphens after
        // "(id ". The match points into added.out, which has to live as long as the match is read.
        EXPECT_TRUE(std::regex_search(added.out, match, std::regex(R"(\(id ([0-9a-f-]{36})\))")))
            << added.out;
        // Without a match the failure is already recorded, and an empty string avoids reading a
        // group that does not exist.
        return match.size() > 1 ? match[1].str() : "";
    }
    std::string agent(const std::string& tenant_name, const std::string& name) {
        const RunResult added =
            RunTelvora({"agent-add", "-db", Dsn(), "-tenant", tenant_name, name});
        EXPECT_EQ(added.status, 0) << added.err;
        std::smatch match;
        // The token is expected alone on a line, indented by two spaces, as 64 hex digits. The
        // line breaks in the pattern keep it from matching part of a longer text.
        EXPECT_TRUE(std::regex_search(added.out, match, std::regex(R"(\n  ([0-9a-f]{64})\n)")))
            << added.out;
        return match.size() > 1 ? match[1].str() : "";
    }
    void user(std::vector<std::string> args) {
        // The shared options go first and the caller's arguments last, so the user name ends the
        // command: user-add -db ... -pass ... -tenant acme ana.
        std::vector<std::string> full{"user-add", "-db", Dsn(), "-pass", kPassword};
        full.insert(full.end(), args.begin(), args.end());
        const RunResult added = RunTelvora(full);
        EXPECT_EQ(added.status, 0) << added.err;
    }

    // Every dashboard answer of these tests passes here and is searched for the tokens.
    HttpResponse call(const std::string& user,
                      const std::string& method,
                      const std::string& target,
                      const std::string& body = {}) {
        HttpResponse response =
            Http(server_->port(),
                 {.method = method,
                  .target = target,
                  .headers = {{"Cookie", cookies_.at(user)}, {"Content-Type", "application/json"}},
                  .body = body});
        expectNoToken(response.body, method + " " + target);
        return response;
    }

    // Creates a channel and returns its id.
    std::string create(const std::string& user, const std::string& body) {
        const HttpResponse created = call(user, "POST", "/api/notify", body);
        EXPECT_EQ(created.status, 200) << created.body;
        const platform::JsonDocument document = parse(created.body);
        auto object = document.Root().Object();
        if (!object) {
            return "";
        }
        auto id = object->Find("id");
        // A missing id and an id that is not a string both give an empty string, which the callers
        // that use the id can assert against.
        return id ? id->String().ok() ? *id->String() : "" : "";
    }

    // The channels of the user's GET /api/notify, by id, as objects' compact JSON.
    std::map<std::string, std::string> channels(const std::string& user,
                                                const std::string& query = {}) {
        const HttpResponse listed = call(user, "GET", "/api/notify" + query);
        EXPECT_EQ(listed.status, 200) << listed.body;
        std::map<std::string, std::string> by_id;
        const platform::JsonDocument document = parse(listed.body);
        auto object = document.Root().Object();
        if (!object) {
            return by_id;
        }
        auto list = object->FindArray("channels");
        // The lookup's result and the optional inside it are checked one after the other; a
        // failure of either leaves the map empty.
        if (!list || !*list) {
            return by_id;
        }
        for (platform::JsonValue item : **list) {
            // Keying by id makes the checks independent of the order in which channels are listed.
            // A repeated id would overwrite its earlier entry, so size() counts distinct channels.
            by_id[*item.Object()->Find("id")->String()] = item.Serialize();
        }
        return by_id;
    }

    // The channel's key as compact JSON in the user's listing.
    std::string channelField(const std::string& user,
                             const std::string& id,
                             const std::string& key) {
        // An unknown id makes operator[] add an empty entry to the temporary map, which is
        // reported as "<no channel>" and so stays apart from a channel that merely lacks the key.
        const std::string text = channels(user)[id];
        if (text.empty()) {
            return "<no channel>";
        }
        const platform::JsonDocument document = parse(text);
        return field(*document.Root().Object(), key);
    }

    int report(const std::string& agent,
               const std::vector<Stream>& heartbeat,
               const std::vector<Change>& changes = {}) {
        // The request goes out with the agent's token and no cookie, and it does not pass through
        // call(), so the answer is not searched for tokens. Only the status is kept.
        return Http(server_->port(), {.method = "POST",
                                      .target = "/api/v1/ingest",
                                      .headers = {{"Authorization", "Bearer " + agents_[agent]}},
                                      .body = batch(agent, heartbeat, changes)})
            .status;
    }

    // The texts the fake received for chat, in order.
    std::vector<std::string> messagesTo(const std::string& chat) const {
        // Every sendMessage the fake received counts, whatever it answered. A refused message and
        // its retry are therefore two entries, which the rate limit test depends on.
        std::vector<std::string> texts;
        for (const fakebot::Call& sent : bot_->Calls("sendMessage")) {
            if (chatOf(sent) == chat) {
                texts.push_back(sent.String("text").value_or(""));
            }
        }
        return texts;
    }
    bool waitMessages(const std::string& chat, std::size_t count) const {
        // Reaching the count is enough, so extra messages do not fail the wait. Tests that need an
        // exact number compare size() separately.
        return eventually([&] { return messagesTo(chat).size() >= count; });
    }

    // Members are destroyed in reverse order, so the server process would go before the fake it
    // talks to even without TearDown.
    std::unique_ptr<fakebot::FakeBot> bot_;
    std::unique_ptr<ServerProcess> server_;
    std::map<std::string, std::string> tenants_;
    std::map<std::string, std::string> agents_;
    std::map<std::string, std::string> cookies_;
};

TEST_F(NotifyE2E, ChannelsAreManagedPerTenantAndTestedAgainstTelegram) {
    startServer({"-notify-group", "1s", "-public-url", "https://tablero.example.test/"});

    // A new channel needs a valid chat and token; a viewer cannot pick another tenant.
    const HttpResponse no_token =
        call("ana", "POST", "/api/notify", R"({"target":"-1001","label":"Guardia"})");
    EXPECT_EQ(no_token.status, 400);
    EXPECT_THAT(no_token.body, HasSubstr("token inválido"));
    const HttpResponse bad_chat =
        call("ana", "POST", "/api/notify", R"({"target":"@ana","secret":")" + kAcmeToken + "\"}");
    EXPECT_EQ(bad_chat.status, 400);
    EXPECT_THAT(bad_chat.body, HasSubstr("chat_id inválido"));

    const std::string acme = create("ana", R"({"tenant_id":")" + tenants_["beta"] +
                                               R"(","target":" -1001 ","secret":")" + kAcmeToken +
                                               R"(","label":"Guardia","alarm_on":"any"})");
    const std::string beta =
        create("root", R"({"tenant_id":")" + tenants_["beta"] + R"(","target":"-1002","secret":")" +
                           kBetaToken + R"(","alarm_on":"down"})");
    ASSERT_FALSE(acme.empty());
    ASSERT_FALSE(beta.empty());

    // Each viewer sees its tenant's channel only; the administrator sees both, or one tenant's.
    const auto ana_view = channels("ana", "?tenant_id=" + tenants_["beta"]);
    ASSERT_EQ(ana_view.size(), 1u);
    const platform::JsonDocument listed = parse(ana_view.at(acme));
    const platform::JsonObject channel = *listed.Root().Object();
    EXPECT_EQ(field(channel, "tenant_id"), "\"" + tenants_["acme"] + "\"");
    EXPECT_EQ(field(channel, "tenant"), "\"acme\"");
    EXPECT_EQ(field(channel, "target"), "\"-1001\"");
    EXPECT_EQ(field(channel, "label"), "\"Guardia\"");
    EXPECT_EQ(field(channel, "enabled"), "true");
    EXPECT_EQ(field(channel, "last_ok"), "<absent>");
    EXPECT_THAT(call("ana", "GET", "/api/notify").body, HasSubstr("\"admin\":false"));
    EXPECT_EQ(channels("bruno").size(), 1u);
    EXPECT_TRUE(channels("bruno").contains(beta));
    EXPECT_EQ(channels("root").size(), 2u);
    EXPECT_THAT(call("root", "GET", "/api/notify").body, HasSubstr("\"admin\":true"));
    EXPECT_EQ(channels("root", "?tenant_id=" + tenants_["beta"]).size(), 1u);
    EXPECT_EQ(channelField("root", beta, "alarm_on"), "\"down\"");

    // Another tenant's channel cannot be tested, updated or deleted.
    EXPECT_EQ(call("bruno", "POST", "/api/notify/test?id=" + acme).status, 404);
    const HttpResponse foreign_update =
        call("bruno", "POST", "/api/notify", R"({"id":")" + acme + R"(","enabled":false})");
    EXPECT_EQ(foreign_update.status, 500);
    EXPECT_EQ(foreign_update.body, "pgstore: canal no encontrado\n");
    EXPECT_EQ(call("bruno", "DELETE", "/api/notify?id=" + acme).status, 404);
    EXPECT_EQ(channelField("ana", acme, "enabled"), "true");

    // The test message, exactly as composed with this server's settings.
    const HttpResponse tested = call("ana", "POST", "/api/notify/test?id=" + acme);
    EXPECT_EQ(tested.status, 200);
    EXPECT_EQ(tested.body, "{\"ok\":true}\n");
    const auto sent = bot_->Calls("sendMessage");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].token, kAcmeToken);
    EXPECT_EQ(chatOf(sent[0]), "-1001");
    const chat::Message expected{
        .Title = "✅ telvora — prueba de avisos",
        .Body = "Si estás leyendo esto, el canal quedó configurado.",
        .Fields = {{"Cliente", "acme"},
                   {"Umbral", "cualquier problema (incluye DEGRADADO)"},
                   {"Cadencia", "avisa si dura más de 3 min · agrupa 1 s · recuerda cada 4 h"},
                   {"Agentes", "avisa si uno deja de reportar más de 4 min"}},
        .URL = "https://tablero.example.test"};
    EXPECT_EQ(sent[0].String("text").value_or(""), chat::Render(expected));
    EXPECT_NE(channelField("ana", acme, "last_ok"), "<absent>");

    // Telegram's refusal comes back inside a 200 and stays on the channel with its hint.
    bot_->Script("sendMessage",
                 fakebot::Answer::Fail(403, "Forbidden: bot was kicked from the group chat"));
    const std::string kicked =
        "el bot no está en el grupo: agregalo de nuevo — HTTP 403: Forbidden: bot was kicked "
        "from the group chat";
    EXPECT_EQ(call("root", "POST", "/api/notify/test?id=" + beta).body,
              "{\"error\":" + platform::JsonQuote(kicked) + ",\"ok\":false}\n");
    EXPECT_EQ(channelField("bruno", beta, "last_error"), platform::JsonQuote(kicked));
    EXPECT_NE(channelField("bruno", beta, "last_error_at"), "<absent>");

    // A proxy's error page is kept to its first 200 bytes, cut before a character that would not
    // fit: the refusal is still recorded and shown, in valid text.
    const std::string kept(199, 'x');
    bot_->Script("sendMessage", fakebot::Answer::Raw(400, kept + "é\xff de la página"));
    const HttpResponse page = call("root", "POST", "/api/notify/test?id=" + beta);
    EXPECT_THAT(page.body, HasSubstr(kept + "…\""));
    const std::string shown = channelField("bruno", beta, "last_error");
    EXPECT_THAT(shown, HasSubstr(kept + "…\"")) << shown;
    EXPECT_TRUE(platform::ValidUTF8(shown));

    // Discovery: the bot behind a typed token, or behind a stored channel's token.
    bot_->PushUpdate(
        R"({"message":{"message_id":5,"chat":{"id":-1003,"title":"Guardia NOC","type":"supergroup"},)"
        R"("from":{"id":9,"first_name":"Ana"},"text":"hola"}})");
    const HttpResponse discovered =
        call("ana", "POST", "/api/notify/discover", R"({"secret":")" + kSpareToken + "\"}");
    EXPECT_EQ(discovered.status, 200);
    EXPECT_EQ(discovered.body,
              R"({"bot":{"id":7000001,"username":"telvora_test_bot","name":"Telvora Test"},)"
              R"("chats":[{"id":"-1003","title":"Guardia NOC","type":"supergroup"}],"ok":true})"
              "\n");
    EXPECT_EQ(bot_->Calls("getMe").back().token, kSpareToken);
    EXPECT_THAT(call("ana", "POST", "/api/notify/discover", R"({"id":")" + acme + "\"}").body,
                HasSubstr("\"ok\":true"));
    EXPECT_EQ(bot_->Calls("getMe").back().token, kAcmeToken);
    EXPECT_EQ(call("bruno", "POST", "/api/notify/discover", R"({"id":")" + acme + "\"}").status,
              404);
    EXPECT_THAT(call("ana", "POST", "/api/notify/discover", "{}").body, HasSubstr(R"("ok":false)"));

    // Pause and activate keep the chat, token and label; then the channel goes.
    const HttpResponse paused =
        call("ana", "POST", "/api/notify",
             R"({"id":")" + acme + R"(","kind":"telegram","enabled":false})");
    EXPECT_EQ(paused.status, 200) << paused.body;
    EXPECT_EQ(channelField("ana", acme, "enabled"), "false");
    EXPECT_EQ(channelField("ana", acme, "label"), "\"Guardia\"");
    call("ana", "POST", "/api/notify", R"({"id":")" + acme + R"(","enabled":true})");
    EXPECT_EQ(channelField("ana", acme, "enabled"), "true");
    EXPECT_EQ(call("ana", "POST", "/api/notify/test?id=" + acme).body, "{\"ok\":true}\n");
    EXPECT_EQ(bot_->Calls("sendMessage").back().token, kAcmeToken);

    EXPECT_EQ(call("ana", "DELETE", "/api/notify?id=" + acme).body, "{\"ok\":true}\n");
    EXPECT_EQ(call("root", "DELETE", "/api/notify?id=" + beta).body, "{\"ok\":true}\n");
    EXPECT_EQ(call("root", "DELETE", "/api/notify?id=" + beta).status, 404);
    EXPECT_TRUE(channels("root").empty());
    EXPECT_TRUE(platform::ValidUTF8(stopServer().err));
}

TEST_F(NotifyE2E, WithoutNotificationsTheEndpointsAnswer501AndIngestStillWorks) {
    startServer({"-notify=false", "-notify-for", "0s", "-notify-group", "1s"});
    // The ids are made up and the bodies empty objects, yet each endpoint answers 501 and not 404
    // or 400: the missing configuration is reported ahead of any fault in the request.
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/notify"},
                                                          {"POST", "/api/notify"},
                                                          {"DELETE", "/api/notify?id=x"},
                                                          {"POST", "/api/notify/test?id=x"},
                                                          {"POST", "/api/notify/discover"}}) {
        const HttpResponse answer = call("ana", method, target, "{}");
        EXPECT_EQ(answer.status, 501) << method << " " << target;
        EXPECT_EQ(answer.body, "avisos no configurados en este central\n");
    }
    // With -notify-for at 0s this outage would qualify for an alert at once if notifications were
    // on. Here the agent must simply get its 200.
    EXPECT_EQ(report("enc-a", {{"udp://a1", "Canal 1", "DOWN"}},
                     {{"udp://a1", "Canal 1", "RECEIVING", "DOWN"}}),
              200);
    // Calls() without a method name covers every Bot API call, not just messages.
    EXPECT_TRUE(bot_->Calls().empty());
}

TEST_F(NotifyE2E, AlertsReachEachEnabledChannelOfTheirTenantGroupedAndFiltered) {
    // -notify-for 0s removes the wait before a problem counts, and the one-second window still
    // collects changes into a single message.
    startServer({"-notify-for", "0s", "-notify-group", "1s"});
    // Acme's three channels share a bot and differ in one setting: every problem, outages only,
    // and disabled. Beta's channel leaves alarm_on out and takes the default.
    create("ana", R"({"target":"-101","secret":")" + kAcmeToken + R"(","alarm_on":"any"})");
    create("ana", R"({"target":"-102","secret":")" + kAcmeToken + R"(","alarm_on":"down"})");
    create("ana", R"({"target":"-103","secret":")" + kAcmeToken + R"(","enabled":false})");
    create("bruno", R"({"target":"-201","secret":")" + kBetaToken + "\"}");

    const Stream ok1{"udp://a1", "Canal 1", "RECEIVING"};
    const Stream ok2{"udp://a2", "Canal 2", "RECEIVING"};
    const Stream ok3{"udp://a3", "Canal 3", "RECEIVING"};

    // DEGRADED reaches the channel for every problem only.
    ASSERT_EQ(report("enc-a", {ok1, {"udp://a2", "Canal 2", "DEGRADED"}, ok3},
                     {{"udp://a2", "Canal 2", "RECEIVING", "DEGRADED"}}),
              200);
    // Only the channel for every problem can be waited for. That -102 stayed silent cannot be seen
    // yet; it follows later from what its first message says.
    ASSERT_TRUE(waitMessages("-101", 1));
    EXPECT_THAT(messagesTo("-101")[0], HasSubstr("DEGRADADO"));
    EXPECT_THAT(messagesTo("-101")[0], HasSubstr("Canal 2"));

    // Two outages in one batch: one grouped message per channel; beta hears only of its own.
    ASSERT_EQ(report("enc-a",
                     {{"udp://a1", "Canal 1", "DOWN"},
                      {"udp://a2", "Canal 2", "DEGRADED"},
                      {"udp://a3", "Canal 3", "DOWN"}},
                     {{"udp://a1", "Canal 1", "RECEIVING", "DOWN"},
                      {"udp://a3", "Canal 3", "RECEIVING", "DOWN"}}),
              200);
    ASSERT_EQ(report("enc-b", {{"udp://b1", "Canal B", "DOWN"}},
                     {{"udp://b1", "Canal B", "RECEIVING", "DOWN"}}),
              200);
    // Canal 2 is still DEGRADED in the heartbeat but has no new transition in this batch, so the
    // outage message of -102 must not name it.
    ASSERT_TRUE(waitMessages("-102", 1));
    ASSERT_TRUE(waitMessages("-101", 2));
    ASSERT_TRUE(waitMessages("-201", 1));
    // The outages-only channel's first message is the outage: nothing came for DEGRADED.
    const std::string outage = messagesTo("-102")[0];
    EXPECT_THAT(outage, HasSubstr("Canal 1"));
    EXPECT_THAT(outage, HasSubstr("Canal 3"));
    EXPECT_THAT(outage, Not(HasSubstr("Canal 2")));
    // Index 1 is the second message of this channel, as the first was the DEGRADED alert.
    EXPECT_THAT(messagesTo("-101")[1], HasSubstr("Canal 1"));
    EXPECT_THAT(messagesTo("-101")[1], HasSubstr("Canal 3"));
    EXPECT_THAT(messagesTo("-201")[0], HasSubstr("Canal B"));
    EXPECT_THAT(messagesTo("-201")[0], Not(HasSubstr("Canal 1")));

    // Recovery: every channel told of a problem is told of its end, once.
    ASSERT_EQ(report("enc-a", {ok1, ok2, ok3},
                     {{"udp://a1", "Canal 1", "DOWN", "RECEIVING"},
                      {"udp://a2", "Canal 2", "DEGRADED", "RECEIVING"},
                      {"udp://a3", "Canal 3", "DOWN", "RECEIVING"}}),
              200);
    // Canal 2's recovery arrives in the same batch as the other two, but only -101 was told of its
    // problem. The message of -102 must leave it out, or that channel would learn of the end of
    // something it never heard begin.
    ASSERT_TRUE(waitMessages("-101", 3));
    ASSERT_TRUE(waitMessages("-102", 2));
    EXPECT_THAT(messagesTo("-101")[2], HasSubstr("resuelto"));
    EXPECT_THAT(messagesTo("-101")[2], HasSubstr("Canal 2"));
    EXPECT_THAT(messagesTo("-102")[1], HasSubstr("resuelto"));
    EXPECT_THAT(messagesTo("-102")[1], Not(HasSubstr("Canal 2")));

    // A later beta problem proves the flushes went on: acme's counts stay, the disabled
    // channel heard nothing, and beta never heard of acme.
    ASSERT_EQ(report("enc-b", {{"udp://b1", "Canal B", "RECEIVING"}},
                     {{"udp://b1", "Canal B", "DOWN", "RECEIVING"}}),
              200);
    ASSERT_TRUE(waitMessages("-201", 2));
    // The three are the DEGRADED alert, the outage and the recovery; -102 has the last two. Exact
    // sizes also catch a repeated recovery, which the earlier waits would let through.
    EXPECT_EQ(messagesTo("-101").size(), 3u);
    EXPECT_EQ(messagesTo("-102").size(), 2u);
    EXPECT_TRUE(messagesTo("-103").empty());
    for (const std::string& text : messagesTo("-201")) {
        EXPECT_THAT(text, Not(HasSubstr("acme")));
    }
    for (const fakebot::Call& sent : bot_->Calls("sendMessage")) {
        const std::string chat = chatOf(sent);
        // A message could reach the right chat through another tenant's bot, so the token of each
        // call is compared as well as its chat.
        EXPECT_EQ(sent.token, chat == "-201" ? kBetaToken : kAcmeToken) << chat;
    }
}

TEST_F(NotifyE2E, ASilentAgentIsAnnouncedAndThenBack) {
    // Two seconds without a report are enough to call an agent silent, which keeps the test short.
    startServer({"-notify-for", "0s", "-notify-group", "1s", "-agent-timeout", "2s"});
    create("ana", R"({"target":"-101","secret":")" + kAcmeToken + R"(","alarm_on":"down"})");
    create("bruno", R"({"target":"-201","secret":")" + kBetaToken + "\"}");

    // The batch has no transitions and a healthy stream, so the message that follows can come only
    // from the silence afterwards. It reaches the channel even though its threshold is outages
    // only.
    ASSERT_EQ(report("enc-a", {{"udp://a1", "Canal 1", "RECEIVING"}}), 200);
    ASSERT_TRUE(waitMessages("-101", 1));
    EXPECT_THAT(messagesTo("-101")[0], HasSubstr("SIN REPORTAR"));
    EXPECT_THAT(messagesTo("-101")[0], HasSubstr("enc-a"));

    ASSERT_EQ(report("enc-a", {{"udp://a1", "Canal 1", "RECEIVING"}}), 200);
    // The texts are searched instead of one fixed position, because the agent falls silent again
    // after two seconds and further messages may arrive around the return.
    ASSERT_TRUE(eventually([&] {
        for (const std::string& text : messagesTo("-101")) {
            if (text.find("VOLVIÓ") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    // enc-b never reported, so it is never announced; beta's channel heard nothing.
    EXPECT_TRUE(messagesTo("-201").empty());
}

// Alarms the agent's own transitions cannot end: a kind of event the server does not know says
// nothing, a report with no streams after a stop ends the watch, and a revoked agent's alarm
// ends once instead of being reminded for good. An outages-only channel that heard nothing of
// a milder problem hears its worsening as the opening.
TEST_F(NotifyE2E, AlarmsEndWhenTheirAgentStopsWatchingOrIsRevoked) {
    startServer({"-notify-for", "0s", "-notify-group", "1s", "-notify-repeat", "2s"});
    create("ana", R"({"target":"-101","secret":")" + kAcmeToken + R"(","alarm_on":"any"})");
    create("ana", R"({"target":"-102","secret":")" + kAcmeToken + R"(","alarm_on":"down"})");
    const auto ingest = [&](const std::string& body) {
        return Http(server_->port(), {.method = "POST",
                                      .target = "/api/v1/ingest",
                                      .headers = {{"Authorization", "Bearer " + agents_["enc-a"]}},
                                      .body = body})
            .status;
    };
    const auto last = [&](const std::string& chat) {
        const std::vector<std::string> texts = messagesTo(chat);
        return texts.empty() ? std::string() : texts.back();
    };

    ASSERT_EQ(report("enc-a", {{"udp://a1", "Canal 1", "DEGRADED"}},
                     {{"udp://a1", "Canal 1", "RECEIVING", "DEGRADED"}}),
              200);
    ASSERT_TRUE(waitMessages("-101", 1));
    ASSERT_EQ(report("enc-a", {{"udp://a1", "Canal 1", "DOWN"}},
                     {{"udp://a1", "Canal 1", "DEGRADED", "DOWN"}}),
              200);
    ASSERT_TRUE(waitMessages("-102", 1));
    EXPECT_THAT(messagesTo("-101")[1], HasSubstr("EMPEORÓ a CAÍDO"));
    EXPECT_THAT(messagesTo("-102")[0], HasSubstr("🔴 CAÍDO · Canal 1"));

    // A newer agent's kind of event, with no state to move to.
    const std::string at =
        platform::FormatRFC3339UTC(platform::SystemClock().Now() - std::chrono::seconds(1));
    const std::string machine =
        R"("machine":{"id":"machine-enc-a","macs":["aa:bb"],"source":"dmi"})";
    ASSERT_EQ(ingest(R"({"probe":"enc-a",)" + machine +
                     R"(,"heartbeat":[{"source":"udp://a1","name":"Canal 1","health":"DOWN"}],)"
                     R"("events":[{"kind":"loudness","source":"udp://a1","at":")" +
                     at + R"("}]})"),
              200);
    // The stream stops, and the agent then reports no streams at all.
    ASSERT_EQ(ingest(R"({"probe":"enc-a",)" + machine +
                     R"(,"heartbeat":[],"events":[)"
                     R"({"kind":"stop","source":"udp://a1","at":")" +
                     at + R"("}]})"),
              200);
    ASSERT_TRUE(eventually([&] { return last("-101").find("SIN VIGILAR") != std::string::npos; }));
    for (const std::string& text : messagesTo("-101")) {
        EXPECT_THAT(text, Not(HasSubstr("RESUELTO")));
    }
    EXPECT_THAT(last("-101"), HasSubstr("pausado o detenido en el agente"));

    // A revoked agent's open alarm ends once, and no reminder follows.
    ASSERT_EQ(report("enc-a", {{"udp://a2", "Canal 2", "DOWN"}},
                     {{"udp://a2", "Canal 2", "RECEIVING", "DOWN"}}),
              200);
    ASSERT_TRUE(eventually([&] { return last("-101").find("Canal 2") != std::string::npos; }));
    const RunResult revoked = RunTelvora({"agent-rm", "-db", Dsn(), "-tenant", "acme", "enc-a"});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    ASSERT_TRUE(eventually([&] { return last("-101").find("dado de baja") != std::string::npos; }));
    const std::size_t count = messagesTo("-101").size();
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(messagesTo("-101").size(), count) << last("-101");
}

TEST_F(NotifyE2E, RateLimitsDelayAndRefusalsAreShownOnTheChannel) {
    startServer({"-notify-for", "0s", "-notify-group", "1s"});
    const std::string limited =
        create("ana", R"({"target":"-101","secret":")" + kAcmeToken + "\"}");
    const std::string kicked = create("ana", R"({"target":"-102","secret":")" + kAcmeToken + "\"}");
    // Each scripted refusal is tied to one chat. Both channels use the same bot, so without that
    // the 429 and the 403 could go to whichever send came first.
    bot_->Script("sendMessage", fakebot::Answer::Fail(429, "Too Many Requests: retry after 3",
                                                      R"({"retry_after":3})")
                                    .ForChat("-101"));
    bot_->Script("sendMessage",
                 fakebot::Answer::Fail(403, "Forbidden: bot was kicked from the group chat")
                     .ForChat("-102"));

    ASSERT_EQ(report("enc-a", {{"udp://a1", "Canal 1", "DOWN"}},
                     {{"udp://a1", "Canal 1", "RECEIVING", "DOWN"}}),
              200);
    // The first of the two is the send refused with 429 and the second its retry.
    ASSERT_TRUE(waitMessages("-101", 2));
    // messagesTo() gives only texts, so the calls themselves are collected for their arrival
    // times. The gap is compared with 2500 ms rather than the full 3 seconds, which leaves half a
    // second of tolerance and is still well above the one-second window.
    std::vector<fakebot::Call> to_limited;
    for (const fakebot::Call& sent : bot_->Calls("sendMessage")) {
        if (chatOf(sent) == "-101") {
            to_limited.push_back(sent);
        }
    }
    // The retry waited for Telegram's 3 seconds, not for the 1-second grouping window.
    EXPECT_GE(to_limited[1].at - to_limited[0].at, 2500ms);
    // Equal texts show that the delayed message is sent again as it was, not composed anew.
    EXPECT_EQ(to_limited[1].String("text"), to_limited[0].String("text"));

    // The fake sees the call before the server has recorded its outcome, so the channel has to be
    // polled. Once last_ok is there, no last_error may remain from the 429: a delay that ended
    // well is not shown as a failure.
    ASSERT_TRUE(eventually([&] { return channelField("ana", limited, "last_ok") != "<absent>"; }));
    EXPECT_EQ(channelField("ana", limited, "last_error"), "<absent>");
    // The refused message is dropped, not retried, and the refusal is what the channel shows.
    ASSERT_TRUE(
        eventually([&] { return channelField("ana", kicked, "last_error") != "<absent>"; }));
    EXPECT_EQ(channelField("ana", kicked, "last_error"),
              platform::JsonQuote("el bot no está en el grupo: agregalo de nuevo — HTTP 403: "
                                  "Forbidden: bot was kicked from the group chat"));
    // By now the other channel has been through its whole wait and retry, so a second attempt at
    // this one has had time to show.
    EXPECT_EQ(messagesTo("-102").size(), 1u);
}

// Telegram may have delivered a send whose connection closed without an answer, so only the
// channel's queue sends it again, after its backoff (one grouping window here): never the HTTP
// client at once on a new connection.
TEST_F(NotifyE2E, ASendClosedWithoutAnAnswerIsRepeatedOnlyAfterTheBackoff) {
    startServer({"-notify-for", "0s", "-notify-group", "1s"});
    create("ana", R"({"target":"-101","secret":")" + kAcmeToken + "\"}");
    ASSERT_EQ(report("enc-a", {{"udp://a1", "Canal 1", "DOWN"}},
                     {{"udp://a1", "Canal 1", "RECEIVING", "DOWN"}}),
              200);
    ASSERT_TRUE(waitMessages("-101", 1));  // the connection the next send reuses

    bot_->Script("sendMessage", fakebot::Answer::Close().ForChat("-101"));
    ASSERT_EQ(report("enc-a", {{"udp://a1", "Canal 1", "DOWN"}, {"udp://a2", "Canal 2", "DOWN"}},
                     {{"udp://a2", "Canal 2", "RECEIVING", "DOWN"}}),
              200);
    ASSERT_TRUE(waitMessages("-101", 3));
    std::this_thread::sleep_for(1500ms);
    std::vector<fakebot::Call> sent;
    for (const fakebot::Call& call : bot_->Calls("sendMessage")) {
        if (chatOf(call) == "-101") {
            sent.push_back(call);
        }
    }
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].String("text"), sent[1].String("text"));
    EXPECT_GE(sent[2].at - sent[1].at, 900ms);
}

TEST_F(NotifyE2E, AHangingTelegramBlocksNeitherIngestNorShutdown) {
    startServer({"-notify-for", "0s", "-notify-group", "1s"});
    create("ana", R"({"target":"-101","secret":")" + kAcmeToken + "\"}");
    // The answer is held for 60 seconds, longer than any limit in this test, so none of the checks
    // can pass merely because Telegram replied in time.
    bot_->Script("sendMessage", fakebot::Answer::Ok(R"({"message_id":1})").Delay(60s).Times(0));

    ASSERT_EQ(report("enc-a", {{"udp://a1", "Canal 1", "DOWN"}},
                     {{"udp://a1", "Canal 1", "RECEIVING", "DOWN"}}),
              200);
    // The send must already have reached the fake. Otherwise the requests below could be answered
    // before anything hangs and would prove nothing.
    ASSERT_TRUE(bot_->WaitForCalls("sendMessage", 1, kPatience));

    // While the send hangs, agents and the dashboard are answered. The notifier's Telegram
    // time-out is 10 seconds: an answer held behind it would miss these 8.
    for (int round = 0; round < 3; ++round) {
        // The request is written out instead of using report() because it needs its own limit of 8
        // seconds. The stream is still DOWN and there is no new transition.
        const HttpResponse ingested =
            Http(server_->port(),
                 {.method = "POST",
                  .target = "/api/v1/ingest",
                  .headers = {{"Authorization", "Bearer " + agents_["enc-a"]}},
                  .body = batch("enc-a", {{"udp://a1", "Canal 1", "DOWN"}})},
                 8s);
        EXPECT_EQ(ingested.status, 200) << "round " << round;
    }
    // This skips call() for the same reason: the limit of 8 seconds has to be passed to Http().
    EXPECT_EQ(
        Http(
            server_->port(),
            {.method = "GET", .target = "/api/notify", .headers = {{"Cookie", cookies_.at("ana")}}},
            8s)
            .status,
        200);

    // SIGTERM ends serve promptly although a send is still waiting for Telegram.
    const auto asked = std::chrono::steady_clock::now();
    // Stopping here, not in TearDown, lets the test time it. The 20 seconds that stopServer()
    // allows are only an outer bound; the check below demands less than 8, which is under the
    // notifier's own time-out, so waiting for the send to give up would fail.
    const RunResult stopped = stopServer();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
}

}  // namespace
}  // namespace telvora::e2e
