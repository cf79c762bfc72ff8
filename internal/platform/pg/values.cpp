// Parameter formatting in PostgreSQL's text forms, and result reading in its text and binary
// forms.
#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "internal/platform/pg/conn.h"
#include "internal/platform/pg/pg.h"

namespace telvora::platform::pg {
namespace {

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::seconds;

// A cursor over a value's text for the small parsers below.
struct Scanner {
    // Scanning stays within bounds because pos never passes text.size(): eat and digits test the
    // bound before they advance, and parsers that move pos by hand test done() first or jump to a
    // position found in the text.
    std::string_view text;
    std::size_t pos = 0;

    bool done() const { return pos == text.size(); }
    // A failed match leaves pos alone, so alternatives can be tried in turn, as in eat(' ') ||
    // eat('T').
    bool eat(char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Exactly `width` digits, or at least one when width is 0.
    bool digits(int width, std::int64_t& out) {
        std::size_t start = pos;
        out = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' &&
               (width == 0 || pos - start < static_cast<std::size_t>(width))) {
            // Tested before the multiplication, so out never grows past 10,000,000,000,009 and the
            // int64 cannot overflow. A longer run of digits fails the whole read.
            if (out > 1'000'000'000'000) {
                return false;
            }
            out = out * 10 + (text[pos++] - '0');
        }
        // With width 2, "5:" stops after one digit and fails here, while "123" yields 12 and
        // leaves the 3 for the caller's next eat to reject.
        return pos > start && (width == 0 || pos - start == static_cast<std::size_t>(width));
    }
};

// Reads the server's ISO output: "2024-02-29 23:59:59.123456+00", any number of year digits, an
// offset of hours with optional minutes and seconds, and " BC" for years before 1.
Result<WideTime> parseTimestamp(std::string_view text) {
    const Error bad = Error::New("pg: cannot read timestamp \"" + std::string(text) + "\"");
    Scanner in{text};
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;
    // The short-circuit order is the grammar itself: each step reads where the previous one
    // stopped. The year alone has a free width. "infinity" fails at the first step, and a bare
    // date fails for want of a separator and a time.
    if (!in.digits(0, year) || !in.eat('-') || !in.digits(2, month) || !in.eat('-') ||
        !in.digits(2, day) || !(in.eat(' ') || in.eat('T')) || !in.digits(2, hour) ||
        !in.eat(':') || !in.digits(2, minute) || !in.eat(':') || !in.digits(2, second)) {
        return bad;
    }
    std::int64_t nanos = 0;
    if (in.eat('.')) {
        int count = 0;
        std::size_t start = in.pos;
        while (!in.done() && text[in.pos] >= '0' && text[in.pos] <= '9') {
            // Digits after the ninth are consumed but dropped, so a longer fraction is truncated
            // and not rounded.
            if (count < 9) {
                nanos = nanos * 10 + (text[in.pos] - '0');
                ++count;
            }
            ++in.pos;
        }
        // A point must be followed by at least one digit.
        if (in.pos == start) {
            return bad;
        }
        // Scales a short fraction up to nanoseconds: ".123456" arrives as 123456 with count 6, and
        // three more steps make it 123456000.
        for (; count < 9; ++count) {
            nanos *= 10;
        }
    }
    std::int64_t offset = 0;
    // A zone is required, either Z or a signed offset. Text without one is refused, since its
    // instant would be ambiguous.
    if (!in.eat('Z')) {
        int sign = 0;
        if (in.eat('+')) {
            sign = 1;
        } else if (in.eat('-')) {
            sign = -1;
        } else {
            return bad;
        }
        std::int64_t offset_hours = 0;
        std::int64_t offset_minutes = 0;
        std::int64_t offset_seconds = 0;
        if (!in.digits(2, offset_hours)) {
            return bad;
        }
        // The minutes and seconds of an offset are optional and stay 0 when absent, but a colon
        // commits the text to two more digits.
        if (in.eat(':') && !in.digits(2, offset_minutes)) {
            return bad;
        }
        if (in.eat(':') && !in.digits(2, offset_seconds)) {
            return bad;
        }
        // The sign covers all three parts: "-03:30" becomes -(3 * 3600 + 30 * 60) = -12600. The
        // offset is subtracted further down, which moves that local time 12600 seconds forward to
        // UTC.
        offset = sign * (offset_hours * 3600 + offset_minutes * 60 + offset_seconds);
    }
    // Year 1 BC is year 0 of the proleptic calendar.
    if (text.substr(in.pos) == " BC") {
        // For example, 44 BC becomes year -43. Moving pos to the end lets the done() test below
        // pass; any other trailing text fails it.
        year = 1 - year;
        in.pos = text.size();
    }
    if (!in.done() || year > 300'000 || year < -5'000) {
        return bad;
    }
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // date.ok() turns away days such as February 30. Hour 24 and second 60 are let through and
    // carry over in the sum below, so 23:59:60 comes out as the next day's midnight.
    if (!date.ok() || hour > 24 || minute > 59 || second > 60) {
        return bad;
    }
    const auto midnight = std::chrono::sys_days(date);
    // The fraction stays apart and counts forward, also before 1970: "1969-12-31 23:59:59.5+00"
    // gives -1 seconds and 500,000,000 nanoseconds.
    const std::int64_t total_seconds =
        std::chrono::duration_cast<seconds>(midnight.time_since_epoch()).count() + hour * 3600 +
        minute * 60 + second - offset;
    return WideTime::FromUnix(total_seconds, nanos);
}

// Truncated to whole microseconds, the server's resolution (toward the past, before 1970 too).
std::string formatTimestamp(WideTime time) {
    // The division drops the remainder, so 999,999,999 ns becomes 999999 and can never round up
    // into the next second.
    const std::int64_t micros_of_second = time.Nanos() / 1000;
    // floor, not a plain cast, keeps the time of day non-negative before 1970: second -1 belongs
    // to day -1 at 23:59:59, where truncation would pick day 0 and a negative clock.
    const auto day =
        std::chrono::floor<days>(std::chrono::sys_seconds(seconds(time.UnixSeconds())));
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{seconds(time.UnixSeconds()) - day.time_since_epoch()};
    const int year = static_cast<int>(date.year());
    // Years below 1 are written the way parseTimestamp reads them back: year 0 becomes 0001 with "
    // BC", and year -43 becomes 0044 with " BC". The offset is a constant +00 because the clock is
    // computed in UTC.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00{}", year > 0 ? year : 1 - year,
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       micros_of_second, year > 0 ? "" : " BC");
}

// Reads a one-dimensional text[] in the server's output form: {a,"b c",""}.
Result<std::vector<std::string>> parseTextArray(std::string_view text) {
    const Error bad = Error::New("pg: cannot read text array " + std::string(text));
    Scanner in{text};
    if (!text.empty() && text[0] == '[') {
        // Explicit bounds ("[0:1]={...}") come first when the lower bound is not 1.
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) {
            return bad;
        }
        // The bounds are skipped without being read, because the result is a plain vector whose
        // indexes start at 0 whatever the array's lower bound was.
        in.pos = equals + 1;
    }
    std::vector<std::string> items;
    if (!in.eat('{')) {
        return bad;
    }
    // The empty array needs its own exit: the loop below expects an item after every '{' or ','
    // and would refuse "{}" as an empty unquoted item.
    if (in.eat('}')) {
        return in.done() ? Result<std::vector<std::string>>(std::move(items)) : bad;
    }
    while (true) {
        std::string item;
        // Quoted items may be empty and may contain commas, braces or the word NULL, all taken
        // literally. Only an unescaped quote ends them.
        if (in.eat('"')) {
            while (true) {
                if (in.done()) {
                    return bad;
                }
                char c = text[in.pos++];
                if (c == '"') {
                    break;
                }
                if (c == '\\') {
                    if (in.done()) {
                        return bad;
                    }
                    // The character after a backslash is taken as it is, so an escaped quote does
                    // not end the item and an escaped backslash yields a single one.
                    c = text[in.pos++];
                }
                item.push_back(c);
            }
        } else {
            // Remembers whether a backslash occurred, because an escaped spelling of NULL is an
            // ordinary string and not the null marker.
            bool escaped = false;
            while (!in.done() && text[in.pos] != ',' && text[in.pos] != '}') {
                char c = text[in.pos++];
                // An unquoted '{' would open a nested array, so arrays of more than one dimension
                // are refused here.
                if (c == '{' || c == '"') {
                    return bad;
                }
                if (c == '\\' && !in.done()) {
                    c = text[in.pos++];
                    escaped = true;
                }
                item.push_back(c);
            }
            // A std::string element cannot express NULL, so the whole array is refused instead of
            // passing the marker off as text. An unquoted item with no characters, as in {a,,b},
            // ends here too, since the server writes empty strings as "".
            if (item.empty() || (!escaped && item.size() == 4 &&
                                 (item == "NULL" || item == "null" || item == "Null"))) {
                return Error::New("pg: NULL element in text array " + std::string(text));
            }
        }
        items.push_back(std::move(item));
        if (in.eat('}')) {
            break;
        }
        if (!in.eat(',')) {
            return bad;
        }
    }
    // Nothing may follow the closing brace.
    if (!in.done()) {
        return bad;
    }
    return items;
}

// Every item is quoted, needed or not, so commas, braces, spaces, empty strings and the word NULL
// need no special cases. Within quotes only the quote and the backslash must be escaped.
std::string quoteArrayItem(std::string_view item) {
    std::string out = "\"";
    for (char c : item) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

// Walks down the chain of causes to the node directly above ErrServer, whose text is the SQLSTATE
// as ResultError stored it. Context wrapped around the error only adds nodes on top and does not
// disturb the search. Errors without such a pair give an empty string.
std::string SqlState(const Error& err) {
    for (const Error* node = &err; node != nullptr; node = node->Cause()) {
        const Error* cause = node->Cause();
        if (cause != nullptr && cause->SameAs(ErrServer)) {
            return node->Text();
        }
    }
    return "";
}

// Class 08 covers connection failures, the three 57P codes a server that is shutting down, has
// crashed or is not yet accepting connections, and 25006 a write attempted in a read-only
// transaction, as on a standby. An empty state matches none of them.
bool NotPrimaryState(std::string_view sqlstate) {
    return sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" ||
           sqlstate == "57P03" || sqlstate == "25006";
}

// An error that carries no SQLSTATE reaches NotPrimaryState as an empty string, so for it only the
// two Is tests can answer true.
bool Unavailable(const Error& err) {
    return Is(err, ErrUnavailable) || Is(err, ErrOutcomeUnknown) || NotPrimaryState(SqlState(err));
}

Param::Param(double number) {
    if (std::isnan(number)) {
        // fmt would print "nan" and "inf". The spellings used here are the server's own, which
        // scanColumn for double also compares against.
        text_ = "NaN";
    } else if (std::isinf(number)) {
        text_ = number > 0 ? "Infinity" : "-Infinity";
    } else {
        // The shortest text that reads back as the same double.
        text_ = fmt::format("{}", number);
    }
}

Param::Param(Time time) : text_(formatTimestamp(WideTime(time))) {}

Param::Param(WideTime time) : text_(formatTimestamp(time)) {}

// Builds the literal that parseTextArray can read back: an empty vector gives "{}", and two items
// a and b give {"a","b"}.
Param::Param(const std::vector<std::string>& texts) {
    std::string literal = "{";
    for (std::size_t index = 0; index < texts.size(); ++index) {
        if (index > 0) {
            literal.push_back(',');
        }
        literal.append(quoteArrayItem(texts[index]));
    }
    literal.push_back('}');
    text_ = std::move(literal);
}

int Row::Columns() const { return PQnfields(result_->result); }

bool Row::IsNull(int column) const { return PQgetisnull(result_->result, row_, column) != 0; }

// The view points into the PGresult and is valid only as long as that result. libpq returns an
// empty value for NULL, so this cannot tell NULL from an empty string; the scanColumn overloads
// that read a value therefore ask IsNull first. The length comes from PQgetlength because binary
// values may contain zero bytes.
std::string_view Row::Text(int column) const {
    if (column < 0 || column >= Columns()) {
        return {};
    }
    return std::string_view(PQgetvalue(result_->result, row_, column),
                            static_cast<std::size_t>(PQgetlength(result_->result, row_, column)));
}

Status Row::tooManyTargets(int wanted) const {
    return Error::New(
        fmt::format("pg: scan into {} values, but the row has {} columns", wanted, Columns()));
}

// Columns are indexed from 0 in code but numbered from 1 in messages, here and in the other column
// errors.
Status Row::outOfRange(int column, std::int64_t value) const {
    return Error::New(fmt::format("pg: column {} value {} is out of range", column + 1, value));
}

namespace {
Status nullColumn(int column) {
    return Error::New(fmt::format("pg: column {} is NULL", column + 1));
}

// Type numbers of the columns a binary result may be read from.
constexpr Oid kBoolType = 16;
constexpr Oid kNameType = 19;
constexpr Oid kInt8Type = 20;
constexpr Oid kInt2Type = 21;
constexpr Oid kInt4Type = 23;
constexpr Oid kTextType = 25;
constexpr Oid kFloat4Type = 700;
constexpr Oid kFloat8Type = 701;
constexpr Oid kBpcharType = 1042;
constexpr Oid kVarcharType = 1043;
constexpr Oid kTimestamptzType = 1184;
constexpr Oid kUuidType = 2950;

// Binary timestamps count microseconds from 2000-01-01T00:00:00Z; the ends of the range stand
// for -infinity and infinity.
constexpr std::int64_t kBinaryEpochUnix = 946'684'800;

// One value of a binary result: its bytes and its column's type.
struct Binary {
    // A view into the result's memory, not a copy, so a Binary must not outlive the PGresult it
    // was made from.
    std::string_view bytes;
    Oid type;
    int column;

    Status cannotRead(std::string_view as) const {
        return Error::New(fmt::format(
            "pg: column {} of type {} cannot be read as {} in binary form", column + 1, type, as));
    }
    // The bytes as a big-endian integer (the caller has checked their number).
    template <typename Signed>
    Signed integer() const {
        // Accumulates in the unsigned type, where shifting into the top bit is well defined. The
        // last cast gives the sign back: the two bytes FF FE build 65534, which becomes -2 as
        // int16.
        std::make_unsigned_t<Signed> value = 0;
        for (const char byte : bytes) {
            // Going through unsigned char stops a byte of 0x80 or more from being sign-extended
            // and setting all the higher bits. The outer cast is for 16-bit values, which are
            // promoted to int by the shift.
            value = static_cast<decltype(value)>(value << 8 | static_cast<unsigned char>(byte));
        }
        return static_cast<Signed>(value);
    }
    bool sized(std::size_t size) const { return bytes.size() == size; }
};

Binary binaryValue(const PGresult* result, int row, int column) {
    return {std::string_view(PQgetvalue(result, row, column),
                             static_cast<std::size_t>(PQgetlength(result, row, column))),
            PQftype(result, column), column};
}

// A uuid's text as the server writes it: lower-case hex in groups of 8-4-4-4-12.
std::string uuidText(std::string_view bytes) {
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        // Each byte gives two digits, so dashes before bytes 4, 6, 8 and 10 fall after 8, 12, 16
        // and 20 digits. The caller has checked for 16 bytes, which makes 32 digits and 4 dashes,
        // the 36 reserved above.
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text.push_back('-');
        }
        const auto byte = static_cast<unsigned char>(bytes[index]);
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0xf]);
    }
    return text;
}
}  // namespace

// The format is a property of each column, so every scanColumn overload that reads a value asks
// for its own column.
bool Row::binary(int column) const { return PQfformat(result_->result, column) == 1; }

// In text form a column of any type can be read as a string, an integer giving its digits. In
// binary form only character types and uuid can, since the bytes of other types are not text.
Status Row::scanColumn(int column, std::string& out) const {
    if (IsNull(column)) {
        return nullColumn(column);
    }
    if (binary(column)) {
        const Binary value = binaryValue(result_->result, row_, column);
        // Character types have the same bytes in both forms, so they leave the switch and share
        // the copy at the end.
        switch (value.type) {
            case kTextType:
            case kVarcharType:
            case kBpcharType:
            case kNameType:
                break;
            case kUuidType:
                if (!value.sized(16)) {
                    return value.cannotRead("a uuid");
                }
                out = uuidText(value.bytes);
                return {};
            default:
                return value.cannotRead("text");
        }
    }
    out.assign(Text(column));
    return {};
}

Status Row::scanColumn(int column, std::int64_t& out) const {
    if (IsNull(column)) {
        return nullColumn(column);
    }
    if (binary(column)) {
        const Binary value = binaryValue(result_->result, row_, column);
        // Type and length must both match. The type alone does not guard the read, and eight bytes
        // could equally be a double or a timestamp.
        if (value.type == kInt8Type && value.sized(8)) {
            out = value.integer<std::int64_t>();
        } else if (value.type == kInt4Type && value.sized(4)) {
            // Decoding at the column's own width first lets the sign carry over: four FF bytes
            // give -1, where reading them straight into 64 bits would give 4294967295.
            out = value.integer<std::int32_t>();
        } else if (value.type == kInt2Type && value.sized(2)) {
            out = value.integer<std::int16_t>();
        } else {
            return value.cannotRead("an integer");
        }
        return {};
    }
    const std::string_view text = Text(column);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The number must span the whole text, so "12.5" is refused instead of being read as 12.
    // Values outside the int64 range fail through ec.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return Error::New(
            fmt::format("pg: column {} value \"{}\" is not an integer", column + 1, text));
    }
    return {};
}

Status Row::scanColumn(int column, double& out) const {
    if (IsNull(column)) {
        return nullColumn(column);
    }
    if (binary(column)) {
        const Binary value = binaryValue(result_->result, row_, column);
        if (value.type == kFloat8Type && value.sized(8)) {
            // integer() assembles the bits in the host's order and bit_cast reinterprets them
            // without converting: 3FF0000000000000 becomes 1.0, not a huge integer.
            out = std::bit_cast<double>(value.integer<std::int64_t>());
        } else if (value.type == kFloat4Type && value.sized(4)) {
            // The float is widened exactly, so a float4 holding 0.1 reads as about 0.10000000149,
            // whereas its text form "0.1" gives the double nearest to 0.1.
            out = std::bit_cast<float>(value.integer<std::int32_t>());
        } else {
            return value.cannotRead("a number");
        }
        return {};
    }
    const std::string_view text = Text(column);
    if (text == "NaN") {
        out = std::nan("");
        return {};
    }
    if (text == "Infinity" || text == "-Infinity") {
        out = text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        return {};
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // A number too large for a double, such as 1e999, sets ec and is reported with the same
    // message as malformed text.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return Error::New(
            fmt::format("pg: column {} value \"{}\" is not a number", column + 1, text));
    }
    return {};
}

Status Row::scanColumn(int column, bool& out) const {
    if (IsNull(column)) {
        return nullColumn(column);
    }
    if (binary(column)) {
        const Binary value = binaryValue(result_->result, row_, column);
        // The length test also protects the read of bytes[0] below.
        if (value.type != kBoolType || !value.sized(1)) {
            return value.cannotRead("a boolean");
        }
        out = value.bytes[0] != 0;
        return {};
    }
    const std::string_view text = Text(column);
    // The server writes booleans as a single t or f; longer spellings such as "true" are refused.
    if (text != "t" && text != "f") {
        return Error::New(
            fmt::format("pg: column {} value \"{}\" is not a boolean", column + 1, text));
    }
    out = text == "t";
    return {};
}

// Both forms are decoded by the WideTime overload, and out is written only after that has
// succeeded.
Status Row::scanColumn(int column, Time& out) const {
    WideTime wide;
    if (Status status = scanColumn(column, wide); !status) {
        return status;
    }
    out = wide.ToTime();
    return {};
}

Status Row::scanColumn(int column, WideTime& out) const {
    if (IsNull(column)) {
        return nullColumn(column);
    }
    if (binary(column)) {
        const Binary value = binaryValue(result_->result, row_, column);
        if (value.type != kTimestamptzType || !value.sized(8)) {
            return value.cannotRead("a timestamp");
        }
        const auto micros = value.integer<std::int64_t>();
        // Must come before the arithmetic below, which would turn either end into an
        // ordinary-looking date some 292,000 years away from 2000.
        if (micros == std::numeric_limits<std::int64_t>::max() ||
            micros == std::numeric_limits<std::int64_t>::min()) {
            // As the text form's "infinity" is refused.
            return Error::New(fmt::format("pg: column {} holds an infinite timestamp", column + 1));
        }
        // Dividing before the epoch is added keeps the sum far from overflow. For example,
        // 1,500,000 microseconds give 946684801 seconds and 500,000,000 nanoseconds.
        out = WideTime::FromUnix(kBinaryEpochUnix + micros / 1'000'000, micros % 1'000'000 * 1000);
        return {};
    }
    auto time = parseTimestamp(Text(column));
    if (!time) {
        return time.error();
    }
    out = *time;
    return {};
}

Status Row::scanColumn(int column, std::vector<std::string>& out) const {
    if (IsNull(column)) {
        return nullColumn(column);
    }
    if (binary(column)) {
        // There is no decoder for binary arrays, as parseTextArray knows only the brace form. A
        // statement whose arrays are read this way must fetch them in text form.
        return binaryValue(result_->result, row_, column).cannotRead("a text array");
    }
    auto items = parseTextArray(Text(column));
    if (!items) {
        return items.error();
    }
    // Replaces the previous contents of out, and only once the whole array has been parsed.
    out = std::move(*items);
    return {};
}

int Rows::Size() const { return PQntuples(result_->result); }

std::int64_t Rows::Affected() const {
    const std::string_view text = PQcmdTuples(result_->result);
    std::int64_t count = 0;
    // PQcmdTuples gives an empty string for commands that have no row count. from_chars then
    // leaves count at its initial 0, so its error needs no check.
    std::from_chars(text.data(), text.data() + text.size(), count);
    return count;
}

// Like Text, this view lives only as long as the result.
std::string_view Rows::CommandTag() const { return PQcmdStatus(result_->result); }

namespace detail {

Error ResultError(const PGresult* result) {
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    // Errors raised by libpq itself, such as a lost connection, lack these fields. They become a
    // plain error without ErrServer in its chain, so SqlState returns an empty string for them.
    if (sqlstate == nullptr || primary == nullptr) {
        std::string text = PQresultErrorMessage(result);
        // libpq ends its messages with a newline, which would break up text that is later wrapped
        // or logged.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        return Error::New(text.empty() ? "pg: statement failed" : text);
    }
    // The non-localized field stays the same whatever language the server writes its messages in.
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    std::string text = fmt::format("{}: {} (SQLSTATE {})", severity != nullptr ? severity : "ERROR",
                                   primary, sqlstate);
    // The chain below the text is: a node holding the SQLSTATE, then ErrServer (see SqlState).
    return Error::WithText(std::move(text), Error::WithText(sqlstate, ErrServer));
}

// Tells which way a context ended, without checking that it has ended: call it only once ctx is
// known to be done, as otherwise the answer is ErrCanceled. When the deadline has passed, that is
// reported even if ctx was also canceled.
Error ContextError(const Context& ctx) {
    const auto deadline = ctx.Deadline();
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        return ErrDeadlineExceeded;
    }
    return ErrCanceled;
}

}  // namespace detail
}  // namespace telvora::platform::pg
