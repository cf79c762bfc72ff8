// Trusted proxies: which peers may speak for the client through X-Forwarded-For and
// X-Forwarded-Proto, the client address the login limiter counts, and whether a request arrived
// over HTTPS. Pure text-and-address logic on plain values; it must not depend on the server,
// sessions or the store (the Request overloads only read the plain Request facade).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace telvora::platform::http {
class Request;
}

namespace telvora::audit {

// An IPv4 or IPv6 network: the address with its host bits cleared, and the prefix length.
struct Prefix {
    bool v4 = true;
    std::array<std::uint8_t, 16> bytes{};  // the first 4 hold an IPv4 address
    int bits = 0;

    // "10.0.0.0/8", "2001:db8::/32".
    std::string String() const;
};

// Where a request came from: the client, and the nearest trusted proxy that named it (empty when
// the client is the peer itself or every hop was trusted).
struct ClientAddress {
    std::string client;
    std::string via;
};

class TrustedProxies {
public:
    // Trusts nothing: forwarding headers are never read.
    TrustedProxies() = default;
    explicit TrustedProxies(std::vector<Prefix> prefixes) : prefixes_(std::move(prefixes)) {}

    bool Empty() const { return prefixes_.empty(); }
    const std::vector<Prefix>& Prefixes() const { return prefixes_; }

    // True when address (trimmed; an IPv4-mapped IPv6 address counts as IPv4) lies in one of the
    // prefixes. A text that is not an address, or an address with an IPv6 zone, is not trusted.
    bool Trusted(std::string_view address) const;

    // The client of a request whose connection comes from remote_addr ("ip:port", "[ip]:port" or
    // a bare address) and which carries these X-Forwarded-For lines, in the order received. Only
    // a trusted peer's header is read; all its lines are read as one list, because a proxy may
    // append its own line after the one the client sent. The list is walked from the right: each
    // trusted hop is passed over and the first untrusted item is the client, as written.
    ClientAddress Resolve(std::string_view remote_addr,
                          std::span<const std::string_view> forwarded_for) const;
    ClientAddress Resolve(const platform::http::Request& request) const;

    // True for a TLS connection; otherwise only when the peer is trusted and the first item of
    // X-Forwarded-Proto (its first line) is "https" in any case.
    bool HTTPS(bool tls, std::string_view remote_addr, std::string_view forwarded_proto) const;
    bool HTTPS(const platform::http::Request& request) const;

private:
    std::vector<Prefix> prefixes_;
};

// Parses the -trusted-proxies option: comma-separated addresses ("10.0.0.1", "::1") and prefixes
// ("10.0.0.0/8", host bits are cleared). Empty or "off" trusts nothing. A bad item fails the
// whole list with `proxy de confianza "item" inválido: <reason>`.
platform::Result<TrustedProxies> ParseTrustedProxies(std::string_view text);

}  // namespace telvora::audit
