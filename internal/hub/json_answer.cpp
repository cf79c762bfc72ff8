/*
 * Builds each answer in a JsonWriter first and sets the body only once the writer reports success.
 * The map and error overloads are thin callers of the callback version.
 */
#include "internal/hub/json_answer.h"

#include <string>

namespace telvora::hub {

namespace http = platform::http;

void writeJSON(http::Response& response,
               int status,
               const std::function<void(platform::JsonWriter&)>& write) {
    response.SetHeader("Content-Type", "application/json; charset=utf-8");
    response.SetStatus(status);
    platform::JsonWriter writer;
    write(writer);
    // Discards partial output, so a client never receives half an object.
    if (!writer.status()) {
        response.SetBody("");
        return;
    }
    std::string body = writer.Take();
    body.push_back('\n');
    response.SetBody(std::move(body));
}

void writeJSON(http::Response& response, int status, const platform::JsonMap& value) {
    writeJSON(response, status, [&](platform::JsonWriter& writer) { writer.Map(value); });
}

void jsonError(http::Response& response, int status, std::string_view text) {
    // Capturing text by reference is enough, because the callback runs before writeJSON returns.
    writeJSON(response, status, [&](platform::JsonWriter& writer) {
        writer.BeginObject().Key("error").String(text).EndObject();
    });
}

}  // namespace telvora::hub
