// What a handler answers: status, headers, cookies and a body held in memory.
// Plain C++ only (no Beast or Asio); the server writes it to the wire after the handler returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/request.h"
#include "internal/platform/times.h"

namespace telvora::platform::http {

enum class SameSite { kUnset, kLax, kStrict, kNone };

struct Cookie {
    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    // Max-Age in seconds when set; zero or less tells the browser to delete the cookie now.
    std::optional<long long> max_age;
    std::optional<Time> expires;
    bool http_only = false;
    bool secure = false;
    SameSite same_site = SameSite::kUnset;
};

// The Set-Cookie value of a cookie ("name=value; Path=/; Max-Age=60; HttpOnly; SameSite=Lax").
std::string FormatCookie(const Cookie& cookie);

class Response {
public:
    int Status() const { return status_; }
    void SetStatus(int status) { status_ = status; }

    // Header names compare without regard to case.
    void SetHeader(std::string_view name, std::string value);
    void AddHeader(std::string_view name, std::string value);
    void DelHeader(std::string_view name);
    std::string_view Header(std::string_view name) const;
    std::vector<std::string_view> HeaderValues(std::string_view name) const;
    const HeaderList& Headers() const { return headers_; }

    void SetCookie(const Cookie& cookie) { AddHeader("Set-Cookie", FormatCookie(cookie)); }

    std::string& Body() { return body_; }
    const std::string& Body() const { return body_; }
    void SetBody(std::string body) { body_ = std::move(body); }
    void Write(std::string_view text) { body_.append(text); }

private:
    int status_ = 200;
    HeaderList headers_;
    std::string body_;
};

// The plain-text error answer: status, the text and a newline, text/plain, nosniff.
void Error(Response& response, int status, std::string_view text);
// 404 "404 page not found".
void NotFound(Response& response);

}  // namespace telvora::platform::http
