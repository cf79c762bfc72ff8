// Records of the agent registry and the fixed errors that callers of the store test for.
// Plain values only; depends on the platform basics.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/times.h"

namespace telvora::pgstore {

// No active agent has this token hash.
inline const platform::Error ErrUnknownAgent =
    platform::Error::Sentinel("hub: agente no reconocido");
// Wrapped by every "tenant %q no existe" error, whose text names the tenant.
inline const platform::Error ErrUnknownTenant = platform::Error::Sentinel("tenant no existe");
// The token is bound to another machine.
inline const platform::Error ErrMachineMismatch =
    platform::Error::Sentinel("hub: token vinculado a otro equipo");
// The agent must send its machine fingerprint and did not.
inline const platform::Error ErrNoFingerprint =
    platform::Error::Sentinel("hub: el agente no mandó la huella del equipo");

// The machine an agent's token is bound to: ID is absent while it is unbound, and Required
// says that a report without a fingerprint is refused even then.
struct MachineBinding {
    std::optional<std::string> ID;
    std::vector<std::string> MACs;
    bool Required = false;
};

// The identity of an authenticated agent, resolved from its token.
struct Probe {
    std::string ID;
    std::string TenantID;
    std::string Name;
    std::string TenantName;
    // The binding as the agent's row stood when the token was resolved, read in the same
    // statement, so that the usual report from the bound machine needs no second read. Absent
    // when the Probe was made some other way; the binding is then read when it is checked.
    std::optional<MachineBinding> Binding{};
};

// One row of an agent listing.
struct ProbeInfo {
    std::string ID;
    std::string Name;
    std::string Tenant;
    std::string TenantID;
    platform::Time CreatedAt{};
    std::optional<platform::Time> LastSeen;
    bool Revoked = false;
    // Never set by the store: only the caller knows the agent time-out.
    bool Offline = false;
    std::string MachineSource;
    std::optional<platform::Time> MachineBoundAt;
    std::int64_t MachineConflicts = 0;
    std::optional<platform::Time> MachineConflict;
    // Other agents bound to the same machine as "tenant/agent"; only in all-tenant listings.
    std::vector<std::string> MachineAlsoIn;
    std::string Version;
    std::optional<platform::Time> VersionAt;
};

struct Tenant {
    std::string ID;
    std::string Name;
};

// The outcome of a token rotation; token and name are empty when no active agent matched.
struct Rotation {
    std::string Token;
    std::string Name;
    bool Done = false;
};

// A Telegram account linked to a dashboard user.
struct TelegramLink {
    std::string TgUsername;
    platform::Time LinkedAt{};
};

// The current state of one stream as an inspection read returns it.
struct StreamRow {
    std::string SourceID;
    std::string Name;
    std::string URI;
    std::string Health;
    double Mbps = 0;
    platform::Time UpdatedAt{};
};

// SHA-256 of an agent token's characters, in lower-case hex: what is stored and looked up.
std::string HashToken(std::string_view token);

}  // namespace telvora::pgstore
