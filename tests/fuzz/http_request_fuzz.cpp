// libFuzzer target for the HTTP server's request parsing: each input is sent as it is over a new
// loopback connection to a server running in this process, then the connection is half-closed and
// everything the server answers is read. Any bytes must be answered or refused without a crash or
// a sanitizer report, and whatever comes back must be HTTP/1.1 answers. Handlers read the body,
// skip it, or run inline, so the body paths (read ahead, read late, drained, chunked) all run.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/http/server.h"

namespace {

namespace http = telvora::platform::http;

std::uint16_t g_port = 0;
// Lives until the process ends.
http::Server* g_server = nullptr;

http::Router router() {
    http::Router router;
    router.Handle("/", [](http::Request& request, http::Response& response) {
        auto body = request.ReadBody(4096);
        std::string text = request.Method() + " " + request.Path() + " " + request.QueryValue("q") +
                           " " + request.Cookie("tv_session").value_or("-");
        for (const std::string_view value : request.HeaderValues("X-Forwarded-For")) {
            text.append(" ").append(value);
        }
        if (!body) {
            http::Error(response, 400, body.error().Text());
            return;
        }
        response.SetBody(text + " [" + *body + "]");
    });
    router.Handle(
        "/late/",
        [](http::Request& request, http::Response& response) {
            auto body = request.ReadBody(1 << 20);
            response.SetBody(body ? std::to_string(body->size()) : body.error().Text());
        },
        0);
    router.Handle("/skip", [](http::Request&, http::Response& response) {
        response.SetBody("body left unread");
    });
    router.HandleInline("/healthz",
                        [](http::Request&, http::Response& response) { response.SetBody("ok\n"); });
    return router;
}

// Starts the server once for the whole run.
void start() {
    auto listener = http::Listener::Open("127.0.0.1:0");
    if (!listener) {
        std::abort();
    }
    g_port = listener->Port();
    http::ServerOptions options;
    options.read_header_timeout = std::chrono::seconds(2);
    options.read_timeout = std::chrono::seconds(3);
    options.idle_timeout = std::chrono::seconds(2);
    options.max_header_bytes = 8 * 1024;
    options.io_threads = 1;
    options.max_workers = 8;
    options.handler_timeout = std::chrono::seconds(2);
    g_server = new http::Server(router(), options);
    if (!g_server->Start(std::move(*listener))) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    timeval timeout{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(g_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connection that cannot be made (ports still in TIME_WAIT on a long run) tests nothing.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0;
    }
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t wrote = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (wrote <= 0) {
            break;  // the server may close early, having refused what it read
        }
        sent += static_cast<std::size_t>(wrote);
    }
    ::shutdown(fd, SHUT_WR);
    std::string received;
    char chunk[4096];
    while (true) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            break;
        }
        received.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // A reset (the server closed with input unread) may cut what arrived, never what it begins
    // with.
    constexpr std::string_view kStatusLine = "HTTP/1.1 ";
    const std::size_t compared = std::min(received.size(), kStatusLine.size());
    if (std::string_view(received).substr(0, compared) != kStatusLine.substr(0, compared)) {
        std::abort();
    }
    return 0;
}
