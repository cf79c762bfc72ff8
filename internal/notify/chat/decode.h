// The decoding of Telegram's answers on its own, without a request: the fuzz targets feed it
// whatever an answer could hold. Private to the module and its tests.
#pragma once

#include <string_view>
#include <vector>

#include "internal/notify/chat/chat.h"

namespace telvora::chat::detail {

// An answer to getUpdates with this status and body, read as Updates reads it.
Result<std::vector<Update>> DecodeUpdatesAnswer(int status, std::string_view body);
// The same answer read as Discover reads it: the chats it names, once each.
Result<std::vector<Chat>> DecodeChatsAnswer(int status, std::string_view body);

}  // namespace telvora::chat::detail
