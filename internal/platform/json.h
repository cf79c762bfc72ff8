// JSON for the wire: read-only views over a parsed document (Boost.JSON underneath, kept out of
// this header except its forward declarations) with case-insensitive keys and strict types, and
// JsonWriter, which produces the exact form the dashboard and the agents expect.
// Depends on Boost.JSON (in json.cpp only), times and text.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/times.h"

namespace telvora::platform {

enum class JsonKind { kNull, kBool, kInt64, kUint64, kDouble, kString, kArray, kObject };

class JsonArray;
class JsonObject;

// A view of one value inside a JsonDocument; valid while the document lives. The getters are
// strict: a value of another JSON type is an error, never a conversion.
class JsonValue {
public:
    explicit JsonValue(const boost::json::value& value) : value_(&value) {}

    JsonKind Kind() const;
    bool IsNull() const { return Kind() == JsonKind::kNull; }

    // Invalid UTF-8 inside the text comes back with U+FFFD in its place.
    Result<std::string> String() const;
    Result<bool> Bool() const;
    // A number written as an integer that fits; 1.0 and 1e2 are not integers.
    Result<std::int64_t> Int() const;
    // As Int, and negative numbers are refused.
    Result<std::uint64_t> Uint() const;
    // Any finite number (1e400 is out of range).
    Result<double> Double() const;
    // A string holding an RFC 3339 time.
    Result<Time> TimeValue() const;
    Result<JsonArray> Array() const;
    Result<JsonObject> Object() const;

    // The value as compact JSON text.
    std::string Serialize() const;

    const boost::json::value& raw() const { return *value_; }

private:
    const boost::json::value* value_;
};

class JsonArray {
public:
    explicit JsonArray(const boost::json::array& array) : array_(&array) {}

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    JsonValue operator[](std::size_t index) const;

    class Iterator {
    public:
        explicit Iterator(const boost::json::value* at) : at_(at) {}
        JsonValue operator*() const { return JsonValue(*at_); }
        Iterator& operator++();
        bool operator==(const Iterator& other) const { return at_ == other.at_; }
        bool operator!=(const Iterator& other) const { return at_ != other.at_; }

    private:
        const boost::json::value* at_;
    };
    Iterator begin() const;
    Iterator end() const;

private:
    const boost::json::array* array_;
};

// Key lookups match as Go's encoding/json does: the exact key first, otherwise the first key equal
// under case folding. Folding covers ASCII letters and the two non-ASCII runes that fold to ASCII
// (U+017F ſ as s, U+212A Kelvin sign as k); other non-ASCII runes must be equal. Keys that are
// looked up in code are ASCII.
//
// The Read helpers give the decoding rules of our wire records: a missing key or a JSON null
// leaves the field as it is (its zero value), a value of the wrong type is an error that names the
// key, unknown keys are ignored.
class JsonObject {
public:
    explicit JsonObject(const boost::json::object& object) : object_(&object) {}

    std::size_t size() const;
    std::string_view KeyAt(std::size_t index) const;
    JsonValue ValueAt(std::size_t index) const;

    std::optional<JsonValue> Find(std::string_view key) const;

    Status ReadString(std::string_view key, std::string& out) const;
    Status ReadBool(std::string_view key, bool& out) const;
    Status ReadInt(std::string_view key, std::int64_t& out) const;
    Status ReadUint(std::string_view key, std::uint64_t& out) const;
    Status ReadDouble(std::string_view key, double& out) const;
    Status ReadTime(std::string_view key, Time& out) const;
    // A list of strings; null or missing leaves out unchanged.
    Status ReadStrings(std::string_view key, std::vector<std::string>& out) const;
    // Absent (nullopt) when missing or null; an error when present with another type.
    Result<std::optional<JsonObject>> FindObject(std::string_view key) const;
    Result<std::optional<JsonArray>> FindArray(std::string_view key) const;

private:
    const boost::json::object* object_;
};

// True when a and b are equal under the folding JsonObject::Find uses.
bool JsonKeyEqualFold(std::string_view a, std::string_view b);

// Bounds on the size of a document, checked before it is built: a parsed value takes 16 bytes
// or more, so 8 MiB of "{}," would become 2.8 million of them.
struct JsonLimits {
    std::size_t max_values = static_cast<std::size_t>(-1);          // in the whole document
    std::size_t max_array_elements = static_cast<std::size_t>(-1);  // in any one array
};

// What Parse returns for a document over its limits.
extern const Error ErrJsonTooLarge;

// A parsed document; owns the values that the views point into.
class JsonDocument {
public:
    // Parses the first JSON value of text; whatever follows it is ignored (an agent's body may
    // carry trailing bytes). Empty or malformed input, or nesting deeper than 512, is an error.
    // A \u escape of a lone UTF-16 surrogate reads as U+FFFD.
    static Result<JsonDocument> Parse(std::string_view text);
    // As Parse, refusing with ErrJsonTooLarge a document over the limits before building it.
    static Result<JsonDocument> Parse(std::string_view text, const JsonLimits& limits);

    JsonDocument(JsonDocument&&) noexcept;
    JsonDocument& operator=(JsonDocument&&) noexcept;
    ~JsonDocument();

    JsonValue Root() const;

private:
    struct Impl;
    explicit JsonDocument(std::unique_ptr<Impl> impl);
    static Result<JsonDocument> parse(std::string_view text);
    std::unique_ptr<Impl> impl_;
};

class JsonMap;

// Writes JSON into a string. Objects and arrays place their commas themselves; inside an object
// call Key before each value. Strings are escaped for safe embedding in HTML: < > & as \u003c
// \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, \n \r \t, other control characters as \u00XX,
// invalid UTF-8 bytes as \ufffd. Doubles use the shortest form that reads back exactly, in
// exponent form below 1e-6 and from 1e21 up (1.5, 2, 1e-7, 1e+21); NaN and infinities cannot be
// written and mark the writer failed.
class JsonWriter {
public:
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view key);

    JsonWriter& String(std::string_view value);
    JsonWriter& Int(std::int64_t value);
    JsonWriter& Uint(std::uint64_t value);
    JsonWriter& Double(double value);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();
    // RFC 3339 in the local zone with trimmed fraction (FormatRFC3339).
    JsonWriter& TimeValue(Time value);
    // An already encoded JSON value, written as it is.
    JsonWriter& Raw(std::string_view json);
    // An object whose keys come out in byte order.
    JsonWriter& Map(const JsonMap& map);

    // Whether every value could be written; the first failure otherwise.
    const Status& status() const { return status_; }
    const std::string& str() const { return out_; }
    std::string Take() { return std::move(out_); }

private:
    void beforeValue();
    void fail(std::string text);

    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
    Status status_;
};

// An object built as a map from key to encoded value; written with its keys sorted, as the
// dashboard's answers are. Setting a key again replaces its value.
class JsonMap {
public:
    JsonMap& SetString(std::string key, std::string_view value);
    JsonMap& SetInt(std::string key, std::int64_t value);
    JsonMap& SetUint(std::string key, std::uint64_t value);
    JsonMap& SetDouble(std::string key, double value);
    JsonMap& SetBool(std::string key, bool value);
    JsonMap& SetTime(std::string key, Time value);
    JsonMap& SetNull(std::string key);
    JsonMap& SetRaw(std::string key, std::string json);
    // The value written by write(JsonWriter&).
    template <typename WriteFn>
    JsonMap& SetWith(std::string key, WriteFn&& write) {
        JsonWriter writer;
        std::forward<WriteFn>(write)(writer);
        return setFrom(std::move(key), writer);
    }

    const std::map<std::string, std::string>& entries() const { return entries_; }
    const Status& status() const { return status_; }

private:
    JsonMap& setFrom(std::string key, JsonWriter& writer);

    std::map<std::string, std::string> entries_;
    Status status_;
};

// text as a JSON string literal, escaped as JsonWriter does.
std::string JsonQuote(std::string_view text);

}  // namespace telvora::platform
