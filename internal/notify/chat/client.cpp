// The Bot API over libcurl: a pool of easy handles, each keeping its own connection alive between
// calls, with TLS sessions and DNS answers shared among them.
//
// Connections are not put in the share: libcurl does not support a shared connection cache used
// by concurrent threads (a known bug up to the version Debian 12 ships). A thread takes an idle
// handle, which still holds its open connection, and gives it back when done, so a pool of N
// handles keeps N warm connections without two threads ever touching the same one.

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "internal/notify/chat/chat.h"
#include "internal/notify/chat/transport.h"

namespace telvora::chat {

namespace {

// Handles beyond this many idle ones are closed when given back.
constexpr std::size_t kMaxIdleHandles = 16;

constexpr std::string_view kDefaultBaseURL = "https://api.telegram.org";

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trimSlashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    return std::string(url);
}

}  // namespace

struct Client::Impl {
    explicit Impl(ClientOptions opts) : options(std::move(opts)) {
        initCurlOnce();
        options.base_url = trimSlashes(options.base_url);
        share = curl_share_init();
        if (share == nullptr) {
            throw std::runtime_error("chat: curl_share_init failed");
        }
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        headers = curl_slist_append(headers, "Content-Type: application/json");
        // No "Expect: 100-continue" pause before larger bodies.
        headers = curl_slist_append(headers, "Expect:");
    }

    ~Impl() {
        for (CURL* handle : idle) {
            curl_easy_cleanup(handle);
        }
        curl_share_cleanup(share);
        curl_slist_free_all(headers);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
    }

    // The most recently used idle handle (its connection is the likeliest to be alive), or a new
    // one.
    CURL* Take() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }

    void Give(CURL* handle) {
        {
            std::lock_guard lock(pool_mutex);
            if (idle.size() < kMaxIdleHandles) {
                idle.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }

    ClientOptions options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    curl_slist* headers = nullptr;
    std::mutex pool_mutex;
    std::vector<CURL*> idle;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

const ClientOptions& Client::Options() const { return impl_->options; }

std::string BaseURLFromEnv() {
    const char* value = std::getenv("TELVORA_TELEGRAM_API");
    if (value == nullptr || *value == '\0') {
        return std::string(kDefaultBaseURL);
    }
    return trimSlashes(value);
}

std::shared_ptr<Client> DefaultClient() {
    // Never destroyed: a task still sending while the process exits must not find it gone.
    static const auto* client = new std::shared_ptr<Client>(
        std::make_shared<Client>(ClientOptions{.base_url = BaseURLFromEnv()}));
    return *client;
}

namespace detail {

namespace {

// The cause of every request that could not be built: the library's own error would name the
// address, and the address holds the token.
constexpr std::string_view kInvalidRequest = "pedido inválido a la API de Telegram";

struct Transfer {
    const platform::Context* ctx = nullptr;
    std::string body;
    bool over_limit = false;
    // Whether libcurl may send the request a second time within one call (see startAttempt).
    bool repeatable = false;
    int attempts = 0;
    bool repeat_refused = false;
};

// Methods that only read: sending one of them twice changes nothing at Telegram.
bool readOnly(std::string_view method) { return method == "getMe" || method == "getUpdates"; }

// Called by libcurl each time it is about to send the request on a connection. When a reused
// connection closes without an answer, libcurl sends the same request again on a new one by
// itself; Telegram (or a proxy before it) may have acted on the first copy, so a message would
// reach the chat twice. A second attempt of a call that changes something is refused: the call
// fails as having no answer, and whether and when to send again is the caller's decision.
int startAttempt(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    if (++transfer->attempts > 1 && !transfer->repeatable) {
        transfer->repeat_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::size_t room = kMaxBody - transfer->body.size();
    if (bytes > room) {
        // Keep what fits and stop the transfer: an answer is never read without bound.
        transfer->body.append(data, room);
        transfer->over_limit = true;
        return 0;
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// Polled by libcurl while it waits (about once a second when idle), so a cancelled context ends
// even a long poll promptly.
int checkCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

std::string_view errnoText(long os_errno) {
    switch (os_errno) {
        case ECONNREFUSED:
            return "connection refused";
        case ECONNRESET:
            return "connection reset by peer";
        case ECONNABORTED:
            return "connection aborted";
        case ETIMEDOUT:
            return "connection timed out";
        case ENETUNREACH:
            return "network is unreachable";
        case EHOSTUNREACH:
            return "no route to host";
        case EPIPE:
            return "broken pipe";
        case EADDRNOTAVAIL:
            return "cannot assign requested address";
        default:
            return {};
    }
}

std::string withErrno(std::string_view what, long os_errno) {
    const std::string_view detail = errnoText(os_errno);
    if (detail.empty()) {
        return std::string(what);
    }
    return fmt::format("{}: {}", what, detail);
}

// What went wrong, in our words, from the code alone: libcurl's own texts and error buffer can
// carry the address.
std::string transportText(CURLcode code, long os_errno) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "lookup: no such host";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "proxy lookup: no such host";
        case CURLE_COULDNT_CONNECT: {
            const std::string_view detail = errnoText(os_errno);
            return detail.empty() ? "could not connect" : std::string(detail);
        }
        case CURLE_GOT_NOTHING:
            return "connection closed without an answer";
        case CURLE_SEND_ERROR:
            return withErrno("write", os_errno);
        case CURLE_RECV_ERROR:
            return withErrno("read", os_errno);
        case CURLE_PARTIAL_FILE:
            return "answer cut short";
        case CURLE_SSL_CONNECT_ERROR:
            return "tls handshake failed";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "tls: certificate not trusted";
        case CURLE_SSL_CACERT_BADFILE:
            return "tls: cannot read the trusted certificates";
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
            return "malformed HTTP answer";
        case CURLE_OUT_OF_MEMORY:
            return "out of memory";
        default:
            return fmt::format("transport error {}", static_cast<int>(code));
    }
}

Error noAnswer(platform::Error cause) {
    Error error;
    error.Status = 0;
    error.Cause = std::move(cause);
    return error;
}

Error deadlineExceeded() { return noAnswer(platform::Wrap("Post", platform::ErrDeadlineExceeded)); }

// The end of the call's context, as the cause of a failed call: its deadline, or a cancellation.
Error contextEnded(const platform::Context& ctx) {
    const auto deadline = ctx.Deadline();
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        return deadlineExceeded();
    }
    return noAnswer(platform::Wrap("Post", platform::ErrCanceled));
}

// A token that would change the address's shape (or cannot be part of one) makes no request.
bool usableInPath(std::string_view token) {
    for (const char c : token) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '/' || c == '?' || c == '#') {
            return false;
        }
    }
    return true;
}

class HandleLease {
public:
    HandleLease(Client::Impl& pool) : pool_(pool), handle_(pool.Take()) {}
    ~HandleLease() {
        if (handle_ != nullptr) {
            curl_easy_reset(handle_);
            pool_.Give(handle_);
        }
    }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;
    CURL* get() const { return handle_; }

private:
    Client::Impl& pool_;
    CURL* handle_;
};

}  // namespace

Result<HttpAnswer> Post(Client::Impl& client,
                        const platform::Context& caller_ctx,
                        std::string_view token,
                        std::string_view method,
                        std::string_view json) {
    // The caller's deadline stands; without one, this call gets the client's own bound.
    const platform::Context ctx =
        caller_ctx.Deadline() ? caller_ctx : caller_ctx.WithTimeout(client.options.timeout);
    if (ctx.Done()) {
        return contextEnded(ctx);
    }
    if (!usableInPath(token) || !usableInPath(method)) {
        return noAnswer(platform::Error::New(std::string(kInvalidRequest)));
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        *ctx.Deadline() - std::chrono::steady_clock::now());

    HandleLease lease(client);
    CURL* handle = lease.get();
    if (handle == nullptr) {
        return noAnswer(platform::Error::New(std::string(kInvalidRequest)));
    }
    const std::string url = fmt::format("{}/bot{}/{}", client.options.base_url, token, method);
    Transfer transfer;
    transfer.ctx = &ctx;
    transfer.repeatable = readOnly(method);

    bool set = true;
    const auto option = [&](CURLoption name, auto value) {
        set = set && curl_easy_setopt(handle, name, value) == CURLE_OK;
    };
    option(CURLOPT_URL, url.c_str());
    option(CURLOPT_PROTOCOLS_STR, "http,https");
    option(CURLOPT_SHARE, client.share);
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_POST, 1L);
    option(CURLOPT_POSTFIELDS, json.data());
    option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
    option(CURLOPT_HTTPHEADER, client.headers);
    option(CURLOPT_USERAGENT, "telvora");
    option(CURLOPT_WRITEFUNCTION, &writeBody);
    option(CURLOPT_WRITEDATA, &transfer);
    option(CURLOPT_NOPROGRESS, 0L);
    option(CURLOPT_XFERINFOFUNCTION, &checkCancelled);
    option(CURLOPT_XFERINFODATA, &transfer);
    option(CURLOPT_PREREQFUNCTION, &startAttempt);
    option(CURLOPT_PREREQDATA, &transfer);
    option(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, remaining.count())));
    option(CURLOPT_TCP_KEEPALIVE, 1L);
    if (!client.options.reuse_connections) {
        option(CURLOPT_FRESH_CONNECT, 1L);
        option(CURLOPT_FORBID_REUSE, 1L);
    }
    if (!set) {
        return noAnswer(platform::Error::New(std::string(kInvalidRequest)));
    }

    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.over_limit && status > 0)) {
        return HttpAnswer{static_cast<int>(status), std::move(transfer.body)};
    }
    if (transfer.repeat_refused) {
        return noAnswer(platform::Error::New("Post: " + transportText(CURLE_GOT_NOTHING, 0)));
    }
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            // libcurl's bound is the context's deadline, rounded down to the millisecond.
            return deadlineExceeded();
        case CURLE_ABORTED_BY_CALLBACK:
            return contextEnded(ctx);
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_FAILED_INIT:
            return noAnswer(platform::Error::New(std::string(kInvalidRequest)));
        default:
            break;
    }
    long os_errno = 0;
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
    return noAnswer(platform::Error::New("Post: " + transportText(code, os_errno)));
}

}  // namespace detail

}  // namespace telvora::chat
