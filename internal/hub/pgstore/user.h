// A dashboard user (and the bounds of its sessions), as the session guard attaches it to each
// request and the store scopes reads by it. Depends on the platform's error type only.
#pragma once

#include <cstddef>
#include <string>

#include "internal/platform/error.h"

namespace telvora::pgstore {

// An unknown user name or a wrong password: both give this one answer, so a login failure does not
// tell which names exist.
inline const platform::Error ErrAuth = platform::Error::Sentinel("credenciales inválidas");

struct User {
    std::string ID;
    std::string Username;
    // Empty for a global administrator, who sees the whole fleet; otherwise the one tenant this
    // user is confined to.
    std::string TenantID;
    // The tenant's name; empty for a global administrator.
    std::string Tenant;
    std::string Role;

    bool IsAdmin() const { return TenantID.empty(); }
};

// How many dashboard sessions are held at once.
struct SessionBounds {
    // Per user: a new login ends the user's oldest beyond it.
    std::size_t per_user = 20;
    // In all: a new login ends the oldest of anyone's beyond it.
    std::size_t total = 20000;
};

}  // namespace telvora::pgstore
