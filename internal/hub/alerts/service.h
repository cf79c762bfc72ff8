// What the dashboard asks of the notifier: a test message to one channel and the chats a bot token
// can reach. Implemented by the notifier; the channel API sees only this.
#pragma once

#include <string>
#include <string_view>

#include "internal/hub/pgstore/channel.h"
#include "internal/notify/chat/chat.h"
#include "internal/platform/context.h"

namespace telvora::hub::alerts {

class NotifyService {
public:
    virtual ~NotifyService() = default;

    // Sends the test message to the stored channel (token included) right away and records the
    // outcome on it. The error's text is the delivery error text shown to the operator.
    virtual platform::Status SendTest(const platform::Context& ctx,
                                      const pgstore::ChannelConfig& channel) = 0;
    // The bot behind the token and the chats it can write to.
    virtual platform::Result<chat::Discovery> Discover(const platform::Context& ctx,
                                                       std::string_view token) = 0;
};

}  // namespace telvora::hub::alerts
