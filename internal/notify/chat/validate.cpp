// Construction of a channel from its stored kind, and the checks of the two values a user types in:
// the chat identifier and the bot token.

#include <string>

#include "internal/notify/chat/chat.h"
#include "internal/notify/chat/render.h"
#include "internal/platform/text.h"

namespace telvora::chat {

namespace {

constexpr std::string_view kMissingTarget = "falta el chat_id de Telegram";
constexpr std::string_view kInvalidTarget =
    "chat_id inválido: es un número (los grupos empiezan con -100…) o el @nombre de un CANAL — a "
    "una persona no se le puede escribir por @usuario; usá «detectar chat»";
constexpr std::string_view kInvalidToken =
    "token inválido: tiene la forma 123456789:AA… (copialo entero de @BotFather)";

// Ranges are spelled out in ASCII, so the answer does not depend on the locale, and the bytes of
// an accented letter in UTF-8 match neither test.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True for an empty text, so each caller tests the length itself. The plain function pointer takes
// isDigit or a lambda without captures.
bool allOf(std::string_view text, bool (*accept)(char)) {
    for (const char c : text) {
        if (!accept(c)) {
            return false;
        }
    }
    return true;
}

// -?[0-9]{1,20} or @[A-Za-z][A-Za-z0-9_]{4,31}, the whole of target.
bool validTelegramTarget(std::string_view target) {
    // A leading '@' settles the branch: "@1234" is refused here and never tried as a number. The
    // length test must come before name.front(), which is undefined for the empty name left by a
    // lone "@".
    if (!target.empty() && target.front() == '@') {
        const std::string_view name = target.substr(1);
        return name.size() >= 5 && name.size() <= 32 && isLetter(name.front()) &&
               allOf(name, [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
    }
    // The sign goes first, so the 20 allowed are digits alone: "-100123" is checked as "100123",
    // "-" leaves nothing and is refused, and "--5" fails on its second '-'.
    if (!target.empty() && target.front() == '-') {
        target.remove_prefix(1);
    }
    return !target.empty() && target.size() <= 20 && allOf(target, isDigit);
}

// [0-9]{5,20}:[A-Za-z0-9_-]{30,64}, the whole of token.
bool validToken(std::string_view token) {
    // Splits at the first colon; a second one lands in secret, whose alphabet has no colon, so the
    // token is refused.
    const std::size_t colon = token.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::string_view number = token.substr(0, colon);
    const std::string_view secret = token.substr(colon + 1);
    return number.size() >= 5 && number.size() <= 20 && allOf(number, isDigit) &&
           secret.size() >= 30 && secret.size() <= 64 &&
           allOf(secret, [](char c) { return isLetter(c) || isDigit(c) || c == '_' || c == '-'; });
}

platform::Error unknownKind(std::string_view kind) {
    return platform::Error::WithText(ErrUnknownKind.Text() + ": " + platform::Quote(kind),
                                     ErrUnknownKind);
}

}  // namespace

platform::Result<std::unique_ptr<Telegram>> New(std::string_view kind,
                                                std::string_view target,
                                                std::string_view token,
                                                std::shared_ptr<Client> http) {
    // Only the kind is checked here; target and token are copied as they come, so their format is
    // checked only by calling ValidateTarget and ValidateToken.
    if (kind != "telegram") {
        return unknownKind(kind);
    }
    return std::make_unique<Telegram>(std::string(token), std::string(target), std::move(http));
}

platform::Status ValidateTarget(std::string_view kind, std::string_view target) {
    if (kind != "telegram") {
        return unknownKind(kind);
    }
    // Trims the local view only: the caller's own string keeps its surrounding spaces.
    target = platform::TrimSpace(target);
    if (target.empty()) {
        return platform::Error::New(std::string(kMissingTarget));
    }
    if (!validTelegramTarget(target)) {
        return platform::Error::New(std::string(kInvalidTarget));
    }
    return {};
}

platform::Status ValidateToken(std::string_view token) {
    if (!validToken(platform::TrimSpace(token))) {
        return platform::Error::New(std::string(kInvalidToken));
    }
    return {};
}

}  // namespace telvora::chat
