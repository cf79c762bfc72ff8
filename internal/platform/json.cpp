/*
 * Parses JSON text into a Boost.JSON tree, gives typed read access to it, and writes JSON text
 * back out. Parse first runs a pass that only counts values, then builds the tree in memory owned
 * by the document, and after a failure retries once with lone surrogates replaced. Reads go from
 * the root value through objects and arrays, look keys up with case folding, and report a wrong
 * type as an error that names the field. The writing half is separate from the tree: JsonWriter
 * appends to one string and tracks commas per open container, and JsonMap keeps values already
 * encoded by such a writer. Both keep the first error they meet instead of throwing, so the status
 * has to be checked before the text is used.
 */
#include "internal/platform/json.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/platform/text.h"

namespace telvora::platform {
namespace {

namespace bj = boost::json;

// The three number kinds share one name, so a message reads "cannot use number as string" however
// the parser stored the number.
std::string_view kindName(JsonKind kind) {
    switch (kind) {
        case JsonKind::kNull:
            return "null";
        case JsonKind::kBool:
            return "bool";
        case JsonKind::kInt64:
        case JsonKind::kUint64:
        case JsonKind::kDouble:
            return "number";
        case JsonKind::kString:
            return "string";
        case JsonKind::kArray:
            return "array";
        case JsonKind::kObject:
            return "object";
    }
    // Reached only for a value outside the enumerators; the switch has no default, so compilers
    // can warn when a new kind is not handled.
    return "value";
}

// The shared mismatch error of the typed getters. It names the kind found and the kind wanted but
// not the field, which withKey adds further out.
Error wrongType(const JsonValue& value, std::string_view want) {
    return Error::New("json: cannot use " + std::string(kindName(value.Kind())) + " as " +
                      std::string(want));
}

Error withKey(std::string_view key, const Error& cause) {
    return Error::Wrap("json: field " + Quote(key), cause);
}

// The rune a key character stands for under folding; only the cases that can match ASCII matter.
char32_t foldRune(char32_t r) {
    // Lower case folds to upper, so 'k' (0x6B) becomes 'K' (0x4B), the same value the Kelvin sign
    // below folds to.
    if (r >= 'a' && r <= 'z') {
        return r - 'a' + 'A';
    }
    // U+017F, the long s, has S as its upper case.
    if (r == 0x017F) {
        return 'S';
    }
    // U+212A, the Kelvin sign, has the ordinary k as its lower case.
    if (r == 0x212A) {
        return 'K';
    }
    // Other letters are not folded, so keys that differ only in the case of an accented letter
    // stay different.
    return r;
}

// The common rule of the Read methods: a missing key and an explicit null both succeed without
// calling assign, so the caller's variable keeps the value it had. An error from assign comes back
// with the key added.
template <typename Fn>
Status readWith(const JsonObject& object, std::string_view key, Fn&& assign) {
    const std::optional<JsonValue> value = object.Find(key);
    if (!value || value->IsNull()) {
        return {};
    }
    if (auto status = assign(*value); !status) {
        return withKey(key, status.error());
    }
    return {};
}

// Adapts a getter such as JsonValue::Int to readWith. The output is assigned only after the getter
// succeeded, so a failed read leaves the old value in place.
template <typename T, typename Getter>
Status readScalar(const JsonObject& object, std::string_view key, T& out, Getter getter) {
    return readWith(object, key, [&](const JsonValue& value) -> Status {
        auto result = getter(value);
        if (!result) {
            return result.error();
        }
        out = std::move(*result);
        return {};
    });
}

// The escape of an ASCII character that has its own, or empty: other controls take \u00XX, and
// every other character is written as it is.
std::string_view namedEscape(unsigned char byte) {
    switch (byte) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        // The three HTML characters are escaped although JSON does not ask for it, so the output
        // can stand inside an HTML page without opening a tag or an entity.
        case '<':
            return "\\u003c";
        case '>':
            return "\\u003e";
        case '&':
            return "\\u0026";
        default:
            return {};
    }
}

// Appends text as a quoted JSON string. The loop consumes text from the front, and every pass
// removes at least one byte: a plain run, one ASCII character with an escape, or one decoded rune.
void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Bytes from 0x80 up are excluded because they need decoding as UTF-8; 0x7F counts as plain,
    // since JSON requires escapes only below 0x20.
    const auto plain = [](unsigned char byte) {
        return byte >= 0x20 && byte < 0x80 && namedEscape(byte).empty();
    };
    out.push_back('"');
    while (!text.empty()) {
        // A run of characters written as they are goes in at once.
        std::size_t run = 0;
        while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) {
            ++run;
        }
        if (run > 0) {
            out.append(text.substr(0, run));
            text.remove_prefix(run);
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[0]);
        if (byte < 0x80) {
            if (const std::string_view escape = namedEscape(byte); !escape.empty()) {
                out.append(escape);
            } else {
                out.append("\\u00");
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0xF]);
            }
            text.remove_prefix(1);
            continue;
        }
        const DecodedRune decoded = DecodeRune(text);
        // The size tells an invalid byte from a genuine U+FFFD in the text, which takes three
        // bytes in UTF-8 and is copied unchanged by the last branch.
        if (decoded.rune == kReplacementChar && decoded.size == 1) {
            out.append("\\ufffd");
        } else if (decoded.rune == 0x2028) {
            out.append("\\u2028");
        } else if (decoded.rune == 0x2029) {
            out.append("\\u2029");
        } else {
            out.append(text.substr(0, decoded.size));
        }
        text.remove_prefix(decoded.size);
    }
    out.push_back('"');
}

// The number form of Go's encoding/json: shortest round-trip digits, exponent form outside
// [1e-6, 1e21), exponent written without a leading zero ("1e-7", not "1e-07").
void appendDouble(std::string& out, double value) {
    // Large enough for both forms, which is why result.ec is not looked at: fixed form has at most
    // 21 digits before the point, and small values add only a few leading zeros to at most 17
    // digits.
    char buf[64];
    const double magnitude = std::fabs(value);
    // Zero is below 1e-6 but must stay out of the exponent form, so that it is written as 0.
    const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    const auto result =
        std::to_chars(buf, buf + sizeof buf, value,
                      exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::size_t length = static_cast<std::size_t>(result.ptr - buf);
    // For 1e-07 the length is 5, so the tests see 'e', '-' and '0' at positions 1 to 3; the 7
    // moves over the zero and the length drops to 4. 1e-10 has no zero there and is kept. Positive
    // exponents start at 21 and never have a leading zero.
    if (exponent && length >= 4 && buf[length - 4] == 'e' && buf[length - 3] == '-' &&
        buf[length - 2] == '0') {
        buf[length - 2] = buf[length - 1];
        --length;
    }
    out.append(buf, length);
}

// Returns -1 for a character that is not a hex digit, which escapedUnit uses to reject the whole
// escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The code unit of the \uXXXX escape at text[pos], or -1 when there is none there.
int escapedUnit(std::string_view text, std::size_t pos) {
    // The length test comes first, so a position at or past the end of the text is allowed;
    // replaceLoneSurrogates relies on this when it looks six characters ahead.
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') {
        return -1;
    }
    int unit = 0;
    for (std::size_t index = pos + 2; index < pos + 6; ++index) {
        const int digit = hexValue(text[index]);
        if (digit < 0) {
            return -1;
        }
        // Four hex digits give at most 0xFFFF, so the sum fits an int and never collides with -1.
        unit = unit * 16 + digit;
    }
    return unit;
}

// text with every \u escape of a lone UTF-16 surrogate (one not part of a high-low pair) written
// as \ufffd, the replacement character, as invalid UTF-8 is read; nullopt when it has none. The
// parser refuses such escapes, yet a client may send them (a string cut in the middle of a pair).
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
    std::string out;
    bool changed = false;
    bool in_string = false;
    std::size_t copied = 0;  // text before this index is in out or needs no change
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const char c = text[pos];
        // Only strings are examined. An unescaped quote switches the state, and escaped quotes
        // never reach these tests because the escape branch steps over them.
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\') {
            continue;
        }
        const int unit = escapedUnit(text, pos);
        if (unit < 0xD800 || unit > 0xDFFF) {
            ++pos;  // skip the escaped character (a quote or backslash among them)
            continue;
        }
        const int next = escapedUnit(text, pos + 6);
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            // A pair is 12 characters long; the loop's own increment supplies the last step.
            pos += 11;  // a valid pair
            continue;
        }
        // Copies the untouched text since the last replacement, then the substitute. Position
        // moves to the last hex digit and copied to the character after it, so the lone escape
        // itself is never copied.
        out.append(text.substr(copied, pos - copied)).append("\\ufffd");
        changed = true;
        pos += 5;
        copied = pos + 1;
    }
    if (!changed) {
        return std::nullopt;
    }
    out.append(text.substr(copied));
    return out;
}

// A parser handler that builds nothing and only counts: values in all, and the elements of each
// open array. It stops the parse as soon as a count passes its limit.
class ValueCounter {
public:
    // The parser takes its size limits from these constants of its handler. The largest size_t
    // turns them off here, leaving value() as the place where a count can stop the pass.
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    explicit ValueCounter(const JsonLimits& limits) : limits_(limits) {}

    bool exceeded() const { return exceeded_; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code& ec) {
        // The array is counted as a value of its parent before its own counter is pushed; the
        // other way round it would count as its own first element. For [[1,2],3] the outer array
        // ends with 2 elements, the inner with 2, and the total is 5 values.
        if (!value(ec)) {
            return false;
        }
        arrays_.push_back(0);
        in_array_.push_back(true);
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        arrays_.pop_back();
        in_array_.pop_back();
        return true;
    }
    bool on_object_begin(boost::system::error_code& ec) {
        if (!value(ec)) {
            return false;
        }
        // An object gets no element counter: its members add to the total only, and the false
        // entry keeps them from being counted in an array around the object.
        in_array_.push_back(false);
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        in_array_.pop_back();
        return true;
    }
    // Parts of a long string are not counted, only its end in on_string, so each string counts
    // once. Keys are not counted at all.
    bool on_string_part(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(bj::string_view, std::size_t, boost::system::error_code& ec) {
        return value(ec);
    }
    bool on_key_part(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_key(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_number_part(bj::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, bj::string_view, boost::system::error_code& ec) {
        return value(ec);
    }
    bool on_uint64(std::uint64_t, bj::string_view, boost::system::error_code& ec) {
        return value(ec);
    }
    bool on_double(double, bj::string_view, boost::system::error_code& ec) { return value(ec); }
    bool on_bool(bool, boost::system::error_code& ec) { return value(ec); }
    bool on_null(boost::system::error_code& ec) { return value(ec); }
    bool on_comment_part(bj::string_view, boost::system::error_code&) { return true; }
    bool on_comment(bj::string_view, boost::system::error_code&) { return true; }

private:
    // Counts one value, in the array that holds it if it is in one.
    bool value(boost::system::error_code& ec) {
        // Incremented before the comparison, so exactly max_values values pass and the next one
        // stops the parse.
        const bool too_many_values = ++values_ > limits_.max_values;
        // When the innermost container is an array, its counter is the last in arrays_, so back()
        // is the right one. The order of the tests keeps back() from being called on an empty
        // vector.
        const bool too_many_elements =
            !in_array_.empty() && in_array_.back() && ++arrays_.back() > limits_.max_array_elements;
        if (too_many_values || too_many_elements) {
            exceeded_ = true;
            // A handler that returns false has to set an error. Which one does not matter here, as
            // overLimits reads exceeded() instead.
            ec = bj::error::exception;
            return false;
        }
        return true;
    }

    JsonLimits limits_;
    std::size_t values_ = 0;
    std::vector<std::size_t> arrays_;  // elements so far of each open array, innermost last
    std::vector<bool> in_array_;       // per open container: an array, not an object
    bool exceeded_ = false;
};

// The value builder of bj::parser, except that a fractional or exponent number is read with
// std::from_chars: Boost's own conversion can land one unit in the last place off
// (62.572030410805404 read as 62.57203041080541), and an agent's figures must be stored as sent.
class PreciseBuilder {
public:
    // Unlike ValueCounter, this handler really builds the containers, so the limits are what
    // Boost's own types can hold.
    static constexpr std::size_t max_object_size = bj::object::max_size();
    static constexpr std::size_t max_array_size = bj::array::max_size();
    static constexpr std::size_t max_key_size = bj::string::max_size();
    static constexpr std::size_t max_string_size = bj::string::max_size();

    // The finished tree is allocated from this storage, which must therefore outlive it.
    explicit PreciseBuilder(bj::storage_ptr storage) { stack_.reset(std::move(storage)); }

    // Only valid after a parse without error, when the stack holds exactly the one top-level
    // value.
    bj::value release() { return stack_.release(); }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) { return true; }
    bool on_object_end(std::size_t size, boost::system::error_code&) {
        // The children are already on the stack when a container ends; size says how many of them
        // to fold into one value. Arrays work the same way.
        stack_.push_object(size);
        return true;
    }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t size, boost::system::error_code&) {
        stack_.push_array(size);
        return true;
    }
    bool on_key_part(bj::string_view part, std::size_t, boost::system::error_code&) {
        stack_.push_chars(part);
        return true;
    }
    bool on_key(bj::string_view last, std::size_t, boost::system::error_code&) {
        stack_.push_key(last);
        return true;
    }
    bool on_string_part(bj::string_view part, std::size_t, boost::system::error_code&) {
        stack_.push_chars(part);
        return true;
    }
    bool on_string(bj::string_view last, std::size_t, boost::system::error_code&) {
        stack_.push_string(last);
        return true;
    }
    // A number split across two writes arrives in parts; the whole text is needed to read it.
    bool on_number_part(bj::string_view part, boost::system::error_code&) {
        number_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t number, bj::string_view, boost::system::error_code&) {
        // The parser's integer is exact, so any collected text is dropped; left in place it would
        // be put in front of the next number.
        number_.clear();
        stack_.push_int64(number);
        return true;
    }
    bool on_uint64(std::uint64_t number, bj::string_view, boost::system::error_code&) {
        number_.clear();
        stack_.push_uint64(number);
        return true;
    }
    bool on_double(double approximate, bj::string_view last, boost::system::error_code&) {
        // Normally the whole number is in last and is read straight from the input. Only when
        // earlier parts were collected are the pieces joined first.
        std::string_view text(last.data(), last.size());
        if (!number_.empty()) {
            number_.append(text);
            text = number_;
        }
        double exact = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), exact);
        // Out of range (1e400, 1e-400) keeps the parser's infinity or zero.
        stack_.push_double(error == std::errc() && end == text.data() + text.size() ? exact
                                                                                    : approximate);
        // Cleared only now, because text may point into this buffer.
        number_.clear();
        return true;
    }
    bool on_bool(bool value, boost::system::error_code&) {
        stack_.push_bool(value);
        return true;
    }
    bool on_null(boost::system::error_code&) {
        stack_.push_null();
        return true;
    }
    bool on_comment_part(bj::string_view, boost::system::error_code&) { return true; }
    bool on_comment(bj::string_view, boost::system::error_code&) { return true; }

private:
    bj::value_stack stack_;
    // The parts so far of a number that is still incomplete; empty between numbers.
    std::string number_;
};

// Shared by the counting pass and the real parse, so both accept the same grammar.
bj::parse_options parseOptions() {
    bj::parse_options options;
    // Arrays and objects nested deeper than this make the parse fail.
    options.max_depth = 512;
    // Invalid UTF-8 inside strings is accepted and read back with U+FFFD in its place.
    options.allow_invalid_utf8 = true;
    return options;
}

// Whether text holds more than the limits allow. A value takes at least two bytes with its
// separator, so a short text cannot, and is not scanned. A text that fails to parse for another
// reason is left to the real parse, which reports it.
bool overLimits(std::string_view text, const JsonLimits& limits) {
    // The lower of the two limits decides whether a scan is needed. With limits of 1000 values and
    // 100 elements, a text of 201 bytes gives 201 / 2 = 100 and is skipped, while 202 bytes gives
    // 101 and is scanned.
    const std::size_t smallest = std::min(limits.max_values, limits.max_array_elements);
    if (text.size() / 2 <= smallest) {
        return false;
    }
    bj::basic_parser<ValueCounter> counter(parseOptions(), limits);
    boost::system::error_code error;
    counter.write_some(false, text.data(), text.size(), error);
    return counter.handler().exceeded();
}

}  // namespace

// Returned by both limit checks in Parse, so callers can tell an oversized document from a
// malformed one.
const Error ErrJsonTooLarge = Error::Sentinel("json: document too large");

// The number kind follows how the text was written and its size: 5 is int64, 9223372036854775808
// is uint64, and 5.0 is double.
JsonKind JsonValue::Kind() const {
    switch (value_->kind()) {
        case bj::kind::null:
            return JsonKind::kNull;
        case bj::kind::bool_:
            return JsonKind::kBool;
        case bj::kind::int64:
            return JsonKind::kInt64;
        case bj::kind::uint64:
            return JsonKind::kUint64;
        case bj::kind::double_:
            return JsonKind::kDouble;
        case bj::kind::string:
            return JsonKind::kString;
        case bj::kind::array:
            return JsonKind::kArray;
        case bj::kind::object:
            return JsonKind::kObject;
    }
    return JsonKind::kNull;
}

// The parser lets invalid UTF-8 through, so the text is repaired here, on reading, and the tree
// keeps the original bytes.
Result<std::string> JsonValue::String() const {
    if (const bj::string* text = value_->if_string()) {
        return ToValidUTF8(std::string_view(text->data(), text->size()));
    }
    return wrongType(*this, "string");
}

Result<bool> JsonValue::Bool() const {
    if (const bool* flag = value_->if_bool()) {
        return *flag;
    }
    return wrongType(*this, "bool");
}

// Accepts integers only. 1.0 and 1e3 are stored as doubles and are refused as a wrong type, even
// though their value is whole.
Result<std::int64_t> JsonValue::Int() const {
    if (const std::int64_t* number = value_->if_int64()) {
        return *number;
    }
    if (const std::uint64_t* number = value_->if_uint64()) {
        // The parser picks uint64 for integers above the int64 maximum, so 9223372036854775808
        // ends in the overflow error rather than wrapping to a negative number.
        if (*number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(*number);
        }
        return Error::New("json: number " + std::to_string(*number) + " overflows int64");
    }
    return wrongType(*this, "integer");
}

// Ordinary positive integers are stored as int64, so both integer kinds have to be tried; a
// negative one gets its own message instead of wrapping.
Result<std::uint64_t> JsonValue::Uint() const {
    if (const std::uint64_t* number = value_->if_uint64()) {
        return *number;
    }
    if (const std::int64_t* number = value_->if_int64()) {
        if (*number >= 0) {
            return static_cast<std::uint64_t>(*number);
        }
        return Error::New("json: negative number " + std::to_string(*number) +
                          " for unsigned integer");
    }
    return wrongType(*this, "unsigned integer");
}

Result<double> JsonValue::Double() const {
    if (const double* number = value_->if_double()) {
        // The parser reads 1e400 as infinity; a double field cannot hold it.
        if (!std::isfinite(*number)) {
            return Error::New("json: number out of range for double");
        }
        return *number;
    }
    // Integers are accepted for a double field. Beyond 2^53 the conversion may round:
    // 9007199254740993 becomes 9007199254740992.
    if (const std::int64_t* number = value_->if_int64()) {
        return static_cast<double>(*number);
    }
    if (const std::uint64_t* number = value_->if_uint64()) {
        return static_cast<double>(*number);
    }
    return wrongType(*this, "number");
}

Result<Time> JsonValue::TimeValue() const {
    const bj::string* text = value_->if_string();
    if (text == nullptr) {
        return wrongType(*this, "time");
    }
    return ParseRFC3339(std::string_view(text->data(), text->size()));
}

Result<JsonArray> JsonValue::Array() const {
    if (const bj::array* array = value_->if_array()) {
        return JsonArray(*array);
    }
    return wrongType(*this, "array");
}

Result<JsonObject> JsonValue::Object() const {
    if (const bj::object* object = value_->if_object()) {
        return JsonObject(*object);
    }
    return wrongType(*this, "object");
}

// Uses Boost's serializer, not JsonWriter's escaping and number format, so the text can differ
// from written output; '<', for one, is not escaped.
std::string JsonValue::Serialize() const { return bj::serialize(*value_); }

std::size_t JsonArray::size() const { return array_->size(); }

// The index is not checked and must be below size().
JsonValue JsonArray::operator[](std::size_t index) const { return JsonValue((*array_)[index]); }

JsonArray::Iterator& JsonArray::Iterator::operator++() {
    ++at_;
    return *this;
}

JsonArray::Iterator JsonArray::begin() const { return Iterator(array_->data()); }

JsonArray::Iterator JsonArray::end() const { return Iterator(array_->data() + array_->size()); }

std::size_t JsonObject::size() const { return object_->size(); }

// The index is not checked here or in ValueAt; it must be below size(). The same index gives the
// key and the value of one member.
std::string_view JsonObject::KeyAt(std::size_t index) const {
    const bj::key_value_pair& member = object_->begin()[index];
    return std::string_view(member.key().data(), member.key().size());
}

JsonValue JsonObject::ValueAt(std::size_t index) const {
    return JsonValue(object_->begin()[index].value());
}

// Compares rune by rune, so "User_ID" equals "user_id". Folding can match runes of different byte
// length, so the byte lengths of the keys are no shortcut for rejecting them.
bool JsonKeyEqualFold(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        const DecodedRune left = DecodeRune(a);
        const DecodedRune right = DecodeRune(b);
        const bool same_bytes =
            left.size == right.size && a.substr(0, left.size) == b.substr(0, right.size);
        if (!same_bytes && foldRune(left.rune) != foldRune(right.rune)) {
            return false;
        }
        // Two different invalid bytes both decode as U+FFFD; they are still different keys.
        if (!same_bytes && left.rune == kReplacementChar && left.size == 1) {
            return false;
        }
        a.remove_prefix(left.size);
        b.remove_prefix(right.size);
    }
    // Both must be used up, otherwise one key is only a prefix of the other, as "id" is of "ids".
    return a.empty() && b.empty();
}

std::optional<JsonValue> JsonObject::Find(std::string_view key) const {
    // An exact match wins over an earlier folded one. In {"ID":1,"id":2}, looking for "id" gives
    // 2, while "Id" matches neither exactly and gives 1, the first folded match.
    if (const bj::value* exact = object_->if_contains(bj::string_view(key.data(), key.size()))) {
        return JsonValue(*exact);
    }
    // A key that is missing costs a walk over all members.
    for (const bj::key_value_pair& member : *object_) {
        if (JsonKeyEqualFold(std::string_view(member.key().data(), member.key().size()), key)) {
            return JsonValue(member.value());
        }
    }
    return std::nullopt;
}

Status JsonObject::ReadString(std::string_view key, std::string& out) const {
    return readScalar(*this, key, out, [](const JsonValue& value) { return value.String(); });
}

Status JsonObject::ReadBool(std::string_view key, bool& out) const {
    return readScalar(*this, key, out, [](const JsonValue& value) { return value.Bool(); });
}

Status JsonObject::ReadInt(std::string_view key, std::int64_t& out) const {
    return readScalar(*this, key, out, [](const JsonValue& value) { return value.Int(); });
}

Status JsonObject::ReadUint(std::string_view key, std::uint64_t& out) const {
    return readScalar(*this, key, out, [](const JsonValue& value) { return value.Uint(); });
}

// Whole numbers such as 3 are accepted as well, while ReadInt does not accept 3.0.
Status JsonObject::ReadDouble(std::string_view key, double& out) const {
    return readScalar(*this, key, out, [](const JsonValue& value) { return value.Double(); });
}

Status JsonObject::ReadTime(std::string_view key, Time& out) const {
    return readScalar(*this, key, out, [](const JsonValue& value) { return value.TimeValue(); });
}

Status JsonObject::ReadStrings(std::string_view key, std::vector<std::string>& out) const {
    return readWith(*this, key, [&](const JsonValue& value) -> Status {
        auto array = value.Array();
        if (!array) {
            return array.error();
        }
        // Collected apart and moved out at the end, so a bad element leaves the caller's list as
        // it was. An empty array does replace it with an empty list.
        std::vector<std::string> items;
        items.reserve(array->size());
        for (const JsonValue item : *array) {
            auto text = item.String();
            // A null element is an error here, although a null in place of the whole array is
            // skipped.
            if (!text) {
                return text.error();
            }
            items.push_back(std::move(*text));
        }
        out = std::move(items);
        return {};
    });
}

Result<std::optional<JsonObject>> JsonObject::FindObject(std::string_view key) const {
    const std::optional<JsonValue> value = Find(key);
    if (!value || value->IsNull()) {
        // Success with an empty optional: missing and null are not errors. An error result means
        // that the key is there with another type.
        return std::optional<JsonObject>();
    }
    auto object = value->Object();
    if (!object) {
        return withKey(key, object.error());
    }
    return std::optional<JsonObject>(*object);
}

Result<std::optional<JsonArray>> JsonObject::FindArray(std::string_view key) const {
    const std::optional<JsonValue> value = Find(key);
    if (!value || value->IsNull()) {
        // Same rule as in FindObject: missing or null is an empty optional, any other non-array an
        // error.
        return std::optional<JsonArray>();
    }
    auto array = value->Array();
    if (!array) {
        return withKey(key, array.error());
    }
    return std::optional<JsonArray>(*array);
}

struct JsonDocument::Impl {
    // Declared first so it outlives the values allocated from it.
    bj::monotonic_resource memory;
    // On the document's own memory, so taking the parsed tree is a move, not a copy.
    bj::value root = bj::value(bj::storage_ptr(&memory));
};

JsonDocument::JsonDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because destroying the unique_ptr needs the complete Impl.
// A move passes on only the pointer, so Impl stays where it is and the root's pointer to its
// memory resource remains valid.
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

// Must not be called on a document that was moved from, as its impl_ is null.
JsonValue JsonDocument::Root() const { return JsonValue(impl_->root); }

Result<JsonDocument> JsonDocument::Parse(std::string_view text) {
    return Parse(text, JsonLimits{});
}

Result<JsonDocument> JsonDocument::Parse(std::string_view text, const JsonLimits& limits) {
    // Checked before anything is built, so an oversized text is refused without allocating a tree
    // for it.
    if (overLimits(text, limits)) {
        return ErrJsonTooLarge;
    }
    auto parsed = parse(text);
    if (!parsed) {
        // Only a failed parse pays for the search: lone surrogates read as U+FFFD, like the
        // invalid UTF-8 that the parser lets through.
        if (std::optional<std::string> mended = replaceLoneSurrogates(text)) {
            // Counted again because the first count stopped at the lone surrogate, where the
            // parser reported an error; values after that point have not been counted yet.
            if (overLimits(*mended, limits)) {
                return ErrJsonTooLarge;
            }
            // When the mended text fails too, the result of the first parse is returned, so the
            // message describes the text as it was sent.
            if (auto retried = parse(*mended)) {
                return retried;
            }
        }
    }
    return parsed;
}

Result<JsonDocument> JsonDocument::parse(std::string_view text) {
    const bj::parse_options options = parseOptions();
    auto impl = std::make_unique<Impl>();
    try {
        bj::basic_parser<PreciseBuilder> parser(options, bj::storage_ptr(&impl->memory));
        boost::system::error_code error;
        // Not a final write: the parse stops after the first value and ignores what follows.
        parser.write_some(false, text.data(), text.size(), error);
        if (error) {
            // Looked at only after an error, to give blank input a clearer message than the
            // parser's own.
            if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
                return Error::New("json: empty input");
            }
            return Error::New("json: " + error.message());
        }
        impl->root = parser.handler().release();
    } catch (const std::exception& exception) {
        // Turns exceptions, such as a failed allocation while the tree is built, into an ordinary
        // error result.
        return Error::New(std::string("json: ") + exception.what());
    }
    return JsonDocument(std::move(impl));
}

// Called before every key and value to place commas. For {"a":1,"b":2}, the first Key finds the
// flag true and clears it, the 1 only resets after_key_, and the second Key finds false and writes
// the comma.
void JsonWriter::beforeValue() {
    // The value after a key belongs to that key, whose own call already dealt with the comma.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // At the top level no container is open and nothing is written.
    if (!first_.empty()) {
        if (!first_.back()) {
            out_.push_back(',');
        }
        first_.back() = false;
    }
}

void JsonWriter::fail(std::string text) {
    // Keeps the first error; later ones are dropped.
    if (status_) {
        status_ = Error::New(std::move(text));
    }
}

JsonWriter& JsonWriter::BeginObject() {
    // Must run before the push: the comma belongs to the enclosing container, and afterwards
    // back() would be the new container's flag.
    beforeValue();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

// Needs a matching BeginObject, since pop_back on an empty vector is undefined. The parent's flag
// was already cleared when this object began.
JsonWriter& JsonWriter::EndObject() {
    out_.push_back('}');
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    beforeValue();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
    beforeValue();
    appendEscaped(out_, key);
    out_.push_back(':');
    // Set last, because beforeValue above would otherwise take the key itself for a value.
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
    beforeValue();
    appendEscaped(out_, value);
    return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
    beforeValue();
    out_.append(std::to_string(value));
    return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t value) {
    beforeValue();
    out_.append(std::to_string(value));
    return *this;
}

JsonWriter& JsonWriter::Double(double value) {
    beforeValue();
    // JSON has no form for NaN or infinity. Nothing is written in its place, though a key or comma
    // may already be, so the text is usable only while the status is good.
    if (!std::isfinite(value)) {
        fail(std::string("json: unsupported value: ") +
             (std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf")));
        return *this;
    }
    appendDouble(out_, value);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    beforeValue();
    out_.append(value ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::Null() {
    beforeValue();
    out_.append("null");
    return *this;
}

JsonWriter& JsonWriter::TimeValue(Time value) {
    beforeValue();
    // Quoted without escaping, as RFC 3339 text consists of digits, a few letters and punctuation
    // that need none.
    out_.push_back('"');
    out_.append(FormatRFC3339(value));
    out_.push_back('"');
    return *this;
}

// The text is not checked: it has to be one complete JSON value, or the whole output becomes
// invalid.
JsonWriter& JsonWriter::Raw(std::string_view json) {
    beforeValue();
    out_.append(json);
    return *this;
}

JsonWriter& JsonWriter::Map(const JsonMap& map) {
    // The map's error is carried over, since an entry whose value could not be encoded holds no
    // valid JSON. The object is still written, which keeps the containers balanced.
    if (!map.status()) {
        fail(map.status().error().Text());
    }
    BeginObject();
    for (const auto& [key, encoded] : map.entries()) {
        // The entries are already encoded, so going through String would quote them a second time.
        Key(key).Raw(encoded);
    }
    return EndObject();
}

JsonMap& JsonMap::setFrom(std::string key, JsonWriter& writer) {
    // Only the first failure is kept, and it stays even when the key is later set again to a valid
    // value.
    if (!writer.status() && status_) {
        status_ = writer.status();
    }
    // Setting an existing key replaces its value, so the output has no duplicate keys.
    entries_[std::move(key)] = writer.Take();
    return *this;
}

// This and the setters below each pass a function that writes one value, so map entries get the
// same escaping and number format as direct JsonWriter calls.
JsonMap& JsonMap::SetString(std::string key, std::string_view value) {
    return SetWith(std::move(key), [&](JsonWriter& writer) { writer.String(value); });
}

JsonMap& JsonMap::SetInt(std::string key, std::int64_t value) {
    return SetWith(std::move(key), [&](JsonWriter& writer) { writer.Int(value); });
}

JsonMap& JsonMap::SetUint(std::string key, std::uint64_t value) {
    return SetWith(std::move(key), [&](JsonWriter& writer) { writer.Uint(value); });
}

JsonMap& JsonMap::SetDouble(std::string key, double value) {
    return SetWith(std::move(key), [&](JsonWriter& writer) { writer.Double(value); });
}

JsonMap& JsonMap::SetBool(std::string key, bool value) {
    return SetWith(std::move(key), [&](JsonWriter& writer) { writer.Bool(value); });
}

JsonMap& JsonMap::SetTime(std::string key, Time value) {
    return SetWith(std::move(key), [&](JsonWriter& writer) { writer.TimeValue(value); });
}

JsonMap& JsonMap::SetNull(std::string key) {
    return SetWith(std::move(key), [](JsonWriter& writer) { writer.Null(); });
}

// Bypasses the writer, so no error can be recorded; the caller must supply one complete JSON
// value, which Map later copies as it is.
JsonMap& JsonMap::SetRaw(std::string key, std::string json) {
    entries_[std::move(key)] = std::move(json);
    return *this;
}

std::string JsonQuote(std::string_view text) {
    std::string out;
    appendEscaped(out, text);
    return out;
}

}  // namespace telvora::platform
