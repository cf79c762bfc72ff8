// libFuzzer target for a request target's query, as every dashboard handler reads it: any target
// must split and decode without a crash, and the three ways of reading a parameter must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    telvora::platform::http::Request request;
    request.SetTarget(target);
    if (request.Path().find('?') != std::string::npos) {
        std::abort();
    }
    for (const std::string_view name : {"since", "agent", "tenant", "q", "", "a b", "ñ"}) {
        const auto values = request.QueryValues(name);
        if (request.HasQuery(name) != !values.empty() ||
            request.QueryValue(name) != (values.empty() ? std::string() : values.front())) {
            std::abort();
        }
    }
    return 0;
}
