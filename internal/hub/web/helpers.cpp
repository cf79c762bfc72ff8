/*
 * Reads JSON request bodies for the write handlers, answers their failed writes and builds the
 * shell line that installs an agent. Errors from reading, parsing or the callback go back to the
 * caller, which picks the HTTP status; only AnswerWriteFailure writes a response itself.
 */
#include "internal/hub/web/helpers.h"

#include <fmt/format.h>

#include "internal/platform/pg/pg.h"

namespace telvora::hub::web {
namespace {

constexpr std::string_view kNotConfirmed = "no se pudo confirmar: revisá y reintentá";

}  // namespace

void AnswerWriteFailure(platform::http::Response& response, const platform::Error& err) {
    if (platform::Is(err, platform::pg::ErrOutcomeUnknown)) {
        platform::http::Error(response, 500, kNotConfirmed);
        return;
    }
    platform::http::Error(response, 500, err.Text());
}

platform::Status DecodeJSONBody(
    platform::http::Request& request,
    std::size_t limit,
    const std::function<platform::Status(const platform::JsonObject&)>& read) {
    auto body = request.ReadBody(limit);
    if (!body) {
        return body.error();
    }
    auto document = platform::JsonDocument::Parse(*body);
    if (!document) {
        return document.error();
    }
    const platform::JsonValue root = document->Root();
    // Returns success without calling read, so the caller's variables keep their initial values
    // and any check made inside read is skipped.
    if (root.IsNull()) {
        return {};
    }
    auto object = root.Object();
    if (!object) {
        return object.error();
    }
    return read(*object);
}

std::string ShellQuote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        // Closes the quoted run, adds an escaped quote and opens a new run: it's becomes
        // 'it'\''s'. Empty text still yields '', which the shell passes as an empty argument.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string InstallCommand(std::string_view install_url,
                           std::string_view token,
                           std::string_view name) {
    return fmt::format("curl -fsSL {} | sudo sh -s -- --enroll {} --name {}", install_url, token,
                       ShellQuote(name));
}

}  // namespace telvora::hub::web
