// The subcommands of the telvora executable. Each takes the arguments after its name and returns
// an error to be printed after "error:" (exit status 1); option errors exit on their own with 2.
#pragma once

#include <span>
#include <string>

#include "internal/platform/error.h"

namespace telvora::cli {

using Args = std::span<const std::string>;

platform::Status Serve(Args args);

// Administration (admin.cpp): each opens the store only after its arguments were checked.
platform::Status TenantAdd(Args args);
platform::Status AgentAdd(Args args);
platform::Status AgentLs(Args args);
platform::Status AgentRm(Args args);
platform::Status AgentRotate(Args args);
platform::Status AgentSet(Args args);
platform::Status UserAdd(Args args);

// Picks the subcommand by the first argument and returns the process exit status.
int Dispatch(Args args);

}  // namespace telvora::cli
