// The Telegram Bot API client: the only code that speaks to Telegram. It renders neutral alert
// messages, sends them and bot replies, reads updates and finds the chats a token can reach.
// Stateless apart from the shared connection pool; it never logs. Depends on platform only;
// libcurl stays inside client.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/times.h"

namespace telvora::chat {

// The neutral alert message that the notifier composes.
struct Field {
    std::string K;
    std::string V;
};

struct Message {
    std::string Title;
    std::string Body;
    std::vector<Field> Fields;
    std::string URL;
};

// One inline-keyboard button: the text shown and the callback data sent back.
struct Button {
    std::string Text;
    std::string Data;
};
using Keyboard = std::vector<std::vector<Button>>;

// One entry of the bot's command menu (name without the slash).
struct Command {
    std::string Name;
    std::string Description;
};

// The identity of a bot account (JSON "id", "username", "name").
struct Bot {
    std::int64_t ID = 0;
    std::string Username;
    std::string Name;
};

// A chat that a bot can write to (JSON "id", "title", "type").
struct Chat {
    std::string ID;
    std::string Title;
    std::string Type;
};

// One incoming update, flattened.
struct Update {
    std::int64_t ID = 0;
    std::string ChatID;
    std::string ChatType;
    std::string Title;
    std::string Text;
    std::string From;
    std::string UserID;
    std::string CallbackID;
    // A group that became a supergroup: the notice in the old group names the new chat, the one in
    // the supergroup names the old chat.
    std::string MigrateTo;
    std::string MigrateFrom;
};

// The bot behind a token and the chats it can write to.
struct Discovery {
    Bot Me;
    std::vector<Chat> Chats;
};

// Every failure of an API call. An API error (Api true) came from the request routine: Status is
// the HTTP status, 0 when no answer arrived (Cause then says why, without the URL or the token).
// A plain error (Api false: an answer that did not decode, parameters that did not encode) has
// only its text in Desc.
struct Error {
    bool Api = true;
    int Status = 0;
    int Code = 0;
    std::string Desc;
    platform::Duration RetryAfter{};
    std::string MigrateTo;
    std::optional<platform::Error> Cause;

    // The cause's text when there is one; else "HTTP %d: %s", or "HTTP %d" without description;
    // a plain error's text.
    std::string Text() const;
    // No answer, 429 or 5xx.
    bool Temporary() const;
    // A Spanish explanation for operators, or empty.
    std::string Hint() const;

    static Error Plain(std::string text) {
        Error error;
        error.Api = false;
        error.Desc = std::move(text);
        return error;
    }
};

// A value or an Error.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& operator*() { return std::get<0>(data_); }
    const T& operator*() const { return std::get<0>(data_); }
    T* operator->() { return &std::get<0>(data_); }
    const T* operator->() const { return &std::get<0>(data_); }
    const Error& error() const { return std::get<1>(data_); }

private:
    std::variant<T, Error> data_;
};

// Success or an Error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

// The HTTP side: one pool of connections (kept alive, TLS sessions reused) shared by every
// Telegram value that holds it, safe to use from several threads at once.
struct ClientOptions {
    // The Bot API base address, without a trailing slash.
    std::string base_url;
    // Bound of a whole call when the caller's context has no deadline.
    platform::Duration timeout = std::chrono::seconds(10);
    // Off only to measure what reuse is worth.
    bool reuse_connections = true;
};

class Client {
public:
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientOptions& Options() const;

    struct Impl;

private:
    friend class Telegram;
    std::unique_ptr<Impl> impl_;
};

// The Bot API base address: TELVORA_TELEGRAM_API, else https://api.telegram.org.
std::string BaseURLFromEnv();

// The client that Telegram values without one of their own use (base address from the
// environment, 10-second timeout), made on first use.
std::shared_ptr<Client> DefaultClient();

inline const platform::Error ErrUnknownKind =
    platform::Error::Sentinel("chat: tipo de canal desconocido");

// A delivery channel.
class Channel {
public:
    virtual ~Channel() = default;
    virtual std::string Kind() const = 0;
    virtual Status Send(const platform::Context& ctx, const Message& message) const = 0;
};

class Telegram final : public Channel {
public:
    Telegram(std::string token, std::string chat_id, std::shared_ptr<Client> http = nullptr)
        : Token(std::move(token)), ChatID(std::move(chat_id)), HTTP(std::move(http)) {}

    std::string Kind() const override { return "telegram"; }
    Status Send(const platform::Context& ctx, const Message& message) const override;
    // Send, giving the id Telegram gave the message (0 when its answer names none).
    Result<std::int64_t> Deliver(const platform::Context& ctx, const Message& message) const;
    Status Reply(const platform::Context& ctx,
                 std::string_view chat_id,
                 std::string_view html,
                 const Keyboard& keyboard) const;
    Status AnswerCallback(const platform::Context& ctx, std::string_view callback_id) const;
    Status SetCommands(const platform::Context& ctx, const std::vector<Command>& commands) const;
    Result<Bot> Me(const platform::Context& ctx) const;
    Status SetProfile(const platform::Context& ctx,
                      std::string_view description,
                      std::string_view short_description,
                      std::string_view language_code) const;
    // Long polls for timeout (whole seconds); the context must outlast it.
    Result<std::vector<Update>> Updates(const platform::Context& ctx,
                                        std::int64_t offset,
                                        platform::Duration timeout) const;
    Result<Discovery> Discover(const platform::Context& ctx) const;

    // A credential: used in the request path only, never in any text.
    std::string Token;
    std::string ChatID;
    // Null: DefaultClient().
    std::shared_ptr<Client> HTTP;

private:
    // The request routine every operation goes through: the raw "result" of method, or an Error.
    Result<std::string> call(const platform::Context& ctx,
                             std::string_view method,
                             const std::string& params) const;
};

// A Telegram for kind "telegram"; ErrUnknownKind wrapped as `%w: %q` otherwise. Not validated.
platform::Result<std::unique_ptr<Telegram>> New(std::string_view kind,
                                                std::string_view target,
                                                std::string_view token,
                                                std::shared_ptr<Client> http = nullptr);
platform::Status ValidateTarget(std::string_view kind, std::string_view target);
platform::Status ValidateToken(std::string_view token);

// `&`, `<` and `>` escaped for Telegram's HTML mode; nothing else changes.
std::string EscapeHTML(std::string_view text);
// The message as Telegram HTML, with the length cuts applied.
std::string Render(const Message& message);

}  // namespace telvora::chat
