#include "internal/hub/ingest/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "internal/hub/pgstore/store.h"
#include "internal/hub/warnings.h"
#include "internal/platform/json.h"
#include "internal/platform/pg/pg.h"
#include "internal/platform/text.h"

namespace telvora::hub::ingest {
namespace {

namespace http = platform::http;

constexpr std::string_view kBearerPrefix = "Bearer ";

constexpr std::string_view kNoToken = "falta Authorization: Bearer <token>";
constexpr std::string_view kUnauthorized = "agente no autorizado";
constexpr std::string_view kInvalidBatch = "batch inválido";
constexpr std::string_view kTooManyEntries =
    "batch inválido: más de 100000 entradas (estados y eventos) en un envío; mandalas en varios";
constexpr std::string_view kBusy =
    "servidor ocupado: demasiados envíos grandes a la vez; reintentá en unos segundos";
constexpr std::string_view kBusyRetryAfter = "5";
constexpr std::string_view kMachineMismatch =
    "este token está vinculado a otro equipo: cada agente se instala con su propio token (si "
    "cambiaste el hardware, pedí que lo re-vinculen desde el dashboard del central)";
constexpr std::string_view kNeedsFingerprint =
    "este agente necesita una versión que mande la huella del equipo: actualizalo (install.sh "
    "--update)";
constexpr std::string_view kBindFailed = "error al verificar el equipo";
constexpr std::string_view kStoreFailed = "error al persistir";
// The database cannot be reached or is failing over: the agent keeps its batch and sends it again.
constexpr std::string_view kDatabaseUnavailable =
    "base de datos no disponible: reintentá en unos segundos";
constexpr std::string_view kUnavailableRetryAfter = "2";

// What a body will hold at most: its declared length, or the limit when it declares none (or
// more, which ReadBody then refuses).
std::size_t expectedBodySize(const http::Request& request) {
    const std::string_view declared = request.Header("Content-Length");
    std::size_t size = 0;
    const auto [end, error] =
        std::from_chars(declared.data(), declared.data() + declared.size(), size);
    if (declared.empty() || error != std::errc() || end != declared.data() + declared.size() ||
        size > kMaxBatchBytes) {
        return kMaxBatchBytes;
    }
    return size;
}

void answerUnavailable(http::Response& response) {
    response.SetHeader("Retry-After", std::string(kUnavailableRetryAfter));
    http::Error(response, 503, kDatabaseUnavailable);
}

// The token of the first Authorization header: "Bearer " exactly (the scheme's case and the one
// space count), then the token with surrounding white space removed. Empty when unusable.
std::string_view bearerToken(const http::Request& request) {
    const std::string_view header = request.Header("Authorization");
    if (!header.starts_with(kBearerPrefix)) {
        return {};
    }
    return platform::TrimSpace(header.substr(kBearerPrefix.size()));
}

}  // namespace

BodyBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      size_(other.size_),
      agent_(std::move(other.agent_)),
      tenant_(std::move(other.tenant_)) {}

BodyBudget::Reservation::~Reservation() {
    if (budget_ != nullptr) {
        budget_->release(*this);
    }
}

std::optional<BodyBudget::Reservation> BodyBudget::Acquire(std::size_t size,
                                                           std::string_view agent,
                                                           std::string_view tenant) {
    const std::size_t wanted =
        std::min({size, limits_.total, limits_.per_agent, limits_.per_tenant});
    std::string agent_key(agent);
    std::string tenant_key(tenant);
    const auto held = [](const std::unordered_map<std::string, std::size_t>& map,
                         const std::string& key) {
        const auto found = map.find(key);
        return found == map.end() ? std::size_t{0} : found->second;
    };
    const auto shares_room = [&] {
        return limits_.per_agent - held(by_agent_, agent_key) >= wanted &&
               limits_.per_tenant - held(by_tenant_, tenant_key) >= wanted;
    };
    std::unique_lock lock(mutex_);
    // Only the whole budget is worth waiting for, as others' bodies come and go; an agent or a
    // tenant that holds its share already is told at once, so that piling up requests with one
    // token never holds the workers that the other tenants' requests need.
    if (!shares_room()) {
        return std::nullopt;
    }
    const bool room = freed_.wait_for(
        lock, wait_, [&] { return limits_.total - used_ >= wanted && shares_room(); });
    if (!room) {
        return std::nullopt;
    }
    used_ += wanted;
    by_agent_[agent_key] += wanted;
    by_tenant_[tenant_key] += wanted;
    return Reservation(this, wanted, std::move(agent_key), std::move(tenant_key));
}

void BodyBudget::release(const Reservation& reservation) {
    {
        std::lock_guard lock(mutex_);
        const auto give_back = [&](std::unordered_map<std::string, std::size_t>& map,
                                   const std::string& key) {
            auto found = map.find(key);
            found->second -= reservation.size_;
            if (found->second == 0) {
                map.erase(found);
            }
        };
        used_ -= reservation.size_;
        give_back(by_agent_, reservation.agent_);
        give_back(by_tenant_, reservation.tenant_);
    }
    freed_.notify_all();
}

BodyBudget& BodyBudget::Server() {
    static BodyBudget budget(Limits{});
    return budget;
}

platform::Result<pgstore::Probe> PgIngestStore::ResolveProbe(const platform::Context& ctx,
                                                             std::string_view token_hash) {
    return store_.ResolveProbe(ctx, token_hash);
}

platform::Status PgIngestStore::BindMachine(const platform::Context& ctx,
                                            const pgstore::Probe& probe,
                                            const std::optional<event::Machine>& machine) {
    return store_.BindMachine(ctx, probe, machine);
}

platform::Status PgIngestStore::Ingest(const platform::Context& ctx,
                                       const pgstore::Probe& probe,
                                       const event::Batch& batch,
                                       const pgstore::AlertWrites* alerts) {
    return store_.Ingest(ctx, probe, batch, alerts);
}

void IngestHandler::operator()(http::Request& request, http::Response& response) const {
    if (request.Method() != "POST") {
        response.SetStatus(405);
        return;
    }
    const std::string_view token = bearerToken(request);
    if (token.empty()) {
        http::Error(response, 401, kNoToken);
        return;
    }
    // Unknown and revoked tokens look the same to the caller. A lookup that failed says nothing
    // of the token: an agent told 401 would take its token for revoked and stop sending, so it is
    // told to come back instead. The pool reports an unavailable database once per outage.
    auto probe = store_->ResolveProbe(request.Ctx(), pgstore::HashToken(token));
    if (!probe) {
        if (platform::Is(probe.error(), pgstore::ErrUnknownAgent)) {
            http::Error(response, 401, kUnauthorized);
            return;
        }
        if (!platform::pg::Unavailable(probe.error())) {
            ProcessWarnings().Warn(
                "ingest resolve",
                "ingest: no pude validar el token de un agente: " + probe.error().Text());
        }
        answerUnavailable(response);
        return;
    }
    // Held from reading the body until the answer: the decoded batch and the statements built
    // from it are the bulk of a request's memory. A body the server has read already counts by
    // what arrived; one still to come, by what it announces.
    std::optional<std::string> body;
    const auto readBody = [&] {
        auto read = request.ReadBody(kMaxBatchBytes);
        if (!read) {
            http::Error(response, 400, kInvalidBatch);
            return false;
        }
        body = std::move(*read);
        return true;
    };
    if (request.BodyAtHand() && !readBody()) {
        return;
    }
    const auto reservation = budget_->Acquire(body ? body->size() : expectedBodySize(request),
                                              probe->ID, probe->TenantID);
    if (!reservation) {
        response.SetHeader("Retry-After", std::string(kBusyRetryAfter));
        http::Error(response, 503, kBusy);
        return;
    }
    if (!body && !readBody()) {
        return;
    }
    auto batch = event::DecodeBatch(*body);
    if (!batch) {
        http::Error(response, 400,
                    platform::Is(batch.error(), event::ErrTooManyEntries) ? kTooManyEntries
                                                                          : kInvalidBatch);
        return;
    }
    if (platform::Status bound = store_->BindMachine(request.Ctx(), *probe, batch->machine);
        !bound) {
        // An agent revoked while its batch was on the way is refused like its token would be
        // now.
        if (platform::Is(bound.error(), pgstore::ErrUnknownAgent)) {
            http::Error(response, 401, kUnauthorized);
        } else if (platform::Is(bound.error(), pgstore::ErrMachineMismatch)) {
            http::Error(response, 409, kMachineMismatch);
        } else if (platform::Is(bound.error(), pgstore::ErrNoFingerprint)) {
            http::Error(response, 409, kNeedsFingerprint);
        } else if (platform::pg::Unavailable(bound.error())) {
            answerUnavailable(response);
        } else {
            ProcessWarnings().Warn(
                "ingest bind", fmt::format("ingest: no pude verificar el equipo del agente {}: {}",
                                           platform::Quote(probe->Name), bound.error().Text()));
            http::Error(response, 500, kBindFailed);
        }
        return;
    }
    // Observed before the transaction, whose statements then carry the alert change it caused:
    // an acknowledged batch is both stored and seen by the notifier, with nothing in between.
    pgstore::AlertWrites alerts;
    if (observer_ != nullptr) {
        alerts = observer_->Observe(*probe, *batch);
    }
    if (platform::Status stored =
            store_->Ingest(request.Ctx(), *probe, *batch, alerts.Empty() ? nullptr : &alerts);
        !stored) {
        if (!alerts.Empty()) {
            observer_->Unstored(alerts);
        }
        if (platform::Is(stored.error(), pgstore::ErrUnknownAgent)) {
            http::Error(response, 401, kUnauthorized);
            return;
        }
        // Also when the commit's outcome is unknown: the resend is deduplicated, while a 200
        // for a batch that was not stored would lose it.
        if (platform::pg::Unavailable(stored.error())) {
            answerUnavailable(response);
            return;
        }
        ProcessWarnings().Warn("ingest store",
                               fmt::format("ingest: no pude guardar el lote del agente {}: {}",
                                           platform::Quote(probe->Name), stored.error().Text()));
        http::Error(response, 500, kStoreFailed);
        return;
    }
    platform::JsonWriter writer;
    event::WriteJson(writer, event::Ack{});
    response.SetStatus(200);
    response.SetHeader("Content-Type", "application/json");
    response.SetBody(writer.Take() + "\n");
}

}  // namespace telvora::hub::ingest
