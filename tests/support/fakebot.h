// A fake Telegram Bot API on loopback, for the client's, the notifier's and the bot's tests, the
// end-to-end tests and the Telegram benchmark. It records every call and answers what a test
// scripts; nothing here ever reaches the real Telegram.
//
// Bot API side: POST /bot<token>/<method> with a JSON body (an empty body counts as {}). HTTP/1.1
// with keep-alive, so a client's connection reuse shows in Connections(). Every call is recorded,
// then answered by the first scripted answer that matches it (method, and token or chat_id when the
// answer names them), else by the method's default:
//   getMe        {"ok":true,"result":{"id":7000001,"is_bot":true,"first_name":"Telvora Test",
//                 "username":"telvora_test_bot"}}
//   getUpdates   the pushed updates with update_id >= "offset" (those below it are forgotten, as
//                Telegram confirms them), at most "limit"; when there are none it waits up to
//                "timeout" seconds for a push, like a long poll. A getUpdates of a token ends
//                the one of that token still waiting with 409, as Telegram ends a second bot
//                instance's.
//   sendMessage  {"ok":true,"result":{"message_id":N}}
//   any other    {"ok":true,"result":true}
//
// Control side, for processes that run the `fakebot` executable (it prints its port, the number
// alone on one line, on standard output, then serves until SIGINT or SIGTERM; `-port N` picks the
// port). Control requests are not recorded as calls.
//   POST /_control/script   one answer object or a list of them, queued in order:
//        "method"        required; "*" matches every method
//        "status"        HTTP status, default 200
//        "result"        any JSON: the body is {"ok":true,"result":<result>}
//        "description", "error_code" (default: the status), "parameters" (an object): the body is
//                        {"ok":false,"error_code":..,"description":..,"parameters":..}; used when
//                        "description" is given or the status is not 2xx
//        "body"          a raw body sent as it is (overrides the two forms above)
//        "content_type"  default "application/json"
//        "delay_ms"      wait this long before answering
//        "close"         true: close the connection without answering (after "delay_ms"); the
//                        call was recorded, so to the test it was delivered
//        "late"          true: the method's default answer (below), sent after "delay_ms": the
//                        call is delivered at once and answered late, as Telegram does when slow
//        "huge_bytes"    answer with a JSON-looking body of this many bytes
//        "times"         how many calls the answer serves, default 1; 0 = every call until reset
//        "token", "chat_id"  serve only calls with this token / this "chat_id" parameter
//      answers {"ok":true}, or 400 {"ok":false,"error":"..."} for a malformed script.
//   POST /_control/updates  one update object or a list; "update_id" is assigned when missing.
//      answers {"ids":[...]}; a long poll in progress returns them at once.
//   GET  /_control/calls[?method=sendMessage]
//      answers {"calls":[{"method":..,"token":..,"params":<the JSON body, or null>,"at_ms":N}]},
//      at_ms counted from the fake's start, in order of arrival.
//   POST /_control/reset    forgets scripts, calls and updates.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace telvora::fakebot {

// The identity getMe reports unless scripted otherwise.
inline constexpr std::int64_t kBotID = 7000001;
inline constexpr std::string_view kBotUsername = "telvora_test_bot";
inline constexpr std::string_view kBotName = "Telvora Test";

// One scripted answer. Build with the factories, adjust with the chained setters:
//   bot.Script("sendMessage", Answer::Fail(429, "Too Many Requests", R"({"retry_after":7})"));
//   bot.Script("getMe", Answer::Ok(R"({"id":1,"first_name":"X"})").Delay(2s).Times(0));
struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    bool close = false;
    std::size_t huge_bytes = 0;
    // The method's default answer instead of body.
    bool default_answer = false;
    int times = 1;
    std::string token;
    std::string chat_id;

    // 200 {"ok":true,"result":<result_json>}.
    static Answer Ok(std::string result_json = "true");
    // status {"ok":false,"error_code":status,"description":..[,"parameters":<parameters_json>]}.
    static Answer Fail(int status, std::string_view description, std::string parameters_json = {});
    // status with body as it is.
    static Answer Raw(int status, std::string body, std::string content_type = "text/html");
    // The connection closes without an answer, after the call was recorded (delivered).
    static Answer Close();
    // Delivered at once, answered (as the method's default would be) only after wait.
    static Answer Late(std::chrono::milliseconds wait);
    // 200 with a JSON-looking body of bytes bytes that never ends in time to decode.
    static Answer Huge(std::size_t bytes);

    Answer& Delay(std::chrono::milliseconds wait) {
        delay = wait;
        return *this;
    }
    // 0: every matching call until Reset.
    Answer& Times(int count) {
        times = count;
        return *this;
    }
    Answer& ForToken(std::string value) {
        token = std::move(value);
        return *this;
    }
    Answer& ForChat(std::string value) {
        chat_id = std::move(value);
        return *this;
    }
};

// One recorded Bot API call.
struct Call {
    std::string method;
    std::string token;
    std::string body;
    std::chrono::steady_clock::time_point at;
    // The parsed body; null when it was not JSON.
    std::shared_ptr<const platform::JsonDocument> params;

    // The parameter's value as compact JSON, or empty when absent.
    std::string Param(std::string_view key) const;
    std::optional<std::string> String(std::string_view key) const;
    std::optional<std::int64_t> Int(std::string_view key) const;
    std::optional<bool> Bool(std::string_view key) const;
};

class FakeBot {
public:
    // Listens on 127.0.0.1 at port (0: the kernel's choice) and serves in the background.
    static platform::Result<std::unique_ptr<FakeBot>> Start(int port = 0);
    ~FakeBot();
    FakeBot(const FakeBot&) = delete;
    FakeBot& operator=(const FakeBot&) = delete;

    int Port() const;
    // "http://127.0.0.1:<port>", the value for TELVORA_TELEGRAM_API or ClientOptions::base_url.
    std::string BaseURL() const;

    // Queues an answer for method ("*": any method).
    void Script(std::string method, Answer answer);
    // Queues an update for getUpdates; returns its update_id (assigned when the JSON has none).
    // update_json must be a JSON object.
    std::int64_t PushUpdate(std::string_view update_json);

    // Calls in order of arrival, all or of one method.
    std::vector<Call> Calls() const;
    std::vector<Call> Calls(std::string_view method) const;
    // Waits until at least count calls of method ("*": any) have arrived; false on timeout.
    bool WaitForCalls(std::string_view method,
                      std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // TCP connections accepted so far.
    std::size_t Connections() const;
    // getUpdates ended with 409 by a later one of the same token.
    std::size_t Conflicts() const;
    // Forgets scripts, calls and updates.
    void Reset();
    // Closes a keep-alive connection that waited this long for its next request, as servers and
    // proxies do, without announcing it; 0 (the default) keeps them open. Reset leaves it as is.
    void SetIdleClose(std::chrono::milliseconds idle);

    // Stops accepting, ends every connection and waiting answer, joins the threads. Idempotent.
    void Stop();

    struct Impl;

private:
    explicit FakeBot(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace telvora::fakebot
