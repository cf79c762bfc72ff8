/*
 * Sends requests for /api/telegram through the dashboard's handler, with a fake store holding the
 * account links and, where a bot is needed, a real Bot talking to a local fake of Telegram's
 * server. The fixture starts with no bot; a test that needs one has it built and the handler taken
 * anew. The cases follow the two halves of the endpoint, which are independent: codes need a bot
 * with its own token, while showing and removing a link needs only the store. The dashboard keeps
 * a plain pointer to the bot, so a bot has to be detached before it is destroyed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "internal/hub/bot/bot.h"
#include "internal/hub/bot/fakes_for_test.h"
#include "internal/hub/web/fixture_for_test.h"
#include "tests/support/fakebot.h"

namespace telvora::hub::web::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "111111:direct-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

class ApiTelegramTest : public ApiTest {
protected:
    ApiTelegramTest() {
        links_.AddUser(kViewer);
        links_.AddUser(kAdmin);
        serveWith(nullptr);
    }
    // The bot goes before the server its client talks to. Tests that never call makeBot have no
    // server to stop.
    ~ApiTelegramTest() override {
        bot_.reset();
        if (fake_) {
            fake_->Stop();
        }
    }

    // The handler is taken again after the links and the bot are set, so later calls go through
    // the new setup. A null bot means the server has none.
    void serveWith(bot::Bot* bot) {
        dashboard_.SetTelegramLinks(&links_);
        dashboard_.SetBot(bot);
        handler_ = dashboard_.Handler();
    }
    // A bot with the server's own token; with named, it has learned its name from Telegram.
    bot::Bot& makeBot(bool named) {
        // A test may call this twice, so the old bot is detached from the dashboard first, then
        // destroyed, and only then is its fake server replaced.
        serveWith(nullptr);
        bot_.reset();
        auto started = fakebot::FakeBot::Start();
        EXPECT_TRUE(started);
        fake_ = std::move(*started);
        chat::ClientOptions options;
        // Points the client at the local fake, so the test does not depend on the real Telegram.
        options.base_url = fake_->BaseURL();
        bot::BotSettings settings;
        settings.direct_token = std::string(kToken);
        bot::BotDeps deps;
        deps.clock = &clock_;
        deps.client = std::make_shared<chat::Client>(options);
        deps.warn = [](std::string_view) {};
        bot_ = std::make_unique<bot::Bot>(links_, settings, deps);
        if (named) {
            // Without this Sync the bot has its token but no name. The name arrives in the
            // background, so the loop polls in real time; after 20 s it gives up without failing,
            // and the caller's check of the name reports it.
            bot_->Sync(platform::Context::Background());
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (bot_->Direct().bot.empty() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
        }
        serveWith(bot_.get());
        return *bot_;
    }

    // Declared first and so destroyed last, since the bot holds on to the store.
    bot::testing::FakeBotStore links_;
    std::unique_ptr<fakebot::FakeBot> fake_;
    std::unique_ptr<bot::Bot> bot_;
};

TEST_F(ApiTelegramTest, WithoutAnOwnBotNothingIsEnabledButLinksStillShow) {
    auto answer = call(kViewer, "GET", "/api/telegram");
    EXPECT_EQ(answer.Status(), 200);
    EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer.Body(), "{\"bot\":\"\",\"enabled\":false,\"linked\":false}\n");

    answer = call(kViewer, "POST", "/api/telegram");
    EXPECT_EQ(answer.Status(), 501);
    EXPECT_EQ(answer.Body(), "este central no tiene bot propio (-telegram-token)\n");

    // A bot without a token of its own is no different.
    bot::BotDeps deps;
    deps.clock = &clock_;
    deps.warn = [](std::string_view) {};
    // Default settings carry no direct token, so this bot answers 501 just as a null one does.
    bot::Bot tokenless(links_, bot::BotSettings{}, deps);
    serveWith(&tokenless);
    EXPECT_EQ(call(kAdmin, "POST", "/api/telegram").Status(), 501);
    // The tokenless bot is local to this test; the dashboard must let go of it before it goes out
    // of scope.
    serveWith(nullptr);
}

TEST_F(ApiTelegramTest, ACodeComesWithTheDeepLinkOnceTheBotsNameIsKnown) {
    bot::Bot& bot = makeBot(false);
    auto answer = call(kViewer, "POST", "/api/telegram");
    ASSERT_EQ(answer.Status(), 200) << answer.Body();
    auto body = parse(answer);
    auto object = body.Root().Object();
    ASSERT_TRUE(object);
    std::string code, link, name;
    std::int64_t expires = 0;
    ASSERT_TRUE(object->ReadString("code", code));
    ASSERT_TRUE(object->ReadString("link", link));
    ASSERT_TRUE(object->ReadString("bot", name));
    ASSERT_TRUE(object->ReadInt("expires_in", expires));
    EXPECT_EQ(code.size(), 16u);
    // A code is issued even before the name is known, but a deep link needs the name, so link and
    // bot are both empty.
    EXPECT_EQ(link, "");
    EXPECT_EQ(name, "");
    // The code's life is sent in whole seconds: ten minutes.
    EXPECT_EQ(expires, 600);
    EXPECT_EQ(answer.Body(),
              "{\"bot\":\"\",\"code\":\"" + code + "\",\"expires_in\":600,\"link\":\"\"}\n");
    (void)bot;

    // Destroys the first bot, so the reference taken above must not be used from here on.
    makeBot(true);
    answer = call(kAdmin, "POST", "/api/telegram");
    ASSERT_EQ(answer.Status(), 200);
    body = parse(answer);
    ASSERT_TRUE(body.Root().Object()->ReadString("code", code));
    EXPECT_EQ(answer.Body(), "{\"bot\":\"telvora_test_bot\",\"code\":\"" + code +
                                 "\",\"expires_in\":600,\"link\":\"https://t.me/"
                                 "telvora_test_bot?start=" +
                                 code + "\"}\n");
    EXPECT_EQ(call(kAdmin, "GET", "/api/telegram").Body(),
              "{\"bot\":\"telvora_test_bot\",\"enabled\":true,\"linked\":false}\n");
}

TEST_F(ApiTelegramTest, LinkedUsersSeeTheirLinkAndUnlinkOnlyTheirOwn) {
    ASSERT_TRUE(
        links_.LinkTelegram(platform::Context::Background(), "42", "42", "@ana_tg", kViewer.ID));
    ASSERT_TRUE(links_.LinkTelegram(platform::Context::Background(), "7", "7", "Root", kAdmin.ID));
    // The link is read from the store, so it shows as linked even though no bot is enabled.
    EXPECT_EQ(call(kViewer, "GET", "/api/telegram").Body(),
              "{\"bot\":\"\",\"enabled\":false,\"linked\":true,\"since\":\"" +
                  platform::FormatRFC3339(platform::TimeFromUnix(1)) +
                  "\",\"tg_user\":\"@ana_tg\"}\n");

    auto answer = call(kViewer, "DELETE", "/api/telegram");
    EXPECT_EQ(answer.Status(), 204);
    EXPECT_EQ(answer.Body(), "");
    EXPECT_EQ(links_.LinkedAccount(kViewer.ID), "");
    // Unlinking goes by the session's user, so the administrator's link survives the viewer's
    // DELETE.
    EXPECT_EQ(links_.LinkedAccount(kAdmin.ID), "7");
    // No link left: the same answer.
    EXPECT_EQ(call(kViewer, "DELETE", "/api/telegram").Status(), 204);
    EXPECT_NE(call(kViewer, "GET", "/api/telegram").Body().find("\"linked\":false"),
              std::string::npos);
}

TEST_F(ApiTelegramTest, StoreFailuresAndOtherMethods) {
    // The fake store fails the named method, and its error text becomes the body of the 500.
    links_.Fail("TelegramLinkOf", "pg: sin conexión");
    auto answer = call(kViewer, "GET", "/api/telegram");
    EXPECT_EQ(answer.Status(), 500);
    EXPECT_EQ(answer.Body(), "pg: sin conexión\n");
    links_.Fail("UnlinkTelegram", "pg: sin conexión");
    EXPECT_EQ(call(kViewer, "DELETE", "/api/telegram").Status(), 500);

    // serveTelegram takes whatever is neither GET nor POST as an unlink, so PUT has to be turned
    // away before it gets there.
    answer = call(kViewer, "PUT", "/api/telegram");
    EXPECT_EQ(answer.Status(), 405);
    EXPECT_EQ(answer.Body(), "");
}

}  // namespace
}  // namespace telvora::hub::web::testing
