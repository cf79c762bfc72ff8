// libFuzzer target for the trusted-proxy list and X-Forwarded-For, which decide the client address
// the login limiter counts. The input is the -trusted-proxies text on its first line, the peer's
// address on the second, then one X-Forwarded-For line per line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/audit/proxies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    while (!input.empty()) {
        const std::string_view line = input.substr(0, input.find('\n'));
        lines.push_back(line);
        input.remove_prefix(std::min(input.size(), line.size() + 1));
    }
    if (lines.empty()) {
        return 0;
    }
    auto proxies = telvora::audit::ParseTrustedProxies(lines[0]);
    if (!proxies) {
        return 0;
    }
    // Each prefix, written out, is read back as itself.
    for (const telvora::audit::Prefix& prefix : proxies->Prefixes()) {
        auto again = telvora::audit::ParseTrustedProxies(prefix.String());
        if (!again || again->Prefixes().size() != 1 ||
            again->Prefixes()[0].String() != prefix.String()) {
            std::abort();
        }
    }
    const std::string_view peer = lines.size() > 1 ? lines[1] : std::string_view();
    const std::vector<std::string_view> forwarded(
        lines.begin() + std::min<std::size_t>(2, lines.size()), lines.end());
    const telvora::audit::ClientAddress address = proxies->Resolve(peer, forwarded);
    // A client named by a proxy is one the list does not trust, and the proxy is one it does.
    if (!address.via.empty() &&
        (proxies->Trusted(address.client) || !proxies->Trusted(address.via))) {
        std::abort();
    }
    (void)proxies->HTTPS(false, peer, forwarded.empty() ? std::string_view() : forwarded[0]);
    return 0;
}
