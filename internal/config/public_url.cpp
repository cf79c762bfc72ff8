#include "internal/config/public_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>

namespace telvora::config {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The strict URL grammar takes only ASCII, but a source may be written with UTF-8 in its host or
// path; escaping those bytes lets it parse, and decoding gives them back.
std::string escapeNonASCII(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
    return out;
}

std::string unparsable(std::string_view source) {
    const auto separator = source.find("://");
    if (separator == std::string_view::npos || separator == 0) {
        return std::string(kEllipsis);
    }
    std::string out(source.substr(0, separator));
    out += "://";
    out += kEllipsis;
    return out;
}

}  // namespace

std::string PublicURL(std::string_view source) {
    const std::string escaped = escapeNonASCII(source);
    const auto parsed = boost::urls::parse_uri(escaped);
    if (!parsed) {
        return unparsable(source);
    }
    const boost::urls::url_view& url = *parsed;
    // Boost.URL 1.81 lets a path without a leading "/" follow the authority ("host:12ab" reads as
    // port 12 and path "ab"); that is not a URL, and its text must not leak as a path.
    const std::string_view encoded_path = url.encoded_path();
    if (!encoded_path.empty() && encoded_path.front() != '/') {
        return unparsable(source);
    }
    // Its encoded_host_and_port() decodes to the host alone, so host and port are joined here.
    std::string host_and_port = url.encoded_host().decode();
    if (url.has_port()) {
        host_and_port += ':';
        host_and_port += url.port();
    }
    if (host_and_port.empty()) {
        return unparsable(source);
    }
    std::string out;
    for (const char c : url.scheme()) {
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out += "://";
    // Credentials are dropped; only a bare "@" (nothing before it) is kept, as it tells a
    // listening source from a calling one and reveals nothing.
    if (url.has_userinfo() && url.encoded_userinfo().empty()) {
        out += '@';
    }
    out += host_and_port;
    out += url.path();
    if (out.back() == '/') {
        out.pop_back();
    }
    return out;
}

}  // namespace telvora::config
