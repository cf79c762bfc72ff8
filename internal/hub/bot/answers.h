// The Telegram bot's answers to status commands: the state of the streams, the problems, recent
// incidents, availability, the month's report and the agents, as Telegram HTML, always limited to
// what the asking user may see (every store call carries that user). Reads the store through
// BotStore only; sends nothing.
#pragma once

#include <string>
#include <string_view>

#include "internal/hub/pgstore/user.h"
#include "internal/hub/stores.h"
#include "internal/notify/chat/chat.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/times.h"

namespace telvora::hub::bot {

// The main keyboard: three rows of two buttons whose data are the commands.
const chat::Keyboard& MainKeyboard();

// The one text every failed store read gives.
inline constexpr std::string_view kReadFailed =
    "No pude leer los datos del central ahora. Probá de nuevo en un rato.";

struct BotReply {
    std::string text;
    chat::Keyboard keyboard;
};

class BotAnswers {
public:
    // store and clock must outlive the answers. public_url without trailing slashes.
    BotAnswers(BotStore& store,
               const platform::Clock& clock,
               platform::Duration stale_after,
               std::string public_url);

    // The reply to a command (any name: aliases and unknown ones included) with its argument,
    // for user. Its store calls share one 20-second limit.
    BotReply Answer(const platform::Context& ctx,
                    std::string_view command,
                    std::string_view argument,
                    const pgstore::User& user) const;

private:
    BotReply estado(const platform::Context& ctx, const pgstore::User& user) const;
    BotReply problemas(const platform::Context& ctx, const pgstore::User& user) const;
    BotReply incidentes(const platform::Context& ctx, const pgstore::User& user) const;
    BotReply sla(const platform::Context& ctx, const pgstore::User& user) const;
    BotReply reporte(const platform::Context& ctx,
                     std::string_view argument,
                     const pgstore::User& user) const;
    BotReply agentes(const platform::Context& ctx, const pgstore::User& user) const;

    BotStore& store_;
    const platform::Clock& clock_;
    const platform::Duration stale_after_;
    const std::string public_url_;
};

// "hoy 14:05", "ayer 09:30" or "03/08 17:00", in the local zone, relative to now.
std::string WhenText(platform::Time at, platform::Time now);

// Go's url.QueryEscape: blanks as "+", unreserved bytes kept, the rest as %XX.
std::string QueryEscape(std::string_view text);

}  // namespace telvora::hub::bot
