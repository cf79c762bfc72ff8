// libFuzzer target for the ingest batch decoder: any body must be refused or decoded without a
// crash, and a decoded batch written back out must decode to the same batch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/event/wire.h"
#include "internal/platform/json.h"

namespace {

std::string encode(const telvora::event::Batch& batch) {
    telvora::platform::JsonWriter writer;
    telvora::event::WriteJson(writer, batch);
    return writer.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto batch = telvora::event::DecodeBatch(body);
    if (!batch) {
        return 0;
    }
    const std::string written = encode(*batch);
    auto again = telvora::event::DecodeBatch(written);
    if (!again || encode(*again) != written) {
        std::abort();
    }
    return 0;
}
