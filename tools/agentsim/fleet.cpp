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

struct Problem {
    Health health;
    const char* category;
    const char* detail;
};

constexpr std::array<Problem, 6> kProblems = {{
    {Health::kDegraded, "pcr_timing", "PCR fuera de tolerancia (jitter {} ms)"},
    {Health::kDegraded, "cc_errors", "errores de continuidad en PID 0x{:x}"},
    {Health::kDegraded, "bitrate_low", "bitrate bajo: {} kbps"},
    {Health::kStalled, "no_progress", "sin avance de PTS hace {} s"},
    {Health::kDown, "no_signal", "sin paquetes desde hace {} s"},
    {Health::kNoData, "no_data", "conectado sin datos ({} s)"},
}};

constexpr std::array<const char*, 4> kChannels = {"Canal", "Noticias", "Deportes", "Radio"};

}  // namespace

SimAgent::SimAgent(std::string token, int index, AgentShape shape, std::uint64_t seed)
    : token_(std::move(token)),
      name_(fmt::format("agentsim-{:03}", index)),
      shape_(shape),
      random_(seed) {
    // Stable per agent, so the token stays bound to "its" machine run after run.
    const std::string digest = platform::Sha256Hex("agentsim-machine/" + token_);
    machine_.id = digest.substr(0, 32);
    machine_.macs = {fmt::format("02:{}:{}:{}:{}:{}", digest.substr(32, 2), digest.substr(34, 2),
                                 digest.substr(36, 2), digest.substr(38, 2), digest.substr(40, 2)),
                     fmt::format("02:{}:{}:{}:{}:{}", digest.substr(42, 2), digest.substr(44, 2),
                                 digest.substr(46, 2), digest.substr(48, 2), digest.substr(50, 2))};
    machine_.source = "agentsim";
    for (int stream_idx = 0; stream_idx < shape_.streams; ++stream_idx) {
        Stream stream;
        stream.source = fmt::format("src-{:03}", stream_idx);
        stream.name =
            fmt::format("{} {}", kChannels[stream_idx % kChannels.size()], stream_idx + 1);
        stream.uri = stream_idx % 3 == 2
                         ? fmt::format("https://cdn.example.net/{}/live{}.m3u8", name_, stream_idx)
                         : fmt::format("udp://239.10.{}.{}:1234", index % 250, stream_idx % 250);
        streams_.push_back(std::move(stream));
    }
}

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
        std::vector<const Problem*> fitting;
        for (const Problem& candidate : kProblems) {
            if (candidate.health == to) {
                fitting.push_back(&candidate);
            }
        }
        const Problem& problem = *fitting[random_() % fitting.size()];
        change.category = problem.category;
        change.detail = fmt::format(fmt::runtime(problem.detail), 1 + random_() % 900);
        change.metrics.cc_errors = random_() % 5000;
        change.metrics.lost_estimate = random_() % 20000;
    }
}

void SimAgent::happen(Stream& stream, platform::Time now) {
    if (!stream.running) {
        emit(stream, event::Kind::kStart, now);
        stream.running = true;
        stream.health = Health::kConnecting;
        changeHealth(stream, Health::kReceiving, now);
        return;
    }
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
        const Problem& problem = kProblems[random_() % kProblems.size()];
        changeHealth(stream, problem.health, now);
    }
}

event::Batch SimAgent::NextBatch(platform::Time now) {
    if (last_at_ == platform::Time{}) {
        // The first report starts every stream.
        for (Stream& stream : streams_) {
            happen(stream, now);
        }
    } else {
        for (int event_idx = 0; event_idx < shape_.events_per_batch && !streams_.empty();) {
            const std::size_t before = pending_.size();
            happen(streams_[random_() % streams_.size()], now);
            event_idx += static_cast<int>(pending_.size() - before);
        }
    }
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
    batch.events = pending_;
    // Every configured stream is listed, stopped ones with their last state.
    for (const Stream& stream : streams_) {
        batch.heartbeat.push_back({stream.source, stream.name, stream.uri,
                                   std::string(monitor::Name(stream.health)), stream.mbps, now});
    }
    return batch;
}

}  // namespace telvora::agentsim
