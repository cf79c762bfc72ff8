// The dashboard's JSON answers: one routine writes every JSON body, so the content type, the
// escaping (<, >, & as \u003c, \u003e, \u0026) and the final newline are the same everywhere.
// Depends on the HTTP facade and the JSON writer only.
#pragma once

#include <functional>
#include <string_view>

#include "internal/platform/http/response.h"
#include "internal/platform/json.h"

namespace telvora::hub {

// Sets Content-Type "application/json; charset=utf-8" and the status, then the value written by
// write followed by a newline. A value that cannot be encoded (a NaN) leaves the body empty: the
// status has been chosen already, as it would have been sent on the wire.
void writeJSON(platform::http::Response& response,
               int status,
               const std::function<void(platform::JsonWriter&)>& write);
// An object whose keys come out sorted.
void writeJSON(platform::http::Response& response, int status, const platform::JsonMap& value);

// The JSON error answer: {"error":"<text>"} with the status.
void jsonError(platform::http::Response& response, int status, std::string_view text);

}  // namespace telvora::hub
