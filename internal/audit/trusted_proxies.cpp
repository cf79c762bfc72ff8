/*
 * Works out which address a request is counted against and whether it came over HTTPS, believing
 * forwarding headers only from peers inside configured networks. ParseTrustedProxies turns the
 * option text into a list of networks, and Trusts matches one address against that list. Resolve
 * and HTTPS cut the port off the peer with PeerHost and ask Trusts before they act on header text.
 * Configured and incoming addresses go through the same parser and the same folding of mapped
 * IPv4, which is what makes a byte comparison between them valid.
 */
#include "internal/audit/trusted_proxies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string>

#include "internal/platform/http/request.h"
#include "internal/platform/text.h"

namespace telvora::audit {

namespace {

using platform::Error;
using platform::Result;

// Returns a view into the argument, so the result lives only as long as the text behind it. Text
// made of spaces alone gives an empty view.
std::string_view trimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

struct Address {
    std::array<unsigned char, 16> bytes{};
    bool v4 = false;
};

// inet_pton accepts only the plain forms: dotted quads without leading zeros, and IPv6 without a
// zone. Names are never looked up.
std::optional<Address> parseAddress(std::string_view text) {
    // inet_pton reads up to a NUL, so an embedded one would hide whatever follows it.
    if (text.empty() || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // inet_pton needs a terminated string, while the view may be a slice of a longer list.
    const std::string terminated(text);
    Address address;
    if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) {
        address.v4 = true;
        return address;
    }
    // A successful IPv6 parse writes all sixteen bytes, so nothing of the IPv4 attempt can remain.
    if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
        return address;
    }
    return std::nullopt;
}

// The mapped form is ten zero bytes, then ff ff, then the IPv4 address. An address such as ::a00:1
// has no ff ff marker and stays IPv6.
bool isV4Mapped(const Address& address) {
    const auto& b = address.bytes;
    return !address.v4 && std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
           b[10] == 0xff && b[11] == 0xff;
}

// ::ffff:a.b.c.d is the way a dual-stack socket shows an IPv4 peer: it is that IPv4 address.
Address unmap(Address address) {
    if (isV4Mapped(address)) {
        std::copy(address.bytes.begin() + 12, address.bytes.end(), address.bytes.begin());
        // Clears the marker and the old copy of the address, so the result equals what parsing the
        // dotted form gives.
        std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
        address.v4 = true;
    }
    return address;
}

// The buffer size fits the longest IPv6 text with its terminator. For IPv4, inet_ntop reads only
// the first four bytes.
std::string formatAddress(const std::array<unsigned char, 16>& bytes, bool v4) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
    return text;
}

// Prefix lengths are plain decimal: no sign, no spaces, no leading zeros.
std::optional<int> parseBits(std::string_view text) {
    // Three digits at most keep the value under 1000, so the sum below cannot overflow. The upper
    // limit is left to the caller, because it depends on the address family.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0') ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int bits = 0;
    for (char c : text) {
        bits = bits * 10 + (c - '0');
    }
    return bits;
}

bool prefixContains(const std::array<unsigned char, 16>& network,
                    int bits,
                    const std::array<unsigned char, 16>& address) {
    const int whole = bits / 8;
    if (!std::equal(network.begin(), network.begin() + whole, address.begin())) {
        return false;
    }
    const int rest = bits % 8;
    // This return also guards the array: at 128 bits whole is 16, one past the last byte.
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (network[whole] & mask) == (address[whole] & mask);
}

// Carries a parse result out of the free functions, which cannot name the private Network type of
// TrustedProxies.
struct ParsedPrefix {
    Address address;
    int bits = 0;
};

// One item of the option: a single address (zone dropped, IPv4-mapped taken as IPv4) or a prefix
// (host bits cleared).
Result<ParsedPrefix> parsePrefix(std::string_view item) {
    const auto slash = item.find('/');
    if (slash == std::string_view::npos) {
        std::string_view address_text = item;
        const auto percent = address_text.find('%');
        if (percent != std::string_view::npos) {
            if (percent + 1 == address_text.size()) {
                return Error::New("zone must be a non-empty string");
            }
            address_text = address_text.substr(0, percent);
        }
        const std::optional<Address> address = parseAddress(address_text);
        // Only IPv6 addresses carry zones.
        if (!address || (percent != std::string_view::npos && address->v4)) {
            return Error::New("unable to parse IP");
        }
        const Address single = unmap(*address);
        return ParsedPrefix{single, single.v4 ? 32 : 128};
    }
    const std::string_view address_text = item.substr(0, slash);
    if (address_text.find('%') != std::string_view::npos) {
        return Error::New("IPv6 zones cannot be present in a prefix");
    }
    std::optional<Address> address = parseAddress(address_text);
    if (!address) {
        return Error::New("unable to parse IP");
    }
    const std::optional<int> parsed_bits = parseBits(item.substr(slash + 1));
    if (!parsed_bits) {
        return Error::New("bad bits after slash");
    }
    int bits = *parsed_bits;
    if (bits > (address->v4 ? 32 : 128)) {
        return Error::New("prefix length out of range");
    }
    // Peers are compared in their IPv4 form, so a mapped IPv4 prefix is kept as IPv4 too;
    // otherwise it could never match.
    if (isV4Mapped(*address) && bits >= 96) {
        *address = unmap(*address);
        // The first 96 bits are the mapped marker, so /104 becomes /8. A length below 96 would go
        // negative here, which is why such prefixes stay IPv6.
        bits -= 96;
    }
    const int total = address->v4 ? 32 : 128;
    for (int bit = bits; bit < total; ++bit) {
        address->bytes[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
    }
    return ParsedPrefix{*address, bits};
}

std::string joinLines(std::span<const std::string_view> lines) {
    std::string joined;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (index > 0) {
            joined += ',';
        }
        joined += lines[index];
    }
    return joined;
}

}  // namespace

// Returns a view into the argument. Malformed brackets give back the whole text, which then fails
// to parse as an address and so is not trusted.
std::string_view PeerHost(std::string_view remote_addr) {
    if (!remote_addr.empty() && remote_addr.front() == '[') {
        const auto close = remote_addr.find(']');
        if (close == std::string_view::npos || close + 1 >= remote_addr.size() ||
            remote_addr[close + 1] != ':') {
            return remote_addr;
        }
        const std::string_view host = remote_addr.substr(1, close - 1);
        if (host.find_first_of("[]") != std::string_view::npos ||
            remote_addr.find_first_of("[]", close + 1) != std::string_view::npos) {
            return remote_addr;
        }
        return host;
    }
    const auto colon = remote_addr.rfind(':');
    if (colon == std::string_view::npos) {
        return remote_addr;  // no port
    }
    const std::string_view host = remote_addr.substr(0, colon);
    // More than one colon without brackets is a bare IPv6 address, not host and port.
    if (host.find(':') != std::string_view::npos ||
        host.find_first_of("[]") != std::string_view::npos) {
        return remote_addr;
    }
    return host;
}

std::vector<std::string> TrustedProxies::Strings() const {
    std::vector<std::string> out;
    out.reserve(networks_.size());
    for (const Network& network : networks_) {
        out.push_back(formatAddress(network.bytes, network.v4) + "/" +
                      std::to_string(network.bits));
    }
    return out;
}

bool TrustedProxies::Trusts(std::string_view address) const {
    if (networks_.empty()) {
        return false;
    }
    const std::optional<Address> parsed = parseAddress(trimSpace(address));
    if (!parsed) {
        return false;
    }
    const Address candidate = unmap(*parsed);
    // The family is compared first, because the bytes alone do not tell IPv4 from IPv6.
    return std::any_of(networks_.begin(), networks_.end(), [&](const Network& network) {
        return network.v4 == candidate.v4 &&
               prefixContains(network.bytes, network.bits, candidate.bytes);
    });
}

ClientAddress TrustedProxies::Resolve(std::string_view remote_addr,
                                      std::span<const std::string_view> forwarded_for) const {
    const std::string_view peer = PeerHost(remote_addr);
    if (!Trusts(peer)) {
        return ClientAddress{std::string(peer), {}};
    }
    // The views in the walk point into this string, so results are copied into ClientAddress
    // before it goes away.
    const std::string chain = joinLines(forwarded_for);
    // Holds the nearest trusted hop so far, starting with the peer; it becomes via once an
    // untrusted item is found.
    std::string_view candidate = peer;
    std::string_view rest = chain;
    while (!rest.empty()) {
        const auto comma = rest.rfind(',');
        const std::string_view item =
            trimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        // Shortened before the empty check, so that skipping an item still moves the walk to the
        // left.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
        if (item.empty()) {
            continue;
        }
        // Text that is no address is untrusted as well, so it ends the walk and is returned as the
        // client unchanged.
        if (!Trusts(item)) {
            return ClientAddress{std::string(item), std::string(candidate)};
        }
        candidate = item;
    }
    // Reached when no item was untrusted: the result is the left-most hop, or the peer itself when
    // the list had no items.
    return ClientAddress{std::string(candidate), {}};
}

ClientAddress TrustedProxies::Resolve(const platform::http::Request& request) const {
    const std::vector<std::string_view> lines = request.HeaderValues("X-Forwarded-For");
    return Resolve(request.RemoteAddr(), lines);
}

bool TrustedProxies::HTTPS(bool tls,
                           std::string_view remote_addr,
                           std::span<const std::string_view> forwarded_proto) const {
    if (tls) {
        return true;
    }
    if (forwarded_proto.empty() || !Trusts(PeerHost(remote_addr))) {
        return false;
    }
    // Only the first item of the first line counts. " HTTPS ,http" is cut to " HTTPS ", trimmed,
    // and matches in any case.
    const std::string_view first = forwarded_proto.front();
    return platform::http::EqualFold(trimSpace(first.substr(0, first.find(','))), "https");
}

bool TrustedProxies::HTTPS(const platform::http::Request& request) const {
    const std::vector<std::string_view> lines = request.HeaderValues("X-Forwarded-Proto");
    return HTTPS(request.TLS(), request.RemoteAddr(), lines);
}

Result<TrustedProxies> ParseTrustedProxies(std::string_view text) {
    TrustedProxies proxies;
    text = trimSpace(text);
    // "off" is recognised only as the whole text and in lower case; inside a list it is read as an
    // address and fails.
    if (text.empty() || text == "off") {
        return proxies;
    }
    while (true) {
        const auto comma = text.find(',');
        // Without a comma the count is npos, so substr takes all the remaining text as the last
        // item.
        const std::string_view item = trimSpace(text.substr(0, comma));
        if (!item.empty()) {
            Result<ParsedPrefix> parsed = parsePrefix(item);
            // The first bad item ends parsing, and the networks gathered so far are dropped with
            // the local object.
            if (!parsed) {
                return Error::WithText("proxy de confianza " + platform::Quote(item) +
                                           " inválido: " + parsed.error().Text(),
                                       parsed.error());
            }
            // Works because this function is a friend of TrustedProxies. Entries keep the order
            // given, and duplicates are stored as they come.
            proxies.networks_.push_back(
                TrustedProxies::Network{parsed->address.bytes, parsed->address.v4, parsed->bits});
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return proxies;
}

}  // namespace telvora::audit
