/*
 * Pins down the Telegram client from the outside, moving from pure functions to real HTTP. The
 * first tests call validation, rendering and error texts directly. The AgainstFake tests then
 * start a local fake Bot API for each test, script its answers, call a Telegram built on a shared
 * Client, and check both the returned value and the requests the fake recorded. The remaining
 * tests cover calls that get no answer and the settings taken from the process environment.
 * Scripted answers are used up in order by later calls, so a script has to be set just before the
 * call it is meant for.
 */
#include "internal/notify/chat/chat.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "internal/platform/text.h"
#include "tests/support/fakebot.h"

namespace telvora::chat {
namespace {

using fakebot::Answer;
using fakebot::FakeBot;
using namespace std::chrono_literals;

// Nine digits, a colon and 34 characters, which lies within the limits the ValidateToken cases
// set. The NoAnswer test spells out both halves again on its own, because it searches error texts
// for each of them.
const std::string kToken = "123456789:AATpnCkcBZ1bPZJorTmqgTVk0K8ZXKZltv";

// Counts pieces, not bytes: repeat("ñ", 3) is three code points but six bytes. The length tests
// need this to tell a cut made in characters from one made in bytes. A count of zero gives an
// empty string.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t index = 0; index < count; ++index) {
        out.append(piece);
    }
    return out;
}

// ---- validation ------------------------------------------------------------------------------

TEST(ValidateTarget, AcceptsNumbersAndChannelNamesOnly) {
    // The refusal text is taken from a real call and reused as the expected text for the other
    // malformed targets. Only its beginning is fixed here, so the rest of the wording can change
    // without touching the table.
    const std::string invalid = ValidateTarget("telegram", "x").error().Text();
    EXPECT_TRUE(
        invalid.starts_with("chat_id inválido: es un número (los grupos empiezan con -100…)"))
        << invalid;
    struct Case {
        std::string_view name;
        std::string target;
        std::string want;  // empty: accepted
    };
    // The pairs sit on each side of a limit: 20 digits pass and 21 fail, and "@a" plus 31 letters
    // is a name of 32 and passes while one letter more fails. Blanks around a target are ignored,
    // so a target of blanks alone counts as missing and gets the same message as an empty one.
    const Case cases[] = {
        {"supergroup of 13 digits", "-1001234567890", ""},
        {"positive of 5 digits", "12345", ""},
        {"channel name of 14", "@telvora_alerts", ""},
        {"blanks around", "  \t-42\n", ""},
        {"20 digits", std::string(20, '9'), ""},
        {"name of 32", "@a" + std::string(31, 'b'), ""},
        {"name of 4", "@abcd", invalid},
        {"name starting with a digit", "@1abcde", invalid},
        {"name of 33", "@a" + std::string(32, 'b'), invalid},
        {"21 digits", std::string(21, '1'), invalid},
        {"minus alone", "-", invalid},
        {"two minus", "--12", invalid},
        {"digits and letters", "12a45", invalid},
        {"person by user name with a dot", "@juan.perez", invalid},
        {"blanks only", "   ", "falta el chat_id de Telegram"},
        {"empty", "", "falta el chat_id de Telegram"},
    };
    for (const Case& c : cases) {
        const auto status = ValidateTarget("telegram", c.target);
        // An accepted target is turned into an empty string, so one comparison checks both the
        // verdict and the exact message.
        EXPECT_EQ(status ? "" : status.error().Text(), c.want) << c.name;
    }
}

TEST(ValidateToken, AcceptsTheBotFatherForm) {
    const std::string invalid =
        "token inválido: tiene la forma 123456789:AA… (copialo entero de @BotFather)";
    struct Case {
        std::string_view name;
        std::string token;
        bool ok;
    };
    // Accepts 5 to 20 digits, a colon, then 30 to 64 letters, digits, "-" or "_". The longest good
    // case repeats a 4-character piece 16 times, which is exactly 64; the bad cases step one past
    // each limit.
    const Case cases[] = {
        {"typical", kToken, true},
        {"blanks around", "  " + kToken + "\n", true},
        {"5 digits, 30 characters", "12345:" + std::string(30, 'a'), true},
        {"20 digits, 64 with - and _", std::string(20, '1') + ":" + repeat("a-_B", 16), true},
        {"4 digits", "1234:" + std::string(30, 'a'), false},
        {"21 digits", std::string(21, '1') + ":" + std::string(30, 'a'), false},
        {"29 characters", "12345:" + std::string(29, 'a'), false},
        {"65 characters", "12345:" + std::string(65, 'a'), false},
        {"a dot", "12345:" + std::string(29, 'a') + ".", false},
        {"no colon", "12345" + std::string(30, 'a'), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        const auto status = ValidateToken(c.token);
        EXPECT_EQ(status.ok(), c.ok) << c.name;
        if (!status) {
            // Every refused token gives the same whole sentence, the empty one included, unlike
            // targets, where an empty one has its own message.
            EXPECT_EQ(status.error().Text(), invalid) << c.name;
        }
    }
}

TEST(New, BuildsTelegramAndRefusesOtherKinds) {
    auto channel = New("telegram", "-100123", kToken);
    ASSERT_TRUE(channel);
    EXPECT_EQ((*channel)->Kind(), "telegram");
    EXPECT_EQ((*channel)->ChatID, "-100123");
    EXPECT_EQ((*channel)->Token, kToken);

    // The line break in the kind shows that the error quotes it: the text must contain a backslash
    // and an "n", so a strange kind cannot split a log line. Is must still find the sentinel
    // underneath the added text.
    auto other = New("mail\n", "x", kToken);
    ASSERT_FALSE(other);
    EXPECT_TRUE(platform::Is(other.error(), ErrUnknownKind));
    EXPECT_EQ(other.error().Text(), "chat: tipo de canal desconocido: \"mail\\n\"");
    // "12345" is a good Telegram target, so the refusal can only come from the kind.
    const auto target = ValidateTarget("slack", "12345");
    ASSERT_FALSE(target);
    EXPECT_TRUE(platform::Is(target.error(), ErrUnknownKind));
}

// ---- rendering -------------------------------------------------------------------------------

TEST(Render, CutsInCodePointsAndEscapes) {
    // Two-byte letters show a cut made in bytes.
    const auto text = [](std::size_t count) { return repeat("ñ", count); };
    // The ellipsis counts toward the limit: cut(200) is 199 letters plus "…", 200 code points in
    // all. The count must be at least 1, since count - 1 is unsigned and would wrap at zero.
    const auto cut = [&](std::size_t count) { return text(count - 1) + "…"; };
    struct Case {
        std::string_view name;
        Message message;
        std::string want;
    };
    // The parts come in a fixed order, title, body, fields, link, joined by single line breaks,
    // and an empty part leaves no blank line behind. Each length limit (200 for the title, 3000
    // for the body, 300 for a field's name and for its value) is tried exactly at the limit and
    // one over it.
    const Case cases[] = {
        {"title alone", {"Caída", "", {}, ""}, "<b>Caída</b>"},
        {"title and link",
         {"T", "", {}, "https://hub.example/?a=1&b=<2>"},
         "<b>T</b>\n<a href=\"https://hub.example/?a=1&amp;b=&lt;2&gt;\">telvora</a>"},
        {"escaped title, quotes kept",
         {R"(a & b <c> "d" 'e')", "", {}, ""},
         R"(<b>a &amp; b &lt;c&gt; "d" 'e'</b>)"},
        {"every part",
         {"T", "línea 1\nlínea <2>", {{"Canal", "A&B"}, {"Desde", "10:00"}}, "u"},
         "<b>T</b>\nlínea 1\nlínea &lt;2&gt;\nCanal: <b>A&amp;B</b>\nDesde: <b>10:00</b>\n"
         "<a href=\"u\">telvora</a>"},
        {"title of 200 whole", {text(200), "", {}, ""}, "<b>" + text(200) + "</b>"},
        {"title of 201 cut", {text(201), "", {}, ""}, "<b>" + cut(200) + "</b>"},
        {"body of 3000 whole", {"T", text(3000), {}, ""}, "<b>T</b>\n" + text(3000)},
        {"body of 3001 cut", {"T", text(3001), {}, ""}, "<b>T</b>\n" + cut(3000)},
        {"field of 300 whole",
         {"T", "", {{text(300), text(300)}}, ""},
         "<b>T</b>\n" + text(300) + ": <b>" + text(300) + "</b>"},
        {"field of 301 cut",
         {"T", "", {{text(301), text(301)}}, ""},
         "<b>T</b>\n" + cut(300) + ": <b>" + cut(300) + "</b>"},
        // The cut counts characters before escaping: & stays one character.
        {"cut before escaping",
         {repeat("&", 201), "", {}, ""},
         "<b>" + repeat("&amp;", 199) + "…</b>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Render(c.message), c.want) << c.name;
    }
    // Each character is escaped once: the "&" of a produced "&lt;" must not be turned into
    // "&amp;lt;". Both kinds of quote pass through untouched.
    EXPECT_EQ(EscapeHTML(R"(<a href="x">&'</a>)"), R"(&lt;a href="x"&gt;&amp;'&lt;/a&gt;)");
}

// ---- Error -----------------------------------------------------------------------------------

Error apiError(int status, std::string desc) {
    // Api keeps its default of true and Code stays 0, so the texts and hints expected in the table
    // have to come from Status and Desc, or from Cause when one is set.
    Error error;
    error.Status = status;
    error.Desc = std::move(desc);
    return error;
}

TEST(Error, TextTemporaryAndHint) {
    struct Case {
        std::string_view name;
        Error error;
        std::string text;
        bool temporary;
        std::string hint;
    };
    // With Status 0 the text must be that of the cause, not "HTTP 0".
    Error no_answer = apiError(0, "");
    no_answer.Cause = platform::Error::New("Post: connection refused");
    // The order in which the hint is chosen matters: "chat not found" under a 404 still blames the
    // token, while the same words under a 400 blame the chat_id. Descriptions are matched without
    // regard to case. A 500 is temporary yet has no hint, and a 200 that was not ok is neither
    // temporary nor explained.
    const Case cases[] = {
        {"no answer", no_answer, "Post: connection refused", true,
         "no se pudo llegar a Telegram; se reintenta solo"},
        {"revoked token", apiError(401, "Unauthorized"), "HTTP 401: Unauthorized", false,
         "el token no es válido (¿se revocó en @BotFather?)"},
        {"404 before the description", apiError(404, "Not Found: chat not found"),
         "HTTP 404: Not Found: chat not found", false,
         "el token no es válido (¿se revocó en @BotFather?)"},
        {"kicked", apiError(403, "Forbidden: bot was kicked from the group chat"),
         "HTTP 403: Forbidden: bot was kicked from the group chat", false,
         "el bot no está en el grupo: agregalo de nuevo"},
        {"not a member, any case", apiError(403, "Forbidden: bot is NOT A MEMBER of the channel"),
         "HTTP 403: Forbidden: bot is NOT A MEMBER of the channel", false,
         "el bot no está en el grupo: agregalo de nuevo"},
        {"chat not found", apiError(400, "Bad Request: chat not found"),
         "HTTP 400: Bad Request: chat not found", false,
         "el chat no existe o el bot nunca estuvo ahí: revisá el chat_id"},
        {"blocked", apiError(403, "Forbidden: bot was blocked by the user"),
         "HTTP 403: Forbidden: bot was blocked by the user", false, "la persona bloqueó al bot"},
        {"rights", apiError(400, "Bad Request: not enough rights to send text messages"),
         "HTTP 400: Bad Request: not enough rights to send text messages", false,
         "el bot no tiene permiso para escribir en ese grupo o canal"},
        {"webhook", apiError(409, "Conflict: can't use getUpdates method while webhook is active"),
         "HTTP 409: Conflict: can't use getUpdates method while webhook is active", false,
         "el bot tiene un webhook activo (lo usa otra aplicación): usá un bot propio para los "
         "avisos"},
        {"slow down", apiError(429, ""), "HTTP 429", true,
         "Telegram pidió bajar el ritmo; se reintenta solo"},
        {"server error", apiError(500, ""), "HTTP 500", true, ""},
        {"2xx not ok", apiError(200, "weird"), "HTTP 200: weird", false, ""},
        {"plain", Error::Plain("respuesta inesperada de getMe"), "respuesta inesperada de getMe",
         false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.Text(), c.text) << c.name;
        EXPECT_EQ(c.error.Temporary(), c.temporary) << c.name;
        EXPECT_EQ(c.error.Hint(), c.hint) << c.name;
    }
}

// ---- against the fake Bot API ----------------------------------------------------------------

class AgainstFake : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = FakeBot::Start();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use bot_
        // without checking it.
        ASSERT_TRUE(started) << started.error().Text();
        bot_ = std::move(*started);
        // The added slash is deliberate: the client has to strip it, or every request of these
        // tests would go to a path with a double slash. The other options keep their defaults, a
        // 10-second bound and reused connections.
        client_ = std::make_shared<Client>(ClientOptions{.base_url = bot_->BaseURL() + "/"});
    }

    // Each call builds a new Telegram around the same client_, so connections survive from one
    // call to the next although the sender does not.
    Telegram telegram(std::string chat_id = "-1001234567890") const {
        return Telegram(kToken, std::move(chat_id), client_);
    }

    // The one call the fake saw.
    fakebot::Call only(std::string_view method) const {
        auto calls = bot_->Calls(method);
        // A fatal assertion is not possible in a function that returns a value. A wrong count is
        // therefore only recorded, and an empty Call is returned so that front() is not used on an
        // empty list.
        EXPECT_EQ(calls.size(), 1u) << method;
        return calls.empty() ? fakebot::Call{} : calls.front();
    }

    // The tests that shorten ClientOptions::timeout depend on this context having no deadline,
    // because the client's own bound applies only then.
    platform::Context ctx_ = platform::Context::Background();
    // Declared before client_ and so destroyed after it, since members are destroyed in reverse
    // order: the fixture lets go of its client while the server is still there.
    std::unique_ptr<FakeBot> bot_;
    std::shared_ptr<Client> client_;
};

TEST_F(AgainstFake, SendPostsTheRenderedMessage) {
    const Message message{"Caída <1>", "cuerpo", {{"Canal", "A"}}, "https://hub/x"};
    ASSERT_TRUE(telegram().Send(ctx_, message));
    const auto call = only("sendMessage");
    EXPECT_EQ(call.token, kToken);
    EXPECT_EQ(call.String("chat_id"), "-1001234567890");
    // Compared with Render's own output, so this test covers only how a message is put on the
    // wire; the layout is fixed by the Render tests.
    EXPECT_EQ(call.String("text"), Render(message));
    EXPECT_EQ(call.String("parse_mode"), "HTML");
    EXPECT_EQ(call.Bool("disable_web_page_preview"), true);
}

TEST_F(AgainstFake, ReplyCutsItsTextAndSendsTheKeyboardOnlyWhenThereIsOne) {
    const Keyboard keyboard{{{"Sí", "yes:1"}, {"No", "no:1"}}, {{"<Ver>", "see"}}};
    // The prefix is 14 code points, so the text has 4014 and must shrink to 3999 plus the
    // ellipsis. The second call sends exactly 4000, which has to go out whole.
    ASSERT_TRUE(telegram().Reply(ctx_, "42", "<b>hola</b> & " + repeat("é", 4000), keyboard));
    ASSERT_TRUE(telegram().Reply(ctx_, "42", repeat("é", 4000), {}));
    const auto calls = bot_->Calls("sendMessage");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].String("chat_id"), "42");
    // Caller's HTML is sent as it is, cut to 4000 code points.
    const std::string text = *calls[0].String("text");
    EXPECT_TRUE(text.starts_with("<b>hola</b> & é")) << text.substr(0, 40);
    EXPECT_EQ(platform::RuneCount(text), 4000u);
    EXPECT_TRUE(text.ends_with("é…"));
    EXPECT_EQ(calls[0].String("parse_mode"), "HTML");
    EXPECT_EQ(calls[0].Bool("disable_web_page_preview"), true);
    // Param is compared as raw JSON, so the nesting of rows and the order of keys count too, and
    // "<Ver>" must arrive unescaped: button texts are not HTML.
    EXPECT_EQ(
        calls[0].Param("reply_markup"),
        R"({"inline_keyboard":[[{"text":"Sí","callback_data":"yes:1"},)"
        R"({"text":"No","callback_data":"no:1"}],[{"text":"<Ver>","callback_data":"see"}]]})");
    EXPECT_EQ(calls[1].String("text"), repeat("é", 4000));
    // Without buttons the parameter is left out altogether instead of being sent as an empty
    // keyboard.
    EXPECT_EQ(calls[1].Param("reply_markup"), "");
}

TEST_F(AgainstFake, SmallOperationsSendTheirParameters) {
    ASSERT_TRUE(telegram().AnswerCallback(ctx_, "cb-77"));
    EXPECT_EQ(only("answerCallbackQuery").String("callback_query_id"), "cb-77");

    ASSERT_TRUE(
        telegram().SetCommands(ctx_, {{"estado", "Estado de la flota"}, {"ayuda", "Ayuda"}}));
    EXPECT_EQ(only("setMyCommands").Param("commands"),
              R"([{"command":"estado","description":"Estado de la flota"},)"
              R"({"command":"ayuda","description":"Ayuda"}])");

    auto me = telegram().Me(ctx_);
    ASSERT_TRUE(me) << me.error().Text();
    EXPECT_EQ(me->ID, fakebot::kBotID);
    EXPECT_EQ(me->Username, fakebot::kBotUsername);
    EXPECT_EQ(me->Name, fakebot::kBotName);
    // A method without parameters still posts an empty JSON object.
    EXPECT_EQ(only("getMe").body, "{}");
}

TEST_F(AgainstFake, SetProfileSetsBothTextsCutAndStopsAtTheFirstFailure) {
    // Both texts are one over their limits of 512 and 120. As in Render, the ellipsis is part of
    // the limit, so 511 and 119 letters remain.
    ASSERT_TRUE(telegram().SetProfile(ctx_, repeat("d", 513), repeat("s", 121), "es"));
    ASSERT_TRUE(telegram().SetProfile(ctx_, "larga", "corta", ""));
    const auto longs = bot_->Calls("setMyDescription");
    const auto shorts = bot_->Calls("setMyShortDescription");
    ASSERT_EQ(longs.size(), 2u);
    ASSERT_EQ(shorts.size(), 2u);
    EXPECT_EQ(longs[0].String("description"), repeat("d", 511) + "…");
    EXPECT_EQ(longs[0].String("language_code"), "es");
    EXPECT_EQ(shorts[0].String("short_description"), repeat("s", 119) + "…");
    EXPECT_EQ(shorts[0].String("language_code"), "es");
    // An empty language code is omitted, not sent as an empty string.
    EXPECT_EQ(longs[1].Param("language_code"), "");
    EXPECT_EQ(shorts[1].Param("language_code"), "");
    // The long description goes first. The failure case below relies on this order: when the first
    // call fails, the second must not be made.
    EXPECT_EQ(bot_->Calls()[0].method, "setMyDescription");

    // Forgets the calls recorded so far; otherwise the two earlier setMyShortDescription calls
    // would still be there for the last check.
    bot_->Reset();
    bot_->Script("setMyDescription", Answer::Fail(400, "Bad Request: description is too long"));
    const auto failed = telegram().SetProfile(ctx_, "larga", "corta", "");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Status, 400);
    EXPECT_TRUE(bot_->Calls("setMyShortDescription").empty());
}

TEST_F(AgainstFake, AnswersBecomeErrorsWithEveryField) {
    // Well over 200 characters, so the error has to shorten it. Here the ellipsis comes on top of
    // the 200 characters kept, unlike the cuts made in outgoing texts.
    const std::string html = "<html><head><title>502 Bad Gateway</title></head><body>" +
                             repeat("<p>upstream failed</p>", 20) + "</body></html>";
    struct Case {
        std::string_view name;
        Answer answer;
        int status;
        int code;
        std::string desc;
        platform::Duration retry_after;
        std::string migrate_to;
        bool temporary;
        std::string hint;
    };
    // Status is the HTTP status while Code comes from the answer's body, so it is 0 for a proxy
    // page or a body that names no code. Success needs both a 2xx status and "ok":true: either one
    // alone ends up as an error. When the body offers no description, the trimmed body itself
    // becomes Desc. A negative retry_after counts as none.
    const Case cases[] = {
        {"slow down", Answer::Fail(429, "Too Many Requests: retry after 7", R"({"retry_after":7})"),
         429, 429, "Too Many Requests: retry after 7", 7s, "", true,
         "Telegram pidió bajar el ritmo; se reintenta solo"},
        {"group became a supergroup",
         Answer::Fail(400, "Bad Request: group chat was upgraded to a supergroup chat",
                      R"({"migrate_to_chat_id":-1001987654321})"),
         400, 400, "Bad Request: group chat was upgraded to a supergroup chat", 0s,
         "-1001987654321", false, ""},
        {"kicked", Answer::Fail(403, "Forbidden: bot was kicked from the group chat"), 403, 403,
         "Forbidden: bot was kicked from the group chat", 0s, "", false,
         "el bot no está en el grupo: agregalo de nuevo"},
        {"proxy page", Answer::Raw(502, "\n  " + html + "\n"), 502, 0, html.substr(0, 200) + "…",
         0s, "", true, ""},
        {"revoked", Answer::Fail(401, "Unauthorized"), 401, 401, "Unauthorized", 0s, "", false,
         "el token no es válido (¿se revocó en @BotFather?)"},
        {"webhook", Answer::Fail(409, "Conflict: terminated by other getUpdates request"), 409, 409,
         "Conflict: terminated by other getUpdates request", 0s, "", false,
         "el bot tiene un webhook activo (lo usa otra aplicación): usá un bot propio para los "
         "avisos"},
        {"200 not ok", Answer::Raw(200, R"({"ok":false,"description":"odd"})", "application/json"),
         200, 0, "odd", 0s, "", false, ""},
        {"200 not JSON", Answer::Raw(200, "  hola  ", "text/plain"), 200, 0, "hola", 0s, "", false,
         ""},
        {"ok without 2xx", Answer::Raw(500, R"({"ok":true,"result":true})", "application/json"),
         500, 0, R"({"ok":true,"result":true})", 0s, "", true, ""},
        {"negative retry ignored", Answer::Fail(429, "Too Many Requests", R"({"retry_after":-3})"),
         429, 429, "Too Many Requests", 0s, "", true,
         "Telegram pidió bajar el ritmo; se reintenta solo"},
    };
    for (const Case& c : cases) {
        // Scripted inside the loop because the answer serves only the next sendMessage.
        bot_->Script("sendMessage", c.answer);
        const auto sent = telegram().Send(ctx_, Message{"T", "", {}, ""});
        ASSERT_FALSE(sent) << c.name;
        const Error& error = sent.error();
        EXPECT_TRUE(error.Api) << c.name;
        EXPECT_EQ(error.Status, c.status) << c.name;
        EXPECT_EQ(error.Code, c.code) << c.name;
        EXPECT_EQ(error.Desc, c.desc) << c.name;
        EXPECT_EQ(error.RetryAfter, c.retry_after) << c.name;
        EXPECT_EQ(error.MigrateTo, c.migrate_to) << c.name;
        EXPECT_EQ(error.Temporary(), c.temporary) << c.name;
        EXPECT_EQ(error.Hint(), c.hint) << c.name;
        // An answer did arrive in every case, so there is no underlying cause to report.
        EXPECT_FALSE(error.Cause.has_value()) << c.name;
    }
}

TEST_F(AgainstFake, AHugeAnswerIsCutNotReadWhole) {
    // Ten MiB. The client stops reading early, so the JSON it holds is incomplete and cannot count
    // as a success even though the status is 200.
    bot_->Script("sendMessage", Answer::Huge(10 << 20));
    const auto sent = telegram().Send(ctx_, Message{"T", "", {}, ""});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Status, 200);
    // The JSON before the filler is 21 characters long, so 179 "x" complete the 200 that are kept
    // before the ellipsis.
    EXPECT_EQ(sent.error().Desc,
              std::string(R"({"ok":true,"result":")") + std::string(200 - 21, 'x') + "…");
    // The client still works afterwards.
    EXPECT_TRUE(telegram().Send(ctx_, Message{"T", "", {}, ""}));
}

TEST_F(AgainstFake, UpdatesAreFlattened) {
    bot_->PushUpdate(R"({"update_id":10,"message":{"message_id":1,
        "from":{"id":555,"is_bot":false,"first_name":"Ana","username":"ana_ops"},
        "chat":{"id":555,"type":"private","first_name":"Ana"},"text":"/estado"}})");
    bot_->PushUpdate(R"({"update_id":11,"message":{"message_id":2,
        "from":{"id":556,"first_name":"Beto"},
        "chat":{"id":-1001234567890,"type":"supergroup","title":"Guardia"},"text":"hola"}})");
    bot_->PushUpdate(R"({"update_id":12,"callback_query":{"id":"cb-1","data":"ack:5",
        "from":{"id":557,"first_name":"Caro","username":"caro"},
        "message":{"message_id":3,"chat":{"id":-42,"type":"group","title":"NOC"}}}})");
    bot_->PushUpdate(R"({"update_id":13,"my_chat_member":{"chat":{"id":-43,"type":"group",
        "title":"Nuevo"},"from":{"id":558,"first_name":"Dani"}}})");
    // This kind is not in allowed_updates, but if one arrives it must keep its place in the list.
    bot_->PushUpdate(R"({"update_id":14,"edited_message":{"chat":{"id":9,"type":"private"}}})");
    bot_->PushUpdate(R"({"update_id":15,"callback_query":{"id":"cb-2","data":"x",
        "from":{"id":559,"first_name":"Eva"}}})");
    // A group upgraded to a supergroup: a notice in each of the two chats.
    bot_->PushUpdate(R"({"update_id":16,"message":{"message_id":4,"from":{"id":560,
        "first_name":"Fede"},"chat":{"id":-44,"type":"group","title":"Vieja"},
        "migrate_to_chat_id":-1009876543210}})");
    bot_->PushUpdate(R"({"update_id":17,"message":{"message_id":1,"from":{"id":560,
        "first_name":"Fede"},"chat":{"id":-1009876543210,"type":"supergroup","title":"Vieja"},
        "migrate_from_chat_id":-44}})");

    // The Bot API takes whole seconds, so 2900 ms is sent as 2, rounded down.
    auto updates = telegram().Updates(ctx_, 10, 2900ms);
    ASSERT_TRUE(updates) << updates.error().Text();
    const auto call = only("getUpdates");
    EXPECT_EQ(call.Int("offset"), 10);
    EXPECT_EQ(call.Int("timeout"), 2);
    EXPECT_EQ(call.Param("allowed_updates"), R"(["message","callback_query","my_chat_member"])");

    // Chat and user ids become decimal strings. A private chat takes its title from the person's
    // name, From prefers "@username" over the first name, and a button press puts its data in
    // Text. A membership change leaves the sender out. Updates 14 and 15 have nothing usable but
    // are still returned with their ID, so a caller can move its offset past them instead of
    // receiving them again.
    const std::vector<Update> want = {
        {10, "555", "private", "Ana", "/estado", "@ana_ops", "555", "", "", ""},
        {11, "-1001234567890", "supergroup", "Guardia", "hola", "Beto", "556", "", "", ""},
        {12, "-42", "group", "NOC", "ack:5", "@caro", "557", "cb-1", "", ""},
        {13, "-43", "group", "Nuevo", "", "", "", "", "", ""},
        {14, "", "", "", "", "", "", "", "", ""},
        {15, "", "", "", "", "", "", "", "", ""},
        {16, "-44", "group", "Vieja", "", "Fede", "560", "", "-1009876543210", ""},
        {17, "-1009876543210", "supergroup", "Vieja", "", "Fede", "560", "", "", "-44"},
    };
    // Fatal, because the loop indexes both lists by the same position.
    ASSERT_EQ(updates->size(), want.size());
    for (std::size_t index = 0; index < want.size(); ++index) {
        // Update has no equality operator, so it is compared field by field, which also shows
        // which field differs.
        const Update& got = (*updates)[index];
        const Update& expected = want[index];
        EXPECT_EQ(got.ID, expected.ID) << index;
        EXPECT_EQ(got.ChatID, expected.ChatID) << index;
        EXPECT_EQ(got.ChatType, expected.ChatType) << index;
        EXPECT_EQ(got.Title, expected.Title) << index;
        EXPECT_EQ(got.Text, expected.Text) << index;
        EXPECT_EQ(got.From, expected.From) << index;
        EXPECT_EQ(got.UserID, expected.UserID) << index;
        EXPECT_EQ(got.CallbackID, expected.CallbackID) << index;
        EXPECT_EQ(got.MigrateTo, expected.MigrateTo) << index;
        EXPECT_EQ(got.MigrateFrom, expected.MigrateFrom) << index;
    }
}

TEST_F(AgainstFake, ResultsThatDoNotDecodeArePlainErrors) {
    // Two wrong answers are queued for each method, and the two rounds of the loop take them in
    // order: first a value of the wrong shape, then the right shape with an id given as a string.
    bot_->Script("getUpdates", Answer::Ok(R"({"update_id":1})"));
    bot_->Script("getUpdates", Answer::Ok(R"([{"update_id":"uno"}])"));
    bot_->Script("getMe", Answer::Ok("true"));
    bot_->Script("getMe", Answer::Ok(R"({"id":"7"})"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto updates = telegram().Updates(ctx_, 0, 0s);
        ASSERT_FALSE(updates);
        // The HTTP exchange itself succeeded, so this is a plain error, without a status to judge
        // it by.
        EXPECT_FALSE(updates.error().Api);
        EXPECT_EQ(updates.error().Text(), "respuesta inesperada de getUpdates");
        auto me = telegram().Me(ctx_);
        ASSERT_FALSE(me);
        EXPECT_EQ(me.error().Text(), "respuesta inesperada de getMe");
    }
}

TEST_F(AgainstFake, DiscoverListsEachChatOnceWithoutAcknowledging) {
    bot_->PushUpdate(
        R"({"message":{"chat":{"id":-100500,"type":"supergroup","title":"Guardia"}}})");
    // One update can name several chats, and all of them count. The first of these was already
    // seen in the update before and must not be listed twice.
    bot_->PushUpdate(R"({"my_chat_member":{"chat":{"id":-100500,"type":"supergroup",
        "title":"Guardia"}},"message":{"chat":{"id":77,"type":"private","first_name":"Ana",
        "last_name":"Paz"}}})");
    bot_->PushUpdate(R"({"channel_post":{"chat":{"id":-100600,"type":"channel",
        "username":"avisos_tv"}}})");
    // Names made only of blanks give an empty title, but the chat is still listed. A chat whose id
    // is 0 is skipped.
    bot_->PushUpdate(R"({"edited_message":{"chat":{"id":78,"type":"private","first_name":" ",
        "last_name":""}},"chat_member":{"chat":{"id":0,"type":"group"}}})");
    // A malformed part is passed over without failing the whole search: the chat in the next
    // update must still be found.
    bot_->PushUpdate(R"({"message":{"chat":"not an object"},"callback_query":{"id":"x"}})");
    bot_->PushUpdate(R"({"chat_member":{"chat":{"id":-300,"type":"group","title":"Último"}}})");

    auto found = telegram().Discover(ctx_);
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->Me.ID, fakebot::kBotID);
    // Chats appear in the order they were first seen. The title is the chat's own, else the first
    // and last name joined, else the user name with "@".
    const std::vector<std::vector<std::string>> want = {
        {"-100500", "Guardia", "supergroup"}, {"77", "Ana Paz", "private"},
        {"-100600", "@avisos_tv", "channel"}, {"78", "", "private"},
        {"-300", "Último", "group"},
    };
    ASSERT_EQ(found->Chats.size(), want.size());
    for (std::size_t index = 0; index < want.size(); ++index) {
        EXPECT_EQ(found->Chats[index].ID, want[index][0]) << index;
        EXPECT_EQ(found->Chats[index].Title, want[index][1]) << index;
        EXPECT_EQ(found->Chats[index].Type, want[index][2]) << index;
    }
    const auto calls = bot_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "getMe");
    EXPECT_EQ(calls[1].method, "getUpdates");
    EXPECT_EQ(calls[1].Int("limit"), 100);
    EXPECT_EQ(calls[1].Int("timeout"), 0);
    // Telegram drops updates once a request carries a higher offset. Sending none leaves them in
    // place for whoever polls this bot for its commands.
    EXPECT_EQ(calls[1].Param("offset"), "");
    EXPECT_EQ(calls[1].Param("allowed_updates"), "");
    // Nothing was acknowledged: a second look finds the same chats.
    auto again = telegram().Discover(ctx_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Chats.size(), want.size());
}

TEST_F(AgainstFake, DiscoverStopsAtAFailedGetMe) {
    bot_->Script("getMe", Answer::Fail(401, "Unauthorized"));
    auto found = telegram().Discover(ctx_);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Status, 401);
    // A token that fails getMe is not tried any further, so the caller gets the 401 itself.
    EXPECT_TRUE(bot_->Calls("getUpdates").empty());
}

TEST_F(AgainstFake, ConnectionsAreReusedUnlessTurnedOff) {
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(telegram().Send(ctx_, Message{"T", "", {}, ""}));
    }
    // Every Send above came from a new Telegram, so a single connection shows that the pool
    // belongs to the Client.
    EXPECT_EQ(bot_->Connections(), 1u);

    auto fresh = std::make_shared<Client>(
        ClientOptions{.base_url = bot_->BaseURL(), .reuse_connections = false});
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(Telegram(kToken, "1", fresh).Send(ctx_, Message{"T", "", {}, ""}));
    }
    // The count is cumulative: the one connection from the first loop plus one for each of the
    // five sends without reuse.
    EXPECT_EQ(bot_->Connections(), 6u);
}

// A message that reached Telegram but got no answer must not be sent again by the client itself:
// on a reused connection that closes without answering, libcurl would repeat the request on a new
// one. Only reads may be repeated so; a late answer is never waited for past the call's bound.
TEST_F(AgainstFake, NoAnswerIsNeverResentByTheClient) {
    // 300 ms is far below the 1500 ms of the late answer, so that case must end at the client's
    // own bound.
    auto short_bound =
        std::make_shared<Client>(ClientOptions{.base_url = bot_->BaseURL(), .timeout = 300ms});
    struct Case {
        std::string_view name;
        Answer answer;
        std::string_view cause;
    };
    const Case cases[] = {
        {"closed without an answer", Answer::Close(), "connection closed without an answer"},
        {"answered too late", Answer::Late(1500ms), "deadline exceeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the count again for each case, so that the check below sees exactly the warm-up
        // message and the one that failed.
        bot_->Reset();
        const Telegram sender(kToken, "-100", short_bound);
        ASSERT_TRUE(sender.Send(ctx_, Message{"warm", "", {}, ""}));  // a connection to reuse
        // Scripted only after the warm-up, which would otherwise use up this answer.
        bot_->Script("sendMessage", c.answer);
        const chat::Status sent = sender.Send(ctx_, Message{"once", "", {}, ""});
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().Status, 0);
        EXPECT_TRUE(sent.error().Temporary());
        EXPECT_NE(sent.error().Text().find(c.cause), std::string::npos) << sent.error().Text();
        // Gives an unwanted repeat time to reach the fake before the calls are counted.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(bot_->Calls("sendMessage").size(), 2u);
        // The client is still good for the next message.
        ASSERT_TRUE(sender.Send(ctx_, Message{"next", "", {}, ""}));
    }

    // A read may be repeated on a fresh connection: asking twice changes nothing.
    bot_->Reset();
    ASSERT_TRUE(telegram().Me(ctx_));
    // The call before this one left an open connection, so the closed answer falls on a reused
    // one, the situation in which a repeat can happen.
    bot_->Script("getMe", Answer::Close());
    EXPECT_TRUE(telegram().Me(ctx_));
    // The first call, the one that was closed, and its repeat.
    EXPECT_EQ(bot_->Calls("getMe").size(), 3u);
}

TEST_F(AgainstFake, OneClientServesSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            // Each thread has its own sender, and only the Client is shared.
            const Telegram sender(kToken, std::to_string(thread + 1), client_);
            for (int index = 0; index < kEach; ++index) {
                if (!sender.Send(ctx_, Message{std::to_string(index), "", {}, ""})) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bot_->Calls("sendMessage").size(), static_cast<std::size_t>(kThreads * kEach));
    // Far fewer than the 100 messages sent. It is an upper bound and not an exact number because a
    // thread may start after another has finished and take over its connection.
    EXPECT_LE(bot_->Connections(), static_cast<std::size_t>(kThreads));
}

TEST_F(AgainstFake, ALongPollOutlastsTheUsualBound) {
    // A client bound of one second, a two-second poll: the poll must not be cut at one.
    auto short_bound =
        std::make_shared<Client>(ClientOptions{.base_url = bot_->BaseURL(), .timeout = 1s});
    auto updates = Telegram(kToken, "", short_bound).Updates(ctx_, 0, 2s);
    ASSERT_TRUE(updates) << updates.error().Text();
    // A poll that ends without updates is a success with an empty list, not an error.
    EXPECT_TRUE(updates->empty());
}

TEST_F(AgainstFake, CancellingEndsALongPoll) {
    platform::CancelSource cancel;
    std::thread canceller([&] {
        // Waits until the request has reached the fake, so the cancellation hits a poll in
        // progress. Cancelling earlier would only test a context that had already ended.
        bot_->WaitForCalls("getUpdates", 1);
        cancel.Cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto updates = telegram().Updates(cancel.context(), 0, 50s);
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before the fatal assertions: leaving the function with a thread still joinable would
    // end the whole program.
    canceller.join();
    ASSERT_FALSE(updates);
    EXPECT_EQ(updates.error().Status, 0);
    ASSERT_TRUE(updates.error().Cause);
    EXPECT_TRUE(platform::Is(*updates.error().Cause, platform::ErrCanceled));
    EXPECT_EQ(updates.error().Text(), "Post: context canceled");
    // Generous for a slow machine, yet well short of the 50 seconds the poll would otherwise last.
    EXPECT_LT(took, 20s);
}

TEST_F(AgainstFake, ATokenThatBreaksTheAddressMakesNoRequest) {
    // The token is part of the request path, so a slash, a blank, a question mark or a non-ASCII
    // letter could change the address that is asked for. Such a token is refused before any
    // request is made, with a text that does not repeat it.
    for (const std::string token : {"123:abc/../getMe", "123:a b", "123:a?x=1", "123:ñ"}) {
        const auto sent = Telegram(token, "1", client_).Send(ctx_, Message{"T", "", {}, ""});
        ASSERT_FALSE(sent) << token;
        EXPECT_EQ(sent.error().Status, 0);
        EXPECT_EQ(sent.error().Text(), "pedido inválido a la API de Telegram");
    }
    EXPECT_TRUE(bot_->Calls().empty());
}

// ---- failures without an answer never show the token or the address --------------------------

// A loopback port that nothing listens on.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one at bind. The socket never listens,
    // and once it is closed a connection to that port is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Read as well as written by getsockname: it must hold the size of the buffer before the call.
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order, and the caller needs it as an ordinary number for
    // the URL.
    return ntohs(address.sin_port);
}

// Every text an error can show: its own, its hint, its description and each cause in the chain.
std::vector<std::string> textsOf(const Error& error) {
    std::vector<std::string> texts = {error.Text(), error.Hint(), error.Desc, error.MigrateTo};
    // Follows the chain until Cause() gives null. The pointers refer into error itself, which must
    // outlive the loop.
    for (const platform::Error* cause = error.Cause ? &*error.Cause : nullptr; cause != nullptr;
         cause = cause->Cause()) {
        texts.push_back(cause->Text());
    }
    return texts;
}

TEST(NoAnswer, ErrorsNeverCarryTheTokenOrTheAddress) {
    auto started = FakeBot::Start();
    ASSERT_TRUE(started);
    FakeBot& bot = **started;
    // Both answers have to survive more than one use: the slow one serves a case in the table and
    // again the call after the loop. Limiting each to its own chat lets a single fake play both
    // roles.
    bot.Script("sendMessage", Answer::Ok().Delay(30s).ForChat("slow").Times(0));
    bot.Script("sendMessage", Answer::Close().ForChat("dropped").Times(0));
    const int refused_port = closedPort();
    const std::string secret = "AATpnCkcBZ1bPZJorTmqgTVk0K8ZXKZltv";
    struct Case {
        std::string_view name;
        std::string base_url;
        std::string chat_id;
        platform::Duration deadline;
        std::vector<std::string> want;  // any of these
    };
    // Four ways to get no answer: connection refused, name not resolved, deadline passed,
    // connection dropped. Each text names the operation and the reason but neither the URL nor the
    // host.
    const Case cases[] = {
        {"refused",
         "http://127.0.0.1:" + std::to_string(refused_port),
         "1",
         20s,
         {"Post: connection refused"}},
        // A machine whose resolver never answers runs into the deadline instead.
        {"no such host",
         "http://telvora-nowhere.invalid",
         "1",
         20s,
         {"Post: lookup: no such host", "Post: context deadline exceeded"}},
        {"past the deadline", bot.BaseURL(), "slow", 300ms, {"Post: context deadline exceeded"}},
        {"dropped", bot.BaseURL(), "dropped", 20s, {"Post: connection closed without an answer"}},
    };
    for (const Case& c : cases) {
        // A new client for each case, because the base address belongs to the client.
        auto client = std::make_shared<Client>(ClientOptions{.base_url = c.base_url});
        const Telegram telegram("123456789:" + secret, c.chat_id, client);
        const auto started_at = std::chrono::steady_clock::now();
        const auto sent = telegram.Send(platform::Context::Background().WithTimeout(c.deadline),
                                        Message{"T", "", {}, ""});
        const auto took = std::chrono::steady_clock::now() - started_at;
        ASSERT_FALSE(sent) << c.name;
        const Error& error = sent.error();
        EXPECT_EQ(error.Status, 0) << c.name;
        EXPECT_TRUE(error.Temporary()) << c.name;
        EXPECT_NE(std::find(c.want.begin(), c.want.end(), error.Text()), c.want.end())
            << c.name << ": " << error.Text();
        EXPECT_EQ(error.Hint(), "no se pudo llegar a Telegram; se reintenta solo") << c.name;
        for (const std::string& text : textsOf(error)) {
            // Looks for each half of the token, the path prefix before it, the whole base address
            // and pieces of the host names. A partial leak would escape a search for the complete
            // URL.
            for (const std::string_view secret_part :
                 {std::string_view(secret), std::string_view("123456789"), std::string_view("/bot"),
                  std::string_view(c.base_url), std::string_view("127.0.0.1"),
                  std::string_view("invalid")}) {
                EXPECT_EQ(text.find(secret_part), std::string::npos)
                    << c.name << ": " << text << " shows " << secret_part;
            }
        }
        // A short deadline ends the call long before the slow answer would come.
        EXPECT_LT(took, 25s) << c.name;
    }
    // Repeats the slow call to check what the cause is, not just how it reads: callers compare it
    // with the sentinel, so the right text alone would not be enough.
    const auto deadline_cause = [&] {
        auto client = std::make_shared<Client>(ClientOptions{.base_url = bot.BaseURL()});
        return Telegram(kToken, "slow", client)
            .Send(platform::Context::Background().WithTimeout(200ms), Message{"T", "", {}, ""});
    }();
    ASSERT_FALSE(deadline_cause);
    ASSERT_TRUE(deadline_cause.error().Cause);
    EXPECT_TRUE(platform::Is(*deadline_cause.error().Cause, platform::ErrDeadlineExceeded));
}

TEST(NoAnswer, AnExpiredContextMakesNoRequest) {
    auto started = FakeBot::Start();
    ASSERT_TRUE(started);
    auto client = std::make_shared<Client>(ClientOptions{.base_url = (*started)->BaseURL()});
    platform::CancelSource cancel;
    // Cancelled before Send, so the error must come without the fake recording a single call.
    cancel.Cancel();
    const auto sent =
        Telegram(kToken, "1", client).Send(cancel.context(), Message{"T", "", {}, ""});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), "Post: context canceled");
    EXPECT_TRUE((*started)->Calls().empty());
}

TEST(BaseURL, FromTheEnvironmentWithoutTrailingSlash) {
    ::unsetenv("TELVORA_TELEGRAM_API");
    EXPECT_EQ(BaseURLFromEnv(), "https://api.telegram.org");
    ::setenv("TELVORA_TELEGRAM_API", "http://127.0.0.1:9/tg//", 1);
    // Every trailing slash goes, not just one, while the path "/tg" stays.
    EXPECT_EQ(BaseURLFromEnv(), "http://127.0.0.1:9/tg");
    ::unsetenv("TELVORA_TELEGRAM_API");
    // The constructor strips the slash as well, so an address that did not come from the
    // environment gets the same treatment.
    EXPECT_EQ(Client(ClientOptions{.base_url = "http://x/"}).Options().base_url, "http://x");
}

// The default client is made once for the whole process, so this works only while no earlier test
// has sent anything through a Telegram without a client; the others in this program's chat tests
// pass their own.
TEST(DefaultClient, TakesTheAddressFromTheEnvironmentOnFirstUse) {
    auto started = FakeBot::Start();
    ASSERT_TRUE(started);
    ::setenv("TELVORA_TELEGRAM_API", ((*started)->BaseURL() + "/").c_str(), 1);
    // No client is given, so HTTP stays null and Send has to fall back on DefaultClient.
    const Telegram without_client(kToken, "12345");
    const auto sent =
        without_client.Send(platform::Context::Background(), Message{"T", "", {}, ""});
    ::unsetenv("TELVORA_TELEGRAM_API");
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_EQ((*started)->Calls("sendMessage").size(), 1u);
    // The variable is already gone, but the client made during the Send still exists and shows the
    // usual bound.
    EXPECT_EQ(DefaultClient()->Options().timeout, 10s);
}

}  // namespace
}  // namespace telvora::chat
