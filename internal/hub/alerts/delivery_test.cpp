#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/hub/alerts/fakes_for_test.h"
#include "internal/hub/alerts/notifier.h"
#include "tests/support/fakebot.h"

namespace telvora::hub::alerts {
namespace {

using fakebot::Answer;
using monitor::Health;
using namespace std::chrono_literals;
using platform::Duration;
using platform::Time;

constexpr std::string_view kTenant = "00000000-0000-0000-0000-00000000000a";
constexpr std::string_view kOther = "00000000-0000-0000-0000-00000000000b";
const std::string kToken = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";

// The notifier against a fake Bot API on loopback, through the real Telegram client, with the
// channels in memory and the time on a fake clock. Flushes are called by hand.
class DeliveryTest : public ::testing::Test {
protected:
    const Time t0_ = platform::TimeFromUnix(1'780'000'000);
    platform::FakeClock clock_{t0_};
    testing::FakeNotifyStore store_;
    testing::FakeProbes probes_;
    std::unique_ptr<fakebot::FakeBot> bot_;
    std::shared_ptr<chat::Client> client_;
    std::unique_ptr<Notifier> notifier_;
    std::mutex warnings_mu_;
    std::vector<std::string> warnings_;
    const platform::Context ctx_ = platform::Context::Background();
    pgstore::Probe probe_{"p-1", std::string(kTenant), "enc-1", "Canal 9"};
    int next_source_ = 0;

    void SetUp() override {
        auto started = fakebot::FakeBot::Start();
        ASSERT_TRUE(started) << started.error().Text();
        bot_ = std::move(*started);
        client_ = std::make_shared<chat::Client>(chat::ClientOptions{.base_url = bot_->BaseURL()});
        make({.for_dur = 0s});
        store_.Put(channel("c-any", kTenant, "-100"));
        store_.Put(channel("c-down", kTenant, "-200", "down"));
        store_.Put(channel("c-off", kTenant, "-300", "any", false));
        store_.Put(channel("c-other", kOther, "-400"));
    }

    void make(NotifierSettings settings, bool deadman = false) {
        NotifierDeps deps;
        deps.clock = &clock_;
        deps.client = client_;
        deps.probes = deadman ? &probes_ : nullptr;
        deps.warn = [this](std::string_view line) {
            std::lock_guard lock(warnings_mu_);
            warnings_.emplace_back(line);
        };
        settings.base_url = "https://tablero.example/";
        notifier_ = std::make_unique<Notifier>(store_, std::move(settings), std::move(deps));
    }

    static pgstore::ChannelConfig channel(std::string id,
                                          std::string_view tenant,
                                          std::string target,
                                          std::string alarm_on = "any",
                                          bool enabled = true) {
        pgstore::ChannelConfig c;
        c.ID = std::move(id);
        c.TenantID = std::string(tenant);
        c.Tenant = tenant == kTenant ? "Canal 9" : "Otro";
        c.Kind = "telegram";
        c.Target = std::move(target);
        c.Secret = kToken;
        c.AlarmOn = std::move(alarm_on);
        c.Enabled = enabled;
        return c;
    }

    void transition(const std::string& source, Health to, const pgstore::Probe* probe = nullptr) {
        event::Event e;
        e.kind_name = "transition";
        e.source_id = source;
        e.name = source;
        e.to_name = std::string(monitor::Name(to));
        e.at = clock_.Now();
        event::Batch batch;
        batch.events.push_back(e);
        notifier_->Observe(probe ? *probe : probe_, batch);
    }

    // A new DOWN stream, so that the next flush has something to say.
    void problem() {
        std::string source = "s";
        source += std::to_string(next_source_++);
        transition(source, Health::kDown);
    }

    void flush(Duration step = 0s) {
        clock_.Advance(step);
        notifier_->Flush(ctx_);
    }

    // The texts sent to a chat, in order.
    std::vector<std::string> sent(std::string_view chat_id) {
        std::vector<std::string> texts;
        for (const fakebot::Call& call : bot_->Calls("sendMessage")) {
            if (call.String("chat_id") == chat_id) {
                texts.push_back(call.String("text").value_or(""));
            }
        }
        return texts;
    }

    std::vector<std::string> warnings() {
        std::lock_guard lock(warnings_mu_);
        return warnings_;
    }
};

TEST_F(DeliveryTest, OneGroupedMessagePerEnabledChannelOfTheTenant) {
    // Nothing due and no queue: the channels are not even read.
    flush();
    EXPECT_EQ(store_.ListCalls(), 0);

    transition("a", Health::kDown);
    transition("b", Health::kStalled);
    transition("c", Health::kDegraded);
    flush();
    const std::vector<std::string> any = sent("-100");
    ASSERT_EQ(any.size(), 1u);
    EXPECT_TRUE(any[0].starts_with(
        "<b>🔴 3 streams en alarma · 1 caído · 1 detenido · 1 degradado</b>\n🔴 a — CAÍDO\n"
        "🔴 b — DETENIDO\n🔴 c — DEGRADADO\nCliente: <b>Canal 9</b>\nAgentes: <b>enc-1</b>\n"))
        << any[0];
    EXPECT_TRUE(any[0].ends_with("<a href=\"https://tablero.example\">telvora</a>")) << any[0];
    const std::vector<std::string> down = sent("-200");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_TRUE(down[0].starts_with("<b>🔴 2 streams en alarma · 1 caído · 1 detenido</b>"))
        << down[0];
    EXPECT_TRUE(sent("-300").empty());
    EXPECT_TRUE(sent("-400").empty());
    EXPECT_EQ(store_.LastOutcome("c-any"), "");
    EXPECT_EQ(store_.LastOutcome("c-down"), "");
    EXPECT_EQ(store_.LastOutcome("c-off"), std::nullopt);

    // DEGRADED alone: nothing for the outages-only channel, neither opening nor ending.
    bot_->Reset();
    transition("d", Health::kDegraded);
    flush(1s);
    clock_.Advance(1s);
    transition("d", Health::kReceiving);
    flush();
    EXPECT_EQ(sent("-100").size(), 2u);
    EXPECT_TRUE(sent("-200").empty());
}

TEST_F(DeliveryTest, EndingsReachEveryChannelThatHeardOfTheProblem) {
    transition("a", Health::kDown);
    flush();
    ASSERT_EQ(sent("-200").size(), 1u);
    EXPECT_TRUE(sent("-200")[0].starts_with("<b>🔴 CAÍDO · a</b>"));
    // It falls to DEGRADED (no message) and then recovers: the outages-only channel that was
    // told of the outage is told of its end too.
    clock_.Advance(1s);
    transition("a", Health::kDegraded);
    flush();
    clock_.Advance(1s);
    transition("a", Health::kReceiving);
    flush();
    ASSERT_EQ(sent("-200").size(), 2u);
    EXPECT_TRUE(sent("-200")[1].starts_with("<b>✅ RESUELTO · a</b>")) << sent("-200")[1];
    EXPECT_EQ(sent("-100").size(), 2u);
}

TEST_F(DeliveryTest, SilentAgentsReachOutagesOnlyChannels) {
    make({.for_dur = 0s, .agent_timeout = 90s}, true);
    pgstore::ProbeInfo info;
    info.ID = "p-1";
    info.Name = "enc-1";
    info.TenantID = std::string(kTenant);
    info.LastSeen = t0_;
    probes_.probes.push_back(info);
    flush();
    flush(91s);
    ASSERT_EQ(sent("-200").size(), 1u);
    EXPECT_TRUE(sent("-200")[0].starts_with("<b>⚫ SIN REPORTAR · Agente enc-1</b>"));
    EXPECT_EQ(sent("-100").size(), 1u);
}

TEST_F(DeliveryTest, TemporaryFailuresBackOffAndOldMessagesExpire) {
    store_.Remove("c-down");
    bot_->Script("sendMessage",
                 Answer::Fail(429, "Too Many Requests: retry after 60", R"({"retry_after":60})"));
    bot_->Script("sendMessage", Answer::Fail(502, "Bad Gateway").Times(0));
    problem();
    // A flush every 30 s for 20 minutes; note when a send was tried.
    std::vector<Duration> tries;
    for (Duration elapsed = 0s; elapsed <= 20min; elapsed += 30s) {
        const std::size_t before = bot_->Calls("sendMessage").size();
        notifier_->Flush(ctx_);
        if (bot_->Calls("sendMessage").size() > before) {
            tries.push_back(elapsed);
        }
        clock_.Advance(30s);
    }
    // 429 asks for 60 s although the backoff starts at 30 s; then 60, 120, 240 s; then 5 min:
    // the opening expires after 15 minutes, and its problem, still open, is owed as a reminder
    // tried at the next retry.
    EXPECT_EQ(tries, (std::vector<Duration>{0s, 60s, 120s, 240s, 480s, 780s, 1080s}));
    EXPECT_EQ(notifier_->Dropped(DropReason::kExpired), 1u);
    EXPECT_EQ(notifier_->Dropped(), 1u);
    const auto texts = sent("-100");
    EXPECT_TRUE(texts.back().starts_with("<b>🔴 SIGUE CAÍDO · s0</b>")) << texts.back();
    const std::vector<std::string> lines = warnings();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "aviso: notify: canal c-any (Canal 9): HTTP 429: Too Many Requests: retry after 60");
    EXPECT_EQ(lines[1], "aviso: notify: canal c-any (Canal 9): HTTP 502: Bad Gateway");
    // What the channel showed in between: the hint, then Telegram's words, then the expiry.
    auto deliveries = store_.Deliveries();
    ASSERT_FALSE(deliveries.empty());
    EXPECT_EQ(deliveries[0].text,
              "Telegram pidió bajar el ritmo; se reintenta solo — HTTP 429: Too Many Requests: "
              "retry after 60");
    EXPECT_TRUE(std::any_of(deliveries.begin(), deliveries.end(), [](const auto& delivery) {
        return delivery.text == "1 aviso(s) descartado(s): no se pudieron entregar en 15 min";
    }));
}

// Telegram may have delivered a message whose answer never came (too late, or the connection
// closed first). It is sent again, but only by the queue, and only once its backoff has passed
// since the failed attempt ended: never at once by the client, never while the first copy may
// still be in flight.
TEST_F(DeliveryTest, AnUnansweredSendIsRepeatedOnlyAfterTheBackoff) {
    client_ = std::make_shared<chat::Client>(
        chat::ClientOptions{.base_url = bot_->BaseURL(), .timeout = 1200ms});
    make({.for_dur = 0s});
    store_.Remove("c-down");
    struct Case {
        std::string_view name;
        Answer answer;
        Duration retry_at;  // after the failed flush
    };
    const Case cases[] = {
        // Failed at once: one backoff.
        {"closed without an answer", Answer::Close(), 30s},
        // Failed after the client's 1.2 s: the backoff counts from then, in whole seconds.
        {"answered after the timeout", Answer::Late(2s), 31s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        problem();
        flush(5min);  // a delivered message leaves a connection to reuse
        bot_->Reset();
        bot_->Script("sendMessage", c.answer);
        problem();
        flush(5min);
        ASSERT_EQ(sent("-100").size(), 1u);
        EXPECT_TRUE(store_.Get("c-any")->LastError.starts_with(
            "no se pudo llegar a Telegram; se reintenta solo — "))
            << store_.Get("c-any")->LastError;
        std::this_thread::sleep_for(1s);  // a late answer has come and gone
        // Two seconds early is too early (flushes allow one second for their clock's jitter).
        flush(c.retry_at - 2s);
        EXPECT_EQ(sent("-100").size(), 1u);
        flush(2s);
        const std::vector<std::string> texts = sent("-100");
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[1], texts[0]);
        EXPECT_EQ(store_.Get("c-any")->LastError, "");
    }
}

TEST_F(DeliveryTest, PermanentRefusalDropsOnlyThatMessage) {
    store_.Remove("c-down");
    bot_->Script("sendMessage", Answer::Fail(502, "Bad Gateway"));
    problem();
    flush();
    problem();
    flush(10s);
    problem();
    flush(10s);
    ASSERT_EQ(sent("-100").size(), 1u);
    bot_->Script("sendMessage", Answer::Fail(403, "Forbidden: bot was kicked from the group chat"));
    flush(10s);
    const std::vector<std::string> texts = sent("-100");
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_TRUE(texts[2].starts_with("<b>🔴 CAÍDO · s1</b>")) << texts[2];
    EXPECT_TRUE(texts[3].starts_with("<b>🔴 CAÍDO · s2</b>")) << texts[3];
    EXPECT_EQ(notifier_->Dropped(), 1u);
    // The channel ends up showing no error; the refusal was recorded on the way.
    EXPECT_EQ(store_.Get("c-any")->LastError, "");
    EXPECT_TRUE(store_.Get("c-any")->LastOK.has_value());
    const std::vector<std::string> lines = warnings();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "aviso: notify: canal c-any (Canal 9): HTTP 403: Forbidden: bot was kicked from the "
              "group chat");
}

TEST_F(DeliveryTest, QueueKeepsTheNewestFifty) {
    store_.Remove("c-down");
    bot_->Script("sendMessage", Answer::Fail(502, "Bad Gateway"));
    problem();
    flush();
    for (int i = 1; i <= 50; ++i) {
        problem();
        flush(500ms);
    }
    EXPECT_EQ(notifier_->Dropped(DropReason::kQueueFull), 1u);
    bot_->Reset();
    flush(5s);
    // The newest fifty, then the pushed-out opening as a reminder of what is still open.
    const std::vector<std::string> texts = sent("-100");
    ASSERT_EQ(texts.size(), 51u);
    EXPECT_TRUE(texts.front().starts_with("<b>🔴 CAÍDO · s1</b>")) << texts.front();
    EXPECT_TRUE(texts[49].starts_with("<b>🔴 CAÍDO · s50</b>")) << texts[49];
    EXPECT_TRUE(texts[50].starts_with("<b>🔴 SIGUE CAÍDO · s0</b>")) << texts[50];
    const auto deliveries = store_.Deliveries();
    EXPECT_TRUE(std::any_of(deliveries.begin(), deliveries.end(), [](const auto& delivery) {
        return delivery.text == "1 aviso(s) descartado(s): la cola del canal se llenó (50)";
    }));
}

TEST_F(DeliveryTest, MigratedGroupIsStoredAndGetsTheSameMessage) {
    store_.Remove("c-down");
    bot_->Script("sendMessage",
                 Answer::Fail(400, "Bad Request: group chat was upgraded to a supergroup chat",
                              R"({"migrate_to_chat_id":-1001987654321})")
                     .ForChat("-100"));
    problem();
    flush();
    ASSERT_EQ(sent("-1001987654321").size(), 1u);
    EXPECT_EQ(sent("-100").size(), 1u);
    const auto stored = store_.Get("c-any");
    EXPECT_EQ(stored->Target, "-1001987654321");
    EXPECT_EQ(stored->Secret, kToken);
    EXPECT_EQ(stored->LastError, "");
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "notify: el grupo del canal c-any (Canal 9) pasó a supergrupo: "
                              "chat_id -100 → -1001987654321"});

    // When the new target cannot be stored the message counts as refused.
    store_.Put(channel("c-any", kTenant, "-100"));
    store_.FailSave(platform::Error::New("base caída"));
    bot_->Script("sendMessage",
                 Answer::Fail(400, "Bad Request: group chat was upgraded to a supergroup chat",
                              R"({"migrate_to_chat_id":-1001987654321})")
                     .ForChat("-100"));
    problem();
    flush();
    EXPECT_EQ(sent("-1001987654321").size(), 1u);
    EXPECT_EQ(notifier_->Dropped(), 1u);
    EXPECT_EQ(warnings()[1],
              "aviso: notify: el grupo del canal c-any pasó a supergrupo (-1001987654321) y no "
              "pude guardarlo: base caída");
}

TEST_F(DeliveryTest, HangingChatDelaysOnlyItself) {
    client_ = std::make_shared<chat::Client>(
        chat::ClientOptions{.base_url = bot_->BaseURL(), .timeout = 5s});
    make({.for_dur = 0s});
    bot_->Script("sendMessage", Answer::Ok().Delay(30s).ForChat("-100"));
    problem();
    flush();
    const auto calls = bot_->Calls("sendMessage");
    ASSERT_EQ(calls.size(), 2u);
    auto arrival = [&](std::string_view chat) {
        for (const fakebot::Call& call : calls) {
            if (call.String("chat_id") == chat) {
                return call.at;
            }
        }
        return std::chrono::steady_clock::time_point{};
    };
    // Both sends started together (one after the other they would be the client's 5-second
    // timeout apart); the one that hung was given up at that timeout.
    EXPECT_LT(arrival("-200") - arrival("-100"), 3s);
    EXPECT_LT(arrival("-100") - arrival("-200"), 3s);
    EXPECT_EQ(store_.Get("c-down")->LastError, "");
    EXPECT_TRUE(store_.Get("c-any")->LastError.starts_with(
        "no se pudo llegar a Telegram; se reintenta solo — "))
        << store_.Get("c-any")->LastError;
    // The hung message stays queued for a retry after the backoff, counted from the 5 s at which
    // the client gave up.
    bot_->Reset();
    flush(30s);
    EXPECT_EQ(sent("-100").size(), 0u);
    flush(5s);
    EXPECT_EQ(sent("-100").size(), 1u);
}

TEST_F(DeliveryTest, QueuesOfGoneOrUnusableChannelsAreDropped) {
    bot_->Script("sendMessage", Answer::Fail(502, "Bad Gateway").Times(2));
    problem();
    flush();
    ASSERT_EQ(bot_->Calls("sendMessage").size(), 2u);
    // Disabled and deleted: the queued messages go, uncounted.
    store_.Put(channel("c-any", kTenant, "-100", "any", false));
    store_.Remove("c-down");
    flush(30s);
    store_.Put(channel("c-any", kTenant, "-100"));
    store_.Put(channel("c-down", kTenant, "-200", "down"));
    flush(30s);
    EXPECT_EQ(bot_->Calls("sendMessage").size(), 2u);
    EXPECT_EQ(notifier_->Dropped(), 0u);

    auto recordedFor = [&](std::string_view id) {
        auto deliveries = store_.Deliveries();
        return std::count_if(deliveries.begin(), deliveries.end(),
                             [&](const auto& delivery) { return delivery.id == id; });
    };
    const auto odd_before = recordedFor("c-down");
    // A token that cannot be read back, or a kind the client does not know: nothing is sent,
    // the reason is recorded (token) or warned once, and the queue goes.
    pgstore::ChannelConfig sealed = channel("c-any", kTenant, "-100");
    sealed.Secret.clear();
    sealed.SecretError = "no pude descifrar el token: ¿cambió TELVORA_SECRET_KEY?";
    store_.Put(sealed);
    pgstore::ChannelConfig odd = channel("c-down", kTenant, "-200");
    odd.Kind = "sms";
    store_.Put(odd);
    problem();
    flush();
    problem();
    flush(30s);
    EXPECT_EQ(bot_->Calls("sendMessage").size(), 2u);
    EXPECT_EQ(store_.Get("c-any")->LastError, sealed.SecretError);
    EXPECT_EQ(recordedFor("c-down"), odd_before);
    const std::vector<std::string> lines = warnings();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "aviso: notify: el canal c-any del cliente Canal 9 no se puede usar: no "
                         "pude descifrar el token: ¿cambió TELVORA_SECRET_KEY?"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "aviso: notify: el canal c-down del cliente Canal 9 no se puede usar: "
                         "chat: tipo de canal desconocido: \"sms\""),
              1);
}

TEST_F(DeliveryTest, UnreadableChannelsKeepTheAlerts) {
    store_.FailList(platform::Error::New("pgstore: conexión: rechazada"));
    problem();
    flush();
    flush(30s);
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "aviso: notify: no pude leer los canales: pgstore: conexión: rechazada",
                  "aviso: notify: no pude leer los canales: pgstore: conexión: rechazada"}));
    store_.FailList(std::nullopt);
    flush(30s);
    ASSERT_EQ(sent("-100").size(), 1u);
    EXPECT_TRUE(sent("-100")[0].starts_with("<b>🔴 CAÍDO · s0</b>"));

    // A delivery that cannot be recorded is warned once per channel.
    store_.FailRecord(platform::Error::New("sin permiso"));
    problem();
    flush(1s);
    problem();
    flush(1s);
    const std::vector<std::string> lines = warnings();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "aviso: notify: no pude asentar la entrega del canal c-any: sin permiso"),
              1);
}

TEST_F(DeliveryTest, TestMessage) {
    make({.agent_timeout = 90s}, true);
    pgstore::ChannelConfig c = channel("c-any", kTenant, "-100");
    ASSERT_TRUE(notifier_->SendTest(ctx_, c));
    ASSERT_EQ(sent("-100").size(), 1u);
    EXPECT_EQ(sent("-100")[0],
              "<b>✅ telvora — prueba de avisos</b>\n"
              "Si estás leyendo esto, el canal quedó configurado.\n"
              "Cliente: <b>Canal 9</b>\n"
              "Umbral: <b>cualquier problema (incluye DEGRADADO)</b>\n"
              "Cadencia: <b>avisa si dura más de 3 min · agrupa 30 s · recuerda cada 4 h</b>\n"
              "Agentes: <b>avisa si uno deja de reportar más de 4 min</b>\n"
              "<a href=\"https://tablero.example\">telvora</a>");
    EXPECT_EQ(store_.LastOutcome("c-any"), "");

    // Outages only, no reminders, no dead-man switch.
    make({.repeat = 0s});
    c.AlarmOn = "down";
    ASSERT_TRUE(notifier_->SendTest(ctx_, c));
    EXPECT_NE(sent("-100")[1].find("Umbral: <b>solo cortes (CAÍDO / DETENIDO)</b>\n"
                                   "Cadencia: <b>avisa si dura más de 3 min · agrupa 30 s · "
                                   "recuerda sin recordatorio</b>\n<a "),
              std::string::npos)
        << sent("-100")[1];

    // A refusal comes back with its hint, and is recorded.
    bot_->Script("sendMessage", Answer::Fail(403, "Forbidden: bot was kicked from the group chat"));
    platform::Status refused = notifier_->SendTest(ctx_, c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              "el bot no está en el grupo: agregalo de nuevo — HTTP 403: Forbidden: bot was "
              "kicked from the group chat");
    EXPECT_EQ(store_.LastOutcome("c-any"), refused.error().Text());

    // A group that became a supergroup: stored, and the test goes there.
    bot_->Script("sendMessage",
                 Answer::Fail(400, "Bad Request: group chat was upgraded to a supergroup chat",
                              R"({"migrate_to_chat_id":-1001555})"));
    ASSERT_TRUE(notifier_->SendTest(ctx_, c));
    EXPECT_EQ(sent("-1001555").size(), 1u);
    EXPECT_EQ(store_.Get("c-any")->Target, "-1001555");
    EXPECT_EQ(store_.LastOutcome("c-any"), "");
}

class FakeSeer final : public ChatSeer {
public:
    bool Polling(std::string_view token) override { return token == polled; }
    std::vector<chat::Chat> SeenChats(std::string_view) override {
        return {{"-1001", "Operaciones", "supergroup"}};
    }
    std::string polled;
};

TEST_F(DeliveryTest, DiscoverAsksTheBotWhenItPollsTheToken) {
    bot_->PushUpdate(
        R"({"message":{"chat":{"id":-42,"title":"Sala de control","type":"group"},"text":"x"}})");
    auto found = notifier_->Discover(ctx_, kToken);
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->Me.Username, fakebot::kBotUsername);
    ASSERT_EQ(found->Chats.size(), 1u);
    EXPECT_EQ(found->Chats[0].ID, "-42");
    EXPECT_EQ(bot_->Calls("getUpdates").size(), 1u);

    FakeSeer seer;
    seer.polled = kToken;
    notifier_->SetChatSeer(&seer);
    found = notifier_->Discover(ctx_, kToken);
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->Me.ID, fakebot::kBotID);
    ASSERT_EQ(found->Chats.size(), 1u);
    EXPECT_EQ(found->Chats[0].Title, "Operaciones");
    EXPECT_EQ(bot_->Calls("getUpdates").size(), 1u);

    // Another token is not the bot's: read from Telegram.
    seer.polled = "999:other";
    ASSERT_TRUE(notifier_->Discover(ctx_, kToken));
    EXPECT_EQ(bot_->Calls("getUpdates").size(), 2u);

    bot_->Script("getMe", Answer::Fail(401, "Unauthorized"));
    auto refused = notifier_->Discover(ctx_, kToken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              "el token no es válido (¿se revocó en @BotFather?) — HTTP 401: Unauthorized");
}

TEST_F(DeliveryTest, RunFlushesEveryPeriodAndStopsWhenCancelled) {
    make({.for_dur = 0s, .flush = 100ms});
    problem();
    platform::CancelSource cancel;
    std::jthread loop([&] { notifier_->Run(cancel.context()); });
    EXPECT_TRUE(bot_->WaitForCalls("sendMessage", 2));
    cancel.Cancel();
    const auto asked = std::chrono::steady_clock::now();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

    // The first flush comes one period after the start, and a stop request ends the wait.
    make({.for_dur = 0s, .flush = 1h});
    problem();
    bot_->Reset();
    std::jthread waiting([&](std::stop_token stop) { notifier_->Run(ctx_, stop); });
    std::this_thread::sleep_for(300ms);
    waiting.request_stop();
    const auto stopped = std::chrono::steady_clock::now();
    waiting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    EXPECT_TRUE(bot_->Calls("sendMessage").empty());
}

TEST_F(DeliveryTest, RetriesKeepTheirBackOffWhenFlushesJitter) {
    store_.Remove("c-down");
    bot_->Script("sendMessage", Answer::Fail(502, "Bad Gateway").Times(0));
    problem();
    // Each flush reads the clock a few milliseconds before a whole period has passed.
    std::vector<Duration> tries;
    Duration elapsed = 0s;
    for (int i = 0; i < 26; ++i) {
        const std::size_t before = bot_->Calls("sendMessage").size();
        notifier_->Flush(ctx_);
        if (bot_->Calls("sendMessage").size() > before) {
            tries.push_back(elapsed);
        }
        clock_.Advance(30s - 5ms);
        elapsed += 30s - 5ms;
    }
    std::vector<long> gaps;
    for (std::size_t i = 1; i < tries.size(); ++i) {
        gaps.push_back(std::chrono::round<std::chrono::seconds>(tries[i] - tries[i - 1]).count());
    }
    EXPECT_EQ(gaps, (std::vector<long>{30, 60, 120, 240, 300}));
}

// A channel that hears only of outages hears a problem that was milder first as an opening.
TEST_F(DeliveryTest, OutagesOnlyChannelsHearAWorseningAsTheOpening) {
    transition("s", Health::kDegraded);
    flush();
    ASSERT_EQ(sent("-100").size(), 1u);
    EXPECT_TRUE(sent("-200").empty());
    clock_.Advance(30s);
    transition("s", Health::kDown);
    flush();
    ASSERT_EQ(sent("-100").size(), 2u);
    EXPECT_TRUE(sent("-100")[1].starts_with("<b>🔺 EMPEORÓ a CAÍDO · s</b>")) << sent("-100")[1];
    ASSERT_EQ(sent("-200").size(), 1u);
    EXPECT_TRUE(sent("-200")[0].starts_with("<b>🔴 CAÍDO · s</b>")) << sent("-200")[0];
    clock_.Advance(30s);
    transition("s", Health::kReceiving);
    flush();
    EXPECT_TRUE(sent("-200").back().starts_with("<b>✅ RESUELTO · s</b>")) << sent("-200").back();
}

}  // namespace
}  // namespace telvora::hub::alerts
