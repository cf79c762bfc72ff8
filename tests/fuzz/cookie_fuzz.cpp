// libFuzzer target for the Cookie header as the session guard reads it. The input is the cookie
// name to look for on its first line, then one Cookie header line per line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view name = input.substr(0, input.find('\n'));
    input.remove_prefix(std::min(input.size(), name.size() + 1));
    telvora::platform::http::Request request;
    while (!input.empty()) {
        const std::string_view line = input.substr(0, input.find('\n'));
        request.AddHeader("Cookie", std::string(line));
        input.remove_prefix(std::min(input.size(), line.size() + 1));
    }
    if (auto value = request.Cookie(name)) {
        // A value ends at the next pair; it never runs into it.
        if (value->find(';') != std::string::npos) {
            std::abort();
        }
    }
    (void)request.Cookie("tv_session");
    return 0;
}
