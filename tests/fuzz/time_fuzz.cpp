// libFuzzer target for RFC 3339 parsing (agents' event times, the dashboard's ranges): any text
// must parse or be refused without a crash, and a parsed instant written back out must parse to
// the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/times.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace platform = telvora::platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto wide = platform::ParseRFC3339Wide(text)) {
        // An offset can carry year 0000 or 9999 over the edge, and such a year is written with
        // its sign or fifth digit, which RFC 3339 has no form for; every other instant reads back.
        const std::string utc = platform::FormatRFC3339UTC(*wide);
        const bool four_digit_year = utc.size() > 4 && utc[0] != '-' && utc[4] == '-';
        auto again = platform::ParseRFC3339Wide(utc);
        if (four_digit_year && (!again || *again != *wide)) {
            std::abort();
        }
    }
    if (auto instant = platform::ParseRFC3339(text)) {
        auto again = platform::ParseRFC3339(platform::FormatRFC3339UTC(*instant));
        if (!again || *again != *instant) {
            std::abort();
        }
    }
    return 0;
}
