// /api/probes: the agents of the fleet. Listing, enrolment, rotation and revocation are open to
// every user within their scope (a tenant user's own tenant, everything for the global
// administrator); deleting an agent and releasing its machine binding belong to the global
// administrator alone. Tokens are shown once, in the answer that mints them.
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

constexpr std::size_t kMaxBody = 64 * 1024;

constexpr std::string_view kBadBody = "body inválido";
constexpr std::string_view kNotFoundOrRevoked = "agente no encontrado o revocado";
constexpr std::string_view kNoID = "falta el id del agente";
constexpr std::string_view kRebindNotAsked =
    "para liberar la huella del equipo mandá {\"rebind\": true}";

void writeProbe(platform::JsonWriter& writer, const pgstore::ProbeInfo& probe) {
    writer.BeginObject();
    writer.Key("id").String(probe.ID);
    writer.Key("name").String(probe.Name);
    if (!probe.Tenant.empty()) {
        writer.Key("tenant").String(probe.Tenant);
    }
    writer.Key("created_at").TimeValue(probe.CreatedAt);
    if (probe.LastSeen) {
        writer.Key("last_seen").TimeValue(*probe.LastSeen);
    }
    writer.Key("revoked").Bool(probe.Revoked);
    writer.Key("offline").Bool(probe.Offline);
    if (!probe.MachineSource.empty()) {
        writer.Key("machine_source").String(probe.MachineSource);
    }
    if (probe.MachineBoundAt) {
        writer.Key("machine_bound_at").TimeValue(*probe.MachineBoundAt);
    }
    if (probe.MachineConflicts != 0) {
        writer.Key("machine_conflicts").Int(probe.MachineConflicts);
    }
    if (probe.MachineConflict) {
        writer.Key("machine_conflict_at").TimeValue(*probe.MachineConflict);
    }
    if (!probe.MachineAlsoIn.empty()) {
        writer.Key("machine_also_in").BeginArray();
        for (const std::string& other : probe.MachineAlsoIn) {
            writer.String(other);
        }
        writer.EndArray();
    }
    if (!probe.Version.empty()) {
        writer.Key("version").String(probe.Version);
    }
    if (probe.VersionAt) {
        writer.Key("version_at").TimeValue(*probe.VersionAt);
    }
    writer.EndObject();
}

// The answer that hands out a token: the only time it is ever shown.
void writeToken(http::Response& response,
                int status,
                std::string_view install_url,
                const std::string& token,
                const std::string& name) {
    platform::JsonMap body;
    body.SetString("command", InstallCommand(install_url, token, name))
        .SetString("name", name)
        .SetString("token", token);
    writeJSON(response, status, body);
}

void listProbes(ReadStore& store,
                http::Request& request,
                http::Response& response,
                platform::Time now,
                platform::Duration probe_timeout) {
    const pgstore::User& user = SessionUser(request);
    auto probes = store.ListProbes(request.Ctx(), user.TenantID);
    if (!probes) {
        http::Error(response, 500, probes.error().Text());
        return;
    }
    for (pgstore::ProbeInfo& probe : *probes) {
        // An agent that never reported counts from its enrolment.
        const platform::Time heard = probe.LastSeen.value_or(probe.CreatedAt);
        probe.Offline = !probe.Revoked && now - heard > probe_timeout;
    }
    platform::JsonMap body;
    body.SetBool("admin", user.IsAdmin());
    body.SetWith("probes", [&](platform::JsonWriter& writer) {
        writer.BeginArray();
        for (const pgstore::ProbeInfo& probe : *probes) {
            writeProbe(writer, probe);
        }
        writer.EndArray();
    });
    writeJSON(response, 200, body);
}

void rotateProbe(ReadStore& store,
                 http::Request& request,
                 http::Response& response,
                 std::string_view id,
                 std::string_view install_url) {
    auto rotation = store.RotateProbe(request.Ctx(), SessionUser(request).TenantID, id);
    if (!rotation) {
        AnswerWriteFailure(response, rotation.error());
        return;
    }
    if (!rotation->Done) {
        http::Error(response, 404, kNotFoundOrRevoked);
        return;
    }
    writeToken(response, 200, install_url, rotation->Token, rotation->Name);
}

void enrolProbe(ReadStore& store,
                http::Request& request,
                http::Response& response,
                std::string_view install_url) {
    const pgstore::User& user = SessionUser(request);
    std::string name;
    std::string tenant;
    const platform::Status decoded =
        DecodeJSONBody(request, kMaxBody, [&](const platform::JsonObject& object) {
            if (platform::Status read = object.ReadString("name", name); !read) {
                return read;
            }
            return object.ReadString("tenant", tenant);
        });
    if (!decoded) {
        http::Error(response, 400, kBadBody);
        return;
    }
    name = std::string(platform::TrimSpace(name));
    if (name.empty()) {
        http::Error(response, 400, "falta el nombre del agente");
        return;
    }
    // A tenant user always enrols into its own tenant, whatever the body names.
    const std::string tenant_id =
        user.IsAdmin() ? std::string(platform::TrimSpace(tenant)) : user.TenantID;
    if (tenant_id.empty()) {
        http::Error(response, 400, "elegí un tenant");
        return;
    }
    auto token = store.MintProbe(request.Ctx(), tenant_id, name);
    if (!token) {
        AnswerWriteFailure(response, token.error());
        return;
    }
    writeToken(response, 201, install_url, *token, name);
}

void removeProbe(ReadStore& store, http::Request& request, http::Response& response) {
    const pgstore::User& user = SessionUser(request);
    const std::string id(platform::TrimSpace(request.QueryValue("id")));
    if (id.empty()) {
        http::Error(response, 400, kNoID);
        return;
    }
    // Only "1" asks for deletion: anything else is the reversible revocation.
    const bool hard = request.QueryValue("hard") == "1";
    if (hard && !user.IsAdmin()) {
        http::Error(response, 403,
                    "eliminar es solo del admin global; como viewer podés dar de baja");
        return;
    }
    auto done = store.RevokeProbe(request.Ctx(), user.TenantID, id, hard);
    if (!done) {
        AnswerWriteFailure(response, done.error());
        return;
    }
    if (!*done) {
        http::Error(response, 404, "agente no encontrado");
        return;
    }
    response.SetStatus(204);
}

void rebindProbe(ReadStore& store, http::Request& request, http::Response& response) {
    // The registry does not confine the release to a tenant, so only the global administrator
    // may ask for it.
    if (!SessionUser(request).IsAdmin()) {
        http::Error(response, 403, "re-vincular un agente es solo del admin global");
        return;
    }
    const std::string id(platform::TrimSpace(request.QueryValue("id")));
    if (id.empty()) {
        http::Error(response, 400, kNoID);
        return;
    }
    bool rebind = false;
    const platform::Status decoded = DecodeJSONBody(
        request, kMaxBody,
        [&](const platform::JsonObject& object) { return object.ReadBool("rebind", rebind); });
    if (!decoded) {
        http::Error(response, 400, kBadBody);
        return;
    }
    if (!rebind) {
        http::Error(response, 400, kRebindNotAsked);
        return;
    }
    auto done = store.RebindProbe(request.Ctx(), id);
    if (!done) {
        AnswerWriteFailure(response, done.error());
        return;
    }
    if (!*done) {
        http::Error(response, 404, kNotFoundOrRevoked);
        return;
    }
    response.SetStatus(204);
}

}  // namespace

void Dashboard::serveProbes(http::Request& request, http::Response& response) {
    const std::string& method = request.Method();
    if (method == "GET") {
        listProbes(store_, request, response, now(), probe_timeout_);
    } else if (method == "POST") {
        // A rotation names its agent in the query; without one the body enrols a new agent.
        if (const std::string id(platform::TrimSpace(request.QueryValue("rotate"))); !id.empty()) {
            rotateProbe(store_, request, response, id, install_url_);
        } else {
            enrolProbe(store_, request, response, install_url_);
        }
    } else if (method == "DELETE") {
        removeProbe(store_, request, response);
    } else if (method == "PATCH") {
        rebindProbe(store_, request, response);
    } else {
        response.SetStatus(405);
    }
}

}  // namespace telvora::hub::web
