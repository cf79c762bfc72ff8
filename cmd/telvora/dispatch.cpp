/*
 * Maps the first argument to a subcommand and the outcome to an exit status. Help and version are
 * answered before the table is searched; a matching entry receives the arguments after its name,
 * and finish turns its Status into 0 or 1. A missing or unknown subcommand gives 2.
 */
#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "cmd/telvora/commands.h"
#include "cmd/telvora/usage.h"
#include "cmd/telvora/version.h"
#include "internal/platform/text.h"

namespace telvora::cli {

namespace {

using Command = platform::Status (*)(Args);

struct Entry {
    std::string_view name;
    Command run;
};

// The probe- names point to the same functions as the agent- names, so a change to one affects
// both spellings.
constexpr Entry kCommands[] = {
    {"serve", Serve},
    {"tenant-add", TenantAdd},
    {"agent-add", AgentAdd},
    {"probe-add", AgentAdd},
    {"agent-ls", AgentLs},
    {"probe-ls", AgentLs},
    {"agent-rm", AgentRm},
    {"probe-rm", AgentRm},
    {"agent-rotate", AgentRotate},
    {"probe-rotate", AgentRotate},
    {"agent-set", AgentSet},
    {"probe-set", AgentSet},
    {"user-add", UserAdd},
};

int finish(const platform::Status& status) {
    if (!status) {
        fmt::print(stderr, "error: {}\n", status.error().Text());
        return 1;
    }
    return 0;
}

}  // namespace

int Dispatch(Args args) {
    if (args.empty()) {
        fmt::print(stderr, "{}", UsageText());
        return 2;
    }
    const std::string_view name = args.front();
    if (name == "-h" || name == "help" || name == "--help") {
        fmt::print(stderr, "{}", UsageText());
        return 0;
    }
    if (name == "version" || name == "-version" || name == "--version") {
        fmt::print("telvora {}\n", kBuildVersion);
        return 0;
    }
    for (const Entry& entry : kCommands) {
        if (entry.name == name) {
            // args is not empty here, so subspan(1) is valid; a name given alone passes on an
            // empty span.
            return finish(entry.run(args.subspan(1)));
        }
    }
    fmt::print(stderr, "subcomando desconocido {}\n\n{}", platform::Quote(name), UsageText());
    return 2;
}

}  // namespace telvora::cli
