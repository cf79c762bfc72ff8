// The Telegram bot: long-polls every bot token the server knows (its own, and those of the
// tenants' enabled Telegram channels), answers status commands in chats that are alert channels
// (for that channel's tenant) and in private chats of linked users (with that user's rights), and
// links Telegram accounts to dashboard users with one-time codes. Link codes and how far each
// token's updates were handled are kept in the store, so a restart loses no code and repeats no
// command. Sees the store through BotStore and Telegram through the chat client only; never
// depends on ingest, alerts or web.
//
//     BotSettings settings;
//     settings.public_url = public_url;
//     settings.stale_after = agent_timeout;
//     settings.direct_token = token;            // the server's own bot, or empty
//     Bot bot(bot_store, settings);
//     std::jthread loop([&](std::stop_token stop) { bot.Run(ctx, stop); });
//
// Run synchronises the pollers with the channels at once and every 30 s and stops them all when
// it ends. The dashboard calls Direct and NewLinkCode, the notifier Polling and SeenChats, from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hub/bot/answers.h"
#include "internal/hub/bot/text.h"
#include "internal/hub/chat_seer.h"
#include "internal/hub/stores.h"
#include "internal/notify/chat/chat.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/times.h"

namespace telvora::hub::bot {

// Telegram's short-link address, the start of the deep link to the server's bot.
inline constexpr std::string_view kDefaultLinkBase = "https://t.me";

struct BotSettings {
    // The dashboard's public address (trailing slashes are trimmed): the report link of /reporte.
    std::string public_url;
    // Silence after which a stream counts as stale and an agent as offline.
    platform::Duration stale_after{};
    // The server's own bot token; empty when it has none (then no link codes are issued).
    std::string direct_token;
    // Telegram's short-link address (trailing slashes are trimmed).
    std::string link_base = std::string(kDefaultLinkBase);

    // Period of the synchronisation with the channels.
    platform::Duration sync_every = std::chrono::seconds(30);
    // Long-poll time of getUpdates, and the limit of one such call.
    platform::Duration poll_timeout = std::chrono::seconds(25);
    platform::Duration poll_limit = std::chrono::seconds(40);
    // First wait after a failed getUpdates; it doubles up to just over a minute.
    platform::Duration first_retry = std::chrono::seconds(1);
    // How long a token that Telegram rejected is left alone.
    platform::Duration rejected_pause = std::chrono::minutes(10);
};

struct BotDeps {
    // Null: the system clock. Decides code expiry, the rate limit and the rejected-token pause.
    const platform::Clock* clock = nullptr;
    // Null: a client of its own (the Bot API base from the environment, 45-second limit).
    std::shared_ptr<chat::Client> client;
    // Receives each warning as one line without its newline; null: standard error.
    std::function<void(std::string_view line)> warn;
};

class Bot final : public ChatSeer {
public:
    // Link codes last this long.
    static constexpr platform::Duration kCodeLife = std::chrono::minutes(10);
    // At most this many messages per chat are answered in any kRateSpan.
    static constexpr std::size_t kRateMessages = 6;
    static constexpr platform::Duration kRateSpan = std::chrono::seconds(20);
    // Chats remembered per token, for discovery and for the rate limit; the oldest go first.
    static constexpr std::size_t kMaxSeen = 200;
    static constexpr std::size_t kMaxRateChats = 2000;

    // store (and deps.clock) must outlive the bot.
    Bot(BotStore& store, BotSettings settings, BotDeps deps = {});
    // Stops every poller and waits for it.
    ~Bot() override;
    Bot(const Bot&) = delete;
    Bot& operator=(const Bot&) = delete;

    // Synchronises at once, then every sync_every, until ctx ends or stop is requested; then stops
    // every poller and returns once they have ended.
    void Run(const platform::Context& ctx, std::stop_token stop = {});
    // One synchronisation of the pollers with the channels; pollers started here end with ctx.
    // Run calls it; tests may call it instead of Run, never beside it.
    void Sync(const platform::Context& ctx);
    // Stops every poller and waits for it.
    void StopAll();

    // Whether the server has its own bot token, and that bot's user name once Telegram told it.
    struct DirectBot {
        bool enabled = false;
        std::string bot;
    };
    DirectBot Direct() const;

    // A new one-time code for the user (discarding the user's older one), kept in the store by its
    // SHA-256, and the deep link to the server's bot with it, empty while the bot's name is
    // unknown. Fails when the random source or the store does.
    struct LinkCode {
        std::string code;
        std::string link;
    };
    platform::Result<LinkCode> NewLinkCode(const platform::Context& ctx, std::string_view user_id);

    // Whether token is the server's own bot token.
    bool IsDirect(std::string_view token) const;

    bool Polling(std::string_view token) override;
    // Sorted by title (byte order); empty when no poller runs for the token.
    std::vector<chat::Chat> SeenChats(std::string_view token) override;

    struct Poller;

private:
    // What is kept about a token across its pollers: the next update to ask for (the store keeps
    // it across restarts too), the bot's name, and whether its menu and profile were registered.
    struct TokenState {
        std::int64_t offset = 0;
        std::string username;
        bool menu_set = false;
        bool profile_set = false;
    };

    void poll(Poller& poller);
    void setup(Poller& poller, const chat::Telegram& telegram, const platform::Context& ctx);
    void handle(Poller& poller,
                const chat::Telegram& telegram,
                const platform::Context& ctx,
                const chat::Update& update);
    // A group became a supergroup: its channels of this token, and the poller's link, follow.
    void migrateChat(Poller& poller,
                     const platform::Context& ctx,
                     const std::string& old_chat,
                     const std::string& new_chat);
    void handleGroup(Poller& poller,
                     const chat::Telegram& telegram,
                     const platform::Context& ctx,
                     const chat::Update& update,
                     const std::optional<pgstore::ChannelConfig>& channel,
                     const BotCommand& command);
    void handlePrivate(Poller& poller,
                       const chat::Telegram& telegram,
                       const platform::Context& ctx,
                       const chat::Update& update);
    std::string linkAccount(Poller& poller,
                            const platform::Context& ctx,
                            const chat::Update& update,
                            const std::string& code,
                            chat::Keyboard& keyboard);
    std::string alertSwitch(const platform::Context& ctx,
                            const chat::Update& update,
                            const pgstore::User& user,
                            std::string_view argument);
    // The code's user when it exists and has not expired; the code is gone either way.
    platform::Result<std::optional<std::string>> takeCode(const platform::Context& ctx,
                                                          const std::string& code);
    // The poller ends for good: Telegram rejected its token.
    void reject(Poller& poller, const chat::Error& error);
    void warn(std::string_view line);

    BotStore& store_;
    const BotSettings settings_;
    std::unique_ptr<platform::Clock> own_clock_;
    const platform::Clock* clock_;
    std::shared_ptr<chat::Client> client_;
    std::function<void(std::string_view)> warn_;
    BotAnswers answers_;

    // Guards everything below; never held across a call to Telegram or the store, nor while
    // waiting for a poller to end. A poller's own lock may be taken under it, never the reverse.
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Poller>, std::less<>> pollers_;
    // Pollers that ended by themselves, waiting to be joined by the next synchronisation.
    std::vector<std::shared_ptr<Poller>> retired_;
    // Tokens not to poll before the instant.
    std::map<std::string, platform::Time, std::less<>> bad_;
    std::map<std::string, TokenState, std::less<>> tokens_;
    std::string bot_user_;
    bool channels_failing_ = false;
    std::mutex warn_mu_;
};

}  // namespace telvora::hub::bot
