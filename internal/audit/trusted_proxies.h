// Trusted proxies: which peers may speak for the client through X-Forwarded-For and
// X-Forwarded-Proto, hence the client address the login limiter counts and whether a request
// arrived over HTTPS. Pure address arithmetic on texts: no sockets, no name resolution, no store,
// no logging.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace telvora::platform::http {
class Request;
}

namespace telvora::audit {

// The address a login is counted against, and the trusted hop that reported it.
struct ClientAddress {
    std::string client;
    // The nearest trusted hop (the peer, or a trusted X-Forwarded-For item) when the client was
    // taken from X-Forwarded-For; empty when the client is the peer or every hop was trusted.
    std::string via;

    bool operator==(const ClientAddress&) const = default;
};

// A list of IP prefixes whose peers are believed about forwarding headers. The empty list (the
// default) trusts nothing, so forwarding headers are never read.
class TrustedProxies {
public:
    TrustedProxies() = default;

    bool Empty() const { return networks_.empty(); }

    // The prefixes in canonical form ("10.0.0.0/8", "2001:db8::1/128"), in the order given.
    std::vector<std::string> Strings() const;

    // True when address, spaces trimmed, is an IP address inside one of the prefixes. An
    // IPv4-mapped IPv6 address counts as its IPv4 form; text that is not an address (a name, an
    // address with a zone) is never trusted.
    bool Trusts(std::string_view address) const;

    // The client of a connection from remote_addr ("ip:port", "[ip]:port" or a bare ip) that
    // carried the given X-Forwarded-For lines, in the order received. The lines are read only
    // when the peer is trusted; they are joined into one list and walked from the right, so the
    // client is the first untrusted hop that a trusted proxy reported. Reading all lines matters:
    // some proxies add their own line after the one the client sent.
    ClientAddress Resolve(std::string_view remote_addr,
                          std::span<const std::string_view> forwarded_for) const;
    ClientAddress Resolve(const platform::http::Request& request) const;

    // True when the connection is TLS, or when a trusted peer says in X-Forwarded-Proto (the
    // lines in the order received) that its first hop was "https" (any case).
    bool HTTPS(bool tls,
               std::string_view remote_addr,
               std::span<const std::string_view> forwarded_proto) const;
    bool HTTPS(const platform::http::Request& request) const;

private:
    friend platform::Result<TrustedProxies> ParseTrustedProxies(std::string_view text);

    struct Network {
        std::array<unsigned char, 16> bytes{};  // an IPv4 address in the first four
        bool v4 = false;
        int bits = 0;
    };

    std::vector<Network> networks_;
};

// Parses the -trusted-proxies option: comma-separated addresses ("10.0.0.1", "::1",
// "fe80::1%eth0" with its zone dropped) and prefixes ("10.0.0.0/8", host bits cleared). Empty text
// and "off" trust nothing. A bad item fails the whole list with
// "proxy de confianza \"item\" inválido: <reason>".
platform::Result<TrustedProxies> ParseTrustedProxies(std::string_view text);

// The host part of a connection's remote address: "1.2.3.4:80" → "1.2.3.4", "[::1]:80" → "::1";
// the whole text when it has no port part.
std::string_view PeerHost(std::string_view remote_addr);

}  // namespace telvora::audit
