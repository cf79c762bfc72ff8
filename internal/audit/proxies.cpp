#include "internal/audit/proxies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/platform/text.h"

namespace telvora::audit {
namespace {

using platform::Error;
using platform::Result;

// The parser's own reasons, shown after the item in the start-up error.
const Error errUnparsableIP = Error::Sentinel("unable to parse IP");
const Error errEmptyZone = Error::Sentinel("zone must be a non-empty string");
const Error errZoneInPrefix = Error::Sentinel("IPv6 zones cannot be present in a prefix");
const Error errBadBits = Error::Sentinel("bad bits after slash");
const Error errBitsRange = Error::Sentinel("prefix length out of range");

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

struct Address {
    bool v4 = true;
    std::array<std::uint8_t, 16> bytes{};
    bool zoned = false;
};

bool isMapped(const Address& address) {
    return !address.v4 &&
           std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
}

Address unmap(Address address) {
    if (isMapped(address)) {
        std::array<std::uint8_t, 16> v4{};
        std::copy_n(address.bytes.begin() + 12, 4, v4.begin());
        address.bytes = v4;
        address.v4 = true;
    }
    return address;
}

// Dotted decimal (no leading zeros) or any RFC 4291 IPv6 text, with an optional "%zone" on IPv6.
Result<Address> parseAddress(std::string_view text) {
    Address address;
    const auto percent = text.find('%');
    if (percent != std::string_view::npos) {
        if (percent + 1 == text.size()) {
            return errEmptyZone;
        }
        address.zoned = true;
        text = text.substr(0, percent);
    }
    address.v4 = text.find(':') == std::string_view::npos;
    if (address.v4 && address.zoned) {
        return errUnparsableIP;
    }
    // inet_pton needs a terminated text; the copy also keeps embedded NULs from cutting it short.
    const std::string copy(text);
    if (copy.size() != std::strlen(copy.c_str()) ||
        inet_pton(address.v4 ? AF_INET : AF_INET6, copy.c_str(), address.bytes.data()) != 1) {
        return errUnparsableIP;
    }
    return address;
}

Prefix fullLength(const Address& address) {
    return Prefix{address.v4, address.bytes, address.v4 ? 32 : 128};
}

void clearHostBits(Prefix& prefix) {
    const int total = prefix.v4 ? 4 : 16;
    for (int byte = 0; byte < total; ++byte) {
        const int kept = std::clamp(prefix.bits - byte * 8, 0, 8);
        prefix.bytes[byte] &= static_cast<std::uint8_t>(0xff00 >> kept);
    }
}

Result<Prefix> parsePrefix(std::string_view text) {
    const auto slash = text.rfind('/');
    auto address = parseAddress(text.substr(0, slash));
    if (!address) {
        return address.error();
    }
    if (address->zoned) {
        return errZoneInPrefix;
    }
    const std::string_view digits = text.substr(slash + 1);
    // Decimal digits only, no sign and no leading zero ("08" is a typo, not 8).
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits.front() == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return errBadBits;
    }
    int bits = 0;
    for (char digit : digits) {
        bits = bits * 10 + (digit - '0');
    }
    if (bits > (address->v4 ? 32 : 128)) {
        return errBitsRange;
    }
    Prefix prefix{address->v4, address->bytes, bits};
    // Peers are compared in their IPv4 form, so a mapped network is kept in that form too, or
    // it could never match anything.
    if (isMapped(*address) && bits >= 96) {
        prefix = Prefix{true, unmap(*address).bytes, bits - 96};
    }
    clearHostBits(prefix);
    return prefix;
}

// A bare address is a network of its own (IPv4 form for a mapped address, zone dropped).
Result<Prefix> parseItem(std::string_view item) {
    if (item.find('/') != std::string_view::npos) {
        return parsePrefix(item);
    }
    auto address = parseAddress(item);
    if (!address) {
        return address.error();
    }
    return fullLength(unmap(*address));
}

bool contains(const Prefix& prefix, const Address& address) {
    if (prefix.v4 != address.v4) {
        return false;
    }
    Prefix masked{address.v4, address.bytes, prefix.bits};
    clearHostBits(masked);
    return masked.bytes == prefix.bytes;
}

// The host part of "ip:port" or "[ip]:port"; the whole text when there is no port part.
std::string_view peerHost(std::string_view remote_addr) {
    if (!remote_addr.empty() && remote_addr.front() == '[') {
        const auto close = remote_addr.find(']');
        if (close != std::string_view::npos &&
            (close + 1 == remote_addr.size() || remote_addr[close + 1] == ':')) {
            return remote_addr.substr(1, close - 1);
        }
        return remote_addr;
    }
    const auto colon = remote_addr.find(':');
    if (colon != std::string_view::npos &&
        remote_addr.find(':', colon + 1) == std::string_view::npos) {
        return remote_addr.substr(0, colon);
    }
    return remote_addr;
}

}  // namespace

std::string Prefix::String() const {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(bits);
}

bool TrustedProxies::Trusted(std::string_view address) const {
    auto parsed = parseAddress(trimSpace(address));
    if (!parsed || parsed->zoned) {
        return false;
    }
    const Address unmapped = unmap(*parsed);
    return std::any_of(prefixes_.begin(), prefixes_.end(),
                       [&](const Prefix& prefix) { return contains(prefix, unmapped); });
}

ClientAddress TrustedProxies::Resolve(std::string_view remote_addr,
                                      std::span<const std::string_view> forwarded_for) const {
    const std::string_view peer = peerHost(remote_addr);
    if (prefixes_.empty() || !Trusted(peer)) {
        return ClientAddress{std::string(peer), {}};
    }
    std::vector<std::string_view> hops;
    for (std::string_view line : forwarded_for) {
        while (true) {
            const auto comma = line.find(',');
            hops.push_back(trimSpace(line.substr(0, comma)));
            if (comma == std::string_view::npos) {
                break;
            }
            line.remove_prefix(comma + 1);
        }
    }
    std::string_view candidate = peer;
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        if (hop->empty()) {
            continue;
        }
        if (!Trusted(*hop)) {
            return ClientAddress{std::string(*hop), std::string(candidate)};
        }
        candidate = *hop;
    }
    return ClientAddress{std::string(candidate), {}};
}

bool TrustedProxies::HTTPS(bool tls,
                           std::string_view remote_addr,
                           std::string_view forwarded_proto) const {
    if (tls) {
        return true;
    }
    if (prefixes_.empty() || !Trusted(peerHost(remote_addr))) {
        return false;
    }
    return equalFoldASCII(trimSpace(forwarded_proto.substr(0, forwarded_proto.find(','))), "https");
}

Result<TrustedProxies> ParseTrustedProxies(std::string_view text) {
    text = trimSpace(text);
    if (text.empty() || text == "off") {
        return TrustedProxies();
    }
    std::vector<Prefix> prefixes;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = trimSpace(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item.empty()) {
            continue;
        }
        Result<Prefix> prefix = parseItem(item);
        if (!prefix) {
            return Error::Wrap("proxy de confianza " + platform::Quote(item) + " inválido",
                               prefix.error());
        }
        prefixes.push_back(*prefix);
    }
    return TrustedProxies(std::move(prefixes));
}

}  // namespace telvora::audit
