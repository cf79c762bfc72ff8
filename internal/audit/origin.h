// Whether a request was sent by the dashboard's own pages: the browser's Origin and
// Sec-Fetch-Site against the dashboard's public address. Pure text logic on plain values; it must
// not depend on the server, sessions or the store (the Request overload only reads the facade).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace telvora::platform::http {
class Request;
}

namespace telvora::audit {

// A web origin: scheme, host in lower case, and the port, written or the scheme's default.
struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;

    bool operator==(const Origin&) const = default;
};

// "https://dash.example", "http://[::1]:8090"; anything else (a path, user information, "null",
// another scheme) is none.
std::optional<Origin> ParseOrigin(std::string_view text);

class SameOrigin {
public:
    // public_url: the dashboard's address as the operator gave it (-public-url), or empty; only its
    // scheme, host and port count. A text that names no origin is ignored.
    explicit SameOrigin(std::string_view public_url = {});

    // True when the browser tells that the request comes from elsewhere: Sec-Fetch-Site other
    // than "same-origin" or "none" (another port or subdomain of the host is "same-site", and not
    // the dashboard either), or an Origin that is neither the public address nor the one the
    // request was sent to (its Host, under https when the request is known to have come over
    // HTTPS, else under either scheme). A request without either header (a script, curl) passes.
    bool Foreign(std::string_view origin,
                 std::string_view fetch_site,
                 std::string_view host,
                 bool https) const;
    bool Foreign(const platform::http::Request& request, bool https) const;

private:
    std::optional<Origin> public_;
};

}  // namespace telvora::audit
