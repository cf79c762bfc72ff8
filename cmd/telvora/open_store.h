// Opening the store from a -db option with the TELVORA_DB fallback, shared by every command.
#pragma once

#include <memory>
#include <string>

#include "internal/hub/pgstore/store.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace telvora::cli {

// The connection string is db when non-empty, else TELVORA_DB; with neither, a clear error.
platform::Result<std::unique_ptr<pgstore::Store>> OpenStore(const platform::Context& ctx,
                                                            const std::string& db);

}  // namespace telvora::cli
