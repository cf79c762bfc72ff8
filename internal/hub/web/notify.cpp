// /api/notify, /api/notify/test and /api/notify/discover: the tenant's Telegram alert channels,
// a test message to one of them, and the chats a bot token can reach. A viewer works on its own
// tenant's channels; the global administrator on any tenant's, naming it where needed. Tokens come
// in and never go out: every answer is written key by key without the channel's secret.
#include "internal/hub/web/notify.h"

#include <cstddef>
#include <optional>
#include <string>

#include "internal/hub/alerts/service.h"
#include "internal/hub/bot/bot.h"
#include "internal/hub/web/dashboard.h"
#include "internal/hub/web/helpers.h"
#include "internal/hub/web/json_answer.h"
#include "internal/notify/chat/chat.h"
#include "internal/platform/http/response.h"
#include "internal/platform/text.h"

namespace telvora::hub::web {

namespace http = platform::http;

void WriteChannelJSON(platform::JsonWriter& writer, const pgstore::ChannelConfig& channel) {
    writer.BeginObject();
    writer.Key("id").String(channel.ID);
    if (!channel.TenantID.empty()) {
        writer.Key("tenant_id").String(channel.TenantID);
    }
    if (!channel.Tenant.empty()) {
        writer.Key("tenant").String(channel.Tenant);
    }
    writer.Key("kind").String(channel.Kind);
    writer.Key("target").String(channel.Target);
    if (!channel.Label.empty()) {
        writer.Key("label").String(channel.Label);
    }
    writer.Key("alarm_on").String(channel.AlarmOn);
    writer.Key("enabled").Bool(channel.Enabled);
    if (!channel.TargetHint.empty()) {
        writer.Key("target_hint").String(channel.TargetHint);
    }
    writer.Key("created_at").TimeValue(channel.CreatedAt);
    if (channel.LastOK) {
        writer.Key("last_ok").TimeValue(*channel.LastOK);
    }
    // A token the server cannot decrypt stops every delivery, so it is what the operator must see.
    const std::string& last_error =
        channel.SecretError.empty() ? channel.LastError : channel.SecretError;
    if (!last_error.empty()) {
        writer.Key("last_error").String(last_error);
    }
    if (channel.LastErrorAt) {
        writer.Key("last_error_at").TimeValue(*channel.LastErrorAt);
    }
    writer.EndObject();
}

namespace {

constexpr std::size_t kMaxChannelBody = 64 * 1024;
constexpr std::size_t kMaxDiscoverBody = 4 * 1024;
constexpr std::size_t kMaxLabel = 80;
constexpr std::string_view kBadBody = "body inválido";
constexpr std::string_view kNoID = "falta id";
constexpr std::string_view kChatTaken =
    "ese chat ya está vinculado a otro cliente con este bot: cada chat contesta por un solo "
    "cliente";
// The server's own bot reaches people of every tenant; a tenant may use it only where /avisos
// was asked (or where it gives the token itself), never to find or pick other chats.
constexpr std::string_view kDirectRetarget =
    "este canal usa el bot propio del central y no se puede llevar a otro chat: para ese chat "
    "pedí /avisos en privado al bot, o cargá el token de un bot de tu cliente";
constexpr std::string_view kDirectDiscover =
    "el bot propio del central no muestra sus chats: cada persona pide los avisos con /avisos en "
    "su chat privado con el bot";

// A channel as the operator typed it, every text trimmed.
struct ChannelInput {
    std::string id;
    std::string tenant_id;
    std::string kind;
    std::string target;
    std::string secret;
    std::string label;
    std::string alarm_on;
    bool enabled = true;
};

// The first max code points of text, without an ellipsis.
std::string firstRunes(std::string_view text, std::size_t max) {
    std::size_t end = 0;
    for (std::size_t count = 0; count < max && end < text.size(); ++count) {
        end += platform::DecodeRune(text.substr(end)).size;
    }
    return std::string(text.substr(0, end));
}

platform::Result<ChannelInput> readChannel(http::Request& request) {
    ChannelInput input;
    const platform::Status decoded =
        DecodeJSONBody(request, kMaxChannelBody, [&](const platform::JsonObject& object) {
            for (auto [key, out] :
                 {std::pair{"id", &input.id}, std::pair{"tenant_id", &input.tenant_id},
                  std::pair{"kind", &input.kind}, std::pair{"target", &input.target},
                  std::pair{"secret", &input.secret}, std::pair{"label", &input.label},
                  std::pair{"alarm_on", &input.alarm_on}}) {
                if (platform::Status read = object.ReadString(key, *out); !read) {
                    return read;
                }
            }
            // Absent means on; a JSON null keeps it on as well.
            return object.ReadBool("enabled", input.enabled);
        });
    if (!decoded) {
        return decoded.error();
    }
    for (std::string* text : {&input.id, &input.tenant_id, &input.kind, &input.target,
                              &input.secret, &input.label, &input.alarm_on}) {
        *text = std::string(platform::TrimSpace(*text));
    }
    input.label = firstRunes(input.label, kMaxLabel);
    if (input.kind.empty()) {
        input.kind = "telegram";
    }
    return input;
}

void listChannels(NotifyStore& store, http::Request& request, http::Response& response) {
    const pgstore::User& user = SessionUser(request);
    const std::string tenant_id =
        user.IsAdmin() ? std::string(platform::TrimSpace(request.QueryValue("tenant_id")))
                       : user.TenantID;
    auto channels = store.ListChannels(request.Ctx(), tenant_id);
    if (!channels) {
        http::Error(response, 500, channels.error().Text());
        return;
    }
    platform::JsonMap body;
    body.SetBool("admin", user.IsAdmin());
    body.SetWith("channels", [&](platform::JsonWriter& writer) {
        writer.BeginArray();
        for (const pgstore::ChannelConfig& channel : *channels) {
            WriteChannelJSON(writer, channel);
        }
        writer.EndArray();
    });
    writeJSON(response, 200, body);
}

void saveChannel(NotifyStore& store,
                 const bot::Bot* bot,
                 http::Request& request,
                 http::Response& response) {
    const pgstore::User& user = SessionUser(request);
    auto input = readChannel(request);
    if (!input) {
        http::Error(response, 400, kBadBody);
        return;
    }
    // A viewer always writes into its own tenant, whatever the body names.
    const std::string tenant_id = user.IsAdmin() ? input->tenant_id : user.TenantID;
    if (tenant_id.empty()) {
        jsonError(response, 400, "elegí un cliente");
        return;
    }
    if (input->kind != "telegram") {
        jsonError(response, 400, "tipo de canal no soportado: " + input->kind + " (solo Telegram)");
        return;
    }
    // A new channel needs both values; an update (such as the on/off switch) keeps what is stored
    // for any it leaves empty.
    const bool creating = input->id.empty();
    if (creating || !input->target.empty()) {
        if (platform::Status valid = chat::ValidateTarget(input->kind, input->target); !valid) {
            jsonError(response, 400, valid.error().Text());
            return;
        }
    }
    if (creating || !input->secret.empty()) {
        if (platform::Status valid = chat::ValidateToken(input->secret); !valid) {
            jsonError(response, 400, valid.error().Text());
            return;
        }
    }
    // A new chat for a stored token of the server's own bot would let its tenant write to anyone
    // who ever spoke to that bot.
    if (!creating && !input->target.empty() && input->secret.empty() && bot != nullptr) {
        auto stored = store.Channel(request.Ctx(), tenant_id, input->id);
        if (!stored) {
            http::Error(response, 500, stored.error().Text());
            return;
        }
        if (*stored && (*stored)->Target != input->target && bot->IsDirect((*stored)->Secret)) {
            jsonError(response, 400, kDirectRetarget);
            return;
        }
    }
    pgstore::ChannelConfig channel;
    channel.ID = input->id;
    channel.TenantID = tenant_id;
    channel.Kind = input->kind;
    channel.Target = input->target;
    channel.Secret = input->secret;
    channel.Label = input->label;
    channel.AlarmOn = input->alarm_on;
    channel.Enabled = input->enabled;
    auto saved = store.SaveChannel(request.Ctx(), channel);
    if (!saved) {
        if (platform::Is(saved.error(), pgstore::ErrChatTaken)) {
            jsonError(response, 409, kChatTaken);
            return;
        }
        AnswerWriteFailure(response, saved.error());
        return;
    }
    writeJSON(response, 200,
              [&](platform::JsonWriter& writer) { WriteChannelJSON(writer, *saved); });
}

void deleteChannel(NotifyStore& store, http::Request& request, http::Response& response) {
    const pgstore::User& user = SessionUser(request);
    const std::string id(platform::TrimSpace(request.QueryValue("id")));
    if (id.empty()) {
        http::Error(response, 400, kNoID);
        return;
    }
    std::string tenant_id = user.TenantID;
    // Deleting is always scoped to one tenant, so the administrator's is the channel's own.
    if (user.IsAdmin()) {
        auto channel = store.Channel(request.Ctx(), "", id);
        if (!channel) {
            http::Error(response, 500, channel.error().Text());
            return;
        }
        if (!*channel) {
            response.SetStatus(404);
            return;
        }
        tenant_id = (*channel)->TenantID;
    }
    auto deleted = store.DeleteChannel(request.Ctx(), tenant_id, id);
    if (!deleted) {
        AnswerWriteFailure(response, deleted.error());
        return;
    }
    if (!*deleted) {
        response.SetStatus(404);
        return;
    }
    writeJSON(response, 200, platform::JsonMap().SetBool("ok", true));
}

// The answer of a Telegram call: {"ok": true} or {"ok": false, "error": text}. Telegram's refusal
// is shown beside the channel, not treated as a failed request.
void writeOutcome(http::Response& response, const std::optional<std::string>& error) {
    platform::JsonMap body;
    body.SetBool("ok", !error);
    if (error) {
        body.SetString("error", *error);
    }
    writeJSON(response, 200, body);
}

}  // namespace

void Dashboard::serveNotify(http::Request& request, http::Response& response) {
    if (notify_store_ == nullptr) {
        http::Error(response, 501, kNotifyOff);
        return;
    }
    const std::string& method = request.Method();
    if (method == "GET") {
        listChannels(*notify_store_, request, response);
    } else if (method == "POST") {
        saveChannel(*notify_store_, bot_, request, response);
    } else if (method == "DELETE") {
        deleteChannel(*notify_store_, request, response);
    } else {
        response.SetStatus(405);
    }
}

void Dashboard::serveNotifyTest(http::Request& request, http::Response& response) {
    if (notify_store_ == nullptr || notifier_ == nullptr) {
        http::Error(response, 501, kNotifyOff);
        return;
    }
    if (request.Method() != "POST") {
        response.SetStatus(405);
        return;
    }
    const std::string id(platform::TrimSpace(request.QueryValue("id")));
    if (id.empty()) {
        http::Error(response, 400, kNoID);
        return;
    }
    // The administrator's empty tenant reads any tenant's channel; a viewer's only its own.
    auto channel = notify_store_->Channel(request.Ctx(), SessionUser(request).TenantID, id);
    if (!channel) {
        http::Error(response, 500, channel.error().Text());
        return;
    }
    if (!*channel) {
        response.SetStatus(404);
        return;
    }
    const platform::Status sent = notifier_->SendTest(request.Ctx(), **channel);
    writeOutcome(response, sent ? std::nullopt : std::optional(sent.error().Text()));
}

void Dashboard::serveNotifyDiscover(http::Request& request, http::Response& response) {
    if (notify_store_ == nullptr || notifier_ == nullptr) {
        http::Error(response, 501, kNotifyOff);
        return;
    }
    if (request.Method() != "POST") {
        response.SetStatus(405);
        return;
    }
    std::string token;
    std::string id;
    const platform::Status decoded =
        DecodeJSONBody(request, kMaxDiscoverBody, [&](const platform::JsonObject& object) {
            if (platform::Status read = object.ReadString("secret", token); !read) {
                return read;
            }
            return object.ReadString("id", id);
        });
    if (!decoded) {
        http::Error(response, 400, kBadBody);
        return;
    }
    token = std::string(platform::TrimSpace(token));
    id = std::string(platform::TrimSpace(id));
    if (token.empty() && !id.empty()) {
        auto channel = notify_store_->Channel(request.Ctx(), SessionUser(request).TenantID, id);
        if (!channel) {
            http::Error(response, 500, channel.error().Text());
            return;
        }
        if (!*channel) {
            response.SetStatus(404);
            return;
        }
        // A stored token that cannot be decrypted says so rather than pass for a malformed one.
        if (!(*channel)->SecretError.empty()) {
            writeOutcome(response, (*channel)->SecretError);
            return;
        }
        token = std::move((*channel)->Secret);
    }
    if (platform::Status valid = chat::ValidateToken(token); !valid) {
        writeOutcome(response, valid.error().Text());
        return;
    }
    // Whoever wrote to the server's own bot, of any tenant, would be listed.
    if (bot_ != nullptr && bot_->IsDirect(token) && !SessionUser(request).IsAdmin()) {
        writeOutcome(response, std::string(kDirectDiscover));
        return;
    }
    auto found = notifier_->Discover(request.Ctx(), token);
    if (!found) {
        writeOutcome(response, found.error().Text());
        return;
    }
    platform::JsonMap body;
    body.SetBool("ok", true);
    body.SetWith("bot", [&](platform::JsonWriter& writer) {
        writer.BeginObject()
            .Key("id")
            .Int(found->Me.ID)
            .Key("username")
            .String(found->Me.Username)
            .Key("name")
            .String(found->Me.Name)
            .EndObject();
    });
    body.SetWith("chats", [&](platform::JsonWriter& writer) {
        writer.BeginArray();
        for (const chat::Chat& chat : found->Chats) {
            writer.BeginObject()
                .Key("id")
                .String(chat.ID)
                .Key("title")
                .String(chat.Title)
                .Key("type")
                .String(chat.Type)
                .EndObject();
        }
        writer.EndArray();
    });
    writeJSON(response, 200, body);
}

}  // namespace telvora::hub::web
