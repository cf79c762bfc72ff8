// Small pieces shared by the dashboard's write APIs: reading a JSON body through a size limit and
// the agent install command.
// Depends on the HTTP facade and the JSON reader only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/json.h"

namespace telvora::hub::web {

// Reads the body through limit and decodes it as one JSON object handed to read. A JSON null
// counts as an empty object (every field keeps its zero value). A body over the limit, text that
// is not JSON, another kind of value, or an error from read fails the call.
platform::Status DecodeJSONBody(
    platform::http::Request& request,
    std::size_t limit,
    const std::function<platform::Status(const platform::JsonObject&)>& read);

// The answer to a store write that failed for no reason of its own: 500 with the error's text,
// except when the connection was lost before the commit's outcome came back (a failover): the
// change may have been made, so the user is told to look before trying again.
void AnswerWriteFailure(platform::http::Response& response, const platform::Error& err);

// text as one literal shell word: between single quotes, each quote inside written as '\''.
std::string ShellQuote(std::string_view text);

// The one-line command that installs an agent and enrols it with token under name.
std::string InstallCommand(std::string_view install_url,
                           std::string_view token,
                           std::string_view name);

}  // namespace telvora::hub::web
