/*
 * Speaks just enough HTTP/1.1 to POST over one blocking TCP socket and parse the answer by hand.
 * Post builds the whole request as one string and tries it on the open connection; with none open,
 * or if that try fails, it connects and sends again. The exchange writes the request, reads up to
 * the blank line after the headers, then takes the body by chunk sizes or by length. The socket
 * and the leftover bytes in pending_ belong together: they are dropped together, so bytes of one
 * connection never start an answer on the next.
 */
#include "tools/agentsim/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace telvora::agentsim {
namespace {

using platform::Error;
using platform::Result;
using platform::Status;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Reads errno, so call it straight after the failing call, before another one can overwrite it.
Error systemError(std::string_view what) {
    return Error::New(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Result<BaseURL> ParseBaseURL(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (!url.starts_with(kScheme)) {
        return Error::New("only http:// base URLs are supported: " + std::string(url));
    }
    url.remove_prefix(kScheme.size());
    BaseURL base;
    const auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    if (slash != std::string_view::npos) {
        base.prefix = std::string(url.substr(slash));
        // Post joins prefix and path directly, so a path starting with "/" must not meet another
        // slash here. A lone "/" becomes an empty prefix.
        while (!base.prefix.empty() && base.prefix.back() == '/') {
            base.prefix.pop_back();
        }
    }
    const auto colon = authority.rfind(':');
    // A last colon with a "]" after it lies inside a bracketed IPv6 address: "[::1]" has no port
    // and gets 80.
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        base.host = std::string(authority.substr(0, colon));
        base.port = std::string(authority.substr(colon + 1));
    } else {
        base.host = std::string(authority);
        base.port = "80";
    }
    if (base.host.size() > 1 && base.host.front() == '[' && base.host.back() == ']') {
        base.host = base.host.substr(1, base.host.size() - 2);
    }
    if (base.host.empty() || base.port.empty()) {
        return Error::New("bad base URL");
    }
    return base;
}

Client::Client(BaseURL base, std::chrono::milliseconds timeout)
    : base_(std::move(base)), timeout_(timeout) {}

Client::~Client() { disconnect(); }

// Can be called repeatedly: fd_ at -1 means no connection, and Post relies on that to decide
// whether to connect.
void Client::disconnect() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    pending_.clear();
}

// Tries the resolved addresses in order and keeps the first that connects; if none does, the last
// failure is returned. It overwrites fd_, so the old socket must be closed first.
Status Client::connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(base_.host.c_str(), base_.port.c_str(), &hints, &found);
        rc != 0) {
        return Error::New(std::string("resolve: ") + ::gai_strerror(rc));
    }
    Status outcome = Error::New("connect: no address");
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        const int fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            outcome = systemError("socket");
            continue;
        }
        // Splits the timeout into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. It
        // limits each blocking call, not the whole exchange, and zero means waiting without limit.
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(timeout_.count() / 1000);
        limit.tv_usec = static_cast<suseconds_t>((timeout_.count() % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
            fd_ = fd;
            outcome = {};
            break;
        }
        // The error text is taken before close, which may change errno.
        outcome = systemError("connect");
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return outcome;
}

// Success means at least one byte was appended. The end of the stream is an error because callers
// ask only while an answer is still incomplete. An expired receive timeout also ends up here as a
// "recv" error.
Status Client::readMore(std::string& buffer) {
    char chunk[16384];
    while (true) {
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got > 0) {
            buffer.append(chunk, static_cast<std::size_t>(got));
            return {};
        }
        if (got == 0) {
            return Error::New("connection closed by the server");
        }
        if (errno != EINTR) {
            return systemError("recv");
        }
    }
}

// Needs an open fd_. After an error the position in the stream is unknown, so Post disconnects
// instead of reusing the socket.
Result<Answer> Client::exchange(const std::string& request) {
    std::size_t sent = 0;
    while (sent < request.size()) {
        // One send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed connection into an error instead of a SIGPIPE that would end the process.
        const ssize_t wrote =
            ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return systemError("send");
        }
        sent += static_cast<std::size_t>(wrote);
    }

    std::string buffer = std::move(pending_);
    pending_.clear();
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (Status more = readMore(buffer); !more) {
            return more.error();
        }
    }
    // A view into buffer, which must stay unchanged while the headers are parsed; later reads go
    // into the separate copy in rest.
    const std::string_view head(buffer.data(), head_end);
    Answer answer;
    // Twelve characters reach exactly to the end of "HTTP/1.1 200", whose status digits start at
    // offset 9.
    if (!head.starts_with("HTTP/1.") || head.size() < 12) {
        return Error::New("malformed answer");
    }
    answer.status = std::atoi(std::string(head.substr(9, 3)).c_str());

    // With neither a length nor chunked encoding announced, the body is taken as empty.
    std::size_t length = 0;
    bool chunked = false;
    bool close_after = false;
    std::size_t line_start = head.find("\r\n");
    while (line_start != std::string_view::npos && line_start < head.size()) {
        line_start += 2;
        std::size_t line_end = head.find("\r\n", line_start);
        // The head was cut before the blank line, so its last header has no CRLF of its own.
        if (line_end == std::string_view::npos) {
            line_end = head.size();
        }
        const std::string_view line = head.substr(line_start, line_end - line_start);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string name = lower(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            if (name == "content-length") {
                length = std::stoul(std::string(value));
            } else if (name == "transfer-encoding") {
                chunked = lower(value).find("chunked") != std::string::npos;
            } else if (name == "connection") {
                close_after = lower(value) == "close";
            }
        }
        line_start = line_end;
    }

    std::string rest = buffer.substr(head_end + 4);
    if (chunked) {
        // Sizes in hex, each chunk followed by CRLF, ending with a zero-size chunk.
        std::size_t at = 0;
        // For "5 CRLF hello CRLF 0 CRLF CRLF", the first round finds size_end 1 and size 5, waits
        // for 10 bytes, copies from offset 3 and moves to 10. The zero-size chunk then ends at 15.
        while (true) {
            std::size_t size_end;
            while ((size_end = rest.find("\r\n", at)) == std::string::npos) {
                if (Status more = readMore(rest); !more) {
                    return more.error();
                }
            }
            const std::size_t size = std::stoul(rest.substr(at, size_end - at), nullptr, 16);
            while (rest.size() < size_end + 2 + size + 2) {
                if (Status more = readMore(rest); !more) {
                    return more.error();
                }
            }
            answer.body.append(rest, size_end + 2, size);
            at = size_end + 2 + size + 2;
            if (size == 0) {
                break;
            }
        }
        pending_ = rest.substr(at);
    } else {
        while (rest.size() < length) {
            if (Status more = readMore(rest); !more) {
                return more.error();
            }
        }
        answer.body = rest.substr(0, length);
        pending_ = rest.substr(length);
    }
    // Closing now makes the next Post connect afresh instead of writing to a connection the server
    // is ending.
    if (close_after) {
        disconnect();
    }
    return answer;
}

Result<Answer> Client::Post(std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view body) {
    std::string request = "POST " + base_.prefix + std::string(path) +
                          " HTTP/1.1\r\nHost: " + base_.host + ":" + base_.port + "\r\n";
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request.append(body);

    // A reused connection may have been closed by the server's idle limit: try a fresh one once.
    if (fd_ >= 0) {
        // Any failed exchange leads to the second try, not only a closed connection. A failure on
        // the fresh connection is final.
        auto answer = exchange(request);
        if (answer) {
            return answer;
        }
        disconnect();
    }
    if (Status connected = connect(); !connected) {
        return connected.error();
    }
    auto answer = exchange(request);
    if (!answer) {
        // A half-read answer left on the socket would be taken for the answer to the next request.
        disconnect();
    }
    return answer;
}

}  // namespace telvora::agentsim
