// The ingest wire format: the records an agent sends in one batch, and the answer it gets.
// Plain values plus their JSON form; no I/O, no storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/event/kind.h"
#include "internal/monitor/health.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/times.h"

namespace telvora::event {

// Measurements attached to an event.
struct Metrics {
    double mbps = 0;
    std::uint64_t cc_errors = 0;
    std::uint64_t lost_estimate = 0;
};

// A fingerprint of the agent's computer, hashed by the agent; compared, never interpreted.
struct Machine {
    std::string id;
    std::vector<std::string> macs;
    std::string source;
};

// One heartbeat entry: the current state of one stream.
struct StreamState {
    std::string source_id;
    std::string name;
    std::string uri;
    std::string health;  // a health name, as sent
    double mbps = 0;
    platform::WideTime at;
};

// One change of health or marker. The numeric fields are hub-side only and never travel:
// decoding fills them from the names, the store from its stored texts.
struct Event {
    std::int64_t id = 0;
    Kind kind = Kind::kTransition;
    std::string kind_name;
    std::string source_id;
    std::string name;
    monitor::Health from = monitor::Health::kConnecting;
    monitor::Health to = monitor::Health::kConnecting;
    std::string from_name;
    std::string to_name;
    std::string detail;
    std::string category;
    // As the agent sent it: any RFC 3339 time, however far from now its clock was.
    platform::WideTime at;
    Metrics metrics;
};

// The kind of an event: its name when it has one, else its numeric kind (records built inside
// the hub may carry only the number).
Kind KindOf(const Event& event);

// The body of one ingest request.
struct Batch {
    std::string probe;
    platform::WideTime sent_at;
    std::vector<StreamState> heartbeat;
    std::vector<Event> events;
    std::optional<Machine> machine;
    std::string version;
};

// The body of a successful ingest answer.
struct Ack {
    std::vector<std::int64_t> accepted;
};

// What DecodeBatch returns for every body it refuses; the text carries the reason.
extern const platform::Error ErrInvalidBatch;

// The most heartbeat entries and events one batch may carry together. A decoded record takes a
// few hundred bytes, so 8 MiB of "{}" would decode into 2.8 million of them (about 800 MB); a
// real agent's batch of that size holds far fewer than this bound (an event takes well over
// 100 bytes of JSON, and no agent watches tens of thousands of streams).
inline constexpr std::size_t kMaxBatchEntries = 100'000;
// The most JSON values of any kind in one body: a real event takes about a dozen in well over
// 100 bytes, so an 8 MiB batch holds under a million. Bodies past either bound are refused
// before they are parsed into a document.
inline constexpr std::size_t kMaxBatchValues = 2'000'000;

// What DecodeBatch returns for a body with more than kMaxBatchEntries entries or kMaxBatchValues
// values; it is also an ErrInvalidBatch.
extern const platform::Error ErrTooManyEntries;

// Decodes an ingest body. Keys match case-insensitively (an exact match wins), unknown keys are
// ignored, missing keys and nulls leave zero values, and anything after the first JSON value is
// ignored. A value of the wrong type (a negative or fractional counter, a time that is not
// RFC 3339, a text where a list belongs) makes the whole body invalid. Events get their numeric
// kind and healths from their names.
platform::Result<Batch> DecodeBatch(std::string_view body);

// The wire form of each record, keys in field order. Hub-side fields (event id, numeric kind and
// healths) are never written; optional keys are left out when empty.
void WriteJson(platform::JsonWriter& writer, const Metrics& metrics);
void WriteJson(platform::JsonWriter& writer, const Machine& machine);
void WriteJson(platform::JsonWriter& writer, const StreamState& state);
void WriteJson(platform::JsonWriter& writer, const Event& event);
void WriteJson(platform::JsonWriter& writer, const Batch& batch);
// Always {"accepted":[...]}, with null for an empty list.
void WriteJson(platform::JsonWriter& writer, const Ack& ack);

}  // namespace telvora::event
