// The HTTP side of the request routine, private to the module: one POST of a JSON body to a Bot
// API method through the client's pool. Only client.cpp knows libcurl.
#pragma once

#include <string>
#include <string_view>

#include "internal/notify/chat/chat.h"
#include "internal/platform/context.h"

namespace telvora::chat::detail {

// An answer that arrived: its status and at most the first MiB of its body.
struct HttpAnswer {
    int status = 0;
    std::string body;
};

inline constexpr std::size_t kMaxBody = 1 << 20;

// POSTs json to base/bot<token>/<method>. A failure without an answer is an Error with status 0
// whose cause names the operation and what went wrong, never the address or the token.
Result<HttpAnswer> Post(Client::Impl& client,
                        const platform::Context& ctx,
                        std::string_view token,
                        std::string_view method,
                        std::string_view json);

}  // namespace telvora::chat::detail
