/*
 * Holds one HTTP request and answers lookups on it. SetTarget splits the target into path and raw
 * query; the query is decoded only at the first lookup, into a cache that a new target clears.
 * Headers stay an ordered list that is searched from the front, and cookies are read out of that
 * list at each call. The body sits behind a BodySource, which ReadBody drops after one read. The
 * const query lookups fill the cache without a lock, so threads that share a request must not race
 * on the first one.
 */
#include "internal/platform/http/request.h"

#include <boost/url/param.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url_view.hpp>

namespace telvora::platform::http {

namespace urls = boost::urls;

namespace {

class FixedBody final : public BodySource {
public:
    explicit FixedBody(std::string body) : body_(std::move(body)) {}
    platform::Result<std::string> Read(std::size_t limit) override {
        // A body of exactly limit bytes passes; the check comes before the move, so a refused body
        // is not taken out of body_.
        if (body_.size() > limit) {
            return ErrBodyTooLarge;
        }
        return std::move(body_);
    }
    bool AtHand() const override { return true; }

private:
    std::string body_;
};

// Ignores the locale: 'Q' becomes 'q', while '-' and bytes from 0x80 up stay as they are.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

Request::Request() = default;
Request::~Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

void Request::SetTarget(std::string_view target) {
    // The cached pairs belong to the old raw query; kept, they would answer for the new target.
    query_.reset();
    // A target that fails to parse as an absolute URI falls through to the plain split below.
    if (!target.empty() && target.front() != '/' && target != "*") {
        // Absolute form ("http://host/path?q"), which proxies send; only path and query matter.
        if (auto url = urls::parse_absolute_uri(target)) {
            const std::string_view path = url->encoded_path();
            path_.assign(path.empty() ? std::string_view("/") : path);
            raw_query_.assign(std::string_view(url->encoded_query()));
            return;
        }
    }
    // Only the first "?" splits: "/a?b?c" gives the path "/a" and the query "b?c".
    const auto question = target.find('?');
    path_ = target.substr(0, question);
    raw_query_ = question == std::string_view::npos ? "" : target.substr(question + 1);
}

void Request::parseQuery() const {
    // A present but empty list marks the query as parsed, so a request without parameters is not
    // parsed again at each lookup.
    query_.emplace();
    std::string_view rest = raw_query_;
    // Pair by pair, so one malformed pair costs only itself.
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // "a=1&&b=2" gives an empty piece between the ampersands, which adds no parameter.
        if (piece.empty()) {
            continue;
        }
        if (!urls::parse_query(piece)) {
            continue;
        }
        // Valid, as just checked, so this does not throw.
        const urls::params_view params(piece, urls::encoding_opts(true));
        // The option set above turns "+" into a space, so "q=a+b%21" is stored as "q" and "a b!".
        // A piece holds no "&", so it yields a single pair.
        for (const urls::param& param : params) {
            query_->emplace_back(param.key, param.value);
        }
    }
}

// A missing parameter and one with an empty value both give an empty text; HasQuery tells them
// apart.
std::string Request::QueryValue(std::string_view name) const {
    if (!query_) {
        parseQuery();
    }
    for (const auto& [key, value] : *query_) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
    if (!query_) {
        parseQuery();
    }
    std::vector<std::string> values;
    for (const auto& [key, value] : *query_) {
        if (key == name) {
            values.push_back(value);
        }
    }
    return values;
}

bool Request::HasQuery(std::string_view name) const {
    if (!query_) {
        parseQuery();
    }
    for (const auto& entry : *query_) {
        if (entry.first == name) {
            return true;
        }
    }
    return false;
}

// The view points into headers_, so it must not be kept across AddHeader, which can move the
// strings.
std::string_view Request::Header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
        if (EqualFold(key, name)) {
            return value;
        }
    }
    return {};
}

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : headers_) {
        if (EqualFold(key, name)) {
            values.emplace_back(value);
        }
    }
    return values;
}

void Request::AddHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
}

// The header name ignores case, but the cookie name must match exactly.
std::optional<std::string> Request::Cookie(std::string_view name) const {
    for (const auto& [key, line] : headers_) {
        if (!EqualFold(key, "Cookie")) {
            continue;
        }
        std::string_view rest = line;
        while (!rest.empty()) {
            const auto semicolon = rest.find(';');
            const std::string_view part = trimSpaces(rest.substr(0, semicolon));
            rest = semicolon == std::string_view::npos ? std::string_view()
                                                       : rest.substr(semicolon + 1);
            // Splitting at the first "=" keeps later ones in the value: "t=ab==" gives "ab==". A
            // part without "=" is skipped.
            const auto equals = part.find('=');
            if (equals == std::string_view::npos || part.substr(0, equals) != name) {
                continue;
            }
            std::string_view value = part.substr(equals + 1);
            // Undoes the quotes FormatCookie puts around values with spaces or commas. The size
            // test keeps a lone quote from counting as both ends.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return std::string(value);
        }
    }
    return std::nullopt;
}

void Request::SetRemoteAddr(std::string addr) {
    remote_addr_ = std::move(addr);
    const std::string_view text = remote_addr_;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // In "[::1]:80" the bracket closes at index 4, so three characters from index 1 give
        // "::1". Without a closing bracket the rest of the text is taken.
        remote_ip_ = text.substr(1, close == std::string_view::npos ? text.npos : close - 1);
        return;
    }
    const auto colon = text.rfind(':');
    // More than one colon without brackets is a bare IPv6 address.
    if (colon == std::string_view::npos || text.find(':') != colon) {
        remote_ip_ = text;
    } else {
        remote_ip_ = text.substr(0, colon);
    }
}

void Request::SetBody(std::string body) { body_ = std::make_shared<FixedBody>(std::move(body)); }

platform::Result<std::string> Request::ReadBody(std::size_t limit) {
    if (!body_) {
        return std::string();
    }
    auto body = body_->Read(limit);
    // Dropped after a refusal too, so a call after ErrBodyTooLarge gives an empty text, not the
    // error again.
    body_.reset();
    return body;
}

// The key is the address of a static that typeKey holds per type, so a second value of one type
// replaces the first.
void Request::attach(const void* key, std::shared_ptr<const void> value) {
    for (auto& entry : attachments_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    attachments_.emplace_back(key, std::move(value));
}

// The pointer is borrowed: attaching the same type again can free what it points to.
const void* Request::attached(const void* key) const {
    for (const auto& entry : attachments_) {
        if (entry.first == key) {
            return entry.second.get();
        }
    }
    return nullptr;
}

}  // namespace telvora::platform::http
