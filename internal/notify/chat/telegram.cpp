// The Bot API operations: each encodes its parameters, goes through the one request routine and
// decodes what it needs from the result.

#include <fmt/format.h>

#include <set>

#include "internal/notify/chat/chat.h"
#include "internal/notify/chat/decode.h"
#include "internal/notify/chat/render.h"
#include "internal/notify/chat/transport.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"

namespace telvora::chat {

namespace {

using platform::JsonObject;
using platform::JsonWriter;

// A raw body used as the description is cut to this many bytes.
constexpr std::size_t kRawDescLimit = 200;

// The causes for an answer whose envelope was fine but whose result has the wrong shape;
// collectChats reports the getUpdates one too, since it reads the same kind of list.
constexpr std::string_view kUnexpectedMe = "respuesta inesperada de getMe";
constexpr std::string_view kUnexpectedUpdates = "respuesta inesperada de getUpdates";

// The envelope around every answer.
struct Envelope {
    bool ok = false;
    // The result put back into JSON text, so that decodeUpdates, collectChats, decodeBot and
    // Deliver can each parse it without knowing the envelope.
    std::string result;
    // In the fields from here on, zero or an empty text means the answer did not give the value;
    // readAnswer tests for exactly that.
    std::int64_t error_code = 0;
    std::string description;
    std::int64_t retry_after = 0;
    std::int64_t migrate_to_chat_id = 0;
};

// Returns false when the body is not a JSON object or one of the reads fails. The envelope may
// then be half filled, so readAnswer looks at its fields only after a true.
bool decodeEnvelope(std::string_view body, Envelope& envelope) {
    auto document = platform::JsonDocument::Parse(body);
    if (!document) {
        return false;
    }
    auto root = document->Root().Object();
    if (!root) {
        return false;
    }
    // Taken whatever its type, because that differs by method: an object for getMe, an array for
    // getUpdates, a plain true for setMyCommands. Checking the shape is left to the decoder of
    // each method.
    if (auto result = root->Find("result")) {
        envelope.result = result->Serialize();
    }
    if (!root->ReadBool("ok", envelope.ok) || !root->ReadInt("error_code", envelope.error_code) ||
        !root->ReadString("description", envelope.description)) {
        return false;
    }
    // Two levels of emptiness: an empty outer value is a failure and rejects the envelope, an
    // empty inner one just means there are no parameters.
    auto parameters = root->FindObject("parameters");
    if (!parameters) {
        return false;
    }
    if (*parameters) {
        if (!(*parameters)->ReadInt("retry_after", envelope.retry_after) ||
            !(*parameters)->ReadInt("migrate_to_chat_id", envelope.migrate_to_chat_id)) {
            return false;
        }
    }
    return true;
}

// The raw "result" of a successful answer, or the Error that the answer describes.
Result<std::string> readAnswer(const detail::HttpAnswer& answer) {
    Envelope envelope;
    const bool decoded = decodeEnvelope(answer.body, envelope);
    // All three conditions are needed. Status 200 with
    // {"ok":false,"error_code":400,"description":"x"} becomes an Error with Status 200, Code 400
    // and Desc "x". A body that Post stopped at its size limit also arrives with its HTTP status,
    // but its cut JSON does not decode, so it ends up below as an error.
    if (answer.status >= 200 && answer.status < 300 && decoded && envelope.ok) {
        return std::move(envelope.result);
    }
    Error error;
    error.Status = answer.status;
    if (decoded) {
        error.Code = static_cast<int>(envelope.error_code);
        error.Desc = envelope.description;
        if (envelope.retry_after > 0) {
            error.RetryAfter = std::chrono::seconds(envelope.retry_after);
        }
        // Compared with zero and not tested for being positive, because Telegram's group ids are
        // negative: -1001234567890 must pass and becomes that same text.
        if (envelope.migrate_to_chat_id != 0) {
            error.MigrateTo = std::to_string(envelope.migrate_to_chat_id);
        }
    }
    // Reached both when the body did not decode and when a decoded envelope carries no
    // description.
    if (error.Desc.empty()) {
        // A proxy's error page, say: keep enough of it to recognise.
        const std::string_view raw = platform::TrimSpace(answer.body);
        // Cut at a whole character, and any stray byte made valid: the text is stored and shown.
        error.Desc = platform::ToValidUTF8(platform::CutUTF8(raw, kRawDescLimit));
        // Measured in bytes on the uncut text: 200 bytes stay as they are, 201 get the ellipsis.
        // Unlike in detail::Cut, the ellipsis comes on top of the limit.
        if (raw.size() > kRawDescLimit) {
            error.Desc.append("…");
        }
    }
    return error;
}

// Zero stands for "no id" throughout the decoding, so it turns into an empty text and not "0";
// negative ids keep their sign.
std::string decimalOrEmpty(std::int64_t id) { return id == 0 ? std::string() : std::to_string(id); }

// One of the objects that updates carry a chat in.
struct ChatObject {
    std::int64_t id = 0;
    std::string type;
    std::string title;
    std::string username;
    std::string first_name;
    std::string last_name;
};

// A holder without a chat is a success that leaves the ChatObject at its defaults. Callers
// recognise it by id 0: fillChat then gives an empty ChatID, and collectChats skips the entry.
// False is kept for a chat that is there but cannot be read.
bool readChat(const JsonObject& holder, ChatObject& chat) {
    auto object = holder.FindObject("chat");
    if (!object) {
        return false;
    }
    if (!*object) {
        return true;
    }
    const JsonObject& fields = **object;
    return fields.ReadInt("id", chat.id) && fields.ReadString("type", chat.type) &&
           fields.ReadString("title", chat.title) && fields.ReadString("username", chat.username) &&
           fields.ReadString("first_name", chat.first_name) &&
           fields.ReadString("last_name", chat.last_name);
}

// The chat's part of an update: its number, type and title (a person's first name in a private
// chat).
bool fillChat(const JsonObject& holder, Update& update) {
    ChatObject chat;
    if (!readChat(holder, chat)) {
        return false;
    }
    // {"id":42,"type":"private","first_name":"Ana"} gives ChatID "42" and Title "Ana". The last
    // name and user name are read as well, but they play a part only in collectChats.
    update.ChatID = decimalOrEmpty(chat.id);
    update.ChatType = chat.type;
    update.Title = chat.title.empty() ? chat.first_name : chat.title;
    return true;
}

// The sender: "@username", or the first name when there is no user name.
bool fillSender(const JsonObject& holder, Update& update) {
    auto from = holder.FindObject("from");
    if (!from) {
        return false;
    }
    // Having no sender is normal, for example in what a channel posts; From and UserID then stay
    // as they were.
    if (!*from) {
        return true;
    }
    std::int64_t id = 0;
    std::string username;
    std::string first_name;
    if (!(*from)->ReadInt("id", id) || !(*from)->ReadString("username", username) ||
        !(*from)->ReadString("first_name", first_name)) {
        return false;
    }
    // {"id":7,"username":"ana"} gives From "@ana" and UserID "7"; with just the first name "Ana",
    // From is "Ana" without the sign.
    update.From = username.empty() ? first_name : "@" + username;
    update.UserID = decimalOrEmpty(id);
    return true;
}

// Fills the update from the first kind found: message, then button press, then a change of the
// bot's own membership. An update of another kind still succeeds with just its ID, so the caller
// can move its offset past it. False makes decodeUpdates reject the whole list.
bool flattenUpdate(const JsonObject& object, Update& update) {
    if (!object.ReadInt("update_id", update.ID)) {
        return false;
    }
    auto message = object.FindObject("message");
    if (!message) {
        return false;
    }
    if (*message) {
        // When a group becomes a supergroup, the old chat gets a message naming the new id and the
        // new chat gets one naming the old id, so normally at most one of these is set.
        std::int64_t migrate_to = 0;
        std::int64_t migrate_from = 0;
        if (!(*message)->ReadInt("migrate_to_chat_id", migrate_to) ||
            !(*message)->ReadInt("migrate_from_chat_id", migrate_from)) {
            return false;
        }
        update.MigrateTo = decimalOrEmpty(migrate_to);
        update.MigrateFrom = decimalOrEmpty(migrate_from);
        return fillChat(**message, update) && (*message)->ReadString("text", update.Text) &&
               fillSender(**message, update);
    }
    auto callback = object.FindObject("callback_query");
    if (!callback) {
        return false;
    }
    if (*callback) {
        // The chat comes from the message that holds the button, but the sender must come from the
        // callback itself: the message's own sender is the bot, not the person who pressed.
        auto pressed_on = (*callback)->FindObject("message");
        if (!pressed_on) {
            return false;
        }
        if (*pressed_on) {
            return fillChat(**pressed_on, update) && (*callback)->ReadString("data", update.Text) &&
                   fillSender(**callback, update) &&
                   (*callback)->ReadString("id", update.CallbackID);
        }
    }
    auto member = object.FindObject("my_chat_member");
    if (!member) {
        return false;
    }
    if (*member) {
        // Just the chat is filled in here: Text and From stay empty, and the new membership state
        // is not read.
        return fillChat(**member, update);
    }
    return true;
}

// Takes the bare result, not the envelope. It is all or nothing: one element that cannot be read
// fails the whole list, while an empty list is a success with no updates.
Result<std::vector<Update>> decodeUpdates(std::string_view raw) {
    const Error unexpected = Error::Plain(std::string(kUnexpectedUpdates));
    auto document = platform::JsonDocument::Parse(raw);
    if (!document) {
        return unexpected;
    }
    auto list = document->Root().Array();
    if (!list) {
        return unexpected;
    }
    std::vector<Update> updates;
    updates.reserve(list->size());
    for (const platform::JsonValue element : *list) {
        auto object = element.Object();
        Update update;
        if (!object || !flattenUpdate(*object, update)) {
            return unexpected;
        }
        updates.push_back(std::move(update));
    }
    return updates;
}

Result<Bot> decodeBot(std::string_view raw) {
    const Error unexpected = Error::Plain(std::string(kUnexpectedMe));
    auto document = platform::JsonDocument::Parse(raw);
    if (!document) {
        return unexpected;
    }
    auto object = document->Root().Object();
    if (!object) {
        return unexpected;
    }
    Bot bot;
    // One field that cannot be read fails the whole answer, so a half-filled Bot is not returned.
    if (!object->ReadInt("id", bot.ID) || !object->ReadString("username", bot.Username) ||
        !object->ReadString("first_name", bot.Name)) {
        return unexpected;
    }
    return bot;
}

// The chats seen in a list of updates, each once, in order of first appearance.
Result<std::vector<Chat>> collectChats(std::string_view raw) {
    const Error unexpected = Error::Plain(std::string(kUnexpectedUpdates));
    auto document = platform::JsonDocument::Parse(raw);
    if (!document) {
        return unexpected;
    }
    auto list = document->Root().Array();
    if (!list) {
        return unexpected;
    }
    // Within one update the keys are tried in this order. Each of these objects holds its chat
    // directly, which is what readChat expects; a callback_query holds it one level deeper, inside
    // its message, and is not listed.
    static constexpr std::string_view kChatHolders[] = {"message", "edited_message", "channel_post",
                                                        "my_chat_member", "chat_member"};
    std::vector<Chat> chats;
    std::set<std::int64_t> seen;
    for (const platform::JsonValue element : *list) {
        auto update = element.Object();
        if (!update) {
            return unexpected;
        }
        for (const std::string_view key : kChatHolders) {
            auto holder = update->Find(key);
            if (!holder) {
                continue;
            }
            auto holder_object = holder->Object();
            ChatObject chat;
            // The order of the tests matters: id 0 is dropped before it can enter the set, and
            // insert both records the id and tells whether it is new. Ids 5, -100, 5 give two
            // chats, and the first sighting of 5 decides its title. A holder that cannot be read
            // is skipped, whereas an update that is not an object fails the whole list.
            if (!holder_object || !readChat(*holder_object, chat) || chat.id == 0 ||
                !seen.insert(chat.id).second) {
                continue;
            }
            std::string title = chat.title;
            // A private chat has no title, so the person's names stand in. The trim removes the
            // joining space: "Ana" without a last name gives "Ana", and no names at all give an
            // empty text, which lets the user name be tried next.
            if (title.empty()) {
                title = std::string(platform::TrimSpace(chat.first_name + " " + chat.last_name));
            }
            if (title.empty() && !chat.username.empty()) {
                title = "@" + chat.username;
            }
            chats.push_back(Chat{std::to_string(chat.id), std::move(title), chat.type});
        }
    }
    return chats;
}

// The parameters as JSON, or the encoding failure as a plain error.
Result<std::string> finish(JsonWriter& writer) {
    // The writer's status is checked here, once the whole object is written, so callers can chain
    // their writes without testing each one. Parameters must pass through here before they reach
    // call.
    if (!writer.status()) {
        return Error::Plain(writer.status().error().Text());
    }
    return writer.Take();
}

void sendOptions(JsonWriter& writer) {
    // Call this between BeginObject and EndObject, where a key may follow. With HTML as the parse
    // mode, the text beside it must already be escaped: Render does so, and Reply leaves it to its
    // caller.
    writer.Key("parse_mode").String("HTML").Key("disable_web_page_preview").Bool(true);
}

Status dropResult(const Result<std::string>& result) {
    if (!result) {
        return result.error();
    }
    return {};
}

}  // namespace

Result<std::string> Telegram::call(const platform::Context& ctx,
                                   std::string_view method,
                                   const std::string& params) const {
    // The local shared_ptr keeps the client alive until the request is over.
    const std::shared_ptr<Client> client = HTTP ? HTTP : DefaultClient();
    auto answer = detail::Post(*client->impl_, ctx, Token, method, params);
    // Two kinds of failure leave this method: no answer at all, which Post reports with Status 0,
    // and an answer that readAnswer turns into an Error with its HTTP status.
    if (!answer) {
        return answer.error();
    }
    return readAnswer(*answer);
}

Status Telegram::Send(const platform::Context& ctx, const Message& message) const {
    auto delivered = Deliver(ctx, message);
    if (!delivered) {
        return delivered.error();
    }
    return {};
}

Result<std::int64_t> Telegram::Deliver(const platform::Context& ctx, const Message& message) const {
    JsonWriter writer;
    // Render cuts each piece before escaping it and adding tags, so the finished HTML is not cut
    // again; a cut at this point could split a tag or an entity.
    writer.BeginObject().Key("chat_id").String(ChatID).Key("text").String(Render(message));
    sendOptions(writer);
    writer.EndObject();
    auto params = finish(writer);
    if (!params) {
        return params.error();
    }
    auto result = call(ctx, "sendMessage", *params);
    if (!result) {
        return result.error();
    }
    // The sent message; an answer without its id is still a delivery.
    std::int64_t id = 0;
    if (auto document = platform::JsonDocument::Parse(*result); document) {
        if (auto object = document->Root().Object(); object) {
            (void)object->ReadInt("message_id", id);
        }
    }
    // 0 tells the caller that the id is unknown. An error here would make a message that did
    // arrive look undelivered, and sending it again would duplicate it.
    return id;
}

Status Telegram::Reply(const platform::Context& ctx,
                       std::string_view chat_id,
                       std::string_view html,
                       const Keyboard& keyboard) const {
    JsonWriter writer;
    writer.BeginObject().Key("chat_id").String(chat_id);
    // The limit counts the code points of the HTML source, tags included: a text of 4001 becomes
    // its first 3999 and the ellipsis.
    writer.Key("text").String(detail::Cut(html, detail::kReplyLimit));
    sendOptions(writer);
    // Without buttons the key is left out altogether. Otherwise the outer array holds the rows and
    // each inner one its buttons, so rows {A, B} and {C} become [[A,B],[C]].
    if (!keyboard.empty()) {
        writer.Key("reply_markup").BeginObject().Key("inline_keyboard").BeginArray();
        for (const auto& row : keyboard) {
            writer.BeginArray();
            for (const Button& button : row) {
                writer.BeginObject()
                    .Key("text")
                    .String(button.Text)
                    .Key("callback_data")
                    .String(button.Data)
                    .EndObject();
            }
            writer.EndArray();
        }
        // Closes inline_keyboard and reply_markup; the outer object stays open until the EndObject
        // below.
        writer.EndArray().EndObject();
    }
    writer.EndObject();
    auto params = finish(writer);
    if (!params) {
        return params.error();
    }
    return dropResult(call(ctx, "sendMessage", *params));
}

// Expects the CallbackID that flattenUpdate took from a button press. Until Telegram gets this
// call, the button keeps showing progress to the person who pressed it.
Status Telegram::AnswerCallback(const platform::Context& ctx, std::string_view callback_id) const {
    JsonWriter writer;
    writer.BeginObject().Key("callback_query_id").String(callback_id).EndObject();
    auto params = finish(writer);
    if (!params) {
        return params.error();
    }
    return dropResult(call(ctx, "answerCallbackQuery", *params));
}

// The list sent replaces the bot's previous one, so commands must hold all of them and not just
// the new ones.
Status Telegram::SetCommands(const platform::Context& ctx,
                             const std::vector<Command>& commands) const {
    JsonWriter writer;
    writer.BeginObject().Key("commands").BeginArray();
    for (const Command& command : commands) {
        writer.BeginObject()
            .Key("command")
            .String(command.Name)
            .Key("description")
            .String(command.Description)
            .EndObject();
    }
    writer.EndArray().EndObject();
    auto params = finish(writer);
    if (!params) {
        return params.error();
    }
    return dropResult(call(ctx, "setMyCommands", *params));
}

Result<Bot> Telegram::Me(const platform::Context& ctx) const {
    // The parameters are constant, so no writer is needed. Post counts getMe among the methods
    // that only read and lets libcurl repeat it when a reused connection turns out closed.
    auto result = call(ctx, "getMe", "{}");
    if (!result) {
        return result.error();
    }
    return decodeBot(*result);
}

Status Telegram::SetProfile(const platform::Context& ctx,
                            std::string_view description,
                            std::string_view short_description,
                            std::string_view language_code) const {
    // The short description is only set once the long one is: they are one profile.
    const auto setText = [&](std::string_view method, std::string_view key, std::string text) {
        JsonWriter writer;
        writer.BeginObject().Key(key).String(text);
        // With no language the key is omitted, and Telegram takes the text as the default for
        // users whose language has none of its own.
        if (!language_code.empty()) {
            writer.Key("language_code").String(language_code);
        }
        writer.EndObject();
        auto params = finish(writer);
        if (!params) {
            // The explicit Status gives both returns of the lambda the same type, which the
            // deduction of its return type requires.
            return Status(params.error());
        }
        return dropResult(call(ctx, method, *params));
    };
    Status first = setText("setMyDescription", "description",
                           detail::Cut(description, detail::kDescriptionLimit));
    // If the second call fails after this one succeeded, the new long description stays in place;
    // nothing is rolled back.
    if (!first) {
        return first;
    }
    return setText("setMyShortDescription", "short_description",
                   detail::Cut(short_description, detail::kShortDescriptionLimit));
}

// The offset is also the acknowledgement: Telegram drops the updates with lower ids, so a caller
// passes the last handled ID plus one.
Result<std::vector<Update>> Telegram::Updates(const platform::Context& ctx,
                                              std::int64_t offset,
                                              platform::Duration timeout) const {
    // Whole seconds, rounded towards zero and never negative: 1500 ms gives 1, while 900 ms and -5
    // s give 0, which asks for an immediate answer.
    const std::int64_t seconds = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    JsonWriter writer;
    writer.BeginObject().Key("offset").Int(offset).Key("timeout").Int(seconds);
    // These are the three kinds that flattenUpdate reads, so a new kind has to be added in both
    // places.
    writer.Key("allowed_updates")
        .BeginArray()
        .String("message")
        .String("callback_query")
        .String("my_chat_member")
        .EndArray();
    writer.EndObject();
    auto params = finish(writer);
    if (!params) {
        return params.error();
    }
    // A long poll outlasts the usual bound of a call: without a deadline of the caller's, it gets
    // the poll plus that bound.
    platform::Context poll_ctx = ctx;
    // A 50 s poll with a client bound of 10 s gets 60 s. Without this, Post would apply the 10 s
    // alone and end the poll early. A deadline set by the caller is kept, even one shorter than
    // the poll.
    if (seconds > 0 && !ctx.Deadline()) {
        const std::shared_ptr<Client> client = HTTP ? HTTP : DefaultClient();
        poll_ctx = ctx.WithTimeout(std::chrono::seconds(seconds) + client->Options().timeout);
    }
    auto result = call(poll_ctx, "getUpdates", *params);
    if (!result) {
        return result.error();
    }
    return decodeUpdates(*result);
}

Result<Discovery> Telegram::Discover(const platform::Context& ctx) const {
    // Asked first, so a bad token ends the search here and the second request is not made.
    auto bot = Me(ctx);
    if (!bot) {
        return bot.error();
    }
    // No offset: reading the updates here must not acknowledge them, the bot still needs them.
    auto result = call(ctx, "getUpdates", R"({"limit":100,"timeout":0})");
    if (!result) {
        return result.error();
    }
    // At most 100 waiting updates are looked at, without waiting for more. If there are none, the
    // result is still a success, with an empty list of chats.
    auto chats = collectChats(*result);
    if (!chats) {
        return chats.error();
    }
    return Discovery{std::move(*bot), std::move(*chats)};
}

namespace detail {

// Follows the same steps as Updates after the request: readAnswer, then decodeUpdates. An error
// answer therefore comes back as the same Error a real call would give.
Result<std::vector<Update>> DecodeUpdatesAnswer(int status, std::string_view body) {
    auto result = readAnswer(HttpAnswer{status, std::string(body)});
    if (!result) {
        return result.error();
    }
    return decodeUpdates(*result);
}

// Differs from DecodeUpdatesAnswer in its last step alone, so one body can succeed here and fail
// there: an unreadable message is skipped here but rejects the list there.
Result<std::vector<Chat>> DecodeChatsAnswer(int status, std::string_view body) {
    auto result = readAnswer(HttpAnswer{status, std::string(body)});
    if (!result) {
        return result.error();
    }
    return collectChats(*result);
}

}  // namespace detail

}  // namespace telvora::chat
