// Decoding an ingest body: a typical agent batch of 50 events plus its heartbeat, the hub's hottest
// parse. Target: well under 100 µs per batch.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/event/wire.h"

namespace {

// Builds a JSON ingest body by hand and measures how fast DecodeBatch parses it, in time and bytes
// per second. The body has eight heartbeat streams, s0 to s7, followed by the requested number of
// transitions spread over those same streams, so only the events part grows between the 50 and 500
// runs. It is built once, before the timed loop.
std::string sampleBody(int events) {
    std::string body = R"({"probe":"sede-norte","sent_at":"2026-09-25T17:47:23.5Z","heartbeat":[)";
    for (int index = 0; index < 8; ++index) {
        if (index > 0) {
            body += ',';
        }
        body += R"({"source":"s)" + std::to_string(index) +
                R"(","name":"Canal","uri":"udp://239.0.0.1:1234","health":"RECEIVING",)"
                R"("mbps":7.25,"at":"2026-09-25T17:47:23.123456789Z"})";
    }
    body += R"(],"events":[)";
    for (int index = 0; index < events; ++index) {
        if (index > 0) {
            body += ',';
        }
        body += R"({"kind":"transition","source":"s)" + std::to_string(index % 8) +
                R"(","name":"Canal","from":"RECEIVING","to":"DEGRADED","detail":"PCR jitter",)"
                R"("category":"pcr_timing","at":"2026-09-25T14:47:23.5-03:00",)"
                R"("metrics":{"mbps":6.5,"cc_errors":12,"lost_estimate":3}})";
    }
    body += R"(],"machine":{"id":"m-1","macs":["aa","bb"],"source":"dmi"},"version":"1.4.2"})";
    return body;
}

void BM_DecodeBatch(benchmark::State& state) {
    const std::string body = sampleBody(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto batch = telvora::event::DecodeBatch(body);
        // SkipWithError only marks the run as failed; the break is what leaves the loop.
        if (!batch) {
            state.SkipWithError(batch.error().Text().c_str());
            break;
        }
        // Keeps the optimiser from discarding a result nobody reads.
        benchmark::DoNotOptimize(batch);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DecodeBatch)->Arg(50)->Arg(500);

}  // namespace
