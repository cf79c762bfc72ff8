#include "internal/audit/origin.h"

#include <cctype>
#include <charconv>

#include "internal/platform/http/request.h"

namespace telvora::audit {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

int defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// "host", "host:port", "[v6]", "[v6]:port" under scheme; none when malformed.
std::optional<Origin> parseAuthority(std::string scheme, std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            port = rest.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (host.empty() || host.find_first_of("/?#@\\ \t") != std::string_view::npos) {
        return std::nullopt;
    }
    Origin origin{.scheme = std::move(scheme), .host = lower(host), .port = 0};
    if (port.empty()) {
        origin.port = defaultPort(origin.scheme);
        return origin;
    }
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), origin.port);
    if (error != std::errc() || end != port.data() + port.size() || origin.port < 1 ||
        origin.port > 65535) {
        return std::nullopt;
    }
    return origin;
}

bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

}  // namespace

std::optional<Origin> ParseOrigin(std::string_view text) {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) {
        return std::nullopt;
    }
    std::string scheme = lower(text.substr(0, separator));
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    return parseAuthority(std::move(scheme), text.substr(separator + 3));
}

SameOrigin::SameOrigin(std::string_view public_url) {
    // Only the origin of the address counts: its path, if any, is cut off first.
    const auto separator = public_url.find("://");
    if (separator != std::string_view::npos) {
        const auto path = public_url.find_first_of("/?#", separator + 3);
        public_ = ParseOrigin(public_url.substr(0, path));
    }
}

bool SameOrigin::Foreign(std::string_view origin,
                         std::string_view fetch_site,
                         std::string_view host,
                         bool https) const {
    if (!fetch_site.empty() && !equalFold(fetch_site, "same-origin") &&
        !equalFold(fetch_site, "none")) {
        return true;
    }
    if (origin.empty()) {
        return false;
    }
    const std::optional<Origin> sender = ParseOrigin(origin);
    if (!sender) {
        return true;
    }
    if (public_ && *sender == *public_) {
        return false;
    }
    // Behind a proxy that ends TLS and is not declared trusted, a plain connection may still have
    // been HTTPS for the browser: then either scheme may be the dashboard's.
    const auto sent_to = [&](std::string scheme) {
        const std::optional<Origin> own = parseAuthority(std::move(scheme), host);
        return own && *own == *sender;
    };
    return !(sent_to("https") || (!https && sent_to("http")));
}

bool SameOrigin::Foreign(const platform::http::Request& request, bool https) const {
    // Two Origin lines are no answer at all.
    if (request.HeaderValues("Origin").size() > 1) {
        return true;
    }
    return Foreign(request.Header("Origin"), request.Header("Sec-Fetch-Site"),
                   request.Header("Host"), https);
}

}  // namespace telvora::audit
