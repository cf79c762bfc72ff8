// Telegram HTML for a neutral alert message, with Telegram's length limits applied in code points.

#include "internal/notify/chat/render.h"

#include "internal/notify/chat/chat.h"
#include "internal/platform/text.h"

namespace telvora::chat {

namespace detail {

namespace {

// Takes a decoded code point, not a byte, as most of these spaces need several bytes in UTF-8. The
// default case covers the run U+2000 to U+200A; the zero-width space U+200B falls just outside and
// counts as text.
bool isSpace(char32_t rune) {
    switch (rune) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return rune >= 0x2000 && rune <= 0x200A;
    }
}

}  // namespace

// A single forward pass, since code points vary in size: begin stays at the first one that is not
// a space and end moves past each later one. For "  a b " they finish at 2 and 5, giving "a b";
// text of spaces alone leaves both at 0 and gives an empty view. The result points into the
// caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = platform::DecodeRune(text.substr(pos));
        if (!isSpace(decoded.rune)) {
            if (!seen) {
                begin = pos;
                seen = true;
            }
            end = pos + decoded.size;
        }
        pos += decoded.size;
    }
    return text.substr(begin, end - begin);
}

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
