// The JSON form of an alert channel as the dashboard sends it. Written by hand, key by key, so
// that the bot token can never reach an answer whatever the record holds.
// Depends on the channel record and the JSON writer only.
#pragma once

#include <string_view>

#include "internal/hub/pgstore/channel.h"
#include "internal/platform/json.h"

namespace telvora::hub::web {

// The answer of every notification endpoint while the server runs without notifications.
inline constexpr std::string_view kNotifyOff = "avisos no configurados en este central";

// The channel as one JSON object: "id", "tenant_id", "tenant", "kind", "target", "label",
// "alarm_on", "enabled", "target_hint", "created_at", "last_ok", "last_error", "last_error_at",
// the optional ones left out when empty or absent. A token that could not be read is shown as the
// channel's last error.
void WriteChannelJSON(platform::JsonWriter& writer, const pgstore::ChannelConfig& channel);

}  // namespace telvora::hub::web
