// libFuzzer target for duration parsing (the command-line options and the dashboard's "since"):
// any text must parse or be refused without a crash, and a parsed duration written back out must
// parse to the same duration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/times.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace platform = telvora::platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto duration = platform::ParseDuration(text)) {
        auto again = platform::ParseDuration(platform::FormatDuration(*duration));
        if (!again || *again != *duration) {
            std::abort();
        }
    }
    return 0;
}
