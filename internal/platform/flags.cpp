/*
 * Parses command-line options into typed variables and prints the help listing. The defining
 * methods store the default in the caller's variable and record an Option that points at it. Parse
 * then hands the arguments to parseOne one option at a time, which looks the name up, has
 * Option::Set convert the text and notes the name as given. Failures go through fail, which prints
 * the message and the listing and returns the outcome. Options must be defined before Parse, and
 * their variables must stay alive until it is done.
 */
#include "internal/platform/flags.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "internal/platform/text.h"

namespace telvora::platform {

// One defined option. target carries no type of its own: kind tells Set which pointer type to cast
// it back to, so the two must agree, and the Var methods are where they are paired.
struct FlagSet::Option {
    enum class Kind { kString, kBool, kDuration, kInt };
    Kind kind;
    std::string name;
    std::string help;
    std::string default_text;  // the default as the listing shows it
    void* target;

    // Sets the variable from text; the error is the reason shown after the value.
    Status Set(std::string_view text) const;
    std::string_view ZeroText() const;
    std::string_view TypeName() const;
};

namespace {

const Error kParseError = Error::New("parse error");
const Error kRangeError = Error::New("value out of range");

// Go's strconv.ParseBool.
Result<bool> parseBool(std::string_view text) {
    // Only these spellings count: "yes" or "tRUE" is a parse error.
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
        text == "True") {
        return true;
    }
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
        text == "False") {
        return false;
    }
    return kParseError;
}

// A signed integer with an optional base prefix (0x, 0o, 0b, or a leading 0 for octal).
Result<std::int64_t> parseInt(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // A prefix needs at least one digit after it. A bare "0x" falls through to the octal branch,
    // where "x" is refused, while "010" gives 8 and "0" alone stays decimal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
        base = 8;
        text.remove_prefix(2);
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        base = 2;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return kParseError;
    }
    // The magnitude is gathered unsigned, because the negative side reaches one further: 2^63
    // against 2^63 - 1.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t value = 0;
    bool overflow = false;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return kParseError;
        }
        if (digit >= base) {
            return kParseError;
        }
        // Asks whether value * base + digit would pass the limit without computing it, since the
        // product could wrap. In base 10, with value 922337203685477580 and the positive limit
        // ending in 807, a digit 7 still fits and an 8 does not.
        if (value >
            (limit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
            // The loop goes on after an overflow so that a bad character further along is still
            // reported as a parse error, which takes precedence over the range error.
            overflow = true;
        } else {
            value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        }
    }
    if (overflow) {
        return kRangeError;
    }
    // Negating while unsigned lets the magnitude 2^63 become the lowest int64; negating it as a
    // signed number would overflow.
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// Go's flag.UnquoteUsage: a back-quoted word in the help names the value and loses its quotes.
std::pair<std::string, std::string> unquoteUsage(std::string_view help,
                                                 std::string_view type_name) {
    // "tenant `nombre`" yields the name "nombre" and the help "tenant nombre". Only the first pair
    // counts, and a lone back quote leaves the help as it is.
    const std::size_t open = help.find('`');
    if (open != std::string_view::npos) {
        const std::size_t close = help.find('`', open + 1);
        if (close != std::string_view::npos) {
            std::string name(help.substr(open + 1, close - open - 1));
            std::string rest(help.substr(0, open));
            rest.append(name).append(help.substr(close + 1));
            return {std::move(name), std::move(rest)};
        }
    }
    return {std::string(type_name), std::string(help)};
}

}  // namespace

// Converts first and assigns only on success, so a refused value leaves the variable as it was.
// Strings take any text, the empty one included.
Status FlagSet::Option::Set(std::string_view text) const {
    switch (kind) {
        case Kind::kString:
            *static_cast<std::string*>(target) = std::string(text);
            return {};
        case Kind::kBool: {
            auto value = parseBool(text);
            if (!value) {
                return value.error();
            }
            *static_cast<bool*>(target) = *value;
            return {};
        }
        case Kind::kDuration: {
            // The parser's own message is not shown: Go's flag reports "parse error" too.
            auto value = ParseDuration(text);
            if (!value) {
                return kParseError;
            }
            *static_cast<Duration*>(target) = *value;
            return {};
        }
        case Kind::kInt: {
            auto value = parseInt(text);
            if (!value) {
                return value.error();
            }
            *static_cast<std::int64_t*>(target) = *value;
            return {};
        }
    }
    return kParseError;
}

// PrintDefaults compares this with default_text to leave out zero defaults, so the spelling has to
// match what the Var methods store there.
std::string_view FlagSet::Option::ZeroText() const {
    switch (kind) {
        case Kind::kString:
            return "";
        case Kind::kBool:
            return "false";
        case Kind::kDuration:
            return "0s";
        case Kind::kInt:
            return "0";
    }
    return "";
}

std::string_view FlagSet::Option::TypeName() const {
    switch (kind) {
        case Kind::kString:
            return "string";
        case Kind::kBool:
            // An empty name makes the listing show a boolean without a value after it, unless its
            // help names one in back quotes.
            return "";
        case Kind::kDuration:
            return "duration";
        case Kind::kInt:
            return "int";
    }
    return "";
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

// Defined here, where Option is complete, because destroying the unique_ptr members of the map
// needs the full type.
FlagSet::~FlagSet() = default;

void FlagSet::define(std::unique_ptr<Option> option) {
    // Redefining a name is a programming error in the caller, caught by its first test run.
    if (options_.count(option->name) != 0) {
        std::cerr << "flag redefined: " << option->name << "\n";
        std::abort();
    }
    // The key is copied before the option that holds it is moved into the map.
    std::string name = option->name;
    options_.emplace(std::move(name), std::move(option));
}

// The default is assigned at definition time, so when two names share a variable it starts with
// the default of the one defined last.
void FlagSet::StringVar(std::string* target,
                        std::string name,
                        std::string default_value,
                        std::string help) {
    *target = default_value;
    define(std::make_unique<Option>(Option{Option::Kind::kString, std::move(name), std::move(help),
                                           std::move(default_value), target}));
}

void FlagSet::BoolVar(bool* target, std::string name, bool default_value, std::string help) {
    *target = default_value;
    define(std::make_unique<Option>(Option{Option::Kind::kBool, std::move(name), std::move(help),
                                           default_value ? "true" : "false", target}));
}

void FlagSet::DurationVar(Duration* target,
                          std::string name,
                          Duration default_value,
                          std::string help) {
    *target = default_value;
    define(
        std::make_unique<Option>(Option{Option::Kind::kDuration, std::move(name), std::move(help),
                                        FormatDuration(default_value), target}));
}

void FlagSet::IntVar(std::int64_t* target,
                     std::string name,
                     std::int64_t default_value,
                     std::string help) {
    *target = default_value;
    define(std::make_unique<Option>(Option{Option::Kind::kInt, std::move(name), std::move(help),
                                           std::to_string(default_value), target}));
}

std::string* FlagSet::String(std::string name, std::string default_value, std::string help) {
    // A deque does not move its elements when it grows at the end, so pointers handed out earlier
    // stay valid. A vector could reallocate, and vector<bool> has no bool objects to point at.
    std::string* target = &owned_strings_.emplace_back();
    StringVar(target, std::move(name), std::move(default_value), std::move(help));
    return target;
}

bool* FlagSet::Bool(std::string name, bool default_value, std::string help) {
    bool* target = &owned_bools_.emplace_back();
    BoolVar(target, std::move(name), default_value, std::move(help));
    return target;
}

Duration* FlagSet::DurationFlag(std::string name, Duration default_value, std::string help) {
    Duration* target = &owned_durations_.emplace_back();
    DurationVar(target, std::move(name), default_value, std::move(help));
    return target;
}

std::int64_t* FlagSet::Int(std::string name, std::int64_t default_value, std::string help) {
    std::int64_t* target = &owned_ints_.emplace_back();
    IntVar(target, std::move(name), default_value, std::move(help));
    return target;
}

// Only the address is kept, so the stream must outlive the printing done through this set.
void FlagSet::SetOutput(std::ostream& out) { out_ = &out; }

// Goes by name, not by variable: giving one alias does not make the other count as set.
bool FlagSet::IsSet(std::string_view name) const { return set_.find(name) != set_.end(); }

void FlagSet::PrintUsage() const {
    if (name_.empty()) {
        *out_ << "Usage:\n";
    } else {
        *out_ << "Usage of " << name_ << ":\n";
    }
    PrintDefaults();
}

void FlagSet::PrintDefaults() const {
    for (const auto& [name, option] : options_) {
        std::string line = "  -" + name;
        auto [value_name, usage] = unquoteUsage(option->help, option->TypeName());
        if (!value_name.empty()) {
            line.append(" ").append(value_name);
        }
        // A one-letter boolean keeps its help on the same line.
        if (line.size() <= 4) {
            line.append("\t");
        } else {
            line.append("\n    \t");
        }
        // Further lines of a help text get the same indent as the first.
        for (const char c : usage) {
            line.push_back(c);
            if (c == '\n') {
                line.append("    \t");
            }
        }
        if (option->default_text != option->ZeroText()) {
            if (option->kind == Option::Kind::kString) {
                line.append(" (default ").append(Quote(option->default_text)).append(")");
            } else {
                line.append(" (default ").append(option->default_text).append(")");
            }
        }
        *out_ << line << "\n";
    }
}

// Leaves args empty in the outcome, so the caller gets no leftover arguments after an error.
FlagParseOutcome FlagSet::fail(std::string message) {
    *out_ << message << "\n";
    PrintUsage();
    FlagParseOutcome outcome;
    outcome.status = FlagParseOutcome::Status::kError;
    outcome.error = std::move(message);
    return outcome;
}

// Handles one option and its value, moving it past what it used. False means stop: with outcome
// still kOk the options simply ended, otherwise outcome holds help or an error.
bool FlagSet::parseOne(std::vector<std::string>::const_iterator& it,
                       std::vector<std::string>::const_iterator end,
                       FlagParseOutcome& outcome) {
    const std::string& arg = *it;
    // The iterator stays put, so this argument becomes the first of the remaining ones; "--" below
    // is skipped instead.
    if (arg.size() < 2 || arg[0] != '-') {
        return false;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
        dashes = 2;
        if (arg.size() == 2) {
            ++it;
            return false;
        }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Refuses forms such as "---x" and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        outcome = fail("bad flag syntax: " + arg);
        return false;
    }
    ++it;
    std::string_view value;
    bool has_value = false;
    // Splits at the first equals sign: "-name=a=b" gives the value "a=b", and "-name=" gives an
    // empty value that still counts as given.
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
        value = name.substr(equals + 1);
        has_value = true;
        name = name.substr(0, equals);
    }
    const auto found = options_.find(name);
    if (found == options_.end()) {
        // Tested only after the lookup fails, so a program may define its own "h" or "help".
        if (name == "help" || name == "h") {
            PrintUsage();
            outcome.status = FlagParseOutcome::Status::kHelp;
            return false;
        }
        outcome = fail("flag provided but not defined: -" + std::string(name));
        return false;
    }
    const Option& option = *found->second;
    // A boolean never takes the next argument. In "-v false" the option becomes true, and "false"
    // ends the options as the first remaining argument.
    if (option.kind == Option::Kind::kBool) {
        if (auto status = option.Set(has_value ? value : "true"); !status) {
            outcome = fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                           ": " + status.error().Text());
            return false;
        }
    } else {
        // The next argument is taken whatever it looks like, so "-name -x" sets the value to "-x".
        if (!has_value && it != end) {
            value = *it;
            has_value = true;
            ++it;
        }
        if (!has_value) {
            outcome = fail("flag needs an argument: -" + std::string(name));
            return false;
        }
        if (auto status = option.Set(value); !status) {
            outcome = fail("invalid value " + Quote(value) + " for flag -" + std::string(name) +
                           ": " + status.error().Text());
            return false;
        }
    }
    // Recorded only once the value was accepted. Repeating an option is allowed: the variable
    // keeps the last value and the set holds the name once.
    set_.emplace(name);
    return true;
}

// Stops at the first failure, but options already handled keep their new values. Neither they nor
// the names in set_ are reset here, so a second call on the same set builds on the first.
FlagParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
    FlagParseOutcome outcome;
    auto it = args.begin();
    while (it != args.end() && parseOne(it, args.end(), outcome)) {
    }
    if (outcome.status == FlagParseOutcome::Status::kOk) {
        outcome.args.assign(it, args.end());
    }
    return outcome;
}

std::vector<std::string> FlagSet::ParseOrExit(const std::vector<std::string>& args) {
    FlagParseOutcome outcome = Parse(args);
    if (outcome.status != FlagParseOutcome::Status::kOk) {
        // std::exit does not destroy local objects, so text buffered in a stream that lives on the
        // stack would be lost without this flush.
        out_->flush();
        std::exit(outcome.ExitCode());
    }
    return std::move(outcome.args);
}

}  // namespace telvora::platform
