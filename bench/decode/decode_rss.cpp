// Peak memory of decoding one ingest body, each case in a process of its own: the 8 MiB body of
// minimal events ("{}" repeated) that used to decode into 2.8 million records, the largest body
// still accepted, and an 8 MiB batch of realistic events. Prints figures; fails on nothing.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "internal/event/wire.h"

namespace {

constexpr std::size_t kBodyBytes = 8 << 20;

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// {"machine":...,"events":[item,item,...]} with count items, or as many as fit in kBodyBytes.
std::string body(const std::string& item, std::size_t count) {
    std::string out = R"({"machine":{"id":"m-1","source":"dmi"},"events":[)";
    for (std::size_t index = 0; index < count && out.size() + item.size() + 3 < kBodyBytes;
         ++index) {
        out.append(index > 0 ? "," : "").append(item);
    }
    return out + "]}";
}

const std::map<std::string, std::function<std::string()>> kCases = {
    {"empty-events-8MiB", [] { return body("{}", static_cast<std::size_t>(-1)); }},
    {"empty-events-at-bound", [] { return body("{}", telvora::event::kMaxBatchEntries); }},
    {"real-events-8MiB",
     [] {
         return body(
             R"({"kind":"transition","source":"udp-12","name":"Canal 12","from":"RECEIVING",)"
             R"("to":"DEGRADED","detail":"PCR fuera de rango","category":"pcr_timing",)"
             R"("at":"2026-09-25T14:47:23.5-03:00","metrics":{"mbps":6.5,"cc_errors":12,)"
             R"("lost_estimate":3}})",
             static_cast<std::size_t>(-1));
     }},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        for (const auto& [name, make] : kCases) {
            const std::string command = std::string(argv[0]) + " " + name;
            if (std::system(command.c_str()) != 0) {
                std::printf("%s: failed\n", name.c_str());
            }
        }
        return 0;
    }
    const auto found = kCases.find(argv[1]);
    if (found == kCases.end()) {
        std::fprintf(stderr, "unknown case %s\n", argv[1]);
        return 2;
    }
    const std::string text = found->second();
    const long before = peakKiB();
    const auto batch = telvora::event::DecodeBatch(text);
    const long after = peakKiB();
    std::printf("%-22s body %5.2f MiB  %-34s peak RSS %7.1f MiB (%+.1f MiB while decoding)\n",
                found->first.c_str(), static_cast<double>(text.size()) / (1 << 20),
                batch ? (std::to_string(batch->events.size()) + " events decoded").c_str()
                      : batch.error().Text().c_str(),
                static_cast<double>(after) / 1024, static_cast<double>(after - before) / 1024);
    return 0;
}
