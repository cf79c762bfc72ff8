// What the notifier's chat discovery asks of the Telegram bot: whether it is long-polling with a
// token, and the chats it has seen there. Reading updates for a token that the bot polls would
// race it, so discovery asks the bot instead. Implemented by the bot; plain interface only.
#pragma once

#include <string_view>
#include <vector>

#include "internal/notify/chat/chat.h"

namespace telvora::hub {

class ChatSeer {
public:
    virtual ~ChatSeer() = default;
    // True while the bot long-polls Telegram with this token.
    virtual bool Polling(std::string_view token) = 0;
    // The chats the bot has seen with this token, sorted by title (byte order); empty when it
    // does not poll the token.
    virtual std::vector<chat::Chat> SeenChats(std::string_view token) = 0;
};

}  // namespace telvora::hub
