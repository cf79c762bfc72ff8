// The bot against the fake Bot API on loopback: scripted getUpdates, recorded replies.
#include "internal/hub/bot/bot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/hub/bot/fakes_for_test.h"
#include "internal/platform/crypto.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"
#include "tests/support/fakebot.h"

namespace telvora::hub::bot {
namespace {

using namespace std::chrono_literals;
using fakebot::Answer;
using testing::FakeBotStore;

// Tests tell bots apart by token. makeBot() gives this one to the server's own bot unless told
// otherwise, while kShared and kRevoked enter as channel secrets, so call counts and Polling() can
// be asked for per token.
constexpr std::string_view kDirect = "111111:direct-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kShared = "222222:shared-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::string_view kRevoked = "333333:revoked-cccccccccccccccccccccccccccccc";

// Builds a channel whose Secret is the bot token. SetChannels() with such rows, followed by
// Sync(), is how a test decides which tokens get a poller and which chats they answer for.
// CreatedAt is left at its default; the one test that needs it sets it.
pgstore::ChannelConfig channel(std::string id,
                               std::string tenant_id,
                               std::string tenant,
                               std::string target,
                               std::string_view token,
                               bool enabled = true) {
    pgstore::ChannelConfig config;
    config.ID = std::move(id);
    config.TenantID = std::move(tenant_id);
    config.Tenant = std::move(tenant);
    config.Kind = "telegram";
    config.Target = std::move(target);
    config.Secret = std::string(token);
    config.AlarmOn = "any";
    config.Enabled = enabled;
    return config;
}

// Waits (generously, for a loaded machine) until ready() holds.
template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = 20s) {
    // The limit runs on steady_clock, apart from clock_, which stands still unless a test advances
    // it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return ready();
}

// Owns what the bot borrows: the store, the fake clock, the client and the warning sink. The usual
// course of a test is SetChannels(), makeBot(), Sync(), push updates, wait with handled(), then
// read what the fake recorded.
class BotRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // POSIX writes zones west of UTC with a positive offset, so this is a fixed UTC-3 with no
        // daylight saving. It is set for the whole process, and tzset() makes the C library pick
        // it up.
        setenv("TZ", "<-03>3", 1);
        tzset();
        auto started = fakebot::FakeBot::Start();
        ASSERT_TRUE(started) << started.error().Text();
        fake_ = std::move(*started);
        chat::ClientOptions options;
        options.base_url = fake_->BaseURL();
        // Longer than the 30 s bound of the shutdown test, so a client timeout cannot be what ends
        // the hanging poll there.
        options.timeout = 45s;
        client_ = std::make_shared<chat::Client>(options);
        // The angle brackets in the name make the linking test prove that user names are escaped
        // before they go into an HTML message.
        store_.users["u-ana"] = {.ID = "u-ana",
                                 .Username = "ana <admin>",
                                 .TenantID = "t-a",
                                 .Tenant = "Acme",
                                 .Role = "viewer"};
        // A user with no tenant: /avisos has no tenant to create a channel for and must refuse.
        store_.users["u-root"] = {
            .ID = "u-root", .Username = "root", .TenantID = "", .Tenant = "", .Role = "admin"};
    }
    void TearDown() override {
        // The bot goes first, while all it points to is still alive. Left to the order of the
        // members, warn_mu_ and warnings_ would be destroyed before bot_, and a poller could still
        // call the warn callback that uses them.
        bot_.reset();
        fake_->Stop();
    }

    // Replaces bot_, so the returned reference holds until the next makeBot() or TearDown(). The
    // tests start polling themselves, through Sync() or Run().
    Bot& makeBot(std::string direct = std::string(kDirect)) {
        BotSettings settings;
        settings.public_url = "https://tv.example/";
        settings.stale_after = 90s;
        settings.direct_token = std::move(direct);
        settings.link_base = "https://t.example/";
        // The base of the doubling wait between failed polls: 200, 400, 800, 1600 ms.
        // FailingPollsBackOffAndHonourRetryAfter measures those steps in real time.
        settings.first_retry = 200ms;
        BotDeps deps;
        // The message limit, the pause after a rejected token and the life of link codes are
        // tested by advancing this clock, with no real waiting.
        deps.clock = &clock_;
        deps.client = client_;
        // Pollers warn from their own threads, hence the lock here and in warnings().
        deps.warn = [this](std::string_view line) {
            std::lock_guard lock(warn_mu_);
            warnings_.emplace_back(line);
        };
        bot_ = std::make_unique<Bot>(store_, settings, deps);
        return *bot_;
    }

    // Queues a text message and returns its update id, the value handled() waits for. chat_id and
    // from_id go into the JSON unquoted, as numbers, so they must be numeric text; the other
    // fields pass through JsonQuote and may hold anything.
    std::int64_t push(std::string_view chat_id,
                      std::string_view type,
                      std::string_view text,
                      std::string_view from_id = "42",
                      std::string_view title = "Grupo") {
        // Doubled braces are fmt's escape for literal ones; the single pairs are the placeholders.
        return fake_->PushUpdate(fmt::format(
            R"({{"message":{{"message_id":1,"chat":{{"id":{},"type":{},"title":{},"first_name":"Ana"}},)"
            R"("from":{{"id":{},"first_name":"Ana","username":"ana_tg"}},"text":{}}}}})",
            chat_id, platform::JsonQuote(type), platform::JsonQuote(title), from_id,
            platform::JsonQuote(text)));
    }
    // In a Telegram private chat the chat id equals the user's id, so one value serves for both. A
    // mismatch between the two has to be built with push().
    std::int64_t pushPrivate(std::string_view text, std::string_view user = "42") {
        return push(user, "private", text, user);
    }

    // Waits until the poller of token asked for updates past id: every update up to it handled.
    bool handled(std::int64_t id, std::string_view token = kDirect) {
        // In getUpdates the offset names the first update wanted, and asking for it confirms the
        // ones before: a poll with offset 8 says that update 7 is done. The bot's replies to
        // update 7 are recorded by then, so tests can check them, or their absence, without
        // further waiting.
        return eventually([&] {
            for (const fakebot::Call& call : fake_->Calls("getUpdates")) {
                // Two pollers may share the call log, so the token must match too. A poll without
                // an offset counts as 0 and confirms nothing.
                if (call.token == token && call.Int("offset").value_or(0) > id) {
                    return true;
                }
            }
            return false;
        });
    }
    // Collects the replies to a chat in the order they were recorded, whichever bot sent them; a
    // test that cares about the sender checks call.token.
    std::vector<fakebot::Call> sentTo(std::string_view chat_id) {
        std::vector<fakebot::Call> sent;
        for (fakebot::Call& call : fake_->Calls("sendMessage")) {
            if (call.String("chat_id") == chat_id) {
                sent.push_back(std::move(call));
            }
        }
        return sent;
    }
    // Gives an empty text when nothing was sent, so a missing reply fails the comparison instead
    // of reading back() of an empty vector.
    std::string lastText(std::string_view chat_id) {
        auto sent = sentTo(chat_id);
        return sent.empty() ? std::string() : sent.back().String("text").value_or("");
    }
    std::size_t calls(std::string_view method, std::string_view token) {
        std::size_t count = 0;
        for (const fakebot::Call& call : fake_->Calls(method)) {
            count += call.token == token ? 1 : 0;
        }
        return count;
    }
    // Returns a copy made under the lock, since pollers may append while the test reads it.
    std::vector<std::string> warnings() {
        std::lock_guard lock(warn_mu_);
        return warnings_;
    }

    std::unique_ptr<fakebot::FakeBot> fake_;
    std::shared_ptr<chat::Client> client_;
    FakeBotStore store_;
    // Starts at a fixed local moment and moves when a test calls Advance().
    platform::FakeClock clock_{platform::LocalDate(2026, 8, 20, 15, 4, 5)};
    // Source of the context given to Sync(), Run() and the store calls; cancelling it is how the
    // shutdown test ends a running bot.
    platform::CancelSource run_;
    std::unique_ptr<Bot> bot_;
    std::mutex warn_mu_;
    std::vector<std::string> warnings_;
};

// Checks that the chat decides the tenant. Both live groups share one bot token, so the token
// alone cannot tell whose data a reply may show.
TEST_F(BotRuntimeTest, GroupCommandsAreAnsweredForTheChannelsTenantOnly) {
    // One bot in two tenants' groups; a third group is no channel.
    store_.SetChannels({channel("c1", "t-a", "Acme <1>", "-100111", kShared),
                        channel("c2", "t-b", "Beta", "-100222", kShared),
                        channel("c3", "t-b", "Beta", "-100333", kShared, false)});
    Bot& bot = makeBot("");
    bot.Sync(run_.context());
    ASSERT_TRUE(eventually([&] { return bot.Polling(kShared); }));

    // The name after @ is matched regardless of case: this spelling and the lower-case one below
    // are both answered, while /estado@otro_bot is addressed to another bot and gets nothing.
    push("-100111", "supergroup", "/estado@Telvora_Test_Bot");
    // Neither this text nor the next starts with a slash; the check on group_b expects one reply
    // to the pair, not two.
    push("-100222", "supergroup", "📊 Estado");  // a caption, not a command
    push("-100222", "supergroup", "estado");
    push("-100333", "group", "/estado");
    push("-100444", "group", "/estado");
    push("-100111", "supergroup", "/estado@otro_bot");
    // The updates of a token are handled in order, so waiting for this last one covers the six
    // before it, including those that must stay unanswered.
    const std::int64_t last = push("-100444", "group", "/id@telvora_test_bot", "42", "<b>x</b>");
    ASSERT_TRUE(handled(last, kShared));

    auto group_a = sentTo("-100111");
    ASSERT_EQ(group_a.size(), 1u);
    // The tenant's name is inserted into HTML, so its angle brackets must arrive as entities. The
    // count is 0 because the store's fleet is left empty.
    EXPECT_TRUE(group_a[0].String("text")->starts_with("<b>Acme &lt;1&gt;</b> · 0 señales"))
        << *group_a[0].String("text");
    EXPECT_EQ(group_a[0].String("parse_mode"), "HTML");
    EXPECT_NE(group_a[0].Param("reply_markup").find("\"callback_data\":\"estado\""),
              std::string::npos);
    auto group_b = sentTo("-100222");
    ASSERT_EQ(group_b.size(), 1u);
    EXPECT_TRUE(group_b[0].String("text")->starts_with("<b>Beta</b>"));
    // A disabled channel's chat and a stranger's are not answered, except /id.
    EXPECT_TRUE(sentTo("-100333").empty());
    auto stranger = sentTo("-100444");
    // This chat sent /estado and /id, and the single reply belongs to /id: it shows the chat's own
    // id, which an operator needs to create the channel.
    ASSERT_EQ(stranger.size(), 1u);
    EXPECT_EQ(stranger[0].String("text"),
              "<b>Este chat todavía no está vinculado a telvora.</b>\nPara recibir avisos y "
              "consultar el estado desde acá, en el central andá a <b>Gestión → Avisos</b> y "
              "creá un canal con este chat:\n\n<code>-100444</code>");
    // An unlinked chat gets no buttons, unlike the linked group above.
    EXPECT_TRUE(stranger[0].Param("reply_markup").empty());
    // The reads were made for each chat's tenant, as a viewer of it.
    std::vector<std::string> tenants;
    for (const std::string& read : store_.Reads()) {
        // An entry such as "Fleet t-a" is cut after its first space, leaving "t-a".
        tenants.push_back(read.substr(read.find(' ') + 1));
    }
    // The two counts must add up to the whole list; a read made with an empty or foreign tenant
    // would leave the sum short.
    EXPECT_EQ(std::count(tenants.begin(), tenants.end(), "t-a") +
                  std::count(tenants.begin(), tenants.end(), "t-b"),
              static_cast<long>(tenants.size()));
}

TEST_F(BotRuntimeTest, ButtonsAreAcknowledgedAndAvisosInAGroupPointsToThePrivateChat) {
    store_.SetChannels({channel("c1", "t-a", "Acme", "-100111", kDirect)});
    Bot& bot = makeBot();
    bot.Sync(run_.context());
    // A button press arrives as a callback_query with the command in data and the chat inside the
    // message that carries the button. It needs two calls: answerCallbackQuery, to end the
    // progress mark in the client, and sendMessage with the answer itself.
    fake_->PushUpdate(
        R"({"callback_query":{"id":"cb-1","from":{"id":42,"first_name":"Ana"},"data":"sla",)"
        R"("message":{"message_id":9,"chat":{"id":-100111,"type":"supergroup","title":"A"}}}})");
    const std::int64_t last = push("-100111", "supergroup", "/avisos");
    ASSERT_TRUE(handled(last));
    auto answered = fake_->Calls("answerCallbackQuery");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].String("callback_query_id"), "cb-1");
    auto sent = sentTo("-100111");
    // One reply for the button and one for /avisos, in the order the updates came.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].String("text")->starts_with("📈 <b>Disponibilidad · Acme</b>"));
    EXPECT_EQ(sent[1].String("text"),
              "En un grupo los avisos se configuran en el central (Gestión → Avisos). "
              "<b>/avisos</b> y <b>/desvincular</b> son para el chat privado con el bot.");
}

// Each update here lacks something the bot might expect. The closing /id proves that the poller
// survived them all and moved its offset past them.
TEST_F(BotRuntimeTest, OddUpdatesAreSkippedAndPollingGoesOn) {
    store_.SetChannels({channel("c1", "t-a", "Acme", "-100111", kDirect)});
    Bot& bot = makeBot();
    bot.Sync(run_.context());
    // Neither a message nor a callback.
    fake_->PushUpdate(R"({"poll":{"id":"1","question":"?"}})");
    // A message without text or sender, as a photo or a service note might look.
    fake_->PushUpdate(R"({"message":{"message_id":2,"chat":{"id":-100111,"type":"supergroup"}}})");
    // A callback without its message names no chat to answer in; the last check shows it is not
    // acknowledged either.
    fake_->PushUpdate(R"({"callback_query":{"id":"cb","from":{"id":1},"data":"estado"}})");
    fake_->PushUpdate(R"({"message":{"chat":{"id":-100111,"type":"supergroup"},"text":"/"}})");
    // Well over the 4096 characters Telegram allows in a message. In a group it is plain talk, so
    // it draws no reply.
    push("-100111", "supergroup", std::string(20000, 'x'));
    const std::int64_t last = push("-100111", "supergroup", "/id");
    ASSERT_TRUE(handled(last));
    auto sent = sentTo("-100111");
    // "/" alone is a command with no name: the help. Then /id.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].String("text")->starts_with("<b>Hola 👋 soy el bot de telvora</b>"));
    EXPECT_EQ(sent[1].String("text"), "Este chat ve <b>Acme</b>.");
    EXPECT_TRUE(fake_->Calls("answerCallbackQuery").empty());
}

// The fake clock stands still while the messages are pushed, so all eight fall on the same instant
// whatever the speed of the machine.
TEST_F(BotRuntimeTest, SixMessagesPerChatIn20Seconds) {
    store_.SetChannels({channel("c1", "t-a", "Acme", "-100111", kDirect)});
    Bot& bot = makeBot();
    bot.Sync(run_.context());
    std::int64_t last = 0;
    for (int index = 0; index < 8; ++index) {
        last = push("-100111", "supergroup", "/id");
    }
    last = push("-100222", "group", "/id");  // another chat has its own count
    ASSERT_TRUE(handled(last));
    // Of eight requests six are answered and two are dropped without a word to the chat.
    EXPECT_EQ(sentTo("-100111").size(), 6u);
    EXPECT_EQ(sentTo("-100222").size(), 1u);

    // After 19 s the first six still fill the window, so the total stays at 6. Two seconds later,
    // at 21 s, they have left it and the next request is answered, which makes 7.
    clock_.Advance(19s);
    ASSERT_TRUE(handled(push("-100111", "supergroup", "/id")));
    EXPECT_EQ(sentTo("-100111").size(), 6u);
    clock_.Advance(2s);
    ASSERT_TRUE(handled(push("-100111", "supergroup", "/id")));
    EXPECT_EQ(sentTo("-100111").size(), 7u);
}

TEST_F(BotRuntimeTest, MenuAndProfileAreSentOncePerToken) {
    store_.SetChannels({channel("c1", "t-a", "Acme", "-100111", kShared)});
    Bot& bot = makeBot();
    bot.Sync(run_.context());
    // The exact counts further down rely on a token's menu going out before its first getUpdates:
    // once a poll is seen, the registration has been recorded.
    ASSERT_TRUE(eventually([&] { return calls("getUpdates", kShared) > 0; }));
    ASSERT_TRUE(eventually([&] { return calls("getUpdates", kDirect) > 0; }));
    // The channel goes and comes back: a new poller, no new menu.
    store_.SetChannels({});
    bot.Sync(run_.context());
    // No waiting is needed: Sync() comes back with the poller already ended.
    EXPECT_FALSE(bot.Polling(kShared));
    store_.SetChannels({channel("c1", "t-a", "Acme", "-100111", kShared)});
    bot.Sync(run_.context());
    // More than one poll shows that the second poller is running, so a repeated registration would
    // have been recorded by now.
    ASSERT_TRUE(eventually([&] { return calls("getUpdates", kShared) > 1; }));

    EXPECT_EQ(calls("setMyCommands", kShared), 1u);
    EXPECT_EQ(calls("setMyCommands", kDirect), 1u);
    // The profile text is set for the server's own bot; a tenant's bot gets the command menu and
    // keeps its description.
    EXPECT_EQ(calls("setMyDescription", kShared), 0u);
    auto descriptions = fake_->Calls("setMyDescription");
    // One default text, sent without a language code, then English and Portuguese.
    ASSERT_EQ(descriptions.size(), 3u);
    EXPECT_FALSE(descriptions[0].String("language_code").has_value());
    EXPECT_EQ(descriptions[1].String("language_code"), "en");
    EXPECT_EQ(descriptions[2].String("language_code"), "pt");
    EXPECT_TRUE(descriptions[2].String("description")->starts_with("Sou o assistente do telvora"));
    // The menu in its order.
    const std::string commands = fake_->Calls("setMyCommands").front().Param("commands");
    // Zero is a usable start because the list's own opening characters come before the first
    // command. Each name must then be found further on than the last, which checks presence and
    // order together.
    std::size_t previous = 0;
    for (std::string_view name : {"estado", "problemas", "incidentes", "sla", "reporte", "agentes",
                                  "avisos", "ayuda", "desvincular"}) {
        // The key and both quotes are part of the search, so a short name such as sla cannot match
        // inside a description or a longer name.
        const std::size_t at = commands.find(fmt::format("\"command\":\"{}\"", name));
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, previous) << name;
        previous = at;
    }
    // The server's own bot is polled with no channel at all.
    EXPECT_TRUE(bot.Polling(kDirect));
    // The bot's name is learned from Telegram in the background, so it may still be empty right
    // after Sync().
    ASSERT_TRUE(eventually([&] { return !bot.Direct().bot.empty(); }));
    EXPECT_EQ(bot.Direct().bot, fakebot::kBotUsername);
}

TEST_F(BotRuntimeTest, ARejectedTokenIsLeftAloneForTenMinutes) {
    // The 401 is tied to one token; the server's own bot talks to the same fake and must go on
    // undisturbed.
    fake_->Script("getUpdates",
                  Answer::Fail(401, "Unauthorized").ForToken(std::string(kRevoked)).Times(0));
    store_.SetChannels({channel("c1", "t-a", "Acme", "-100111", kRevoked)});
    Bot& bot = makeBot();
    bot.Sync(run_.context());
    // Both conditions matter: the poller has ended, and it asked once without retrying.
    ASSERT_TRUE(
        eventually([&] { return !bot.Polling(kRevoked) && calls("getUpdates", kRevoked) == 1; }));
    // Synchronisations within the pause start nothing, and the server's own bot polls on.
    for (int round = 0; round < 3; ++round) {
        // Three rounds of 3 min reach 9 min, still inside the ten-minute pause.
        clock_.Advance(3min);
        bot.Sync(run_.context());
        EXPECT_FALSE(bot.Polling(kRevoked));
    }
    EXPECT_EQ(calls("getUpdates", kRevoked), 1u);
    EXPECT_TRUE(bot.Polling(kDirect));
    // The whole list is compared: one warning in spite of three more synchronisations, and its
    // text does not show the token.
    EXPECT_EQ(warnings(), std::vector<std::string>{"aviso: bot: Telegram rechazó el token (HTTP "
                                                   "401: Unauthorized); no se escucha por 10m0s"});

    // 9 min plus 1 min 1 s is 10 min 1 s, just past the pause, so this Sync() may try the token
    // again.
    clock_.Advance(1min + 1s);
    bot.Sync(run_.context());
    EXPECT_TRUE(eventually([&] { return calls("getUpdates", kRevoked) == 2; }));
    // Telegram did not know the token: the menu is registered again.
    EXPECT_EQ(calls("setMyCommands", kRevoked), 2u);
}

TEST_F(BotRuntimeTest, AChatAnswersForTheTenantThatLinkedItFirst) {
    pgstore::ChannelConfig acme = channel("c1", "t-a", "Acme", "-100111", kShared);
    acme.CreatedAt = clock_.Now();
    pgstore::ChannelConfig zzz = channel("c2", "t-z", "Zzz", "-100111", kShared);
    // An hour older than acme. If the bot chose by CreatedAt, this channel would win the chat as
    // soon as it appeared; the link already in use has to prevail.
    zzz.CreatedAt = clock_.Now() - 1h;
    store_.SetChannels({acme});
    Bot& bot = makeBot("");
    bot.Sync(run_.context());
    ASSERT_TRUE(eventually([&] { return bot.Polling(kShared); }));
    ASSERT_TRUE(handled(push("-100111", "supergroup", "/id"), kShared));
    EXPECT_EQ(lastText("-100111"), "Este chat ve <b>Acme</b>.");

    // Another tenant's channel on the same chat and bot takes nothing, older or listed later.
    store_.SetChannels({acme, zzz});
    bot.Sync(run_.context());
    ASSERT_TRUE(handled(push("-100111", "supergroup", "/id"), kShared));
    EXPECT_EQ(lastText("-100111"), "Este chat ve <b>Acme</b>.");

    // Until the first link's channel is gone.
    store_.SetChannels({zzz});
    // With c1 gone from the store the chat is free, and this Sync() gives it to the other tenant
    // without a new bot or poller token.
    bot.Sync(run_.context());
    ASSERT_TRUE(handled(push("-100111", "supergroup", "/id"), kShared));
    EXPECT_EQ(lastText("-100111"), "Este chat ve <b>Zzz</b>.");
}

TEST_F(BotRuntimeTest, FailingPollsBackOffAndHonourRetryAfter) {
    // The scripts are used up in the order they were added: one 429, then three 409, so the fifth
    // poll is the first to succeed.
    fake_->Script("getUpdates",
                  Answer::Fail(429, "Too Many Requests: retry after 1", R"({"retry_after":1})")
                      .ForToken(std::string(kShared)));
    fake_->Script(
        "getUpdates",
        Answer::Fail(409, "Conflict: webhook is active").ForToken(std::string(kShared)).Times(3));
    store_.SetChannels({channel("c1", "t-a", "Acme", "-100111", kShared)});
    Bot& bot = makeBot("");
    bot.Sync(run_.context());
    // The waits alone add up to 1 + 0.4 + 0.8 + 1.6 = 3.8 s of real time; the wide limit is for
    // slow machines.
    ASSERT_TRUE(eventually([&] { return calls("getUpdates", kShared) >= 5; }, 60s));
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const fakebot::Call& call : fake_->Calls("getUpdates")) {
        at.push_back(call.at);
    }
    // Telegram's 1 s wins over the first 200 ms wait; then 400, 800 and 1600 ms.
    EXPECT_GE(at[1] - at[0], 1s);
    EXPECT_GE(at[2] - at[1], 400ms);
    EXPECT_GE(at[3] - at[2], 800ms);
    EXPECT_GE(at[4] - at[3], 1600ms);
    const auto lines = warnings();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "aviso: bot: getUpdates falló (reintento en 1s): HTTP 429: Too Many Requests: retry "
              "after 1");
    EXPECT_EQ(lines[1],
              "aviso: bot: getUpdates falló (reintento en 400ms): HTTP 409: Conflict: webhook is "
              "active");
    // Unlike a 401, these errors leave the poller running.
    EXPECT_TRUE(bot.Polling(kShared));
}

TEST_F(BotRuntimeTest, AHangingPollEndsAtOnceOnShutdown) {
    fake_->Script("getUpdates", Answer::Ok("[]").Delay(120s).Times(0));
    Bot& bot = makeBot();
    // Run() blocks until it is told to end, so it gets a thread of its own.
    std::jthread loop([&](std::stop_token stop) { bot.Run(run_.context(), stop); });
    ASSERT_TRUE(eventually([&] { return calls("getUpdates", kDirect) == 1; }));
    const auto asked = std::chrono::steady_clock::now();
    // Nothing requests a stop on the thread before join(), so cancelling the context alone must
    // both abort the open request and make Run() return.
    run_.Cancel();
    loop.join();
    // Far sooner than the hang (or the 40-second call limit) would end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
    // Run() has ended its pollers by the time it returns.
    EXPECT_FALSE(bot.Polling(kDirect));
}

TEST_F(BotRuntimeTest, ARemovedChannelStopsItsPollerAndDisablingDropsItsChat) {
    store_.SetChannels({channel("c1", "t-a", "Acme", "-100111", kShared),
                        channel("c2", "t-a", "Acme", "-100222", kShared)});
    Bot& bot = makeBot("");
    bot.Sync(run_.context());
    ASSERT_TRUE(eventually([&] { return calls("getUpdates", kShared) > 0; }));

    store_.SetChannels({channel("c1", "t-a", "Acme", "-100111", kShared),
                        channel("c2", "t-a", "Acme", "-100222", kShared, false)});
    // c1 still uses the token, so the poller stays; what changes is that the second group no
    // longer belongs to a channel.
    bot.Sync(run_.context());
    push("-100222", "group", "/estado");
    ASSERT_TRUE(handled(push("-100111", "group", "/id"), kShared));
    EXPECT_TRUE(sentTo("-100222").empty());
    EXPECT_EQ(sentTo("-100111").size(), 1u);
    // Chats are remembered from the updates received, whether or not the bot answers them, so the
    // disabled group is listed too.
    EXPECT_EQ(bot.SeenChats(kShared).size(), 2u);

    // Sync returns once the poller has ended: its long poll was cancelled, and it asks no more.
    store_.SetChannels({});
    bot.Sync(run_.context());
    EXPECT_FALSE(bot.Polling(kShared));
    // The list of seen chats goes away with the poller.
    EXPECT_TRUE(bot.SeenChats(kShared).empty());
    // Counted after Sync() has returned, so no late poll can slip in between; the number must be
    // the same after one more Sync().
    const std::size_t polls = calls("getUpdates", kShared);
    push("-100111", "group", "/estado");
    bot.Sync(run_.context());
    EXPECT_EQ(calls("getUpdates", kShared), polls);
    EXPECT_EQ(sentTo("-100111").size(), 1u);
}

TEST_F(BotRuntimeTest, ARestartedPollerNeitherRepeatsNorLosesUpdates) {
    store_.SetChannels({channel("c1", "t-a", "Acme", "-100111", kShared)});
    Bot& bot = makeBot("");
    bot.Sync(run_.context());
    // The poller is stopped while it answers: the update it handled is not handled again.
    fake_->Script("sendMessage", Answer::Ok(R"({"message_id":1})").Delay(5s));
    push("-100111", "group", "/id");
    // Seeing the call while its answer is held back for 5 s catches the poller between handling
    // the update and confirming it with its next getUpdates.
    ASSERT_TRUE(fake_->WaitForCalls("sendMessage", 1, 20s));
    store_.SetChannels({});
    bot.Sync(run_.context());
    // Sent while nobody polls: the next poller answers it, and only it.
    push("-100111", "group", "/id");
    store_.SetChannels({channel("c1", "t-a", "Acme", "-100111", kShared)});
    bot.Sync(run_.context());
    ASSERT_TRUE(handled(push("-100111", "group", "/id"), kShared));
    // One reply to the interrupted update, one to the update sent while nobody polled and one to
    // the last. Two would mean a loss, four a repetition.
    EXPECT_EQ(sentTo("-100111").size(), 3u);
}

TEST_F(BotRuntimeTest, AnUpdateIsHandledOnlyOnceTakenInTheStore) {
    ASSERT_TRUE(store_.LinkTelegram(run_.context(), "42", "42", "@ana_tg", "u-ana"));
    // An earlier life of the server took this update and died before Telegram heard of it.
    const std::int64_t taken_before = pushPrivate("/avisos");
    {
        std::lock_guard lock(store_.mu);
        // The store keeps the next id wanted under the hash of the token, so a stored value of
        // taken_before + 1 marks this update as taken.
        store_.offsets[platform::Sha256Hex(kDirect)] = taken_before + 1;
    }
    Bot& bot = makeBot();
    bot.Sync(run_.context());
    ASSERT_TRUE(handled(pushPrivate("/estado")));
    // The very first poll must already carry the stored offset; starting from zero would fetch the
    // old update again.
    EXPECT_EQ(fake_->Calls("getUpdates").front().Int("offset"), taken_before + 1);
    EXPECT_EQ(sentTo("42").size(), 1u);
    // A repeated /avisos would have created a channel, so an empty list confirms that it was not
    // run.
    EXPECT_TRUE(store_.Channels().empty());

    // While the store cannot take an update, it waits, with those after it; it is told once.
    store_.Fail("TakeUpdate");
    // Three further polls while the store refuses show that the bot keeps retrying without
    // handling the update.
    const std::size_t polls = fake_->Calls("getUpdates").size();
    const std::int64_t waiting = pushPrivate("/avisos");
    pushPrivate("/avisos");
    ASSERT_TRUE(eventually([&] { return fake_->Calls("getUpdates").size() >= polls + 3; }));
    EXPECT_EQ(sentTo("42").size(), 1u);
    store_.Heal("TakeUpdate");
    // The second /avisos has the next id, so this waits for both.
    ASSERT_TRUE(handled(waiting + 1));
    // Both handled once: on, then off again.
    EXPECT_EQ(sentTo("42").size(), 3u);
    EXPECT_TRUE(store_.Channels().empty());
    std::size_t told = 0;
    for (const std::string& line : warnings()) {
        told += line.starts_with("aviso: bot: no pude registrar la actualización") ? 1 : 0;
    }
    // The retries in between must not repeat the warning.
    EXPECT_EQ(told, 1u);
}

TEST_F(BotRuntimeTest, SeenChatsAreBoundedAndSortedByTitle) {
    Bot& bot = makeBot();
    bot.Sync(run_.context());
    std::int64_t last = 0;
    // Ids run from -1000 to -1204 while titles run down from 204 to 000, so order of arrival and
    // order by title are opposites. The zero padding makes sorting as text agree with the numbers.
    for (int index = 0; index < 205; ++index) {
        last = push(std::to_string(-1000 - index), "group", "hola", "42",
                    fmt::format("grupo {:03d}", 204 - index));
    }
    ASSERT_TRUE(handled(last));
    const std::vector<chat::Chat> seen = bot.SeenChats(kDirect);
    // The first five to arrive, titled 204 to 200, have been pushed out by later ones, which
    // leaves 000 to 199. Title 000 came last, with id -1000 - 204 = -1204.
    ASSERT_EQ(seen.size(), Bot::kMaxSeen);
    EXPECT_EQ(seen.front().Title, "grupo 000");
    EXPECT_EQ(seen.back().Title, "grupo 199");
    EXPECT_EQ(seen.front().ID, "-1204");
    EXPECT_EQ(seen.front().Type, "group");
    EXPECT_TRUE(bot.SeenChats(kShared).empty());
}

TEST_F(BotRuntimeTest, PrivateChatsAnswerOnlyTheirLinkedOwner) {
    Bot& bot = makeBot();
    bot.Sync(run_.context());
    // Links the account straight through the store; the path by code has its own test.
    ASSERT_TRUE(store_.LinkTelegram(run_.context(), "42", "42", "@ana_tg", "u-ana"));
    push("42", "private", "/estado", "99");  // not the chat's owner
    pushPrivate("/estado", "77");            // not linked
    pushPrivate("hola");
    const std::int64_t last = pushPrivate("/id");
    ASSERT_TRUE(handled(last));
    auto to_owner = sentTo("42");
    // The replies are those to hola and /id. The /estado sent by 99 into this chat gets none, or
    // there would be three.
    ASSERT_EQ(to_owner.size(), 2u);
    EXPECT_EQ(to_owner[0].String("text"), "¿Qué querés saber?");
    EXPECT_EQ(to_owner[1].String("text"), "Este chat ve <b>Acme</b>.");
    EXPECT_EQ(lastText("77"),
              "<b>Hola 👋 soy el bot de telvora.</b>\nPara consultarme, vinculá tu cuenta: en "
              "telvora andá a <b>Gestión → Telegram → Vincular</b> y abrí el enlace que te da "
              "(vale 10 minutos).");

    // A failed lookup must be reported as such; taking it for "not linked" would tell a linked
    // user to link again.
    store_.Fail("ResolveTelegram");
    ASSERT_TRUE(handled(pushPrivate("/estado")));
    EXPECT_EQ(lastText("42"), kReadFailed);
}

TEST_F(BotRuntimeTest, LinkCodesLinkOnceWithinTenMinutes) {
    Bot& bot = makeBot();
    bot.Sync(run_.context());
    // The link contains the bot's name, so the name must be known before a code is asked for.
    ASSERT_TRUE(eventually([&] { return !bot.Direct().bot.empty(); }));
    auto first = bot.NewLinkCode(run_.context(), "u-ana");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code.size(), 16u);
    // Lower-case base32, 5 bits a character: 16 characters carry 80 bits. The alphabet also fits
    // what Telegram accepts in a start parameter.
    EXPECT_EQ(first->code.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    EXPECT_EQ(first->link, "https://t.example/telvora_test_bot?start=" + first->code);
    // A second code of the same user voids the first at once.
    auto second = bot.NewLinkCode(run_.context(), "u-ana");
    ASSERT_TRUE(second);
    ASSERT_TRUE(handled(pushPrivate("/start " + first->code)));
    EXPECT_EQ(lastText("42"),
              "Ese código venció o ya se usó. Generá otro en telvora: <b>Gestión → Telegram</b>.");

    // The clock has not moved since the code was made, so this is its expiry to the second, and it
    // still has to work.
    clock_.Advance(10min);
    ASSERT_TRUE(handled(pushPrivate("/start " + second->code)));
    EXPECT_EQ(lastText("42"),
              "✅ <b>Listo, ana &lt;admin&gt;.</b> Tu Telegram quedó vinculado a telvora y vas a "
              "ver <b>Acme</b>.\n\nPreguntame con los botones o con /estado, /problemas, "
              "/incidentes, /sla, /reporte y /agentes. Con <b>/avisos</b> te mando las alarmas "
              "acá mismo.");
    EXPECT_EQ(store_.LinkedAccount("u-ana"), "42");
    EXPECT_EQ(store_.links["42"].tg_username, "@ana_tg");
    // Taken once: the same code again, from anyone, is refused.
    ASSERT_TRUE(handled(pushPrivate("/start " + second->code, "43")));
    EXPECT_EQ(lastText("43"),
              "Ese código venció o ya se usó. Generá otro en telvora: <b>Gestión → Telegram</b>.");

    auto late = bot.NewLinkCode(run_.context(), "u-root");
    ASSERT_TRUE(late);
    // One second over the limit is refused, which together with the check above fixes the
    // boundary.
    clock_.Advance(10min + 1s);
    ASSERT_TRUE(handled(pushPrivate("/start " + late->code, "44")));
    EXPECT_TRUE(lastText("44").starts_with("Ese código venció"));
    EXPECT_EQ(store_.LinkedAccount("u-root"), "");

    ASSERT_TRUE(handled(pushPrivate("/desvincular")));
    EXPECT_EQ(lastText("42"),
              "Listo: tu Telegram ya no está vinculado. Para volver, generá un enlace nuevo en "
              "telvora.");
    EXPECT_EQ(store_.LinkedAccount("u-ana"), "");

    // A code the store cannot keep is not handed out; one it cannot take now still links later.
    store_.Fail("PutLinkCode");
    // The caller gets an error and no code, since a code missing from the store could not be
    // redeemed.
    EXPECT_FALSE(bot.NewLinkCode(run_.context(), "u-root"));
    store_.Heal("PutLinkCode");
    auto kept = bot.NewLinkCode(run_.context(), "u-root");
    ASSERT_TRUE(kept);
    store_.Fail("TakeLinkCode");
    ASSERT_TRUE(handled(pushPrivate("/start " + kept->code, "45")));
    EXPECT_EQ(lastText("45"), "No pude vincular la cuenta ahora. Probá de nuevo en un rato.");
    store_.Heal("TakeLinkCode");
    // The failed attempt did not use up the code, so the same one now links account 45.
    ASSERT_TRUE(handled(pushPrivate("/start " + kept->code, "45")));
    EXPECT_EQ(store_.LinkedAccount("u-root"), "45");
}

TEST_F(BotRuntimeTest, ACodeSentToATenantsBotNeverLinksAndIsSpent) {
    // The server's own bot cannot read updates for now, so only the tenant's bot sees the code.
    fake_->Script("getUpdates",
                  Answer::Fail(502, "Bad Gateway").ForToken(std::string(kDirect)).Times(0));
    store_.SetChannels({channel("c1", "t-b", "Beta", "-100222", kShared)});
    Bot& bot = makeBot();
    bot.Sync(run_.context());
    auto code = bot.NewLinkCode(run_.context(), "u-root");
    ASSERT_TRUE(code);
    // Waits for the tenant's bot by its token, because the server's own bot is not able to confirm
    // anything here.
    ASSERT_TRUE(handled(pushPrivate("/start " + code->code, "66"), kShared));
    EXPECT_EQ(store_.LinkedAccount("u-root"), "");
    ASSERT_EQ(sentTo("66").size(), 1u);
    // The refusal comes from the bot that received the code.
    EXPECT_EQ(sentTo("66")[0].token, kShared);
    EXPECT_EQ(lastText("66"),
              "Ese código solo vale en el bot propio de telvora, y ya no sirve. Generá otro en "
              "telvora (<b>Gestión → Telegram</b>) y abrí el enlace que te da.");

    // Whoever read it there cannot redeem it with the server's bot.
    store_.SetChannels({});
    bot.Sync(run_.context());
    // Lifts the scripted 502, so the server's own bot can read updates again and is offered the
    // spent code.
    fake_->Reset();
    const std::int64_t again = pushPrivate("/start " + code->code, "67");
    ASSERT_TRUE(handled(again, kDirect));
    EXPECT_EQ(store_.LinkedAccount("u-root"), "");
    bool refused = false;
    for (const fakebot::Call& call : sentTo("67")) {
        // The token is compared as well as the text: what has to be shown is that the server's own
        // bot refuses.
        refused |= call.token == kDirect && call.String("text")->starts_with("Ese código venció");
    }
    EXPECT_TRUE(refused);
}

TEST_F(BotRuntimeTest, AvisosInPrivateSwitchesTheUsersOwnChannel) {
    Bot& bot = makeBot();
    bot.Sync(run_.context());
    ASSERT_TRUE(store_.LinkTelegram(run_.context(), "42", "42", "@ana_tg", "u-ana"));
    ASSERT_TRUE(store_.LinkTelegram(run_.context(), "7", "7", "root", "u-root"));

    ASSERT_TRUE(handled(pushPrivate("/avisos")));
    auto channels = store_.Channels();
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].TenantID, "t-a");
    EXPECT_EQ(channels[0].Target, "42");
    // The alarms will be sent by the bot the user is talking to, so the channel carries the
    // server's own token. Channels() shows the secret that SaveChannel() strips from its answer.
    EXPECT_EQ(channels[0].Secret, kDirect);
    EXPECT_EQ(channels[0].AlarmOn, "down");
    EXPECT_EQ(channels[0].Label, "Telegram de @ana_tg");
    EXPECT_EQ(lastText("42"),
              "🔔 <b>Avisos activados</b> en este chat: te aviso los <b>cortes</b> (señal caída o "
              "detenida) de <b>Acme</b>, y cuando se recuperan.\n<b>/avisos todo</b> para recibir "
              "también las degradaciones.");

    // The argument is accepted in capitals, and it changes the existing channel from down to any
    // instead of adding a second one.
    ASSERT_TRUE(handled(pushPrivate("/avisos TODOS")));
    ASSERT_EQ(store_.Channels().size(), 1u);
    EXPECT_EQ(store_.Channels()[0].AlarmOn, "any");
    EXPECT_TRUE(lastText("42").ends_with("<b>/avisos</b> para apagarlos."));

    // Without an argument the command is a switch: with the channel on, it removes it from the
    // store.
    ASSERT_TRUE(handled(pushPrivate("/avisos")));
    EXPECT_TRUE(store_.Channels().empty());
    EXPECT_EQ(lastText("42"),
              "🔕 Avisos apagados en este chat. <b>/avisos</b> para volver a prenderlos.");

    // u-root has no tenant and a channel must belong to one, so the reply points to the central
    // and nothing is saved.
    ASSERT_TRUE(handled(pushPrivate("/avisos", "7")));
    EXPECT_EQ(lastText("7"),
              "Los avisos son por cliente, y vos ves toda la flota: configuralos en el central, "
              "<b>Gestión → Avisos</b>.");
    EXPECT_TRUE(store_.Channels().empty());
}

}  // namespace
}  // namespace telvora::hub::bot
