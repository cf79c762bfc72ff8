/*
 * Drives FlagSet through one fixture whose options resemble a real command line, and checks
 * parsing, error text and exit codes. The fixture registers its options in its constructor, so
 * defaults can be read before a parse. A test then hands arguments to Parse or ParseOrExit and
 * looks for the result in the bound variables, the returned outcome and the captured output.
 * Errors and help end in the same listing, held once in kListing, so an option added or reworded
 * in the fixture has to be changed there too.
 */
#include "internal/platform/flags.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace telvora::platform {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Status = FlagParseOutcome::Status;

// A set shaped like the serve command's, writing its messages into output.
struct ServeFlags {
    ServeFlags() : flags("serve") {
        flags.SetOutput(output);
        flags.StringVar(&db, "db", "", "DSN de Postgres");
        flags.StringVar(&listen, "listen", ":8090", "dirección de escucha");
        // Both names write to the same variable. Registering also stores the default, so the
        // second call overwrites what the first one stored, and the two defaults have to agree.
        flags.DurationVar(&agent_timeout, "agent-timeout", seconds(90), "sin reportar");
        flags.DurationVar(&agent_timeout, "probe-timeout", seconds(90),
                          "(alias de -agent-timeout)");
        flags.BoolVar(&metrics, "metrics", false, "exponer /metrics");
        flags.BoolVar(&notify, "notify", true, "avisos a chat");
        flags.DurationVar(&retention, "retention", Duration(0), "retención de eventos");
        limit = flags.Int("limit", 0, "máximo");
        verbose = flags.Bool("v", false, "más detalle");
        // The word in backquotes replaces the type name in the listing ("-tenant nombre", not
        // "-tenant string"), and the line break continues the text under the same indent.
        tenant = flags.String("tenant", "", "tenant del `nombre` dado\nen dos líneas");
    }

    // Declared before flags, so it exists before the set is pointed at it and is destroyed after
    // it.
    std::ostringstream output;
    FlagSet flags;
    std::string db;
    std::string listen;
    Duration agent_timeout{};
    bool metrics = false;
    // Starts as false, so the true that DefaultsBeforeParsing sees can only come from BoolVar
    // storing the default.
    bool notify = false;
    Duration retention{};
    std::int64_t* limit = nullptr;
    bool* verbose = nullptr;
    std::string* tenant = nullptr;
};

// Options are in alphabetical order, not in the order of registration. Zero defaults (false, 0, an
// empty string) are left out, string defaults are quoted, and the one-letter switch keeps its text
// on its own line after a tab.
constexpr std::string_view kListing =
    "Usage of serve:\n"
    "  -agent-timeout duration\n"
    "    \tsin reportar (default 1m30s)\n"
    "  -db string\n"
    "    \tDSN de Postgres\n"
    "  -limit int\n"
    "    \tmáximo\n"
    "  -listen string\n"
    "    \tdirección de escucha (default \":8090\")\n"
    "  -metrics\n"
    "    \texponer /metrics\n"
    "  -notify\n"
    "    \tavisos a chat (default true)\n"
    "  -probe-timeout duration\n"
    "    \t(alias de -agent-timeout) (default 1m30s)\n"
    "  -retention duration\n"
    "    \tretención de eventos\n"
    "  -tenant nombre\n"
    "    \ttenant del nombre dado\n"
    "    \ten dos líneas\n"
    "  -v\tmás detalle\n";

TEST(FlagsTest, DefaultsBeforeParsing) {
    ServeFlags f;
    EXPECT_EQ(f.listen, ":8090");
    EXPECT_EQ(f.agent_timeout, seconds(90));
    EXPECT_TRUE(f.notify);
    EXPECT_FALSE(*f.verbose);
}

TEST(FlagsTest, ParsesTheAcceptedForms) {
    ServeFlags f;
    // Parsing stops at "agente-1", the first argument that is neither an option nor an option's
    // value. The second -db therefore lands in args and the first value stands. One dash and two
    // mean the same.
    const FlagParseOutcome outcome = f.flags.Parse(
        {"-db", "postgres://x", "--listen=:9000", "-metrics", "--notify=false", "-retention",
         "4320h", "-limit=-3", "-v=true", "agente-1", "-db", "ignored"});
    ASSERT_EQ(outcome.status, Status::kOk) << outcome.error;
    EXPECT_EQ(f.db, "postgres://x");
    EXPECT_EQ(f.listen, ":9000");
    EXPECT_TRUE(f.metrics);
    EXPECT_FALSE(f.notify);
    EXPECT_EQ(f.retention, std::chrono::hours(4320));
    EXPECT_EQ(*f.limit, -3);
    EXPECT_TRUE(*f.verbose);
    EXPECT_EQ(outcome.args, (std::vector<std::string>{"agente-1", "-db", "ignored"}));
    EXPECT_TRUE(f.flags.IsSet("db"));
    // Being set means having been given, not differing from the default or being true: -notify was
    // given as false and still counts.
    EXPECT_TRUE(f.flags.IsSet("notify"));
    EXPECT_FALSE(f.flags.IsSet("tenant"));
    EXPECT_EQ(f.output.str(), "");
}

TEST(FlagsTest, TerminatorsAndValuesThatLookLikeOptions) {
    {
        ServeFlags f;
        // The "--" ends the options and is itself dropped, so -db stays unparsed.
        const auto outcome = f.flags.Parse({"-metrics", "--", "-db", "x"});
        ASSERT_EQ(outcome.status, Status::kOk);
        EXPECT_EQ(outcome.args, (std::vector<std::string>{"-db", "x"}));
        EXPECT_EQ(f.db, "");
    }
    {
        ServeFlags f;
        // A lone "-" is an ordinary argument: it ends the options as well, but is kept in args.
        const auto outcome = f.flags.Parse({"-", "-metrics"});
        ASSERT_EQ(outcome.status, Status::kOk);
        EXPECT_EQ(outcome.args, (std::vector<std::string>{"-", "-metrics"}));
        EXPECT_FALSE(f.metrics);
    }
    {
        // A value-taking option takes the next argument whatever it looks like.
        ServeFlags f;
        const auto outcome = f.flags.Parse({"-db", "-listen", "-tenant="});
        ASSERT_EQ(outcome.status, Status::kOk);
        EXPECT_EQ(f.db, "-listen");
        // "-tenant=" gives an explicit empty value, which only IsSet can tell from the default.
        EXPECT_EQ(*f.tenant, "");
        EXPECT_TRUE(f.flags.IsSet("tenant"));
        EXPECT_TRUE(outcome.args.empty());
    }
}

TEST(FlagsTest, AliasSharesOneSettingAndTheLastWins) {
    ServeFlags f;
    ASSERT_EQ(f.flags.Parse({"-agent-timeout", "2m", "-probe-timeout", "5m"}).status, Status::kOk);
    EXPECT_EQ(f.agent_timeout, minutes(5));
    ServeFlags g;
    // The reverse order gives the other value, so the command line decides and not the order of
    // registration.
    ASSERT_EQ(g.flags.Parse({"-probe-timeout=5m", "-agent-timeout=2m"}).status, Status::kOk);
    EXPECT_EQ(g.agent_timeout, minutes(2));
    EXPECT_TRUE(g.flags.IsSet("probe-timeout"));
}

TEST(FlagsTest, ErrorsPrintMessageThenListingAndExitTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string_view message;
    };
    // Messages show the name with one dash even when two were typed. 9223372036854775808 is one
    // more than a signed 64-bit integer holds, so it gets the range message and not the parse one.
    const Case cases[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"--nope=1"}, "flag provided but not defined: -nope"},
        {{"-metrics=maybe"}, "invalid boolean value \"maybe\" for -metrics: parse error"},
        {{"-retention", "5 días"}, "invalid value \"5 días\" for flag -retention: parse error"},
        {{"-limit", "12x"}, "invalid value \"12x\" for flag -limit: parse error"},
        {{"-limit", "9223372036854775808"},
         "invalid value \"9223372036854775808\" for flag -limit: value out of range"},
        {{"-db"}, "flag needs an argument: -db"},
        {{"---db"}, "bad flag syntax: ---db"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    for (const Case& c : cases) {
        ServeFlags f;
        const FlagParseOutcome outcome = f.flags.Parse(c.args);
        EXPECT_EQ(outcome.status, Status::kError) << c.message;
        EXPECT_EQ(outcome.error, c.message);
        EXPECT_EQ(outcome.ExitCode(), 2);
        EXPECT_EQ(f.output.str(), std::string(c.message) + "\n" + std::string(kListing));
    }
}

TEST(FlagsTest, HelpPrintsListingAndExitsZero) {
    // None of these names is registered by the fixture. Help ends the parse at once, so the
    // unknown -nope behind it is never reported.
    for (const char* help : {"-h", "-help", "--help", "--h"}) {
        ServeFlags f;
        const FlagParseOutcome outcome = f.flags.Parse({"-db", "x", help, "-nope"});
        EXPECT_EQ(outcome.status, Status::kHelp) << help;
        EXPECT_EQ(outcome.ExitCode(), 0);
        EXPECT_EQ(f.output.str(), kListing);
    }
}

TEST(FlagsTest, ParseOrExitEndsTheProcess) {
    // The block runs in a child process, and the expected text is matched against that child's
    // standard error. The output therefore goes to std::cerr: text in the fixture's own stream
    // would vanish with the child.
    EXPECT_EXIT(
        {
            ServeFlags f;
            f.flags.SetOutput(std::cerr);
            (void)f.flags.ParseOrExit({"-nope"});
        },
        testing::ExitedWithCode(2), "flag provided but not defined: -nope\nUsage of serve:");
    EXPECT_EXIT(
        {
            ServeFlags f;
            f.flags.SetOutput(std::cerr);
            (void)f.flags.ParseOrExit({"-help"});
        },
        testing::ExitedWithCode(0), "Usage of serve:");
    ServeFlags f;
    EXPECT_EQ(f.flags.ParseOrExit({"-v", "name"}), std::vector<std::string>{"name"});
}

}  // namespace
}  // namespace telvora::platform
