// /api/maintenance: list, schedule and end maintenance windows. The store keeps windows forward
// only and confines tenant users to their own agents; this handler turns its errors into the
// operator's messages.
#include <chrono>
#include <cstddef>
#include <string>

#include "internal/hub/web/dashboard.h"
#include "internal/hub/web/helpers.h"
#include "internal/hub/web/json_answer.h"
#include "internal/platform/http/response.h"
#include "internal/platform/text.h"

namespace telvora::hub::web {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// Applies to the whole JSON body. Going over it fails the decode, which createWindow answers with
// 400.
constexpr std::size_t kMaxBody = 16 * 1024;
// A longer note is shortened rather than refused.
constexpr std::size_t kMaxNote = 500;
// Scheduled, running and recently ended windows are listed.
constexpr platform::Duration kRecent = 7 * 24h;

constexpr std::string_view kPastStart =
    "una ventana no puede empezar en el pasado: sacaría del SLA cortes que ya ocurrieron";
constexpr std::string_view kBadSpan =
    "la ventana tiene que terminar después de empezar y durar como mucho un mes (para más, pausá "
    "el monitoreo)";
constexpr std::string_view kEnded =
    "esa ventana ya terminó: no se modifica (cambiaría un SLA ya medido)";

// The braces on both times matter: a body that is null or lacks a time leaves the clock's zero
// value there instead of an indeterminate one.
struct NewWindow {
    std::string probe_id;
    platform::Time starts_at{};
    platform::Time ends_at{};
    std::string note;
};

// Checks only that the body decodes. Whether the times are in order, not past and not too far
// apart, and whether the agent exists, is left to the store, whose errors createWindow translates.
// The note is trimmed after the cut, so a space left at the end by cutting goes too.
platform::Result<NewWindow> readWindow(http::Request& request) {
    NewWindow window;
    const platform::Status decoded =
        DecodeJSONBody(request, kMaxBody, [&](const platform::JsonObject& object) {
            platform::Status read = object.ReadString("probe_id", window.probe_id);
            // Each later read runs only while the earlier ones succeeded, so the first failure is
            // the status returned and is not overwritten by a later success.
            if (read) {
                read = object.ReadTime("starts_at", window.starts_at);
            }
            if (read) {
                read = object.ReadTime("ends_at", window.ends_at);
            }
            if (read) {
                read = object.ReadString("note", window.note);
            }
            return read;
        });
    if (!decoded) {
        return decoded.error();
    }
    // Cut on a character boundary, so a long note never ends in half a character.
    window.note = std::string(platform::TrimSpace(platform::CutUTF8(window.note, kMaxNote)));
    window.probe_id = std::string(platform::TrimSpace(window.probe_id));
    return window;
}

// The session user goes to the store along with the probe filter, so the scope of the list is
// settled there and not in this handler. Without a probe parameter the filter is an empty string.
void listWindows(ReadStore& store, http::Request& request, http::Response& response) {
    auto windows = store.ListMaintenance(request.Ctx(), SessionUser(request),
                                         request.QueryValue("probe"), kRecent);
    if (!windows) {
        http::Error(response, 500, windows.error().Text());
        return;
    }
    platform::JsonMap body;
    // The array is opened and closed outside the loop, so having no windows gives
    // {"maintenance":[]} and not a missing key or null.
    body.SetWith("maintenance", [&](platform::JsonWriter& writer) {
        writer.BeginArray();
        for (const pgstore::Maintenance& window : *windows) {
            pgstore::WriteJson(writer, window);
        }
        writer.EndArray();
    });
    writeJSON(response, 200, body);
}

// Every decode failure gets the same 400 text, whether the body was too large, was not JSON or had
// a field of the wrong kind; the detailed error is dropped.
void createWindow(ReadStore& store, http::Request& request, http::Response& response) {
    auto window = readWindow(request);
    if (!window) {
        http::Error(response, 400, "body inválido");
        return;
    }
    auto created = store.CreateMaintenance(request.Ctx(), SessionUser(request), window->probe_id,
                                           window->starts_at, window->ends_at, window->note);
    if (!created) {
        const platform::Error& error = created.error();
        if (platform::Is(error, pgstore::ErrWindowPast)) {
            http::Error(response, 400, kPastStart);
        } else if (platform::Is(error, pgstore::ErrWindowSpan)) {
            http::Error(response, 400, kBadSpan);
        } else if (platform::Is(error, pgstore::ErrNotFound)) {
            http::Error(response, 404, "agente no encontrado");
        } else {
            // Errors the store does not name end here as a 500. When the commit's outcome is
            // unknown the window may already exist, so the user is told to check before sending it
            // again.
            AnswerWriteFailure(response, error);
        }
        return;
    }
    writeJSON(response, 201,
              [&](platform::JsonWriter& writer) { pgstore::WriteJson(writer, *created); });
}

// The window is named by the id query parameter, not by a body. ErrWindowPast has another meaning
// here than in createWindow: the window is already over, so the answer is 409, a conflict with its
// state, rather than 400 for bad input.
void endWindow(ReadStore& store, http::Request& request, http::Response& response) {
    const platform::Status ended =
        store.EndMaintenance(request.Ctx(), SessionUser(request), request.QueryValue("id"));
    if (!ended) {
        const platform::Error& error = ended.error();
        if (platform::Is(error, pgstore::ErrNotFound)) {
            http::Error(response, 404, "ventana no encontrada");
        } else if (platform::Is(error, pgstore::ErrWindowPast)) {
            http::Error(response, 409, kEnded);
        } else {
            AnswerWriteFailure(response, error);
        }
        return;
    }
    response.SetStatus(204);
}

}  // namespace

// The handlers take the user from SessionUser, so the request must already carry its session when
// it gets here. Method names are compared exactly, and any other method gets a 405 with no body
// set.
void Dashboard::serveMaintenance(http::Request& request, http::Response& response) {
    const std::string& method = request.Method();
    if (method == "GET") {
        listWindows(store_, request, response);
    } else if (method == "POST") {
        createWindow(store_, request, response);
    } else if (method == "DELETE") {
        endWindow(store_, request, response);
    } else {
        response.SetStatus(405);
    }
}

}  // namespace telvora::hub::web
