/*
 * Decodes the JSON batch an agent sends and writes batches, their records and acknowledgements as
 * JSON. DecodeBatch parses under size limits, counts the entries and only then lets readBatch
 * build records through one reader per record type. The readers fill an out parameter and return a
 * Status, and a failure refuses the whole batch with an error built on ErrInvalidBatch. Reading
 * derives the enum fields of an event from its name fields; writing uses the names alone.
 */
#include "internal/event/wire.h"

#include <initializer_list>
#include <optional>
#include <utility>

#include "internal/platform/text.h"

namespace telvora::event {
namespace {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;
using platform::JsonWriter;
using platform::Status;

// Every field is read even after a failure; the body is refused as a whole anyway.
Status firstError(std::initializer_list<Status> statuses) {
    // Elements of a braced list are evaluated left to right, so when several fields are bad, the
    // order in which a caller lists them decides which error is reported.
    for (const Status& status : statuses) {
        if (!status) {
            return status;
        }
    }
    return {};
}

// PostgreSQL cannot store a NUL in a text, and a batch that can never be stored would hold up
// everything the agent sends after it: each NUL becomes U+FFFD, as invalid UTF-8 does.
void replaceNuls(std::string& text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    // The search resumes behind the three bytes just inserted. A NUL between two letters turns a
    // text of 3 bytes into one of 5.
    for (std::size_t at = text.find('\0'); at != std::string::npos;
         at = text.find('\0', at + kReplacement.size())) {
        text.replace(at, 1, kReplacement);
    }
}

Status readText(const JsonObject& object, std::string_view key, std::string& out) {
    Status status = object.ReadString(key, out);
    // Runs whatever the status, so the text left in out holds no NUL even when the read failed.
    replaceNuls(out);
    return status;
}

Status readTexts(const JsonObject& object, std::string_view key, std::vector<std::string>& out) {
    Status status = object.ReadStrings(key, out);
    for (std::string& text : out) {
        replaceNuls(text);
    }
    return status;
}

// Any RFC 3339 time an agent's clock may give, years 0000 to 9999: a refused time would make the
// agent resend the same batch forever. Missing or null leaves out as it is.
Status readTime(const JsonObject& object, std::string_view key, platform::WideTime& out) {
    const std::optional<JsonValue> value = object.Find(key);
    if (!value || value->IsNull()) {
        return {};
    }
    const auto fieldError = [&](const platform::Error& cause) {
        return platform::Error::Wrap("json: field " + platform::Quote(key), cause);
    };
    // Only a string can be a time: a number is refused with an error that names the field, unlike
    // a missing or null value, which passes.
    if (value->Kind() != platform::JsonKind::kString) {
        return fieldError(platform::Error::New("json: cannot use value as time"));
    }
    auto text = value->String();
    if (!text) {
        return fieldError(text.error());
    }
    auto parsed = platform::ParseRFC3339Wide(*text);
    if (!parsed) {
        return fieldError(parsed.error());
    }
    // Assigned only after a successful parse, so a refused time leaves the previous value in
    // place.
    out = *parsed;
    return {};
}

Status readMetrics(const JsonObject& object, Metrics& out) {
    return firstError({
        object.ReadDouble("mbps", out.mbps),
        object.ReadUint("cc_errors", out.cc_errors),
        object.ReadUint("lost_estimate", out.lost_estimate),
    });
}

Status readMachine(const JsonObject& object, Machine& out) {
    return firstError({
        readText(object, "id", out.id),
        readTexts(object, "macs", out.macs),
        readText(object, "source", out.source),
    });
}

Status readStreamState(const JsonObject& object, StreamState& out) {
    return firstError({
        readText(object, "source", out.source_id),
        readText(object, "name", out.name),
        readText(object, "uri", out.uri),
        readText(object, "health", out.health),
        object.ReadDouble("mbps", out.mbps),
        readTime(object, "at", out.at),
    });
}

Status readEvent(const JsonObject& object, Event& out) {
    // Looked up first because a failure here ends the read before any other field is touched.
    // Without a metrics object, out.metrics keeps its initial values.
    auto metrics = object.FindObject("metrics");
    if (!metrics) {
        return metrics.error();
    }
    Status status = firstError({
        readText(object, "kind", out.kind_name),
        readText(object, "source", out.source_id),
        readText(object, "name", out.name),
        readText(object, "from", out.from_name),
        readText(object, "to", out.to_name),
        readText(object, "detail", out.detail),
        readText(object, "category", out.category),
        readTime(object, "at", out.at),
        *metrics ? readMetrics(**metrics, out.metrics) : Status(),
    });
    // The enums depend on the names read just above. The names are kept as well, so an unknown
    // kind such as "foo" becomes kTransition here yet is still written back as "foo" by WriteJson.
    out.kind = KindFromName(out.kind_name);
    out.from = monitor::HealthFromName(out.from_name);
    out.to = monitor::HealthFromName(out.to_name);
    return status;
}

// A list of records under key; a null entry stands for a record with every field at zero.
template <typename T, typename ReadFn>
Status readList(const JsonObject& object, std::string_view key, std::vector<T>& out, ReadFn read) {
    auto array = object.FindArray(key);
    if (!array) {
        return array.error();
    }
    if (!*array) {
        return {};
    }
    // Sized up front so that a null item can simply be skipped: its entry already exists with
    // initial values, and the later entries keep their positions.
    out.resize((*array)->size());
    std::size_t index = 0;
    for (const JsonValue item : **array) {
        T& entry = out[index++];
        if (item.IsNull()) {
            continue;
        }
        auto entry_object = item.Object();
        if (!entry_object) {
            // The list's key is added to the error to show which list held the bad item.
            return platform::Wrap(key, entry_object.error());
        }
        if (Status status = read(*entry_object, entry); !status) {
            return platform::Wrap(key, status.error());
        }
    }
    return {};
}

// Heartbeat entries plus events, as readBatch will find them (a list of the wrong type counts 0
// and fails there).
std::size_t entryCount(const JsonObject& object) {
    std::size_t entries = 0;
    for (const std::string_view key : {"heartbeat", "events"}) {
        auto array = object.FindArray(key);
        // A failed or absent lookup adds nothing; the failure itself surfaces later, when readList
        // repeats the lookup.
        if (array && *array) {
            entries += (*array)->size();
        }
    }
    return entries;
}

Status readBatch(const JsonObject& object, Batch& out) {
    auto machine = object.FindObject("machine");
    if (!machine) {
        return machine.error();
    }
    if (*machine) {
        // Has to happen before the reads below, since readMachine writes through *out.machine. An
        // absent machine leaves the optional empty, which differs from a machine with empty
        // fields.
        out.machine.emplace();
    }
    return firstError({
        readText(object, "probe", out.probe),
        readTime(object, "sent_at", out.sent_at),
        readList(object, "heartbeat", out.heartbeat, readStreamState),
        readList(object, "events", out.events, readEvent),
        *machine ? readMachine(**machine, *out.machine) : Status(),
        readText(object, "version", out.version),
    });
}

template <typename T>
void writeList(JsonWriter& writer, const std::vector<T>& items) {
    writer.BeginArray();
    for (const T& item : items) {
        // The overload is chosen by the element type. An empty list comes out as [], not as the
        // null that an empty acknowledgement gets.
        WriteJson(writer, item);
    }
    writer.EndArray();
}

void writeStringIfSet(JsonWriter& writer, std::string_view key, const std::string& value) {
    if (!value.empty()) {
        writer.Key(key).String(value);
    }
}

}  // namespace

const platform::Error ErrInvalidBatch = platform::Error::Sentinel("event: batch inválido");
// Has to stay below ErrInvalidBatch: objects at namespace scope are initialised in order of
// definition within a file, and this one is built from the other.
const platform::Error ErrTooManyEntries = platform::Error::WithText(
    "event: batch inválido: más de " + std::to_string(kMaxBatchEntries) + " entradas",
    ErrInvalidBatch);

// The name wins when both are set: kind_name "stop" with kind kStart gives kStop. An empty name
// falls back to the enum, which serves events built in code without names.
Kind KindOf(const Event& event) {
    return event.kind_name.empty() ? event.kind : KindFromName(event.kind_name);
}

platform::Result<Batch> DecodeBatch(std::string_view body) {
    const auto invalid = [](const platform::Error& cause) {
        return platform::Error::WithText(ErrInvalidBatch.Text() + ": " + cause.Text(),
                                         ErrInvalidBatch);
    };
    // The limits apply during parsing, so an oversized body is refused before its records exist.
    // Exceeding them is told apart from malformed JSON and reported as ErrTooManyEntries.
    auto document = platform::JsonDocument::Parse(
        body, {.max_values = kMaxBatchValues, .max_array_elements = kMaxBatchEntries});
    if (!document) {
        if (platform::Is(document.error(), platform::ErrJsonTooLarge)) {
            return ErrTooManyEntries;
        }
        return invalid(document.error());
    }
    Batch batch;
    const JsonValue root = document->Root();
    // A bare null decodes as an empty batch, as null does for any record.
    if (root.IsNull()) {
        return batch;
    }
    auto object = root.Object();
    if (!object) {
        return invalid(object.error());
    }
    // Counted before any record is built: the parsed document is a fraction of their size.
    if (entryCount(*object) > kMaxBatchEntries) {
        return ErrTooManyEntries;
    }
    // Records read before a failure are dropped with the local batch; the caller gets either a
    // complete batch or an error.
    if (Status status = readBatch(*object, batch); !status) {
        return invalid(status.error());
    }
    return batch;
}

void WriteJson(JsonWriter& writer, const Metrics& metrics) {
    writer.BeginObject();
    writer.Key("mbps").Double(metrics.mbps);
    writer.Key("cc_errors").Uint(metrics.cc_errors);
    writer.Key("lost_estimate").Uint(metrics.lost_estimate);
    writer.EndObject();
}

void WriteJson(JsonWriter& writer, const Machine& machine) {
    writer.BeginObject();
    // id and macs are left out when empty, while source is written even as an empty string.
    writeStringIfSet(writer, "id", machine.id);
    if (!machine.macs.empty()) {
        writer.Key("macs").BeginArray();
        for (const std::string& mac : machine.macs) {
            writer.String(mac);
        }
        writer.EndArray();
    }
    writer.Key("source").String(machine.source);
    writer.EndObject();
}

void WriteJson(JsonWriter& writer, const StreamState& state) {
    writer.BeginObject();
    writer.Key("source").String(state.source_id);
    writeStringIfSet(writer, "name", state.name);
    writeStringIfSet(writer, "uri", state.uri);
    writer.Key("health").String(state.health);
    writer.Key("mbps").Double(state.mbps);
    // A time is written even if it was never set, so a reader cannot take a missing value from an
    // absent key.
    writer.Key("at").String(platform::FormatRFC3339(state.at));
    writer.EndObject();
}

void WriteJson(JsonWriter& writer, const Event& event) {
    writer.BeginObject();
    // Kind and healths are taken from the name fields, not the enums, so an event built in code
    // needs kind_name, from_name and to_name filled in before it is written.
    writer.Key("kind").String(event.kind_name);
    writer.Key("source").String(event.source_id);
    writeStringIfSet(writer, "name", event.name);
    writer.Key("from").String(event.from_name);
    writer.Key("to").String(event.to_name);
    writeStringIfSet(writer, "detail", event.detail);
    writeStringIfSet(writer, "category", event.category);
    writer.Key("at").String(platform::FormatRFC3339(event.at));
    writer.Key("metrics");
    WriteJson(writer, event.metrics);
    writer.EndObject();
}

void WriteJson(JsonWriter& writer, const Batch& batch) {
    writer.BeginObject();
    writer.Key("probe").String(batch.probe);
    writer.Key("sent_at").String(platform::FormatRFC3339(batch.sent_at));
    writer.Key("heartbeat");
    writeList(writer, batch.heartbeat);
    writer.Key("events");
    writeList(writer, batch.events);
    // The key is left out when there is no machine, which readBatch turns back into an empty
    // optional.
    if (batch.machine) {
        writer.Key("machine");
        WriteJson(writer, *batch.machine);
    }
    writeStringIfSet(writer, "version", batch.version);
    writer.EndObject();
}

void WriteJson(JsonWriter& writer, const Ack& ack) {
    writer.BeginObject();
    writer.Key("accepted");
    // With no accepted ids the result is {"accepted":null}, so a reader has to take null as an
    // empty list.
    if (ack.accepted.empty()) {
        writer.Null();
    } else {
        writer.BeginArray();
        for (const std::int64_t id : ack.accepted) {
            writer.Int(id);
        }
        writer.EndArray();
    }
    writer.EndObject();
}

}  // namespace telvora::event
