/*
 * Builds the reports of one simulated agent from a seeded random generator and the time its caller
 * passes in. Whatever changes a stream's state also queues an event, and a batch carries a copy of
 * that queue beside the current state of the streams. Queued events stay until Acknowledge clears
 * them or the cap drops the oldest, so a failed send is repeated simply by asking for the next
 * batch. The first batch starts the streams; later ones replay the changes due by then (demo) or
 * draw new random events (load). Nothing is locked, so calls on one agent must not overlap.
 */
#include "tools/agentsim/fleet.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/platform/crypto.h"

namespace telvora::agentsim {
namespace {

using monitor::Health;

// Events kept for resending at most, so a long outage does not grow batches without end.
constexpr std::size_t kMaxPendingFactor = 20;

// The categories real agents send, with the kind of source each one happens on.
enum class Over { kAny, kUdp, kSrt, kHls };

// One way for a stream to be unwell. detail is an fmt template with exactly one placeholder; it is
// formatted through fmt::runtime, so a second placeholder would throw at run time instead of
// failing to compile.
struct Problem {
    Health health;
    const char* category;
    const char* detail;
    Over over = Over::kAny;
};

// Degraded, stalled, down and no-data each have a row for UDP, SRT and HLS, directly or through
// kAny; a state without one would be reported with no category or detail. Rows also act as weights
// when happen draws a state: 8 of the 17 are kDegraded, 5 kDown, 3 kStalled and 1 kNoData.
constexpr std::array<Problem, 17> kProblems = {{
    {Health::kDegraded, "pcr_timing", "PCR fuera de tolerancia (jitter {} ms)", Over::kUdp},
    {Health::kDegraded, "packet_loss", "{} paquetes perdidos en el último minuto", Over::kAny},
    {Health::kDegraded, "crc", "{} errores de CRC en PAT/PMT", Over::kUdp},
    {Health::kDegraded, "pcr_disc", "discontinuidad de PCR ({} ms)", Over::kUdp},
    {Health::kDegraded, "tables", "PMT cada {} ms", Over::kUdp},
    {Health::kDegraded, "sync_loss", "{} pérdidas de sync byte", Over::kSrt},
    {Health::kDegraded, "srt_link", "pérdida SRT {} ‰ con retransmisión", Over::kSrt},
    {Health::kDegraded, "hls_slow", "segmentos llegan {} ms tarde", Over::kHls},
    {Health::kStalled, "hls_stale", "la playlist no avanza hace {} s", Over::kHls},
    {Health::kStalled, "sync_loss", "sin sync byte hace {} s", Over::kUdp},
    {Health::kStalled, "srt_link", "el enlace SRT no entrega datos hace {} s", Over::kSrt},
    {Health::kDown, "source_cut", "sin paquetes desde hace {} s", Over::kUdp},
    {Health::kDown, "no_connect", "conexión rechazada ({} intentos)", Over::kSrt},
    {Health::kDown, "undecrypt", "passphrase rechazada ({} intentos)", Over::kSrt},
    {Health::kDown, "no_connect", "HTTP 404 en la playlist ({} intentos)", Over::kHls},
    {Health::kDown, "scrambled", "servicio cifrado ({} PIDs)", Over::kUdp},
    {Health::kNoData, "", "conectado sin datos ({} s)", Over::kAny},
}};

// UDP is the fallback: any URI that is neither SRT nor HTTP(S) gets the transport-stream problems.
Over overOf(std::string_view uri) {
    if (uri.starts_with("srt://")) {
        return Over::kSrt;
    }
    if (uri.starts_with("https://") || uri.starts_with("http://")) {
        return Over::kHls;
    }
    return Over::kUdp;
}

// Demo: a stream's mean healthy time between problems, and the agent's silence.
constexpr platform::Duration kMeanHealthy = std::chrono::minutes(90);
constexpr platform::Duration kSilenceCycle = std::chrono::minutes(30);
constexpr platform::Duration kSilenceLength = std::chrono::minutes(4);

constexpr std::array<const char*, 4> kChannels = {"Canal", "Noticias", "Deportes", "Radio"};

}  // namespace

// token_ is declared before token_hash_, so it already holds the moved-in text when the hash is
// taken from it; the parameter is empty or unspecified by then. The same seed gives the same
// sequence of draws.
SimAgent::SimAgent(std::string token, int index, AgentShape shape, std::uint64_t seed)
    : index_(index),
      token_(std::move(token)),
      token_hash_(platform::Sha256Hex(token_)),
      name_(fmt::format("agentsim-{:03}", index)),
      shape_(shape),
      random_(seed) {
    // Stable per agent, so the token stays bound to "its" machine run after run.
    const std::string digest = platform::Sha256Hex("agentsim-machine/" + token_);
    // The 64 hex digits are cut up without overlap: 0 to 31 make the id, 32 to 41 the first MAC,
    // 42 to 51 the second. The leading 02 marks a MAC as locally administered, so it cannot match
    // a vendor's.
    machine_.id = digest.substr(0, 32);
    machine_.macs = {fmt::format("02:{}:{}:{}:{}:{}", digest.substr(32, 2), digest.substr(34, 2),
                                 digest.substr(36, 2), digest.substr(38, 2), digest.substr(40, 2)),
                     fmt::format("02:{}:{}:{}:{}:{}", digest.substr(42, 2), digest.substr(44, 2),
                                 digest.substr(46, 2), digest.substr(48, 2), digest.substr(50, 2))};
    machine_.source = "agentsim";
    // Source kind and channel name cycle separately. Stream 4 gets 4 % 3 = 1, an SRT source, and 4
    // % 4 = 0, the name "Canal 5". The modulo 250 keeps the address octets in range for large
    // fleets.
    for (int stream_idx = 0; stream_idx < shape_.streams; ++stream_idx) {
        Stream stream;
        stream.source = fmt::format("src-{:03}", stream_idx);
        stream.name =
            fmt::format("{} {}", kChannels[stream_idx % kChannels.size()], stream_idx + 1);
        switch (stream_idx % 3) {
            case 2:
                stream.uri =
                    fmt::format("https://cdn.example.net/{}/live{}.m3u8", name_, stream_idx);
                break;
            case 1:
                stream.uri = fmt::format("srt://10.20.{}.{}:9000?mode=caller", index % 250,
                                         stream_idx % 250);
                break;
            default:
                stream.uri = fmt::format("udp://239.10.{}.{}:1234", index % 250, stream_idx % 250);
        }
        streams_.push_back(std::move(stream));
    }
}

// Queues an event with the stream's present health as both from and to; changeHealth overwrites
// the latter. The reference points into pending_, so it must be used before the next emit, which
// may reallocate the vector.
event::Event& SimAgent::emit(const Stream& stream, event::Kind kind, platform::Time now) {
    // Strictly increasing times keep every event of this agent distinct.
    last_at_ = std::max(now, last_at_ + std::chrono::microseconds(1));
    event::Event item;
    item.kind = kind;
    item.kind_name = std::string(event::Name(kind));
    item.source_id = stream.source;
    item.name = stream.name;
    item.from = stream.health;
    item.from_name = std::string(monitor::Name(stream.health));
    item.to = stream.health;
    item.to_name = item.from_name;
    item.at = last_at_;
    item.metrics.mbps = stream.mbps;
    pending_.push_back(std::move(item));
    return pending_.back();
}

// The event is queued before the stream is touched, so that it records the old state in from.
// Bitrate follows the new state: 4.00 to 7.99 when receiving, 1.00 to 2.99 when degraded,
// otherwise 0.
void SimAgent::changeHealth(Stream& stream, Health to, platform::Time now) {
    event::Event& change = emit(stream, event::Kind::kTransition, now);
    stream.health = to;
    stream.mbps = to == Health::kReceiving  ? 4.0 + static_cast<double>(random_() % 400) / 100
                  : to == Health::kDegraded ? 1.0 + static_cast<double>(random_() % 200) / 100
                                            : 0;
    change.to = to;
    change.to_name = std::string(monitor::Name(to));
    change.metrics.mbps = stream.mbps;
    if (to != Health::kReceiving) {
        const Over over = overOf(stream.uri);
        std::vector<const Problem*> fitting;
        for (const Problem& candidate : kProblems) {
            if (candidate.health == to &&
                (candidate.over == Over::kAny || candidate.over == over)) {
                fitting.push_back(&candidate);
            }
        }
        if (fitting.empty()) {
            return;
        }
        // The cause is drawn among the rows that fit both the new state and the stream's kind of
        // source, so an SRT stream never reports a late HLS segment.
        const Problem& problem = *fitting[random_() % fitting.size()];
        change.category = problem.category;
        change.detail = fmt::format(fmt::runtime(problem.detail), 1 + random_() % 900);
        change.metrics.cc_errors = random_() % 5000;
        change.metrics.lost_estimate = random_() % 20000;
    }
}

// Makes one random thing happen to a stream. A stopped stream can only start again, which queues
// two events (the start and the change to receiving); the other paths queue one.
void SimAgent::happen(Stream& stream, platform::Time now) {
    if (!stream.running) {
        emit(stream, event::Kind::kStart, now);
        stream.running = true;
        stream.health = Health::kConnecting;
        changeHealth(stream, Health::kReceiving, now);
        return;
    }
    // Out of 100: 8 toggle audio silence, 6 are a SCTE-35 marker, 2 stop the stream, 1 removes it,
    // and the other 83 change its health, back to receiving if it was in trouble.
    const unsigned roll = static_cast<unsigned>(random_() % 100);
    if (roll < 8) {
        emit(stream, stream.silent ? event::Kind::kAudioSilenceEnd : event::Kind::kAudioSilence,
             now);
        stream.silent = !stream.silent;
    } else if (roll < 14) {
        emit(stream, event::Kind::kScte35, now).detail = "splice_insert";
    } else if (roll < 17) {
        emit(stream, roll < 16 ? event::Kind::kStop : event::Kind::kRemove, now);
        stream.running = false;
        stream.silent = false;
    } else if (stream.health != Health::kReceiving) {
        changeHealth(stream, Health::kReceiving, now);
    } else {
        // Only the row's health is used here; changeHealth draws the cause again, because this row
        // may belong to another kind of source.
        const Problem& problem = kProblems[random_() % kProblems.size()];
        changeHealth(stream, problem.health, now);
    }
}

// Both ends are included, hence the width + 1. low must not exceed high, or the unsigned width
// would wrap to a huge span.
platform::Duration SimAgent::randomSpan(platform::Duration low, platform::Duration high) {
    const auto width = static_cast<std::uint64_t>((high - low).count());
    return low + platform::Duration(static_cast<platform::Duration::rep>(random_() % (width + 1)));
}

// Draws with mean 1 and scales the result, so short waits are common and long ones rare: about 63
// % fall below the mean.
platform::Duration SimAgent::exponential(platform::Duration mean) {
    std::exponential_distribution<double> draw(1.0);
    return std::chrono::duration_cast<platform::Duration>(
        std::chrono::duration<double, platform::Duration::period>(
            draw(random_) * static_cast<double>(mean.count())));
}

bool SimAgent::Silent(platform::Time now) const {
    if (!shape_.demo || index_ != 1) {
        return false;
    }
    // Tied to the clock rather than to the start of the run: the quiet stretch is minutes 26 to 30
    // of each half hour since the epoch. At 27 minutes into a cycle, 27 >= 30 - 4 holds and the
    // agent is silent.
    const auto into_cycle = now.time_since_epoch() % kSilenceCycle;
    return into_cycle >= kSilenceCycle - kSilenceLength;
}

// Replays what fell due since the last call, stamped with its due time, so a gap in reporting
// loses no changes. Streams are replayed one after another, so emit may push a time forward: if
// stream 0 queued an event for 10:05, one of stream 1 due at 10:03 is stamped just after 10:05.
// The first report must have set next_change and next_marker.
void SimAgent::live(std::size_t stream_idx, platform::Time now) {
    using namespace std::chrono_literals;
    Stream& stream = streams_[stream_idx];
    const bool flapping = index_ == 0 && stream_idx == 0;
    while (stream.next_change <= now) {
        const platform::Time at = stream.next_change;
        if (stream.health != Health::kReceiving) {
            changeHealth(stream, Health::kReceiving, at);
            stream.next_change = at + (flapping ? randomSpan(15s, 90s) : exponential(kMeanHealthy));
            continue;
        }
        // Most trouble is a short blip on quality; outages are rarer and last longer.
        const unsigned roll = static_cast<unsigned>(random_() % 100);
        const Health to = flapping    ? Health::kDegraded
                          : roll < 65 ? Health::kDegraded
                          : roll < 75 ? Health::kStalled
                                      : Health::kDown;
        changeHealth(stream, to, at);
        // The length is drawn apart from the state. The three ranges average 100 s, 11.5 min and
        // 40 min, which weighs out to about 6 minutes per problem; against 90 healthy minutes that
        // is some 6 % of the time in trouble, within the 1 to 15 % fleet_test.cpp expects.
        const unsigned length = static_cast<unsigned>(random_() % 100);
        stream.next_change = at + (flapping      ? randomSpan(15s, 60s)
                                   : length < 70 ? randomSpan(20s, 3min)
                                   : length < 95 ? randomSpan(3min, 20min)
                                                 : randomSpan(20min, 60min));
    }
    while (stream.next_marker <= now) {
        const platform::Time at = stream.next_marker;
        // Markers run on their own schedule, whatever the stream's health: one in four toggles
        // audio silence, the rest are SCTE-35.
        if (random_() % 4 == 0) {
            emit(stream, stream.silent ? event::Kind::kAudioSilenceEnd : event::Kind::kAudioSilence,
                 at);
            stream.silent = !stream.silent;
        } else {
            emit(stream, event::Kind::kScte35, at).detail = "splice_insert";
        }
        stream.next_marker = at + exponential(20min);
    }
}

// last_at_ still at its initial value means that nothing was ever queued, which is how the first
// report is recognised.
event::Batch SimAgent::NextBatch(platform::Time now) {
    if (shape_.demo) {
        if (last_at_ == platform::Time{}) {
            // The first report starts every stream, each with its own future.
            for (std::size_t stream_idx = 0; stream_idx < streams_.size(); ++stream_idx) {
                Stream& stream = streams_[stream_idx];
                happen(stream, now);
                stream.next_change =
                    now + (index_ == 0 && stream_idx == 0
                               ? randomSpan(std::chrono::seconds(15), std::chrono::seconds(60))
                               : exponential(kMeanHealthy));
                stream.next_marker = now + exponential(std::chrono::minutes(20));
            }
        } else {
            for (std::size_t stream_idx = 0; stream_idx < streams_.size(); ++stream_idx) {
                live(stream_idx, now);
            }
        }
    } else if (last_at_ == platform::Time{}) {
        // The first report starts every stream; those of the outage go down at once.
        for (std::size_t stream_idx = 0; stream_idx < streams_.size(); ++stream_idx) {
            // A stream of the outage thus reports three events at once: start, receiving and down.
            happen(streams_[stream_idx], now);
            if (stream_idx < static_cast<std::size_t>(std::max(0, shape_.down))) {
                changeHealth(streams_[stream_idx], Health::kDown, now);
            }
        }
    } else {
        // Streams below this index are left alone. With 5 streams and down = 2 the draw is 2 +
        // random % 3, so 2 to 4. When all are down the loop below does not run, which also avoids
        // a modulo by zero.
        const std::size_t steady =
            std::min(streams_.size(), static_cast<std::size_t>(std::max(0, shape_.down)));
        // Counts queued events rather than calls, since a restart queues two; a batch may
        // therefore end up with one more than asked.
        for (int event_idx = 0; event_idx < shape_.events_per_batch && steady < streams_.size();) {
            const std::size_t before = pending_.size();
            happen(streams_[steady + random_() % (streams_.size() - steady)], now);
            event_idx += static_cast<int>(pending_.size() - before);
        }
    }
    // With the default 2 events per batch at most 40 stay queued. Trimming comes after the new
    // events are added and takes from the front, so the oldest go first.
    const std::size_t cap =
        kMaxPendingFactor * static_cast<std::size_t>(std::max(1, shape_.events_per_batch));
    if (pending_.size() > cap) {
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<long>(pending_.size() - cap));
    }

    event::Batch batch;
    batch.probe = name_;
    batch.sent_at = now;
    batch.machine = machine_;
    batch.version = "agentsim-1";
    // Copied, not moved: the originals must survive until the batch is acknowledged.
    batch.events = pending_;
    // Every configured stream is listed, stopped ones with their last state.
    for (const Stream& stream : streams_) {
        batch.heartbeat.push_back({stream.source, stream.name, stream.uri,
                                   std::string(monitor::Name(stream.health)), stream.mbps, now});
    }
    return batch;
}

}  // namespace telvora::agentsim
