// How a failed call explains itself: its text, whether trying again may help, and a hint for the
// operator in Spanish.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/notify/chat/chat.h"

namespace telvora::chat {

namespace {

// Each byte goes through unsigned char because std::tolower is undefined for negative values,
// which the bytes of accented UTF-8 text become where char is signed.
std::string lowerASCII(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string Error::Text() const {
    // An error without Api did not come from a call, so it has no status to show and Desc is the
    // whole text.
    if (!Api) {
        return Desc;
    }
    // Cause comes before the status because a call that got no answer has status 0, and "HTTP 0"
    // would explain nothing.
    if (Cause) {
        return Cause->Text();
    }
    if (!Desc.empty()) {
        return fmt::format("HTTP {}: {}", Status, Desc);
    }
    return fmt::format("HTTP {}", Status);
}

bool Error::Temporary() const {
    if (!Api) {
        return false;
    }
    // Status 0 means that no answer came. A 429 or a 502 may pass with time, while a 400 or 403
    // would be refused again.
    return Status == 0 || Status == 429 || Status >= 500;
}

std::string Error::Hint() const {
    if (!Api) {
        return {};
    }
    // These two statuses are decided before the description is looked at, so their hint wins
    // whatever the text says.
    if (Status == 401 || Status == 404) {
        return "el token no es válido (¿se revocó en @BotFather?)";
    }
    const std::string desc = lowerASCII(Desc);
    // The parts searched for here and below must be written in lower case, since desc has been
    // lowered.
    if (contains(desc, "kicked") || contains(desc, "not a member")) {
        return "el bot no está en el grupo: agregalo de nuevo";
    }
    if (contains(desc, "chat not found")) {
        return "el chat no existe o el bot nunca estuvo ahí: revisá el chat_id";
    }
    if (contains(desc, "blocked by the user")) {
        return "la persona bloqueó al bot";
    }
    if (contains(desc, "not enough rights") || contains(desc, "have no rights")) {
        return "el bot no tiene permiso para escribir en ese grupo o canal";
    }
    if (Status == 0) {
        return "no se pudo llegar a Telegram; se reintenta solo";
    }
    if (Status == 409) {
        return "el bot tiene un webhook activo (lo usa otra aplicación): usá un bot propio para "
               "los "
               "avisos";
    }
    if (Status == 429) {
        return "Telegram pidió bajar el ritmo; se reintenta solo";
    }
    return {};
}

}  // namespace telvora::chat
