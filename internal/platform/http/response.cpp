/*
 * Builds the headers, cookies and plain-text errors of a response. SetHeader removes all lines of
 * a name before adding its own, while AddHeader keeps them, which lets SetCookie send several
 * Set-Cookie lines. FormatCookie filters the value and then writes the attributes that are set, in
 * a fixed order. NotFound goes through Error, which sets two headers, the status and the body
 * together.
 */
#include "internal/platform/http/response.h"

#include <ctime>

namespace telvora::platform::http {

namespace {

// Cookie values may not hold control characters, quotes, semicolons or backslashes; those bytes
// are dropped rather than letting a value end the header early.
bool validCookieValueByte(unsigned char c) {
    // Bytes from 0x7f up fail as well, so a UTF-8 "é" disappears whole; such text must be encoded
    // beforehand to survive.
    return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string sanitizeCookieValue(std::string_view value) {
    std::string clean;
    clean.reserve(value.size() + 2);
    for (const char c : value) {
        if (validCookieValueByte(static_cast<unsigned char>(c))) {
            clean.push_back(c);
        }
    }
    // Quotes inside the value are already gone, so the added pair is the only one, and
    // Request::Cookie strips it again.
    if (clean.find_first_of(" ,") != std::string::npos) {
        return '"' + clean + '"';
    }
    return clean;
}

std::string formatHTTPTime(Time time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(time));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    // The epoch gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters, which fits the buffer. Day
    // and month names follow the process's C locale, so that must keep the English names.
    const std::size_t size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text, size);
}

}  // namespace

std::string FormatCookie(const Cookie& cookie) {
    std::string line = cookie.name;
    line.append("=").append(sanitizeCookieValue(cookie.value));
    if (!cookie.path.empty()) {
        line.append("; Path=").append(cookie.path);
    }
    if (!cookie.domain.empty()) {
        line.append("; Domain=").append(cookie.domain);
    }
    if (cookie.expires) {
        line.append("; Expires=").append(formatHTTPTime(*cookie.expires));
    }
    if (cookie.max_age) {
        // A max_age of -5 is written as 0. An unset one writes no attribute, which is different:
        // the cookie is then not told to expire at once.
        line.append("; Max-Age=").append(std::to_string(*cookie.max_age > 0 ? *cookie.max_age : 0));
    }
    if (cookie.http_only) {
        line.append("; HttpOnly");
    }
    if (cookie.secure) {
        line.append("; Secure");
    }
    switch (cookie.same_site) {
        case SameSite::kUnset:
            break;
        case SameSite::kLax:
            line.append("; SameSite=Lax");
            break;
        case SameSite::kStrict:
            line.append("; SameSite=Strict");
            break;
        case SameSite::kNone:
            line.append("; SameSite=None");
            break;
    }
    return line;
}

void Response::SetHeader(std::string_view name, std::string value) {
    // The name must not be a view into this response's own headers, since they are erased here
    // before it is copied.
    DelHeader(name);
    headers_.emplace_back(std::string(name), std::move(value));
}

void Response::AddHeader(std::string_view name, std::string value) {
    headers_.emplace_back(std::string(name), std::move(value));
}

void Response::DelHeader(std::string_view name) {
    std::erase_if(headers_, [name](const auto& entry) { return EqualFold(entry.first, name); });
}

// The view is good only until the headers next change.
std::string_view Response::Header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
        if (EqualFold(key, name)) {
            return value;
        }
    }
    return {};
}

std::vector<std::string_view> Response::HeaderValues(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : headers_) {
        if (EqualFold(key, name)) {
            values.emplace_back(value);
        }
    }
    return values;
}

// Replaces any body written so far, but headers other than these two stay as the handler left
// them.
void Error(Response& response, int status, std::string_view text) {
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.SetHeader("X-Content-Type-Options", "nosniff");
    response.SetStatus(status);
    std::string body(text);
    body.push_back('\n');
    response.SetBody(std::move(body));
}

void NotFound(Response& response) { Error(response, 404, "404 page not found"); }

}  // namespace telvora::platform::http
