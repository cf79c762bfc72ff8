#include "internal/hub/api_helpers.h"

#include <fmt/format.h>

#include "internal/platform/pg/pg.h"
#include "internal/platform/text.h"

namespace telvora::hub {

namespace {

constexpr std::string_view kNotConfirmed = "no se pudo confirmar: revisá y reintentá";

}  // namespace

void AnswerWriteFailure(platform::http::Response& response, const platform::Error& err) {
    if (platform::Is(err, platform::pg::ErrOutcomeUnknown)) {
        platform::http::Error(response, 500, kNotConfirmed);
        return;
    }
    platform::http::Error(response, 500, err.Text());
}

platform::Status DecodeJSONBody(
    platform::http::Request& request,
    std::size_t limit,
    const std::function<platform::Status(const platform::JsonObject&)>& read) {
    auto body = request.ReadBody(limit);
    if (!body) {
        return body.error();
    }
    auto document = platform::JsonDocument::Parse(*body);
    if (!document) {
        return document.error();
    }
    const platform::JsonValue root = document->Root();
    // read is not called for null, so the caller's variables keep the values they were initialised
    // with.
    if (root.IsNull()) {
        return {};
    }
    auto object = root.Object();
    if (!object) {
        return object.error();
    }
    return read(*object);
}

namespace {

// The white space of Unicode's White_Space property, as the trimming of names and notes needs it.
bool isSpace(char32_t rune) {
    switch (rune) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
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

std::string_view TrimSpace(std::string_view text) {
    while (!text.empty()) {
        const platform::DecodedRune first = platform::DecodeRune(text);
        if (first.rune == platform::kReplacementChar || !isSpace(first.rune)) {
            break;
        }
        text.remove_prefix(first.size);
    }
    while (!text.empty()) {
        // The last rune starts at the last byte that is not a continuation byte (at most 4 back).
        std::size_t start = text.size() - 1;
        // Three steps back at most, enough to reach the first byte of a four-byte rune.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const platform::DecodedRune last = platform::DecodeRune(text.substr(start));
        // The rune must end exactly at the end of text. For the bytes C3 A9 80, start lands on C3,
        // the rune takes two bytes of three, and trimming stops.
        if (start + last.size != text.size() || !isSpace(last.rune)) {
            break;
        }
        text.remove_suffix(last.size);
    }
    return text;
}

std::string_view CutUTF8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t size = platform::DecodeRune(text.substr(end)).size;
        // With "ab\xC3\xA9" and a limit of 3, end is 2 and the next rune would reach 4, so "ab" is
        // returned.
        if (end + size > max_bytes) {
            break;
        }
        end += size;
    }
    return text.substr(0, end);
}

std::string ShellQuote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and opens them again: it's becomes
            // 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string InstallCommand(std::string_view install_url,
                           std::string_view token,
                           std::string_view name) {
    return fmt::format("curl -fsSL {} | sudo sh -s -- --enroll {} --name {}", install_url, token,
                       ShellQuote(name));
}

}  // namespace telvora::hub
