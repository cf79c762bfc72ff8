// Reading a connection string: URL or key=value form, plus the pool's own pool_max_conns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace telvora::platform::pg {

struct ConnInfo {
    // Every option the string sets, as libpq keyword/value pairs (pool_max_conns removed).
    std::vector<std::string> keywords;
    std::vector<std::string> values;
    // pool_max_conns, when the string has it.
    std::optional<int> max_conns;
    // connect_timeout in seconds, when the string has it (0 = wait indefinitely).
    std::optional<int> connect_timeout_seconds;
};

// Fails, without connecting, when libpq would not accept the string.
Result<ConnInfo> ParseConnInfo(std::string_view dsn);

}  // namespace telvora::platform::pg
