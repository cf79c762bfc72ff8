// libFuzzer target for the decoding of Telegram's answers to getUpdates, as the bot's poller and
// chat discovery read them: any body must decode or be refused without a crash, and what decodes
// must hold only what the bot relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "internal/notify/chat/decode.h"
#include "internal/platform/text.h"

namespace {

// A chat or user number as Telegram sends it, in decimal, or nothing.
bool decimalOrEmpty(std::string_view text) {
    if (text.starts_with('-')) {
        text.remove_prefix(1);
        if (text.empty()) {
            return false;
        }
    }
    return text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool validUTF8(std::string_view text) { return telvora::platform::ToValidUTF8(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto updates = telvora::chat::detail::DecodeUpdatesAnswer(200, body)) {
        for (const telvora::chat::Update& update : *updates) {
            if (!decimalOrEmpty(update.ChatID) || !decimalOrEmpty(update.UserID) ||
                !validUTF8(update.Text) || !validUTF8(update.Title) || !validUTF8(update.From)) {
                std::abort();
            }
        }
    }
    if (auto chats = telvora::chat::detail::DecodeChatsAnswer(200, body)) {
        std::set<std::string> seen;
        for (const telvora::chat::Chat& chat : *chats) {
            if (chat.ID.empty() || chat.ID == "0" || !decimalOrEmpty(chat.ID) ||
                !seen.insert(chat.ID).second) {
                std::abort();
            }
        }
    }
    // An error answer must come back as an error, whatever its body.
    if (telvora::chat::detail::DecodeUpdatesAnswer(502, body)) {
        std::abort();
    }
    return 0;
}
