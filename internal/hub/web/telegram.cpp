// /api/telegram: whether the session's user has linked a Telegram account, a one-time code (and
// the deep link to the server's bot) to link one, and unlinking. Works for every user, global
// administrators included; codes exist only when the server has its own bot.
#include <chrono>
#include <string>

#include "internal/hub/bot/bot.h"
#include "internal/hub/web/dashboard.h"
#include "internal/hub/web/helpers.h"
#include "internal/hub/web/json_answer.h"
#include "internal/platform/http/response.h"

namespace telvora::hub::web {
namespace {

namespace http = platform::http;

constexpr std::string_view kNoOwnBot = "este central no tiene bot propio (-telegram-token)";

}  // namespace

void Dashboard::serveTelegram(http::Request& request, http::Response& response) {
    const pgstore::User& user = SessionUser(request);
    const bot::Bot::DirectBot direct = bot_ != nullptr ? bot_->Direct() : bot::Bot::DirectBot{};

    if (request.Method() == "GET") {
        auto link = telegram_links_->TelegramLinkOf(request.Ctx(), user.ID);
        if (!link) {
            http::Error(response, 500, link.error().Text());
            return;
        }
        platform::JsonMap body;
        body.SetBool("enabled", direct.enabled);
        body.SetString("bot", direct.bot);
        body.SetBool("linked", link->has_value());
        if (*link) {
            body.SetString("tg_user", (*link)->TgUsername);
            body.SetTime("since", (*link)->LinkedAt);
        }
        writeJSON(response, 200, body);
        return;
    }

    if (request.Method() == "POST") {
        if (!direct.enabled) {
            http::Error(response, 501, kNoOwnBot);
            return;
        }
        auto code = bot_->NewLinkCode(request.Ctx(), user.ID);
        if (!code) {
            http::Error(response, 500, code.error().Text());
            return;
        }
        platform::JsonMap body;
        body.SetString("code", code->code);
        body.SetString("link", code->link);
        body.SetString("bot", direct.bot);
        body.SetInt("expires_in",
                    std::chrono::duration_cast<std::chrono::seconds>(bot::Bot::kCodeLife).count());
        writeJSON(response, 200, body);
        return;
    }

    // DELETE: no link at all is no error; the answer is the same.
    auto removed = telegram_links_->UnlinkTelegram(request.Ctx(), user.ID, "");
    if (!removed) {
        AnswerWriteFailure(response, removed.error());
        return;
    }
    response.SetStatus(204);
}

}  // namespace telvora::hub::web
