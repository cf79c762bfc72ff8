// The option parser of `serve` and the administration commands, behaving as Go's flag package:
// one or two dashes, "-name value" or "-name=value", booleans as "-name" or "-name=false", duration
// values in "1m30s" notation, a sorted help listing. Depends on times, text and the standard
// library.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/times.h"

namespace telvora::platform {

// How a parse ended. kHelp and kError have already printed what the user needs to read.
struct FlagParseOutcome {
    enum class Status { kOk, kHelp, kError };
    Status status = Status::kOk;
    std::string error;              // for kError: the message printed before the listing
    std::vector<std::string> args;  // for kOk: the arguments after the options
    // The process exit status a command should end with: 0 after help, 2 after an error.
    int ExitCode() const { return status == Status::kError ? 2 : 0; }
};

class FlagSet {
public:
    // name heads the listing: "Usage of <name>:".
    explicit FlagSet(std::string name);
    ~FlagSet();
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;

    // Define an option over a caller's variable, which is set to the default at once. Several
    // names may share one variable (an alias): the one given last on the command line wins.
    // Help texts may name the value in back quotes ("tenant `nombre`"), as Go's flag does.
    void StringVar(std::string* target,
                   std::string name,
                   std::string default_value,
                   std::string help);
    void BoolVar(bool* target, std::string name, bool default_value, std::string help);
    void DurationVar(Duration* target, std::string name, Duration default_value, std::string help);
    void IntVar(std::int64_t* target,
                std::string name,
                std::int64_t default_value,
                std::string help);

    // The same with storage owned by the set; the pointer lives as long as the set.
    std::string* String(std::string name, std::string default_value, std::string help);
    bool* Bool(std::string name, bool default_value, std::string help);
    Duration* DurationFlag(std::string name, Duration default_value, std::string help);
    std::int64_t* Int(std::string name, std::int64_t default_value, std::string help);

    // Where the error message and the listing are written; standard error unless changed.
    void SetOutput(std::ostream& out);

    // Parses args (the arguments after the command name). Options end at the first argument that
    // is not an option ("-" alone is not one) or after "--". An undefined option, a bad value or a
    // missing value prints the message and the listing to the output; "-h", "-help" or "--help"
    // (unless defined as options) print the listing alone.
    FlagParseOutcome Parse(const std::vector<std::string>& args);

    // Parse for commands: returns the remaining arguments, or ends the process with the outcome's
    // exit status (2 after an error, 0 after help).
    std::vector<std::string> ParseOrExit(const std::vector<std::string>& args);

    // True when the option was given on the command line (not merely defaulted).
    bool IsSet(std::string_view name) const;

    // "Usage of <name>:" and the listing.
    void PrintUsage() const;
    // Each option as "  -name type\n    \thelp (default X)", sorted by name; the default is shown
    // only when it is not the type's zero value, strings in double quotes.
    void PrintDefaults() const;

private:
    struct Option;
    void define(std::unique_ptr<Option> option);
    // Returns false at the end of the options; sets error on a failure.
    bool parseOne(std::vector<std::string>::const_iterator& it,
                  std::vector<std::string>::const_iterator end,
                  FlagParseOutcome& outcome);
    FlagParseOutcome fail(std::string message);

    std::string name_;
    std::ostream* out_;
    std::map<std::string, std::unique_ptr<Option>, std::less<>> options_;
    std::set<std::string, std::less<>> set_;
    std::deque<std::string> owned_strings_;
    std::deque<bool> owned_bools_;
    std::deque<Duration> owned_durations_;
    std::deque<std::int64_t> owned_ints_;
};

}  // namespace telvora::platform
