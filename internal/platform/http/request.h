// What a handler sees of one HTTP request: method, path, query, headers, cookies, peer, body.
// Plain C++ only (no Beast or Asio), so handlers and their tests compile without the server.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace telvora::platform::http {

// ReadBody's answer when the body is longer than the handler's limit.
inline const platform::Error ErrBodyTooLarge =
    platform::Error::Sentinel("http: request body too large");

// Where a request body comes from: the connection, or a fixed text (tests).
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads the whole body, refusing it with ErrBodyTooLarge when it is longer than limit.
    virtual platform::Result<std::string> Read(std::size_t limit) = 0;
    // True when Read would answer at once, without waiting for the client.
    virtual bool AtHand() const = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Request {
public:
    Request();
    ~Request();
    Request(Request&&) noexcept;
    Request& operator=(Request&&) noexcept;

    const std::string& Method() const { return method_; }
    // The path as received, without the query.
    const std::string& Path() const { return path_; }
    // The query as received, without the "?".
    const std::string& RawQuery() const { return raw_query_; }
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    int Version() const { return version_; }

    // The first decoded value of the query parameter, or empty.
    std::string QueryValue(std::string_view name) const;
    // Every decoded value of the query parameter, in order.
    std::vector<std::string> QueryValues(std::string_view name) const;
    bool HasQuery(std::string_view name) const;

    // Header names compare without regard to case. Header gives the first line's value or empty;
    // HeaderValues every line's value, in the order received.
    std::string_view Header(std::string_view name) const;
    std::vector<std::string_view> HeaderValues(std::string_view name) const;
    const HeaderList& Headers() const { return headers_; }

    // The value of the first cookie of that name over all Cookie lines; absent when none.
    std::optional<std::string> Cookie(std::string_view name) const;

    // The peer as "ip:port" ("[ip]:port" for IPv6), and its ip alone.
    const std::string& RemoteAddr() const { return remote_addr_; }
    const std::string& RemoteIP() const { return remote_ip_; }
    bool TLS() const { return tls_; }

    // Cancelled when the client goes away or the server gives up on the request at shutdown.
    const platform::Context& Ctx() const { return ctx_; }

    // Reads the whole body through the handler's own limit. A body over the limit is
    // ErrBodyTooLarge; once read, a further call gives an empty text.
    platform::Result<std::string> ReadBody(std::size_t limit);
    // True when ReadBody would answer at once: the body was read ahead, or there is none.
    bool BodyAtHand() const { return !body_ || body_->AtHand(); }

    // A slot per type, so middleware can hand a value (the logged-in user) to the handler.
    template <class T>
    void Attach(std::shared_ptr<const T> value) {
        attach(typeKey<T>(), std::static_pointer_cast<const void>(std::move(value)));
    }
    template <class T>
    const T* Attached() const {
        return static_cast<const T*>(attached(typeKey<T>()));
    }

    // Building a request: the server does it from the wire; tests do it by hand.
    void SetMethod(std::string method) { method_ = std::move(method); }
    // Splits an origin-form target ("/path?query") into path and raw query.
    void SetTarget(std::string_view target);
    void SetVersion(int version) { version_ = version; }
    void AddHeader(std::string name, std::string value);
    // "ip:port" or "[ip]:port"; the ip is taken from it.
    void SetRemoteAddr(std::string addr);
    void SetTLS(bool tls) { tls_ = tls; }
    void SetContext(platform::Context ctx) { ctx_ = std::move(ctx); }
    // A body that is already in memory.
    void SetBody(std::string body);
    void SetBodySource(std::shared_ptr<BodySource> source) { body_ = std::move(source); }

private:
    template <class T>
    static const void* typeKey() {
        static const char key = 0;
        return &key;
    }
    void attach(const void* key, std::shared_ptr<const void> value);
    const void* attached(const void* key) const;
    void parseQuery() const;

    std::string method_;
    std::string path_;
    std::string raw_query_;
    int version_ = 11;
    HeaderList headers_;
    std::string remote_addr_;
    std::string remote_ip_;
    bool tls_ = false;
    platform::Context ctx_ = platform::Context::Background();
    std::shared_ptr<BodySource> body_;
    std::vector<std::pair<const void*, std::shared_ptr<const void>>> attachments_;
    mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
};

// Case-insensitive comparison of ASCII texts (header names, tokens).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace telvora::platform::http
