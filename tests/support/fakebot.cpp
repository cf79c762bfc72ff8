// The fake Bot API: a blocking HTTP/1.1 server with one thread per connection, which is plenty for
// tests and keeps the scripted faults (a slow answer, a dropped connection, a huge body) plain.

#include "tests/support/fakebot.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace telvora::fakebot {

namespace {

// The size is tested before another read, so this bounds how far the buffer grows rather than
// cutting at an exact byte: one more read of up to 16 KiB can still land on top. A chunk-size or
// trailer line is held to the same limit.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// 16 MiB, applied to a declared Content-Length before its body is awaited and to the running total
// of a chunked body.
constexpr std::size_t kMaxRequestBody = 16 << 20;
// A long poll never waits longer than Telegram lets it.
constexpr auto kMaxPoll = std::chrono::seconds(60);

// Works on bytes and ignores the locale, so anything outside A to Z, UTF-8 included, passes
// through unchanged.
std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The result is a view into the caller's text and lives no longer than that text does.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// One value is kept per header name, so a repeated header leaves its last value. Read fills an
// instance that is expected to be fresh, because headers and a chunked body are added to what is
// already there.
struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool keep_alive = true;
};

// The order of the fields matters: jsonReply and play build this by position, as status, content
// type, body, hang_up.
struct HttpReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    // Drop the connection instead of answering.
    bool hang_up = false;
};

// serveConnection looks at hang_up before it formats anything, so the status and body left at
// their defaults here are not sent.
HttpReply hangUp() {
    HttpReply reply;
    reply.hang_up = true;
    return reply;
}

HttpReply jsonReply(int status, std::string body) {
    return HttpReply{status, "application/json", std::move(body), false};
}

// A status not listed, such as the 405 that control answers with, goes out with the word "Status";
// HTTP clients act on the number.
std::string_view reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// send may take part of the data, so the loop drops what went out and goes on with the rest.
// MSG_NOSIGNAL turns a peer that has gone away into a false result, where SIGPIPE would end the
// whole test process.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Buffered reading of requests from one connection.
class RequestReader {
public:
    // The descriptor is borrowed: the reader neither shuts it down nor closes it.
    explicit RequestReader(int fd) : fd_(fd) {}

    // kClosed means the stream ended or failed before a full head arrived, and gets no answer. A
    // stream cut inside the body is kMalformed, which serveConnection answers with 400.
    enum class Outcome { kRequest, kClosed, kMalformed };

    Outcome Read(HttpRequest& request) {
        std::size_t header_end;
        // The whole buffer is searched again after each read, so a blank line split between two
        // reads is still found.
        while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (buffer_.size() > kMaxHeaderBytes) {
                return Outcome::kMalformed;
            }
            if (!fill()) {
                return Outcome::kClosed;
            }
        }
        const std::string head = buffer_.substr(0, header_end);
        // The 4 is the length of the blank-line mark. What stays in the buffer is the start of the
        // body, and perhaps a further request.
        buffer_.erase(0, header_end + 4);
        if (!parseHead(head, request)) {
            return Outcome::kMalformed;
        }
        // A client that sent this header may hold its body back until it is told to go on, so the
        // interim answer has to leave before the body is read.
        if (auto expect = request.headers.find("expect");
            expect != request.headers.end() && lowerASCII(expect->second) == "100-continue") {
            sendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        // Tested ahead of Content-Length, so a request that carries both headers is read as
        // chunked.
        if (auto encoding = request.headers.find("transfer-encoding");
            encoding != request.headers.end() && lowerASCII(encoding->second) == "chunked") {
            return readChunked(request.body) ? Outcome::kRequest : Outcome::kMalformed;
        }
        // With no Content-Length the length stays 0, need(0) succeeds without reading, and the
        // body is empty.
        std::size_t length = 0;
        if (auto header = request.headers.find("content-length"); header != request.headers.end()) {
            try {
                length = std::stoul(header->second);
            } catch (const std::exception&) {
                return Outcome::kMalformed;
            }
        }
        // The limit comes first, so an oversized length is refused without waiting for its bytes.
        if (length > kMaxRequestBody || !need(length)) {
            return Outcome::kMalformed;
        }
        // Just the declared length is taken; bytes beyond it belong to the next request and wait
        // in the buffer for the next Read.
        request.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return Outcome::kRequest;
    }

private:
    // Makes one successful recv, blocking until something arrives. False covers an orderly end, an
    // error, and the shutdown that Stop performs to free a blocked thread.
    bool fill() {
        char chunk[16 * 1024];
        while (true) {
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
    }

public:
    // Bytes of a next request already read.
    bool Buffered() const { return !buffer_.empty(); }

private:
    // Counts from the start of the buffer, so bytes that came in along with the head are used
    // before the socket is read again.
    bool need(std::size_t bytes) {
        while (buffer_.size() < bytes) {
            if (!fill()) {
                return false;
            }
        }
        return true;
    }

    // Hands over one line without its CRLF. An empty line is a success with empty text, which
    // readChunked takes as the end of the trailers.
    bool line(std::string& out) {
        std::size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
            if (buffer_.size() > kMaxHeaderBytes || !fill()) {
                return false;
            }
        }
        out = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
    }

    // For "5;x", "hello", "0" and an empty line, each ended by CRLF: the size line is cut at the
    // semicolon and read as 5, seven bytes are awaited, "hello" is appended, and the zero size
    // then leads to the trailers.
    bool readChunked(std::string& body) {
        while (true) {
            std::string size_line;
            if (!line(size_line)) {
                return false;
            }
            std::size_t size = 0;
            try {
                // Chunk sizes are hexadecimal, so "1A" means 26 bytes. Text that is no number, or
                // one too large, makes stoul throw, which becomes a malformed request.
                size = std::stoul(size_line.substr(0, size_line.find(';')), nullptr, 16);
            } catch (const std::exception&) {
                return false;
            }
            if (size == 0) {
                std::string trailer;
                // Trailers are read and dropped. Even without any, the closing empty line must be
                // consumed here, or it would be left at the front of the next request.
                do {
                    if (!line(trailer)) {
                        return false;
                    }
                } while (!trailer.empty());
                return true;
            }
            // The extra 2 is the CRLF that follows the chunk's data: it is awaited and erased with
            // the chunk but not copied into the body.
            if (body.size() + size > kMaxRequestBody || !need(size + 2)) {
                return false;
            }
            body.append(buffer_, 0, size);
            buffer_.erase(0, size + 2);
        }
    }

    // The head arrives without its closing blank line, so the last header has no CRLF after it and
    // ends the loop. In "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the target two
    // characters from position 4, "/a", and the version from position 7.
    static bool parseHead(std::string_view head, HttpRequest& request) {
        std::size_t line_end = head.find("\r\n");
        const std::string_view request_line = head.substr(0, line_end);
        const std::size_t first_space = request_line.find(' ');
        // If there is no first space, npos + 1 wraps to 0 and this search finds nothing either, so
        // both results can be tested together below.
        const std::size_t second_space = request_line.find(' ', first_space + 1);
        if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
            return false;
        }
        request.method = std::string(request_line.substr(0, first_space));
        request.target =
            std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
        const std::string_view version = request_line.substr(second_space + 1);
        while (line_end != std::string_view::npos) {
            // line_end still marks the line just handled; that line and its CRLF go before the
            // next one is looked for.
            head.remove_prefix(line_end + 2);
            line_end = head.find("\r\n");
            const std::string_view header = head.substr(0, line_end);
            const std::size_t colon = header.find(':');
            if (colon == std::string_view::npos) {
                return false;
            }
            request.headers[lowerASCII(trimBlanks(header.substr(0, colon)))] =
                std::string(trimBlanks(header.substr(colon + 1)));
        }
        const auto connection = request.headers.find("connection");
        const std::string connection_value =
            connection == request.headers.end() ? "" : lowerASCII(connection->second);
        // HTTP/1.1 keeps the connection open unless told to close; any other version closes it
        // unless keep-alive is asked for. The header's whole value is compared, without regard to
        // case.
        request.keep_alive =
            version == "HTTP/1.1" ? connection_value != "close" : connection_value == "keep-alive";
        return true;
    }

    int fd_;
    // Begins at the first byte not yet consumed. The reading methods erase what they take, and
    // this is what lets several requests sent back to back be served in turn.
    std::string buffer_;
};

// Content-Length is the body's size in bytes, which tells the client where this answer ends when
// the connection stays open. The last CRLF of the format closes the head, with or without the
// Connection line.
std::string formatReply(const HttpReply& reply, bool keep_alive) {
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n",
                    reply.status, reason(reply.status), reply.content_type, reply.body.size(),
                    keep_alive ? "" : "Connection: close\r\n");
    out.append(reply.body);
    return out;
}

// The opening is 21 bytes and the ending 2, so a request for 100 bytes adds 77 times "x" and comes
// to exactly 100. The test keeps the subtraction from wrapping below zero for small sizes.
std::string hugeBody(std::size_t bytes) {
    std::string body = R"({"ok":true,"result":")";
    if (bytes > body.size() + 2) {
        body.append(bytes - body.size() - 2, 'x');
        body.append("\"}");
    }
    return body;
}

// An empty body counts as an object without members, while a body that is not JSON gives a null
// pointer. The shared pointer lets copies of a Call use one parsed document.
std::shared_ptr<const platform::JsonDocument> parseParams(std::string_view body) {
    auto parsed = platform::JsonDocument::Parse(body.empty() ? std::string_view("{}") : body);
    if (!parsed) {
        return nullptr;
    }
    return std::make_shared<platform::JsonDocument>(std::move(*parsed));
}

// Three cases give the same empty result: a body that was not JSON, a root that is not an object,
// and an absent key.
std::optional<platform::JsonValue> findParam(const Call& call, std::string_view key) {
    if (!call.params) {
        return std::nullopt;
    }
    auto object = call.params->Root().Object();
    if (!object) {
        return std::nullopt;
    }
    return object->Find(key);
}

// The "chat_id" of a call as text, whether it was sent as a string or a number.
std::string chatOf(const Call& call) {
    // Both forms end as the same text, so a script for chat "42" fits a call that sent 42 as well
    // as one that sent "42". A call without a chat gives empty text, which fits no script that
    // names one.
    if (auto text = call.String("chat_id")) {
        return *text;
    }
    if (auto number = call.Int("chat_id")) {
        return std::to_string(*number);
    }
    return {};
}

// The text of a JSON object with "update_id" first, assigned when missing.
std::string withUpdateID(std::string_view object_json, std::int64_t id) {
    // The caller has already parsed this text as an object, so the brace is there. With id 7,
    // {"message":{}} becomes {"update_id":7,"message":{}}.
    const std::size_t open = object_json.find('{');
    std::string_view rest = object_json.substr(open + 1);
    std::string out = fmt::format("{{\"update_id\":{}", id);
    const std::size_t content = rest.find_first_not_of(" \t\r\n");
    // An object without members gets no comma, since {"update_id":7,} would not be JSON.
    if (content != std::string_view::npos && rest[content] != '}') {
        out.push_back(',');
    }
    out.append(rest);
    return out;
}

// Answer from a control-side script object.
platform::Result<std::pair<std::string, Answer>> scriptFromJson(
    const platform::JsonObject& object) {
    std::string method;
    if (!object.ReadString("method", method) || method.empty()) {
        return platform::Error::New("script: falta \"method\"");
    }
    // These values stand for what the script leaves out: status 200, no delay, a single use, and
    // any token and chat.
    std::int64_t status = 200;
    std::string description;
    std::int64_t error_code = 0;
    std::string body;
    std::string content_type = "application/json";
    std::int64_t delay_ms = 0;
    bool close = false;
    bool late = false;
    std::int64_t huge_bytes = 0;
    std::int64_t times = 1;
    std::string token;
    std::string chat_id;
    if (!object.ReadInt("status", status) || !object.ReadString("description", description) ||
        !object.ReadInt("error_code", error_code) || !object.ReadString("body", body) ||
        !object.ReadString("content_type", content_type) || !object.ReadInt("delay_ms", delay_ms) ||
        !object.ReadBool("close", close) || !object.ReadBool("late", late) ||
        !object.ReadInt("huge_bytes", huge_bytes) || !object.ReadInt("times", times) ||
        !object.ReadString("token", token) || !object.ReadString("chat_id", chat_id)) {
        return platform::Error::New("script: un campo tiene otro tipo");
    }
    // A times of 0 is let through on purpose of meaning: takeScript does not count such an answer
    // down, so it stays in the queue.
    if (status < 100 || status > 599 || delay_ms < 0 || huge_bytes < 0 || times < 0) {
        return platform::Error::New("script: valor fuera de rango");
    }
    Answer answer;
    const auto result = object.Find("result");
    const auto parameters = object.Find("parameters");
    // A raw body wins over a description, and a description or a status outside 200 to 299 wins
    // over a result. Presence is tested, not content, so an explicitly empty body is sent as
    // empty.
    if (object.Find("body")) {
        answer = Answer::Raw(static_cast<int>(status), body, content_type);
    } else if (object.Find("description") || status < 200 || status > 299) {
        answer = Answer::Fail(static_cast<int>(status), description,
                              parameters ? parameters->Serialize() : std::string());
        // Fail writes the HTTP status as the error code too. When the script names another code
        // the body is built again, so the two can differ, such as status 200 with error_code 429.
        if (error_code != 0) {
            answer.body = fmt::format(
                R"({{"ok":false,"error_code":{},"description":{}{}}})", error_code,
                platform::JsonQuote(description),
                parameters ? ",\"parameters\":" + parameters->Serialize() : std::string());
        }
    } else {
        // Without a result the answer carries true. The status is set afterwards because Ok takes
        // none, and a script may ask for another one in the 2xx range.
        answer = Answer::Ok(result ? result->Serialize() : "true");
        answer.status = static_cast<int>(status);
    }
    if (close) {
        answer.close = true;
    }
    // With late set, play waits out the delay and gives the ordinary answer, leaving aside the
    // body prepared above.
    answer.default_answer = late;
    if (huge_bytes > 0) {
        answer.huge_bytes = static_cast<std::size_t>(huge_bytes);
    }
    answer.delay = std::chrono::milliseconds(delay_ms);
    answer.times = static_cast<int>(times);
    answer.token = std::move(token);
    answer.chat_id = std::move(chat_id);
    return std::make_pair(std::move(method), std::move(answer));
}

// Returns the first value given for the key, exactly as written: percent escapes are not decoded.
// For "/_control/calls?method=getMe" and the key "method" it gives "getMe".
std::string queryValue(std::string_view target, std::string_view key) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return {};
    }
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // For a pair without "=", the first substr is the whole pair and could equal the key, so
        // the sign itself is also required.
        if (pair.substr(0, pair.find('=')) == key && pair.find('=') != std::string_view::npos) {
            return std::string(pair.substr(pair.find('=') + 1));
        }
        // The last pair has no "&" after it. Going on would compute npos + 1, which is 0, and the
        // loop would look at the same pair forever.
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return {};
}

}  // namespace

// The argument is pasted in as it is, so it must already be JSON text: "true" gives
// {"ok":true,"result":true}, and a string needs its own quotes. The doubled braces are how fmt
// writes a literal one.
Answer Answer::Ok(std::string result_json) {
    Answer answer;
    answer.body = fmt::format(R"({{"ok":true,"result":{}}})", result_json);
    return answer;
}

// The description is plain text and gets quoted here, whereas the parameters must already be JSON
// and are left out altogether when empty.
Answer Answer::Fail(int status, std::string_view description, std::string parameters_json) {
    Answer answer;
    answer.status = status;
    answer.body = fmt::format(R"({{"ok":false,"error_code":{},"description":{}{}}})", status,
                              platform::JsonQuote(description),
                              parameters_json.empty() ? "" : ",\"parameters\":" + parameters_json);
    return answer;
}

Answer Answer::Raw(int status, std::string body, std::string content_type) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.content_type = std::move(content_type);
    return answer;
}

Answer Answer::Close() {
    Answer answer;
    answer.close = true;
    return answer;
}

// The ordinary answer is worked out after the wait, so it reflects the state at that moment,
// including updates pushed in the meantime.
Answer Answer::Late(std::chrono::milliseconds wait) {
    Answer answer;
    answer.delay = wait;
    answer.default_answer = true;
    return answer;
}

// Only the size is stored; play builds the body when the answer is used, so a queued answer takes
// little memory.
Answer Answer::Huge(std::size_t bytes) {
    Answer answer;
    answer.huge_bytes = bytes;
    return answer;
}

// Gives the value as JSON text, so a string keeps its quotes. An absent parameter gives an empty
// string.
std::string Call::Param(std::string_view key) const {
    auto value = findParam(*this, key);
    return value ? value->Serialize() : std::string();
}

// A missing parameter and one of another type both come back empty; Param tells the two apart.
std::optional<std::string> Call::String(std::string_view key) const {
    auto value = findParam(*this, key);
    if (!value) {
        return std::nullopt;
    }
    auto text = value->String();
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::int64_t> Call::Int(std::string_view key) const {
    auto value = findParam(*this, key);
    if (!value) {
        return std::nullopt;
    }
    auto number = value->Int();
    return number ? std::optional<std::int64_t>(*number) : std::nullopt;
}

std::optional<bool> Call::Bool(std::string_view key) const {
    auto value = findParam(*this, key);
    if (!value) {
        return std::nullopt;
    }
    auto flag = value->Bool();
    return flag ? std::optional<bool>(*flag) : std::nullopt;
}

// One thread accepts and each connection has its own, all working on the state kept here. Where
// both locks are needed, connections_mutex is taken before mutex, as acceptLoop does; taking them
// the other way round could deadlock.
struct FakeBot::Impl {
    // Its thread keeps a reference to this object, so it must stay at one address while the thread
    // runs. The list that holds it guarantees that.
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    ~Impl() { Stop(); }

    // Needs listen_fd to be set already, as the new thread reads it without a lock.
    void Serve() {
        acceptor = std::thread([this] { acceptLoop(); });
    }

    void Stop() {
        {
            // The flag changes under the mutex so that a waiter cannot test it, miss the wake-up
            // and then sleep on. The lock is released before the joins because the threads need it
            // to see the flag. A repeated call returns at once.
            std::lock_guard lock(mutex);
            if (stopped) {
                return;
            }
            stopped = true;
        }
        changed.notify_all();
        ::shutdown(listen_fd, SHUT_RDWR);
        // The shutdown above gets accept4 to return. The listener is closed after the join, so the
        // loop cannot accept on a number the process has given to something else, and no
        // connection is added from here on.
        if (acceptor.joinable()) {
            acceptor.join();
        }
        ::close(listen_fd);
        // Swapping lists moves no elements, so the references held by running threads stay valid,
        // and the joins below run without the lock.
        std::list<Connection> remaining;
        {
            std::lock_guard lock(connections_mutex);
            remaining.swap(connections);
        }
        // All sockets are shut down before the first join, so the threads wind down together and
        // one slow connection does not hold up the rest.
        for (Connection& connection : remaining) {
            ::shutdown(connection.fd, SHUT_RDWR);
        }
        for (Connection& connection : remaining) {
            connection.thread.join();
            ::close(connection.fd);
        }
    }

    // Takes the mutex itself, so it must not be called by code that already holds it.
    bool isStopped() {
        std::lock_guard lock(mutex);
        return stopped;
    }

    void acceptLoop() {
        while (true) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (isStopped()) {
                    return;
                }
                // Signals and clients that gave up before being accepted are passing events, so
                // the loop tries again without a pause.
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                // Out of descriptors, say: wait for some to be given back.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Small answers go out at once instead of being held back to be joined with later
            // data, which would distort the timing tests see.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Held until the new entry is complete with its descriptor and thread, so other
            // holders of the lock do not meet a half-made one.
            std::lock_guard lock(connections_mutex);
            reapFinished();
            // Stop may have begun after this connection was accepted; it is then dropped without
            // being given a thread.
            if (isStopped()) {
                ::close(fd);
                return;
            }
            {
                // Counted before its first request is served, so a caller that got an answer
                // sees the connection counted.
                std::lock_guard count_lock(mutex);
                ++accepted;
            }
            Connection& connection = connections.emplace_back();
            connection.fd = fd;
            connection.thread = std::thread([this, &connection] {
                serveConnection(connection.fd);
                // The thread's last act, so whoever sees the flag can join without a noticeable
                // wait.
                connection.done.store(true, std::memory_order_release);
            });
        }
    }

    // Joins the threads of closed connections; their descriptors are closed only here (or in
    // Stop), so Stop never shuts down a number that the process has meanwhile reused.
    void reapFinished() {
        // Expects connections_mutex to be held. It runs when a connection is accepted, so a
        // finished one keeps its descriptor until the next arrival or Stop.
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->done.load(std::memory_order_acquire)) {
                it->thread.join();
                ::close(it->fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    void serveConnection(int fd) {
        RequestReader reader(fd);
        while (true) {
            // Bytes already in the reader no longer show up in poll, so without the first test a
            // request sent together with the previous one would be taken for silence.
            if (!reader.Buffered() && !awaitRequest(fd)) {
                break;  // idle too long: closed as servers do, without a word
            }
            HttpRequest request;
            const auto outcome = reader.Read(request);
            // After a malformed request the place where the next one starts is unknown, so the 400
            // announces a close and the test below ends the loop.
            if (outcome == RequestReader::Outcome::kMalformed) {
                sendAll(fd, formatReply(jsonReply(400, R"({"ok":false,"error_code":400,)"
                                                       R"("description":"malformed request"})"),
                                        false));
            }
            if (outcome != RequestReader::Outcome::kRequest) {
                break;
            }
            const HttpReply reply = handle(request);
            if (reply.hang_up || !sendAll(fd, formatReply(reply, request.keep_alive)) ||
                !request.keep_alive) {
                break;
            }
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    // Waits for a next request's first byte as long as the idle limit allows; true without one.
    bool awaitRequest(int fd) {
        // The limit is read once per wait, and zero or less means no limit. Just a timeout gives
        // false; a hang-up or error also counts as ready, and the read that follows finds out
        // which it was.
        const auto limit = idle_close.load(std::memory_order_relaxed);
        if (limit.count() <= 0) {
            return true;
        }
        pollfd ready{fd, POLLIN, 0};
        int polled;
        while ((polled = ::poll(&ready, 1, static_cast<int>(limit.count()))) < 0 &&
               errno == EINTR) {
        }
        return polled != 0;
    }

    HttpReply handle(const HttpRequest& request) {
        const std::string_view target = request.target;
        // Control requests branch off before a Call is made, so they are not recorded and cannot
        // use up a script.
        if (target.starts_with("/_control/")) {
            return control(request);
        }
        const std::string_view path = target.substr(0, target.find('?'));
        if (!path.starts_with("/bot") || path.find('/', 4) == std::string_view::npos) {
            return jsonReply(404, R"({"ok":false,"error_code":404,"description":"Not Found"})");
        }
        // "/bot" is four characters long, so the token starts at 4. In "/bot123:abc/getMe" the
        // slash is at 11, which gives the token "123:abc" and the method "getMe".
        const std::size_t slash = path.find('/', 4);
        Call call;
        call.token = std::string(path.substr(4, slash - 4));
        call.method = std::string(path.substr(slash + 1));
        call.body = request.body;
        call.at = std::chrono::steady_clock::now();
        call.params = parseParams(request.body);

        std::optional<Answer> scripted;
        {
            std::lock_guard lock(mutex);
            // Recording and choosing the script share one lock, so with simultaneous calls the
            // scripts are handed out in the order the calls are listed. The call is also listed
            // before its answer leaves.
            calls.push_back(call);
            scripted = takeScript(call);
        }
        changed.notify_all();
        // From here on the mutex must be free, since sleeping, polling and numbering messages each
        // take it.
        if (scripted) {
            return play(*scripted, call);
        }
        return defaultAnswer(call);
    }

    // The first queued answer that fits the call, used up when its count runs out.
    std::optional<Answer> takeScript(const Call& call) {
        // The caller holds the mutex. Entries that do not fit are skipped and keep their place,
        // "*" fits any method, and an empty token or chat in the answer fits any call.
        for (auto it = scripts.begin(); it != scripts.end(); ++it) {
            const Answer& answer = it->second;
            if ((it->first != "*" && it->first != call.method) ||
                (!answer.token.empty() && answer.token != call.token) ||
                (!answer.chat_id.empty() && answer.chat_id != chatOf(call))) {
                continue;
            }
            // Copied before the erase, which would leave the reference above dangling.
            Answer taken = answer;
            // An answer with times 3 serves three calls and is erased with the third; one with
            // times 0 is not counted and stays until Reset.
            if (it->second.times > 0 && --it->second.times == 0) {
                scripts.erase(it);
            }
            return taken;
        }
        return std::nullopt;
    }

    // Waits until when or Stop; false when stopped.
    bool sleepUntil(std::chrono::steady_clock::time_point when) {
        std::unique_lock lock(mutex);
        changed.wait_until(lock, when, [&] { return stopped; });
        return !stopped;
    }

    HttpReply play(const Answer& answer, const Call& call) {
        // The delay comes before the other effects, so a dropped connection or an ordinary answer
        // can be delayed as well. Stop cuts the wait short and the client sees a hang-up.
        if (answer.delay.count() > 0 &&
            !sleepUntil(std::chrono::steady_clock::now() + answer.delay)) {
            return hangUp();
        }
        if (answer.close) {
            return hangUp();
        }
        if (answer.default_answer) {
            return defaultAnswer(call);
        }
        HttpReply reply{answer.status, answer.content_type, answer.body, false};
        if (answer.huge_bytes > 0) {
            reply.body = hugeBody(answer.huge_bytes);
        }
        return reply;
    }

    HttpReply defaultAnswer(const Call& call) {
        if (call.method == "getMe") {
            return jsonReply(200, fmt::format(R"({{"ok":true,"result":{{"id":{},"is_bot":true,)"
                                              R"("first_name":{},"username":{}}}}})",
                                              kBotID, platform::JsonQuote(kBotName),
                                              platform::JsonQuote(kBotUsername)));
        }
        if (call.method == "getUpdates") {
            return longPoll(call);
        }
        if (call.method == "sendMessage") {
            std::lock_guard lock(mutex);
            return jsonReply(
                200, fmt::format(R"({{"ok":true,"result":{{"message_id":{}}}}})", next_message++));
        }
        return jsonReply(200, R"({"ok":true,"result":true})");
    }

    // Waits on the condition variable, which lets go of the mutex meanwhile, so other calls and
    // pushes go on while a poll is open.
    HttpReply longPoll(const Call& call) {
        const std::int64_t offset = call.Int("offset").value_or(0);
        // Limits outside 1 to 100 are moved to the nearer end: 0 becomes 1 and 500 becomes 100.
        const std::int64_t limit =
            std::clamp<std::int64_t>(call.Int("limit").value_or(100), 1, 100);
        // A negative timeout counts as 0, which answers at once with what is queued, and a timeout
        // of 90 waits 60 seconds.
        const auto wait = std::min<std::chrono::steady_clock::duration>(
            std::chrono::seconds(std::max<std::int64_t>(0, call.Int("timeout").value_or(0))),
            kMaxPoll);
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::unique_lock lock(mutex);
        // A newer poll of the same token ends this one, as Telegram does.
        const std::uint64_t generation = ++poll_generation[call.token];
        // Wakes the older poll of this token, which then finds a higher generation than its own
        // and ends with 409.
        changed.notify_all();
        std::vector<std::string> found;
        while (true) {
            if (poll_generation[call.token] != generation) {
                ++conflicts;
                lock.unlock();
                return jsonReply(409,
                                 R"({"ok":false,"error_code":409,"description":"Conflict: )"
                                 R"(terminated by other getUpdates request; make sure that only )"
                                 R"(one bot instance is running"})");
            }
            // An offset confirms every update below it, as Telegram forgets them.
            if (offset > 0) {
                // The queue is sorted by id, so dropping from the front is enough: offset 5 turns
                // 3, 4, 5, 6 into 5, 6. The queue is shared by all tokens, so a confirmation by
                // one holds for the others.
                while (!updates.empty() && updates.front().first < offset) {
                    updates.pop_front();
                }
            }
            for (const auto& [id, json] : updates) {
                if (id >= offset && static_cast<std::int64_t>(found.size()) < limit) {
                    found.push_back(json);
                }
            }
            // The loop repeats only while nothing was found, so an update is not gathered twice.
            // One pushed just as the time runs out stays queued for the next poll.
            if (!found.empty() || stopped ||
                changed.wait_until(lock, deadline) == std::cv_status::timeout) {
                break;
            }
        }
        if (stopped && found.empty()) {
            return hangUp();
        }
        std::string body = R"({"ok":true,"result":[)";
        for (std::size_t index = 0; index < found.size(); ++index) {
            body.append(index == 0 ? "" : ",").append(found[index]);
        }
        body.append("]}");
        return jsonReply(200, std::move(body));
    }

    std::int64_t PushUpdate(std::string_view update_json) {
        std::int64_t id = 0;
        std::string text;
        auto parsed = platform::JsonDocument::Parse(update_json);
        auto object = parsed
                          ? parsed->Root().Object()
                          : platform::Result<platform::JsonObject>(platform::Error::New("no JSON"));
        if (!object) {
            return 0;
        }
        std::int64_t given = 0;
        // The second test requires the member to be present, so the initial 0 is not mistaken for
        // an id that was sent.
        const bool has_id = object->ReadInt("update_id", given) && object->Find("update_id");
        {
            std::lock_guard lock(mutex);
            if (has_id) {
                id = given;
                text = parsed->Root().Serialize();
            } else {
                id = next_update++;
                text = withUpdateID(update_json, id);
            }
            // Keeps assigned ids above the highest seen: after a push with id 10, one without an
            // id gets 11.
            next_update = std::max(next_update, id + 1);
            // Inserts before the first larger id, which keeps the order longPoll depends on;
            // updates with equal ids stay in order of arrival.
            auto at = std::find_if(updates.begin(), updates.end(),
                                   [&](const auto& queued) { return queued.first > id; });
            updates.emplace(at, id, std::move(text));
        }
        changed.notify_all();
        return id;
    }

    HttpReply control(const HttpRequest& request) {
        const std::string_view target = request.target;
        const std::string_view path = target.substr(0, target.find('?'));
        if (path == "/_control/calls" && request.method == "GET") {
            return jsonReply(200, callsJson(queryValue(target, "method")));
        }
        if (request.method != "POST") {
            return jsonReply(405, R"({"ok":false,"error":"method not allowed"})");
        }
        if (path == "/_control/reset") {
            Reset();
            return jsonReply(200, R"({"ok":true})");
        }
        if (path != "/_control/script" && path != "/_control/updates") {
            return jsonReply(404, R"({"ok":false,"error":"not found"})");
        }
        auto parsed = platform::JsonDocument::Parse(request.body);
        if (!parsed) {
            return jsonReply(400, fmt::format(R"({{"ok":false,"error":{}}})",
                                              platform::JsonQuote(parsed.error().Text())));
        }
        // One object and a list of them are handled alike from here on.
        std::vector<platform::JsonValue> items;
        if (auto list = parsed->Root().Array()) {
            for (const platform::JsonValue item : *list) {
                items.push_back(item);
            }
        } else {
            items.push_back(parsed->Root());
        }
        if (path == "/_control/updates") {
            std::string ids;
            for (const platform::JsonValue& item : items) {
                if (!item.Object()) {
                    return jsonReply(400, R"({"ok":false,"error":"an update is an object"})");
                }
                ids.append(ids.empty() ? "" : ",")
                    .append(std::to_string(PushUpdate(item.Serialize())));
            }
            return jsonReply(200, fmt::format(R"({{"ids":[{}]}})", ids));
        }
        // All scripts are converted first and then queued under one lock, so a bad one leaves the
        // queue untouched and no call can see half of the list.
        std::vector<std::pair<std::string, Answer>> parsed_scripts;
        for (const platform::JsonValue& item : items) {
            auto object = item.Object();
            if (!object) {
                return jsonReply(400, R"({"ok":false,"error":"a script is an object"})");
            }
            auto script = scriptFromJson(*object);
            if (!script) {
                return jsonReply(400, fmt::format(R"({{"ok":false,"error":{}}})",
                                                  platform::JsonQuote(script.error().Text())));
            }
            parsed_scripts.push_back(std::move(*script));
        }
        {
            std::lock_guard lock(mutex);
            for (auto& script : parsed_scripts) {
                scripts.push_back(std::move(script));
            }
        }
        return jsonReply(200, R"({"ok":true})");
    }

    std::string callsJson(std::string_view method) {
        platform::JsonWriter writer;
        writer.BeginObject().Key("calls").BeginArray();
        // Held until the text is complete, so the list is a single snapshot. The times are
        // milliseconds since the fake was created, and a body that was not JSON shows as null.
        std::lock_guard lock(mutex);
        for (const Call& call : calls) {
            if (!method.empty() && call.method != method) {
                continue;
            }
            writer.BeginObject().Key("method").String(call.method).Key("token").String(call.token);
            writer.Key("params");
            if (call.params) {
                writer.Raw(call.params->Root().Serialize());
            } else {
                writer.Null();
            }
            writer.Key("at_ms").Int(
                std::chrono::duration_cast<std::chrono::milliseconds>(call.at - started).count());
            writer.EndObject();
        }
        writer.EndArray().EndObject();
        return writer.Take();
    }

    void Reset() {
        // The id counters, the connection and conflict counts and the idle limit are left as they
        // are, so update ids go on rising after a reset.
        std::lock_guard lock(mutex);
        scripts.clear();
        calls.clear();
        updates.clear();
    }

    int listen_fd = -1;
    int port = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::thread acceptor;

    // Guards everything below and wakes waiting answers, long polls and WaitForCalls.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopped = false;
    std::vector<Call> calls;
    std::deque<std::pair<std::string, Answer>> scripts;
    std::deque<std::pair<std::int64_t, std::string>> updates;  // by update_id
    std::int64_t next_update = 1;
    std::int64_t next_message = 1;
    // The newest getUpdates of each token, and the older ones it ended.
    std::map<std::string, std::uint64_t> poll_generation;
    std::size_t conflicts = 0;
    std::size_t accepted = 0;
    // Atomic because connection threads read it without taking the mutex.
    std::atomic<std::chrono::milliseconds> idle_close{std::chrono::milliseconds(0)};

    std::mutex connections_mutex;
    std::list<Connection> connections;
};

platform::Result<std::unique_ptr<FakeBot>> FakeBot::Start(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return platform::Error::New("fakebot: socket failed");
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof address;
    // The steps run in this order and stop at the first failure. With port 0 the system picks a
    // free port, and getsockname writes the chosen one back into address.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 512) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, as close may overwrite errno.
        const int saved = errno;
        ::close(fd);
        return platform::Error::New(
            fmt::format("fakebot: listen on 127.0.0.1:{}: errno {}", port, saved));
    }
    auto impl = std::make_unique<Impl>();
    // From here the descriptor belongs to impl, whose Stop closes it. The port is also stored
    // before the threads start, so Port and BaseURL can read it without a lock.
    impl->listen_fd = fd;
    impl->port = ntohs(address.sin_port);
    impl->Serve();
    return std::unique_ptr<FakeBot>(new FakeBot(std::move(impl)));
}

FakeBot::FakeBot(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeBot::~FakeBot() { Stop(); }

void FakeBot::Stop() { impl_->Stop(); }

int FakeBot::Port() const { return impl_->port; }

std::string FakeBot::BaseURL() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void FakeBot::Script(std::string method, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.emplace_back(std::move(method), std::move(answer));
}

std::int64_t FakeBot::PushUpdate(std::string_view update_json) {
    return impl_->PushUpdate(update_json);
}

// Returns a copy made under the lock, so the caller can go through it while further calls arrive.
std::vector<Call> FakeBot::Calls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls;
}

// The name is compared literally; "*" has no special meaning here, unlike in WaitForCalls and
// Script.
std::vector<Call> FakeBot::Calls(std::string_view method) const {
    std::vector<Call> out;
    std::lock_guard lock(impl_->mutex);
    for (const Call& call : impl_->calls) {
        if (call.method == method) {
            out.push_back(call);
        }
    }
    return out;
}

bool FakeBot::WaitForCalls(std::string_view method,
                           std::size_t count,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Calls recorded before the wait began count too, and more than count is also a success. When
    // the time runs out, the result is whether the condition holds at that moment.
    return impl_->changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(
                   std::count_if(impl_->calls.begin(), impl_->calls.end(), [&](const Call& call) {
                       return method == "*" || call.method == method;
                   })) >= count;
    });
}

std::size_t FakeBot::Connections() const {
    std::lock_guard lock(impl_->mutex);
    // A running total that includes connections closed since, which lets a test tell whether a
    // client reused one.
    return impl_->accepted;
}

std::size_t FakeBot::Conflicts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->conflicts;
}

void FakeBot::Reset() { impl_->Reset(); }

void FakeBot::SetIdleClose(std::chrono::milliseconds idle) {
    // A wait already under way keeps the limit it started with; the new one applies from a
    // connection's next wait.
    impl_->idle_close.store(idle, std::memory_order_relaxed);
}

}  // namespace telvora::fakebot
