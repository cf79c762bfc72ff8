// Telegram HTML for a neutral alert message, with Telegram's length limits applied in code points.

#include "internal/notify/chat/render.h"

#include "internal/notify/chat/chat.h"
#include "internal/platform/text.h"

namespace telvora::chat {

namespace detail {

std::string Cut(std::string_view text, std::size_t limit) {
    // A limit of 0 means no limit, and testing it first also keeps limit - 1 below from wrapping
    // around.
    if (limit == 0 || platform::RuneCount(text) <= limit) {
        return std::string(text);
    }
    // Room is kept for the ellipsis, so the result has exactly limit code points.
    return platform::CutRunes(text, limit - 1);
}

}  // namespace detail

std::string EscapeHTML(std::string_view text) { return platform::EscapeHTML(text); }

std::string Render(const Message& message) {
    std::string out = "<b>";
    // Cutting comes before escaping, here and below. The other way round, the cut could fall
    // inside an entity such as "&amp;" and the limit would count markup.
    out.append(EscapeHTML(detail::Cut(message.Title, detail::kTitleLimit)));
    out.append("</b>");
    if (!message.Body.empty()) {
        out.push_back('\n');
        out.append(EscapeHTML(detail::Cut(message.Body, detail::kBodyLimit)));
    }
    for (const Field& field : message.Fields) {
        out.push_back('\n');
        out.append(EscapeHTML(detail::Cut(field.K, detail::kFieldLimit)));
        out.append(": <b>");
        out.append(EscapeHTML(detail::Cut(field.V, detail::kFieldLimit)));
        out.append("</b>");
    }
    // The address is escaped but never cut, as a shortened link would lead elsewhere.
    if (!message.URL.empty()) {
        out.append("\n<a href=\"");
        out.append(EscapeHTML(message.URL));
        out.append("\">telvora</a>");
    }
    return out;
}

}  // namespace telvora::chat
