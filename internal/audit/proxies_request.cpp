// The Request overloads, kept apart so the address logic itself needs no HTTP types.
#include "internal/audit/proxies.h"
#include "internal/platform/http/request.h"

namespace telvora::audit {

ClientAddress TrustedProxies::Resolve(const platform::http::Request& request) const {
    const std::vector<std::string_view> lines = request.HeaderValues("X-Forwarded-For");
    return Resolve(request.RemoteAddr(), lines);
}

bool TrustedProxies::HTTPS(const platform::http::Request& request) const {
    return HTTPS(request.TLS(), request.RemoteAddr(), request.Header("X-Forwarded-Proto"));
}

}  // namespace telvora::audit
