// Notification channels: one Telegram chat of a tenant, the bot token that writes there, and the
// outcome of the last delivery. Every statement runs in a tenant's scope (or administrator mode
// for reads across tenants), so another tenant's channel is neither visible nor writable.
// Tokens are sealed with the store's SecretBox when a key is set.
#include <utility>

#include "internal/hub/pgstore/store.h"
#include "internal/platform/text.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using platform::Result;
using platform::Status;

// Labels are names shown in lists and messages; longer ones are cut, not refused.
constexpr std::size_t kMaxLabelRunes = 80;

// The text scanChannel puts in SecretError. It is fixed, so neither the stored value nor the cause
// of the failure travels with it.
constexpr std::string_view kUnreadableSecret =
    "no pude descifrar el token: ¿cambió TELVORA_SECRET_KEY?";

// An empty $1 switches the tenant filter off for reads across tenants. NULLIF turns that empty
// text into NULL before the cast, because SQL does not promise to skip the right side of OR and
// ''::uuid is an error. The columns are scanned by position in scanChannel, so their order must
// match there.
constexpr std::string_view kListChannels = R"sql(
SELECT c.id::text, c.tenant_id::text, t.name, c.kind, c.target, c.secret, c.label, c.alarm_on,
       c.enabled, c.created_at, c.last_ok_at, c.last_error, c.last_error_at
FROM notify_channels c
JOIN tenants t ON t.id = c.tenant_id
WHERE ($1::text = '' OR c.tenant_id = NULLIF($1::text, '')::uuid)
ORDER BY t.name, c.created_at, c.id)sql";

// Shares its column list with kListChannels, since scanChannel reads both. With $2 set, id and
// tenant must both match; with $2 empty the id is enough.
constexpr std::string_view kChannelByID = R"sql(
SELECT c.id::text, c.tenant_id::text, t.name, c.kind, c.target, c.secret, c.label, c.alarm_on,
       c.enabled, c.created_at, c.last_ok_at, c.last_error, c.last_error_at
FROM notify_channels c
JOIN tenants t ON t.id = c.tenant_id
WHERE c.id = $1::uuid AND ($2::text = '' OR c.tenant_id = NULLIF($2::text, '')::uuid))sql";

// A sealed token is bound to the tenant id as the database prints it, whatever spelling of the
// uuid the caller used.
constexpr std::string_view kTenantText = R"sql(SELECT $1::uuid::text)sql";

constexpr std::string_view kInsertChannel = R"sql(
INSERT INTO notify_channels (tenant_id, kind, target, secret, label, alarm_on, enabled, private_of)
VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, NULLIF($8::text, ''))
RETURNING id::text, created_at)sql";

// The chat and token a channel has now, for a save that changes only one of them.
constexpr std::string_view kChannelChat = R"sql(
SELECT target, secret, tenant_id::text FROM notify_channels
WHERE id = $1::uuid AND tenant_id = $2::uuid)sql";

// Other tenants' channels on a chat; whether one uses the same bot needs their tokens opened.
constexpr std::string_view kOthersOnChat = R"sql(
SELECT tenant_id::text, secret FROM notify_channels
WHERE target = $1 AND tenant_id <> $2::uuid)sql";

// Every right-hand side reads the row as it was before this statement: an empty target, token or
// label keeps the stored one, and the last error goes only when the chat really changes.
constexpr std::string_view kUpdateChannel = R"sql(
UPDATE notify_channels SET
  kind = $3,
  alarm_on = $4,
  enabled = $5,
  target = CASE WHEN $6::text = '' THEN target ELSE $6::text END,
  secret = CASE WHEN $7::text = '' THEN secret ELSE $7::text END,
  label = CASE WHEN $8::text = '' THEN label ELSE $8::text END,
  last_error = CASE WHEN $6::text <> '' AND $6::text <> target THEN '' ELSE last_error END
WHERE id = $1::uuid AND tenant_id = $2::uuid
RETURNING target, label, created_at, tenant_id::text, secret)sql";

// Replaces a token by its sealed form, unless it changed meanwhile.
constexpr std::string_view kSealSecret = R"sql(
UPDATE notify_channels SET secret = $4
WHERE id = $1::uuid AND tenant_id = $2::uuid AND secret = $3)sql";

// Rows without a token are left out because there is nothing to seal in them. The read spans
// tenants, so it needs administrator mode.
constexpr std::string_view kStoredSecrets = R"sql(
SELECT id::text, tenant_id::text, secret FROM notify_channels WHERE secret <> '')sql";

// A channel of another tenant matches no row here, which DeleteChannel reports as false rather
// than as an error.
constexpr std::string_view kDeleteChannel =
    R"sql(DELETE FROM notify_channels WHERE id = $1::uuid AND tenant_id = $2::uuid)sql";

// Clears the error text but leaves last_error_at, so the time of the last failure outlives a later
// success.
constexpr std::string_view kDeliveryOK = R"sql(
UPDATE notify_channels SET last_ok_at = $3, last_error = ''
WHERE id = $1::uuid AND tenant_id = $2::uuid)sql";

// Leaves last_ok_at alone, so the last success stays known while deliveries fail.
constexpr std::string_view kDeliveryFailed = R"sql(
UPDATE notify_channels SET last_error = $3, last_error_at = $4
WHERE id = $1::uuid AND tenant_id = $2::uuid)sql";

// The comparison is exact: "DOWN", " down" and "" all become "any", so SaveChannel stores one of
// two values.
std::string normalAlarm(std::string_view alarm_on) { return alarm_on == "down" ? "down" : "any"; }

// The first n code points of s, without any mark of the cut.
std::string firstRunes(std::string_view s, std::size_t n) {
    // A byte offset, while runes counts code points. For "ñb" and n = 1 the loop stops with end =
    // 2, the two bytes of "ñ", so the cut does not fall inside a character.
    std::size_t end = 0;
    for (std::size_t runes = 0; runes < n && end < s.size(); ++runes) {
        end += platform::DecodeRune(s.substr(end)).size;
    }
    return std::string(s.substr(0, end));
}

}  // namespace

// Chooses the row-level scope for the two reads, ListChannels and Channel. The writes do not come
// through here: they set app.current_tenant themselves.
Status Store::withChannelScope(const platform::Context& ctx,
                               std::string_view tenant_id,
                               const std::function<Status(pg::Tx&)>& fn) {
    // An empty id widens the read to every tenant instead of failing, so a caller acting for one
    // tenant must pass its id.
    if (tenant_id.empty()) {
        return withSetting(ctx, "app.admin", "on", fn);
    }
    return withSetting(ctx, "app.current_tenant", tenant_id, fn);
}

// Turns a row of kListChannels or kChannelByID into a channel. It returns an error when the
// columns do not scan; a token that does not open is reported inside the channel instead.
Result<ChannelConfig> Store::scanChannel(const pg::Row& row) const {
    ChannelConfig channel;
    std::string stored;
    if (Status status =
            row.Scan(channel.ID, channel.TenantID, channel.Tenant, channel.Kind, channel.Target,
                     stored, channel.Label, channel.AlarmOn, channel.Enabled, channel.CreatedAt,
                     channel.LastOK, channel.LastError, channel.LastErrorAt);
        !status) {
        return status.error();
    }
    // An unreadable token fails this channel's deliveries, not the whole read.
    auto opened = secrets_.Open(stored, channel.TenantID);
    // One of the two fields stays empty: Secret when the token did not open, SecretError when it
    // did. The tenant id given to Open is the one read from the row, in the same spelling
    // SaveChannel seals with.
    if (opened) {
        channel.Secret = std::move(opened->text);
    } else {
        channel.SecretError = std::string(kUnreadableSecret);
    }
    channel.TargetHint = channel.Target;
    return channel;
}

// Decides whether a stored token must be rewritten and returns the new value if so. An empty
// optional means leave the row alone: no key is set, there is no token, it does not open, or it is
// already sealed with the current key. UseSecretKeys and SaveChannel write the result with
// kSealSecret.
Result<std::optional<std::string>> Store::resealed(std::string_view stored,
                                                   std::string_view tenant_id) const {
    if (!secrets_.Enabled() || stored.empty()) {
        return std::optional<std::string>();
    }
    auto opened = secrets_.Open(stored, tenant_id);
    if (!opened || opened->how == SecretBox::Opened::kCurrent) {
        return std::optional<std::string>();
    }
    auto sealed = secrets_.Seal(opened->text, tenant_id);
    if (!sealed) {
        return sealed.error();
    }
    return std::optional<std::string>(std::move(*sealed));
}

// Installs the keys, then brings the stored tokens up to the current one. A malformed key returns
// before secrets_ is replaced, so the store keeps the box it had. The new box must be in place
// before the loop, because resealed works through secrets_.
Status Store::UseSecretKeys(const platform::Context& ctx,
                            std::string_view key,
                            std::string_view previous_key) {
    auto box = SecretBox::FromBase64(key, previous_key);
    if (!box) {
        return box.error();
    }
    secrets_ = std::move(*box);
    if (!secrets_.Enabled()) {
        return {};
    }

    struct Stored {
        std::string id;
        std::string tenant_id;
        std::string secret;
    };
    // Gathered in full first: the listing runs in administrator mode, while each write below needs
    // a different tenant's scope.
    std::vector<Stored> tokens;
    Status listed = withSetting(ctx, "app.admin", "on", [&](pg::Tx& tx) -> Status {
        auto rows = tx.Query(kStoredSecrets);
        if (!rows) {
            return rows.error();
        }
        for (const pg::Row& row : *rows) {
            Stored token;
            if (Status status = row.Scan(token.id, token.tenant_id, token.secret); !status) {
                return status;
            }
            tokens.push_back(std::move(token));
        }
        return {};
    });
    if (!listed) {
        return platform::Wrap("pgstore: cifrar tokens", listed.error());
    }
    // Writes need the row's own tenant scope. A token no key opens stays as it is: its channel
    // reports the failure when it is read.
    for (const Stored& token : tokens) {
        // Two layers: the Result says whether sealing failed, the optional inside it whether there
        // is anything to write.
        auto sealed = resealed(token.secret, token.tenant_id);
        if (!sealed) {
            return platform::Wrap("pgstore: cifrar tokens", sealed.error());
        }
        if (!*sealed) {
            continue;
        }
        // A failure ends the loop. Tokens written by then are already in their current form, so
        // calling again passes over them.
        Status written =
            withSetting(ctx, "app.current_tenant", token.tenant_id, [&](pg::Tx& tx) -> Status {
                // The row count is not checked. Zero means that the token was replaced or the
                // channel deleted after the listing, and the newer state must win.
                auto done =
                    tx.Exec(kSealSecret, {token.id, token.tenant_id, token.secret, **sealed});
                return done ? Status() : done.error();
            });
        if (!written) {
            return platform::Wrap("pgstore: cifrar tokens", written.error());
        }
    }
    return {};
}

// An empty tenant_id lists the channels of every tenant. A row that does not scan fails the whole
// list, unlike an unreadable token.
Result<std::vector<ChannelConfig>> Store::ListChannels(const platform::Context& ctx,
                                                       std::string_view tenant_id) {
    std::vector<ChannelConfig> channels;
    Status done = withChannelScope(ctx, tenant_id, [&](pg::Tx& tx) -> Status {
        auto rows = tx.Query(kListChannels, {tenant_id});
        if (!rows) {
            return rows.error();
        }
        channels.reserve(rows->Size());
        for (const pg::Row& row : *rows) {
            auto channel = scanChannel(row);
            if (!channel) {
                return channel.error();
            }
            channels.push_back(std::move(*channel));
        }
        return {};
    });
    if (!done) {
        return done.error();
    }
    return channels;
}

// Not finding the channel is a success with an empty optional, and another tenant's id gives the
// same answer as an id that does not exist.
Result<std::optional<ChannelConfig>> Store::Channel(const platform::Context& ctx,
                                                    std::string_view tenant_id,
                                                    std::string_view id) {
    std::optional<ChannelConfig> found;
    Status done = withChannelScope(ctx, tenant_id, [&](pg::Tx& tx) -> Status {
        auto rows = tx.Query(kChannelByID, {id, tenant_id});
        if (!rows) {
            return rows.error();
        }
        if (rows->Empty()) {
            return {};
        }
        auto channel = scanChannel((*rows)[0]);
        if (!channel) {
            return channel.error();
        }
        found = std::move(*channel);
        return {};
    });
    if (!done) {
        return done.error();
    }
    return found;
}

Status Store::chatFree(const platform::Context& ctx, const ChannelConfig& channel) {
    // Reads across tenants, so administrator mode; nothing of the others leaves this function.
    return withSetting(ctx, "app.admin", "on", [&](pg::Tx& tx) -> Status {
        std::string target = channel.Target;
        std::string token = channel.Secret;
        if (!channel.ID.empty() && (target.empty() || token.empty())) {
            auto rows = tx.Query(kChannelChat, {channel.ID, channel.TenantID});
            if (!rows) {
                return rows.error();
            }
            if (rows->Empty()) {
                return {};  // the update itself reports the missing channel
            }
            std::string stored_target;
            std::string stored_secret;
            std::string tenant_text;
            if (Status status = (*rows)[0].Scan(stored_target, stored_secret, tenant_text);
                !status) {
                return status;
            }
            if (target.empty()) {
                target = std::move(stored_target);
            }
            if (token.empty()) {
                auto opened = secrets_.Open(stored_secret, tenant_text);
                if (!opened) {
                    return {};  // a token nobody can read writes to no chat
                }
                token = std::move(opened->text);
            }
        }
        if (target.empty() || token.empty()) {
            return {};
        }
        auto rows = tx.Query(kOthersOnChat, {target, channel.TenantID});
        if (!rows) {
            return rows.error();
        }
        for (const pg::Row& row : *rows) {
            std::string tenant_text;
            std::string stored;
            if (Status status = row.Scan(tenant_text, stored); !status) {
                return status;
            }
            if (auto opened = secrets_.Open(stored, tenant_text); opened && opened->text == token) {
                return ErrChatTaken;
            }
        }
        return {};
    });
}

Result<ChannelConfig> Store::SaveChannel(const platform::Context& ctx,
                                         const ChannelConfig& channel) {
    if (channel.TenantID.empty()) {
        return ErrChannelNoTenant;
    }
    // A chat answers for one tenant per bot: a save that would put it under a second one fails.
    if (channel.ID.empty() || !channel.Target.empty() || !channel.Secret.empty()) {
        if (Status free = chatFree(ctx, channel); !free) {
            return free.error();
        }
    }
    ChannelConfig saved = channel;
    saved.AlarmOn = normalAlarm(channel.AlarmOn);
    saved.Label = firstRunes(channel.Label, kMaxLabelRunes);
    saved.Secret.clear();
    saved.SecretError.clear();

    Status done =
        withSetting(ctx, "app.current_tenant", channel.TenantID, [&](pg::Tx& tx) -> Status {
            std::string secret = channel.Secret;
            if (secrets_.Enabled() && !secret.empty()) {
                auto tenant = tx.QueryRow(kTenantText, {channel.TenantID});
                if (!tenant) {
                    return tenant.error();
                }
                auto tenant_text = tenant->Get<std::string>(0);
                if (!tenant_text) {
                    return tenant_text.error();
                }
                auto sealed = secrets_.Seal(secret, *tenant_text);
                if (!sealed) {
                    return sealed.error();
                }
                secret = std::move(*sealed);
            }

            if (channel.ID.empty()) {
                auto row =
                    tx.QueryRow(kInsertChannel,
                                {channel.TenantID, channel.Kind, channel.Target, secret,
                                 saved.Label, saved.AlarmOn, channel.Enabled, channel.PrivateOf});
                if (!row) {
                    return row.error();
                }
                return row->Scan(saved.ID, saved.CreatedAt);
            }

            auto row = tx.QueryRow(kUpdateChannel,
                                   {channel.ID, channel.TenantID, channel.Kind, saved.AlarmOn,
                                    channel.Enabled, channel.Target, secret, saved.Label});
            if (!row) {
                return platform::Is(row.error(), pg::ErrNoRows) ? ErrChannelNotFound : row.error();
            }
            std::string tenant_text;
            std::string stored;
            if (Status status =
                    row->Scan(saved.Target, saved.Label, saved.CreatedAt, tenant_text, stored);
                !status) {
                return status;
            }
            // The kept token may predate the key, or the key's rotation: saving the channel seals
            // it with the current key.
            auto sealed = resealed(stored, tenant_text);
            if (!sealed) {
                return sealed.error();
            }
            if (*sealed) {
                auto written =
                    tx.Exec(kSealSecret, {channel.ID, channel.TenantID, stored, **sealed});
                if (!written) {
                    return written.error();
                }
            }
            return {};
        });
    if (!done) {
        return done.error();
    }
    saved.TargetHint = saved.Target;
    return saved;
}

// Returns whether a row was removed. Deleting the same channel twice gives true, then false,
// without an error.
Result<bool> Store::DeleteChannel(const platform::Context& ctx,
                                  std::string_view tenant_id,
                                  std::string_view id) {
    if (tenant_id.empty()) {
        return ErrNoTenant;
    }
    std::int64_t deleted = 0;
    Status done = withSetting(ctx, "app.current_tenant", tenant_id, [&](pg::Tx& tx) -> Status {
        auto affected = tx.Exec(kDeleteChannel, {id, tenant_id});
        if (!affected) {
            return affected.error();
        }
        deleted = *affected;
        return {};
    });
    if (!done) {
        return done.error();
    }
    return deleted > 0;
}

// An empty error_text records a success at that time, other text a failure. A channel that no
// longer exists matches no row, and that still counts as success.
Status Store::RecordDelivery(const platform::Context& ctx,
                             std::string_view tenant_id,
                             std::string_view id,
                             platform::Time at,
                             std::string_view error_text) {
    // Administrator mode can write no row, so a delivery is always recorded in its tenant.
    if (tenant_id.empty()) {
        return ErrNoTenant;
    }
    return withSetting(ctx, "app.current_tenant", tenant_id, [&](pg::Tx& tx) -> Status {
        // The parameters differ in order: the time is $3 for a success but $4 for a failure, after
        // the text.
        auto done = error_text.empty() ? tx.Exec(kDeliveryOK, {id, tenant_id, at})
                                       : tx.Exec(kDeliveryFailed, {id, tenant_id, error_text, at});
        return done ? Status() : done.error();
    });
}

}  // namespace telvora::pgstore
