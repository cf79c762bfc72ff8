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
// The chat already gets another tenant's alerts through the same bot: the bot answers a chat for
// one tenant only, and the first link holds until its channel is deleted.
inline const platform::Error ErrChatTaken =
    platform::Error::Sentinel("pgstore: ese chat ya está vinculado a otro cliente con este bot");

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
    // The Telegram account whose private chat this channel was made for by /avisos; written on
    // insert only, never read back. The channel is deleted with that account's link.
    std::string PrivateOf;
};

}  // namespace telvora::pgstore
