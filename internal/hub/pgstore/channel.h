// One tenant's Telegram alert channel, as the notifier, the bot and the dashboard share it.
// Depends on the platform's time type only.
#pragma once

#include <optional>
#include <string>

#include "internal/platform/error.h"
#include "internal/platform/times.h"

namespace telvora::pgstore {

inline const platform::Error ErrChannelNoTenant =
    platform::Error::Sentinel("pgstore: falta el tenant del canal");
inline const platform::Error ErrChannelNotFound =
    platform::Error::Sentinel("pgstore: canal no encontrado");
inline const platform::Error ErrNoTenant = platform::Error::Sentinel("pgstore: falta el tenant");

struct ChannelConfig {
    std::string ID;
    std::string TenantID;
    std::string Tenant;
    std::string Kind;
    std::string Target;
    // The bot token. Filled by reads for the server's own use; never serialised.
    std::string Secret;
    std::string Label;
    // "any" or "down".
    std::string AlarmOn;
    bool Enabled = false;
    std::string TargetHint;
    platform::Time CreatedAt{};
    std::optional<platform::Time> LastOK;
    std::string LastError;
    std::optional<platform::Time> LastErrorAt;
    // Set by a read when the stored token could not be decrypted (Secret is then empty): the
    // text to show and record instead of sending.
    std::string SecretError;
};

}  // namespace telvora::pgstore
