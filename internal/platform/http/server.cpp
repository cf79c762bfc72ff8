// The one file that speaks Beast and Asio. Sockets are read and written only on the I/O threads;
// handlers run on the worker pool (or inline when registered so) and see plain Request/Response.
#include "internal/platform/http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/cpus.h"
#include "internal/platform/http/compress.h"
#include "internal/platform/http/worker_pool.h"

namespace telvora::platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// The TLS 1.2 suites offered, best first: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305,
// for ECDSA and RSA certificates alike.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// A keep-alive connection whose handler left at most this much body unread is drained and
// reused; a larger remainder closes the connection instead of reading it.
constexpr std::uint64_t kMaxDrain = 256 * 1024;
// After an answer that closes the connection with request bytes still unread, the rest is read
// and dropped for this long (and up to this much), so the client sees the answer and not a reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kMaxLinger = 16 * 1024 * 1024;
// The first read of a request; the buffer grows as the headers need.
constexpr std::size_t kFirstRead = 512;
constexpr std::size_t kWarmWorkers = 4;

const platform::Error ErrBodyTimeout = platform::Error::Sentinel("http: read body: i/o timeout");
const platform::Error ErrConnectionClosed =
    platform::Error::Sentinel("http: read body: connection closed");
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

std::string errnoText(int err) { return lowerFirst(std::system_category().message(err)); }

// The Date header, formatted once a second per thread (names fixed, whatever the locale).
std::string_view httpDate() {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t cached = 0;
    thread_local std::array<char, 40> text{};
    thread_local int size = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cached) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        size = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                             kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                             utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
        cached = now;
    }
    return {text.data(), static_cast<std::size_t>(size)};
}

void appendSanitized(std::string& out, std::string_view value) {
    // A CR or LF in a value would let it start a header of its own.
    for (const char c : value) {
        out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
}

std::string_view toView(boost::beast::string_view text) { return {text.data(), text.size()}; }
std::string toString(boost::beast::string_view text) { return {text.data(), text.size()}; }

bool bodyless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

std::string formatPeer(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    const std::string port = std::to_string(endpoint.port());
    if (address.is_v6()) {
        return "[" + address.to_string() + "]:" + port;
    }
    return address.to_string() + ":" + port;
}

bool isParseError(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

std::string_view trimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The only transfer coding understood is "chunked" alone. A body framed by anything else (another
// coding, a list that does not end in chunked, any coding at all on HTTP/1.0) has a length this
// server and a proxy in front of it might read differently, which is how requests are smuggled
// past the proxy; such a request is refused and its connection closed.
bool unsupportedFraming(const bhttp::request_parser<bhttp::string_body>::value_type& message,
                        int version) {
    bool present = false;
    int codings = 0;
    bool only_chunked = true;
    for (const auto& field : message) {
        if (field.name() != bhttp::field::transfer_encoding) {
            continue;
        }
        present = true;
        std::string_view rest = toView(field.value());
        for (;;) {
            const auto comma = rest.find(',');
            const std::string_view coding = trimSpaces(rest.substr(0, comma));
            if (!coding.empty()) {
                ++codings;
                only_chunked = only_chunked && EqualFold(coding, "chunked");
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return present && (version == 10 || codings != 1 || !only_chunked);
}

// Every connection holds a descriptor; the usual soft limit (1024) would refuse connections long
// before memory or the threads run out.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

class ConnectionBase {
public:
    virtual ~ConnectionBase() = default;
    virtual asio::io_context& Context() = 0;
    // Both run on the connection's own I/O thread.
    virtual void CloseIfIdle() = 0;
    virtual void Abort() = 0;
};

}  // namespace

std::size_t DefaultMaxWorkers(int cpus) {
    return static_cast<std::size_t>(std::clamp(32 * cpus, 64, 512));
}

struct Server::Impl {
    Impl(Router router_in, ServerOptions options_in)
        : router(std::move(router_in)), options(options_in) {
        int threads = options.io_threads;
        if (threads <= 0) {
            threads = std::clamp(platform::UsableCpus(), 1, 2);
        }
        for (int index = 0; index < threads; ++index) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
        }
        pool = std::make_unique<WorkerPool>(options.max_workers, kWarmWorkers);
    }

    platform::Status start(Listener listener);
    void accept();
    void stopAccepting();
    std::vector<std::shared_ptr<ConnectionBase>> liveConnections();
    void stop();

    void registerConnection(const std::shared_ptr<ConnectionBase>& connection) {
        std::lock_guard lock(connections_mu);
        connections.emplace(connection.get(), connection);
    }
    void unregisterConnection(ConnectionBase* connection) {
        std::lock_guard lock(connections_mu);
        connections.erase(connection);
        if (connections.empty()) {
            connections_done.notify_all();
        }
    }

    const Router router;
    const ServerOptions options;
    // Request contexts derive from it; cancelled when shutdown gives up waiting.
    platform::CancelSource cancel;
    std::atomic<bool> shutting_down{false};
    // Memory held by bodies read ahead, over every connection.
    std::atomic<std::size_t> read_ahead_bytes{0};

    // Declared before the I/O contexts: connections destroyed with a context unregister here.
    std::mutex connections_mu;
    std::condition_variable connections_done;
    std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> connections;

    std::unique_ptr<asio::ssl::context> tls;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> accept_retry;
    std::chrono::milliseconds accept_backoff{0};
    std::size_t next_context = 0;
    std::unique_ptr<WorkerPool> pool;
    bool started = false;
    bool stopped = false;
};

namespace {

template <class Stream>
class Connection final : public ConnectionBase,
                         public BodySource,
                         public std::enable_shared_from_this<Connection<Stream>> {
public:
    static constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;

    Connection(Server::Impl& server, asio::io_context& context, Stream stream, std::string peer)
        : server_(server),
          context_(context),
          stream_(std::move(stream)),
          timer_(context),
          buffer_(server.options.max_header_bytes + 4096),
          cancel_(server.cancel.context()),
          peer_(std::move(peer)) {}

    ~Connection() override {
        releaseBody();
        cancel_.Cancel();
        server_.unregisterConnection(this);
    }

    asio::io_context& Context() override { return context_; }

    void Start() {
        request_start_ = SteadyClock::now();
        if constexpr (kTLS) {
            phase_ = Phase::kHandshake;
            armTimer(request_start_ + server_.options.read_header_timeout);
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](error_code ec) {
                                        self->timer_.cancel();
                                        if (ec) {
                                            self->finish();
                                            return;
                                        }
                                        self->readRequest();
                                    });
        } else {
            readRequest();
        }
    }

    void CloseIfIdle() override {
        if (phase_ == Phase::kHandshake || phase_ == Phase::kIdle) {
            finish();
        }
    }

    void Abort() override { finish(); }

    // Runs on the handler's thread: the read itself is done by the I/O thread.
    platform::Result<std::string> Read(std::size_t limit) override {
        if (context_.get_executor().running_in_this_thread()) {
            // An inline handler cannot wait for the I/O thread it runs on: it gets a body that
            // was read ahead, and nothing more.
            if (body_ == Body::kUnread || body_ == Body::kReading) {
                return platform::Error::New(
                    "http: an inline handler cannot wait for the request body");
            }
            return takeBody(limit);
        }
        auto promise = std::make_shared<std::promise<platform::Result<std::string>>>();
        auto future = promise->get_future();
        asio::post(context_, [self = this->shared_from_this(), limit, promise]() mutable {
            self->startBodyRead(limit, std::move(promise));
        });
        try {
            return future.get();
        } catch (const std::future_error&) {
            // The I/O thread dropped the read unanswered: the server is stopping.
            return ErrConnectionClosed;
        }
    }

    // Called on the I/O thread by a screen, or by the handler before it reads: neither races
    // with a read in progress.
    bool AtHand() const override { return body_ != Body::kUnread && body_ != Body::kReading; }

private:
    enum class Phase { kHandshake, kIdle, kHeader, kBody, kHandling, kWriting, kClosing, kClosed };
    // kNone: no body, or handed to the handler; kBuffered: read ahead whole, not yet handed over;
    // kUnread: (the rest) still on the wire; kReading: being read for the handler; kBroken: the
    // body could not be read, and the connection ends after the answer.
    enum class Body { kNone, kBuffered, kUnread, kReading, kBroken };
    using Promise = std::shared_ptr<std::promise<platform::Result<std::string>>>;

    tcp::socket& socket() {
        if constexpr (kTLS) {
            return stream_.next_layer();
        } else {
            return stream_;
        }
    }

    void armTimer(SteadyClock::time_point deadline) {
        timer_.expires_at(deadline);
        timer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (ec || self->phase_ == Phase::kClosed ||
                self->timer_.expiry() > SteadyClock::now()) {
                return;
            }
            self->onTimeout();
        });
    }

    void onTimeout() {
        timed_out_ = true;
        if (phase_ == Phase::kBody || phase_ == Phase::kHandling) {
            // A body read ran out of time: fail the read, but let the handler still answer.
            if (phase_ == Phase::kBody || body_ == Body::kReading) {
                error_code ignored;
                socket().cancel(ignored);
            }
            return;
        }
        if (phase_ != Phase::kWriting) {
            finish();
        }
    }

    void readRequest() {
        if (server_.shutting_down.load(std::memory_order_acquire)) {
            finish();
            return;
        }
        phase_ = Phase::kIdle;
        if (buffer_.size() > 0) {
            readHeader(SteadyClock::now());
            return;
        }
        // A new connection's first request gets the header time-out from the connection's start;
        // later ones wait up to the idle time-out for their first byte.
        armTimer(first_request_ ? request_start_ + server_.options.read_header_timeout
                                : SteadyClock::now() + server_.options.idle_timeout);
        stream_.async_read_some(buffer_.prepare(kFirstRead), [self = this->shared_from_this()](
                                                                 error_code ec, std::size_t size) {
            if (ec) {
                self->finish();
                return;
            }
            self->buffer_.commit(size);
            self->readHeader(self->first_request_ ? self->request_start_ : SteadyClock::now());
        });
    }

    void readHeader(SteadyClock::time_point start) {
        phase_ = Phase::kHeader;
        request_start_ = start;
        armTimer(start + server_.options.read_header_timeout);
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
        // Body limits are the handler's, checked when it reads the body.
        parser_->body_limit(boost::none);
        bhttp::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(error_code ec) {
        timer_.cancel();
        if (phase_ == Phase::kClosed) {
            return;
        }
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
            refuse(431, "431 Request Header Fields Too Large");
            return;
        }
        if (ec == bhttp::error::bad_version && otherVersion()) {
            refuse(505, "505 HTTP Version Not Supported");
            return;
        }
        if (ec && isParseError(ec)) {
            refuse(400, "400 Bad Request");
            return;
        }
        if (ec) {
            finish();
            return;
        }
        auto& message = parser_->get();
        const int version = static_cast<int>(message.version());
        if (version != 10 && version != 11) {
            refuse(505, "505 HTTP Version Not Supported");
            return;
        }
        if (version == 11 && message.find(bhttp::field::host) == message.end()) {
            refuse(400, "400 Bad Request: missing required Host header");
            return;
        }
        // Two Host lines name two targets; a proxy in front may route by one and this server
        // judge the origin by the other, so the request is refused whatever the version.
        if (message.count(bhttp::field::host) > 1) {
            refuse(400, "400 Bad Request: duplicate Host header");
            return;
        }
        if (unsupportedFraming(message, version)) {
            refuse(400, "400 Bad Request: unsupported transfer encoding");
            return;
        }

        version_ = version;
        req_.SetMethod(toString(message.method_string()));
        req_.SetTarget(toView(message.target()));
        req_.SetVersion(version);
        for (const auto& field : message) {
            req_.AddHeader(toString(field.name_string()), toString(field.value()));
        }
        req_.SetRemoteAddr(peer_);
        req_.SetTLS(kTLS);
        req_.SetContext(cancel_.context());
        body_ = parser_->is_done() ? Body::kNone : Body::kUnread;
        body_error_.reset();
        if (body_ == Body::kUnread) {
            // Not owning: the connection outlives the handler, whose task holds it.
            req_.SetBodySource(std::shared_ptr<BodySource>(std::shared_ptr<BodySource>(), this));
        }
        keep_alive_ = parser_->keep_alive();
        expect_continue_ =
            version == 11 && EqualFold(toView(message[bhttp::field::expect]), "100-continue");
        continue_sent_ = false;
        timed_out_ = false;
        head_request_ = message.method() == bhttp::verb::head;
        ++exchange_;

        const Router::Route& route = server_.router.Match(req_);
        if (body_ == Body::kUnread) {
            const auto length = parser_->content_length();
            if (!length || *length <= route.read_ahead) {
                readAhead(route);
                return;
            }
        }
        dispatch(route);
    }

    // True when the request line that failed to parse is well formed but names a version other
    // than 1.x ("HTTP/2.0"); one that is malformed (a bare LF ending it, say) is a bad request.
    bool otherVersion() const {
        const auto data = buffer_.data();
        const std::string_view pending(static_cast<const char*>(data.data()), data.size());
        const auto end = pending.find("\r\n");
        const auto bare = pending.find('\n');
        if (end == std::string_view::npos || bare < end) {
            return false;
        }
        const std::string_view line = pending.substr(0, end);
        const std::string_view version = line.substr(line.rfind(' ') + 1);
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) &&
               version[6] == '.' && digit(version[7]);
    }

    // Reads the body, up to the route's read-ahead, before the handler is called: waiting on a
    // slow client costs this thread nothing, where a worker would be held for the whole upload.
    void readAhead(const Router::Route& route) {
        phase_ = Phase::kBody;
        parser_->body_limit(boost::none);
        armTimer(request_start_ + server_.options.read_timeout);
        if (expect_continue_) {
            continue_sent_ = true;
            asio::async_write(
                stream_, asio::buffer(kContinue.data(), kContinue.size()),
                [self = this->shared_from_this(), &route](error_code ec, std::size_t) {
                    if (self->phase_ == Phase::kClosed) {
                        return;
                    }
                    if (ec) {
                        self->finish();
                        return;
                    }
                    self->readAheadSome(route);
                });
            return;
        }
        readAheadSome(route);
    }

    void readAheadSome(const Router::Route& route) {
        bhttp::async_read_some(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this(), &route](error_code ec, std::size_t) {
                if (self->phase_ == Phase::kClosed) {
                    return;
                }
                const bool within_budget = self->chargeBody();
                if (!ec && !self->parser_->is_done() && within_budget &&
                    self->parser_->get().body().size() <= route.read_ahead) {
                    self->readAheadSome(route);
                    return;
                }
                self->timer_.cancel();
                if (!ec) {
                    // Past the read-ahead (a long chunked body), or when bodies read ahead hold
                    // too much memory already, the rest waits for the handler.
                    self->body_ = self->parser_->is_done() ? Body::kBuffered : Body::kUnread;
                } else if (self->timed_out_) {
                    self->body_ = Body::kBroken;
                    self->body_error_ = ErrBodyTimeout;
                } else if (isParseError(ec)) {
                    self->body_ = Body::kBroken;
                    self->body_error_ = platform::Error::New("http: read body: " + ec.message());
                } else {
                    // The client went away before its request was complete: no one to answer.
                    self->finish();
                    return;
                }
                self->dispatch(route);
            });
    }

    // Counts the body read ahead so far in the server's total; false once that is over its cap.
    bool chargeBody() {
        const std::size_t size = parser_->get().body().size();
        const std::size_t total =
            server_.read_ahead_bytes.fetch_add(size - charged_, std::memory_order_relaxed) + size -
            charged_;
        charged_ = size;
        return total <= server_.options.max_read_ahead_bytes;
    }

    void releaseBody() {
        server_.read_ahead_bytes.fetch_sub(charged_, std::memory_order_relaxed);
        charged_ = 0;
    }

    void dispatch(const Router::Route& route) {
        phase_ = Phase::kHandling;
        if (server_.options.handler_timeout > std::chrono::milliseconds::zero()) {
            req_.SetContext(cancel_.context().WithTimeout(server_.options.handler_timeout));
        }
        if (route.runs_inline) {
            runHandler(route.handler);
            finishExchange();
            return;
        }
        if (route.screen && runScreen(route.screen)) {
            finishExchange();
            return;
        }
        if (body_ == Body::kNone || body_ == Body::kBuffered) {
            watchPeer();
        }
        server_.pool->Submit([self = this->shared_from_this(), &handler = route.handler] {
            self->runHandler(handler);
            asio::post(self->context_, [self] { self->finishExchange(); });
        });
    }

    void runHandler(const Handler& handler) {
        guarded([&] { handler(req_, resp_); });
        compress();
    }

    // True when the screen answered (a failure is answered 500).
    bool runScreen(const Screen& screen) {
        bool answered = true;
        guarded([&] { answered = screen(req_, resp_); });
        if (answered) {
            compress();
        }
        return answered;
    }

    // Runs a handler's step; an exception is answered 500.
    template <class Step>
    void guarded(Step&& step) {
        try {
            step();
        } catch (const std::exception& failure) {
            handlerFailed(failure.what());
        } catch (...) {
            handlerFailed("excepción desconocida");
        }
    }

    // On the handler's own thread: a handler's large answer never holds an I/O thread, and a
    // screen's answers are small.
    void compress() {
        try {
            CompressResponse(req_, resp_);
        } catch (const std::bad_alloc&) {
            // Sent as it is.
        }
    }

    void handlerFailed(const char* what) {
        std::fprintf(stderr, "aviso: http: excepción atendiendo %s %s: %s\n", req_.Method().c_str(),
                     req_.Path().c_str(), what);
        resp_ = Response();
        Error(resp_, 500, "error interno");
    }

    // While a handler runs with the body fully read, a readable socket with nothing to read means
    // the client has gone: its context is cancelled so database work can stop early.
    void watchPeer() {
        watching_ = true;
        socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this(),
                                                     exchange = exchange_](error_code ec) {
            if (exchange != self->exchange_ || !self->watching_) {
                return;
            }
            self->watching_ = false;
            if (ec || self->phase_ != Phase::kHandling) {
                return;
            }
            char byte;
            const ssize_t size =
                ::recv(self->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (size == 0 || (size < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                self->cancel_.Cancel();
            } else if (size < 0) {
                self->watchPeer();
            }
            // Data waiting is the next pipelined request: nothing more to watch.
        });
    }

    void stopWatching() {
        if (watching_) {
            watching_ = false;
            error_code ignored;
            socket().cancel(ignored);
        }
    }

    // The body as it stands when nothing more is to be read from the wire.
    platform::Result<std::string> takeBody(std::size_t limit) {
        if (body_error_) {
            return *body_error_;
        }
        if (phase_ == Phase::kClosed || body_ == Body::kBroken) {
            return ErrConnectionClosed;
        }
        if (body_ != Body::kBuffered) {
            return std::string();
        }
        body_ = Body::kNone;
        std::string& body = parser_->get().body();
        if (body.size() > limit) {
            return ErrBodyTooLarge;
        }
        return std::move(body);
    }

    void startBodyRead(std::size_t limit, Promise promise) {
        if (phase_ == Phase::kClosed || body_ != Body::kUnread) {
            promise->set_value(takeBody(limit));
            return;
        }
        // A declared length over the limit is refused before any of it is read (or asked for).
        const std::size_t already = parser_->get().body().size();
        if (const auto length = parser_->content_length();
            (length && *length > limit) || already > limit) {
            promise->set_value(ErrBodyTooLarge);
            return;
        }
        // The parser's limit counts what is still to come.
        parser_->body_limit(static_cast<std::uint64_t>(limit - already));
        body_ = Body::kReading;
        if (expect_continue_ && !continue_sent_) {
            continue_sent_ = true;
            asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                              [self = this->shared_from_this(), promise = std::move(promise)](
                                  error_code ec, std::size_t) mutable {
                                  if (ec) {
                                      self->body_ = Body::kBroken;
                                      promise->set_value(ErrConnectionClosed);
                                      return;
                                  }
                                  self->readBody(std::move(promise));
                              });
            return;
        }
        readBody(std::move(promise));
    }

    void readBody(Promise promise) {
        const auto deadline = request_start_ + server_.options.read_timeout;
        if (SteadyClock::now() >= deadline) {
            body_ = Body::kBroken;
            promise->set_value(ErrBodyTimeout);
            return;
        }
        armTimer(deadline);
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = this->shared_from_this(), promise = std::move(promise)](
                              error_code ec, std::size_t) {
                              self->timer_.cancel();
                              if (ec) {
                                  self->body_ = Body::kBroken;
                                  if (ec == bhttp::error::body_limit) {
                                      promise->set_value(ErrBodyTooLarge);
                                  } else if (self->timed_out_) {
                                      promise->set_value(ErrBodyTimeout);
                                  } else {
                                      promise->set_value(
                                          platform::Error::New("http: read body: " + ec.message()));
                                  }
                                  return;
                              }
                              self->body_ = Body::kNone;
                              promise->set_value(std::move(self->parser_->get().body()));
                              self->watchPeer();
                          });
    }

    // Back on the I/O thread after the handler: settle the unread body, then answer.
    void finishExchange() {
        stopWatching();
        if (phase_ == Phase::kClosed) {
            return;
        }
        bool close = !keep_alive_ || server_.shutting_down.load(std::memory_order_acquire) ||
                     body_ == Body::kBroken;
        if (!close && body_ == Body::kUnread) {
            const auto length = parser_->content_length();
            // A client waiting for "100 Continue" has not sent the body; one too large to drain
            // is not worth reading. Either way the connection ends after the answer.
            if ((expect_continue_ && !continue_sent_) || !length || *length > kMaxDrain) {
                close = true;
            } else {
                drainThenAnswer();
                return;
            }
        }
        writeResponse(close);
    }

    void drainThenAnswer() {
        const auto deadline = request_start_ + server_.options.read_timeout;
        if (SteadyClock::now() >= deadline) {
            writeResponse(true);
            return;
        }
        body_ = Body::kReading;
        parser_->body_limit(kMaxDrain);
        armTimer(deadline);
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](error_code ec, std::size_t) {
                              self->timer_.cancel();
                              if (self->phase_ == Phase::kClosed) {
                                  return;
                              }
                              self->body_ = ec ? Body::kBroken : Body::kNone;
                              self->writeResponse(static_cast<bool>(ec));
                          });
    }

    // Answers a request that never reached a handler, and closes.
    void refuse(int status, std::string_view text) {
        resp_ = Response();
        Error(resp_, status, text);
        head_request_ = false;
        version_ = 11;
        body_ = Body::kBroken;
        writeResponse(true);
    }

    void writeResponse(bool close) {
        phase_ = Phase::kWriting;
        close_after_ = close;
        int status = resp_.Status();
        if (status < 100 || status > 999) {
            status = 500;
        }
        head_.clear();
        head_.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
        const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
        if (toView(reason) == "<unknown-status>") {
            head_.append("status code ").append(std::to_string(status));
        } else {
            head_.append(toView(reason));
        }
        head_.append("\r\n");
        bool has_date = false;
        for (const auto& [name, value] : resp_.Headers()) {
            if (EqualFold(name, "Content-Length") || EqualFold(name, "Connection") ||
                EqualFold(name, "Transfer-Encoding")) {
                continue;
            }
            has_date = has_date || EqualFold(name, "Date");
            appendSanitized(head_, name);
            head_.append(": ");
            appendSanitized(head_, value);
            head_.append("\r\n");
        }
        const bool no_body = bodyless(status);
        if (!no_body) {
            head_.append("Content-Length: ")
                .append(std::to_string(resp_.Body().size()))
                .append("\r\n");
        }
        if (!has_date) {
            head_.append("Date: ").append(httpDate()).append("\r\n");
        }
        if (close) {
            head_.append("Connection: close\r\n");
        } else if (version_ == 10) {
            head_.append("Connection: keep-alive\r\n");
        }
        head_.append("\r\n");

        std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::const_buffer()};
        if (!no_body && !head_request_) {
            buffers[1] = asio::buffer(resp_.Body());
        }
        asio::async_write(
            stream_, buffers,
            [self = this->shared_from_this()](error_code ec, std::size_t) { self->onWritten(ec); });
    }

    void onWritten(error_code ec) {
        if (ec || phase_ == Phase::kClosed) {
            finish();
            return;
        }
        if (close_after_) {
            closeGracefully();
            return;
        }
        releaseBody();
        req_ = Request();
        resp_ = Response();
        parser_.reset();
        head_ = std::string();
        first_request_ = false;
        if (buffer_.size() == 0) {
            // Idle keep-alive connections hold no buffer.
            buffer_.shrink_to_fit();
        }
        readRequest();
    }

    // Closing with request bytes unread would make the kernel answer them with a reset, which can
    // destroy our answer in flight; so the sending side is shut and the rest read and dropped.
    void closeGracefully() {
        if (body_ != Body::kUnread && body_ != Body::kBroken && buffer_.size() == 0) {
            finish();
            return;
        }
        phase_ = Phase::kClosing;
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
        buffer_.consume(buffer_.size());
        armTimer(SteadyClock::now() + kLinger);
        lingerRead();
    }

    void lingerRead() {
        socket().async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](
                                                            error_code ec, std::size_t size) {
            self->lingered_ += size;
            if (ec || self->lingered_ > kMaxLinger) {
                self->finish();
                return;
            }
            self->lingerRead();
        });
    }

    void finish() {
        if (phase_ == Phase::kClosed) {
            return;
        }
        phase_ = Phase::kClosed;
        watching_ = false;
        timer_.cancel();
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
        cancel_.Cancel();
    }

    Server::Impl& server_;
    asio::io_context& context_;
    Stream stream_;
    asio::steady_timer timer_;
    boost::beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    platform::CancelSource cancel_;
    const std::string peer_;

    Phase phase_ = Phase::kIdle;
    Body body_ = Body::kNone;
    // Why a body read ahead could not be read (a time-out, a malformed chunk): the handler's
    // ReadBody gets it.
    std::optional<platform::Error> body_error_;
    // What this connection's body read ahead counts in the server's total.
    std::size_t charged_ = 0;
    SteadyClock::time_point request_start_;
    std::uint64_t exchange_ = 0;
    std::size_t lingered_ = 0;
    int version_ = 11;
    bool first_request_ = true;
    bool keep_alive_ = false;
    bool expect_continue_ = false;
    bool continue_sent_ = false;
    bool head_request_ = false;
    bool timed_out_ = false;
    bool watching_ = false;
    bool close_after_ = false;

    Request req_;
    Response resp_;
    std::string head_;
};

}  // namespace

// ---- Server ----

platform::Status Server::Impl::start(Listener listener) {
    if (started) {
        return platform::Error::New("http: server already started");
    }
    raiseOpenFileLimit();
    acceptor = std::make_unique<tcp::acceptor>(*contexts[0]);
    accept_retry = std::make_unique<asio::steady_timer>(*contexts[0]);
    error_code ec;
    const bool ipv6 = listener.IPv6();
    acceptor->assign(ipv6 ? tcp::v6() : tcp::v4(), listener.Release(), ec);
    if (ec) {
        return platform::Error::New("http: listener: " + lowerFirst(ec.message()));
    }
    started = true;
    for (auto& context : contexts) {
        guards.push_back(asio::make_work_guard(*context));
        threads.emplace_back([context = context.get()] {
            for (;;) {
                try {
                    context->run();
                    return;
                } catch (const std::exception& failure) {
                    std::fprintf(stderr, "aviso: http: %s\n", failure.what());
                }
            }
        });
    }
    asio::post(*contexts[0], [this] { accept(); });
    return {};
}

void Server::Impl::accept() {
    asio::io_context& target = *contexts[next_context++ % contexts.size()];
    acceptor->async_accept(target, [this, &target](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
            return;
        }
        if (ec) {
            // Out of descriptors or memory: back off instead of spinning on the error.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory) {
                accept_backoff =
                    std::min(std::chrono::milliseconds(1000),
                             std::max(std::chrono::milliseconds(5), accept_backoff * 2));
                accept_retry->expires_after(accept_backoff);
                accept_retry->async_wait([this](error_code wait_ec) {
                    if (!wait_ec) {
                        accept();
                    }
                });
                return;
            }
            accept();
            return;
        }
        accept_backoff = std::chrono::milliseconds(0);
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const auto endpoint = socket.remote_endpoint(ignored);
        std::string peer = formatPeer(endpoint);
        if (tls) {
            using TLSStream = asio::ssl::stream<tcp::socket>;
            auto connection = std::make_shared<Connection<TLSStream>>(
                *this, target, TLSStream(std::move(socket), *tls), std::move(peer));
            registerConnection(connection);
            asio::post(target, [connection] { connection->Start(); });
        } else {
            auto connection = std::make_shared<Connection<tcp::socket>>(
                *this, target, std::move(socket), std::move(peer));
            registerConnection(connection);
            asio::post(target, [connection] { connection->Start(); });
        }
        accept();
    });
}

void Server::Impl::stopAccepting() {
    if (!acceptor) {
        return;
    }
    std::promise<void> closed;
    asio::post(*contexts[0], [this, &closed] {
        error_code ignored;
        acceptor->close(ignored);
        accept_retry->cancel();
        closed.set_value();
    });
    closed.get_future().wait();
}

std::vector<std::shared_ptr<ConnectionBase>> Server::Impl::liveConnections() {
    std::vector<std::shared_ptr<ConnectionBase>> live;
    std::lock_guard lock(connections_mu);
    for (const auto& entry : connections) {
        if (auto connection = entry.second.lock()) {
            live.push_back(std::move(connection));
        }
    }
    return live;
}

void Server::Impl::stop() {
    if (stopped) {
        return;
    }
    stopped = true;
    shutting_down.store(true, std::memory_order_release);
    if (started) {
        stopAccepting();
        for (auto& connection : liveConnections()) {
            asio::post(connection->Context(), [connection] { connection->Abort(); });
        }
    }
    cancel.Cancel();
    // Handlers finish while the I/O threads still run, so their body reads and answers complete
    // (with errors, the sockets being closed) instead of waiting forever.
    pool.reset();
    guards.clear();
    for (auto& context : contexts) {
        context->stop();
    }
    for (auto& thread : threads) {
        thread.join();
    }
    accept_retry.reset();
    acceptor.reset();
}

Server::Server(Router router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), options)) {}

Server::~Server() { impl_->stop(); }

platform::Status Server::Start(Listener listener) { return impl_->start(std::move(listener)); }

platform::Status Server::StartTLS(Listener listener,
                                  const std::string& cert_file,
                                  const std::string& key_file) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    // TLS 1.2 and 1.3 only. In TLS 1.2 only ephemeral ECDH key exchange (forward secrecy) with AEAD
    // ciphers, in our order rather than the client's, so an old client cannot pick a weaker one.
    // TLS 1.3 suites are all of that kind and keep OpenSSL's defaults.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(
        native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(native, kTLS12Ciphers) != 1) {
        return platform::Error::New("http: OpenSSL no acepta la lista de cifrados TLS 1.2");
    }
    error_code ec;
    context->use_certificate_chain_file(cert_file, ec);
    if (ec) {
        return platform::Error::New("http: no pude leer el certificado TLS " + cert_file + ": " +
                                    lowerFirst(ec.message()));
    }
    context->use_private_key_file(key_file, asio::ssl::context::pem, ec);
    if (ec) {
        return platform::Error::New("http: no pude leer la clave TLS " + key_file + ": " +
                                    lowerFirst(ec.message()));
    }
    impl_->tls = std::move(context);
    return impl_->start(std::move(listener));
}

platform::Status Server::Shutdown(std::chrono::steady_clock::duration grace) {
    Impl& impl = *impl_;
    if (!impl.started || impl.stopped) {
        return {};
    }
    const auto deadline = SteadyClock::now() + grace;
    impl.shutting_down.store(true, std::memory_order_release);
    impl.stopAccepting();
    for (auto& connection : impl.liveConnections()) {
        asio::post(connection->Context(), [connection] { connection->CloseIfIdle(); });
    }
    std::unique_lock lock(impl.connections_mu);
    if (impl.connections_done.wait_until(lock, deadline,
                                         [&impl] { return impl.connections.empty(); })) {
        return {};
    }
    lock.unlock();
    impl.cancel.Cancel();
    return platform::ErrDeadlineExceeded;
}

// ---- Listener ----

namespace {

// Splits "host:port", "[v6]:port" or ":port".
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
    if (!address.empty() && address.front() == '[') {
        const auto close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() ||
            address[close + 1] != ':') {
            return false;
        }
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
        return true;
    }
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || address.find(':') != colon) {
        return false;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    return true;
}

}  // namespace

platform::Result<Listener> Listener::Open(std::string_view address) {
    const std::string text(address);
    std::string host;
    std::string port;
    if (!splitHostPort(address, host, port)) {
        return platform::Error::New("listen tcp: address " + text + ": missing port in address");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                   port.empty() ? "0" : port.c_str(), &hints, &found);
    if (lookup != 0) {
        if (lookup == EAI_SERVICE) {
            return platform::Error::New("listen tcp: lookup tcp/" + port + ": unknown port");
        }
        if (lookup == EAI_NONAME) {
            return platform::Error::New("listen tcp: lookup " + host + ": no such host");
        }
        return platform::Error::New("listen tcp: lookup " + host + ": " +
                                    lowerFirst(gai_strerror(lookup)));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(found, &freeaddrinfo);
    // Every interface: one IPv6 socket that also takes IPv4. A named host: its IPv4 address first.
    const int preferred = host.empty() ? AF_INET6 : AF_INET;
    std::vector<const addrinfo*> candidates;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == preferred) {
            candidates.insert(candidates.begin(), entry);
        } else if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) {
            candidates.push_back(entry);
        }
    }
    std::string failure = "listen tcp " + text + ": no usable address";
    for (const addrinfo* entry : candidates) {
        const int fd = ::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failure = "listen tcp " + text + ": socket: " + errnoText(errno);
            continue;
        }
        const int yes = 1;
        const int no = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (entry->ai_family == AF_INET6 && host.empty()) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        }
        if (::bind(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
            const int err = errno;
            failure = "listen tcp " + text + ": bind: " + errnoText(err);
            ::close(fd);
            // An address in use stays in use whatever the family: report it as is.
            if (err == EADDRINUSE) {
                break;
            }
            continue;
        }
        if (::listen(fd, SOMAXCONN) != 0) {
            failure = "listen tcp " + text + ": listen: " + errnoText(errno);
            ::close(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
        const std::uint16_t bound_port =
            bound.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
        return Listener(fd, bound_port, bound.ss_family == AF_INET6);
    }
    return platform::Error::New(failure);
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), ipv6_(other.ipv6_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
        ipv6_ = other.ipv6_;
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int Listener::Release() { return std::exchange(fd_, -1); }

}  // namespace telvora::platform::http
