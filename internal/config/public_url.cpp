#include "internal/config/public_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <optional>

namespace telvora::config {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool isSchemeText(std::string_view text) {
    if (text.empty() || std::isalpha(static_cast<unsigned char>(text.front())) == 0) {
        return false;
    }
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

void appendEscaped(std::string& out, unsigned char byte) {
    constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
}

// Operators paste addresses as they got them: a space or accented letters in a path, a password
// with "@" in it. RFC 3986 refuses those, so they are percent-escaped before parsing (and come
// back decoded in the path). Control characters are not: such a text is no address at all.
std::optional<std::string> escapeLenient(std::string_view text) {
    const auto authority_begin = text.find("://");
    std::size_t authority_end = std::string_view::npos;
    std::size_t last_at = std::string_view::npos;
    if (authority_begin != std::string_view::npos) {
        authority_end = text.find_first_of("/?#", authority_begin + 3);
        if (authority_end == std::string_view::npos) {
            authority_end = text.size();
        }
        const auto at = text.substr(0, authority_end).rfind('@');
        if (at != std::string_view::npos && at > authority_begin + 2) {
            last_at = at;
        }
    }
    std::string out;
    out.reserve(text.size());
    bool in_fragment = false;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x20 || byte == 0x7f) {
            return std::nullopt;
        }
        const bool in_authority = authority_begin != std::string_view::npos &&
                                  pos >= authority_begin + 3 && pos < authority_end;
        bool escape = byte >= 0x80 ||
                      std::string_view(" \"<>\\^`{|}").find(char(byte)) != std::string_view::npos;
        if (in_authority) {
            escape = escape || (byte == '@' && pos != last_at);
        } else {
            // Brackets belong to IPv6 hosts only; a second "#" is part of the fragment.
            escape = escape || byte == '[' || byte == ']' || (byte == '#' && in_fragment);
            in_fragment = in_fragment || byte == '#';
        }
        if (escape) {
            appendEscaped(out, byte);
        } else {
            out += char(byte);
        }
    }
    return out;
}

std::string unparsable(std::string_view source) {
    const auto separator = source.find("://");
    // Only a real scheme is kept: any other text before "://" might be a secret.
    if (separator != std::string_view::npos && separator > 0 &&
        isSchemeText(source.substr(0, separator))) {
        return std::string(source.substr(0, separator)) + "://" + std::string(kEllipsis);
    }
    return std::string(kEllipsis);
}

}  // namespace

std::string PublicURL(std::string_view source) {
    const std::optional<std::string> escaped = escapeLenient(source);
    if (!escaped) {
        return unparsable(source);
    }
    const auto parsed = boost::urls::parse_uri(*escaped);
    // Boost.URL 1.81 reads "h:80x/" as port 80 and a path "x/"; after an authority a path
    // must begin with "/", so such a text has a bad port and is no address.
    if (!parsed || parsed->encoded_host_and_port().empty() ||
        (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))) {
        return unparsable(source);
    }
    const boost::urls::url_view& url = *parsed;
    std::string out;
    for (char c : url.scheme()) {
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out += "://";
    // "scheme://@host" names no user, so nothing is hidden by keeping the "@".
    if (url.has_userinfo() && url.encoded_userinfo().empty()) {
        out += '@';
    }
    out += url.host();
    if (url.has_port()) {
        out += ':';
        out += url.port();
    }
    out += url.path();
    if (out.ends_with('/')) {
        out.pop_back();
    }
    return out;
}

}  // namespace telvora::config
