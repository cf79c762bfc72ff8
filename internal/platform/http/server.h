// The HTTP/1.1 server facade: listener, router dispatch, time-outs, TLS and graceful shutdown.
// The only module that knows Beast and Asio, and only in its .cpp files: this header and the
// request, response and router headers are plain C++ so the rest of the code never parses them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/http/router.h"

namespace telvora::platform::http {

// A bound, listening TCP socket that no one serves yet. Opened early at start-up so an unusable
// address fails before the services are built.
class Listener {
public:
    // address: ":8090" (every interface), "127.0.0.1:0", "[::1]:8090", "localhost:8090".
    // Errors read like "listen tcp :8090: bind: address already in use".
    static platform::Result<Listener> Open(std::string_view address);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // The bound port (the kernel's choice for port 0).
    std::uint16_t Port() const { return port_; }
    bool IPv6() const { return ipv6_; }
    // Gives the socket to the server.
    int Release();

private:
    Listener(int fd, std::uint16_t port, bool ipv6) : fd_(fd), port_(port), ipv6_(ipv6) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
    bool ipv6_ = false;
};

// The worker threads for a process that may use `cpus` CPUs: 32 per CPU, from 64 to 512.
// Handlers mostly wait on the database, so many more than the CPUs are kept moving, but not so
// many that a burst of requests only queues on the connection pool instead of here.
std::size_t DefaultMaxWorkers(int cpus);

struct ServerOptions {
    // Headers must be complete this long after the request's first byte (or the connection's
    // start, for its first request).
    std::chrono::milliseconds read_header_timeout = std::chrono::seconds(15);
    // The whole request, body included, from the same start.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
    // How long a keep-alive connection may wait for its next request.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
    // Larger header blocks are refused with 431 and the connection closed.
    std::size_t max_header_bytes = 64 * 1024;
    // Threads doing socket I/O; 0 picks one per usable CPU, at most two.
    int io_threads = 0;
    // The worker pool for blocking handlers grows up to this many threads.
    std::size_t max_workers = 256;
    // Bodies read ahead and not yet answered may hold this much memory in all; past it, a body
    // is left for its handler to read, as a body past the route's read-ahead is.
    std::size_t max_read_ahead_bytes = 256 << 20;
    // A handler's request context ends this long after the handler starts (zero: never), so
    // database work waiting on a server that stopped answering gives up and frees its worker
    // even when the client waits forever.
    std::chrono::milliseconds handler_timeout = std::chrono::seconds(30);
};

class Server {
public:
    explicit Server(Router router, ServerOptions options = {});
    // Stops serving at once if Shutdown was not called, and waits for running handlers.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts serving plain HTTP on the listener in the background. The process's soft limit of
    // open files is raised to its hard limit first: every connection holds a descriptor.
    platform::Status Start(Listener listener);
    // Starts serving HTTPS with the PEM certificate chain and key, read now: a file that cannot be
    // read or a key that does not match is returned as an error and nothing is served.
    platform::Status StartTLS(Listener listener,
                              const std::string& cert_file,
                              const std::string& key_file);

    // Stops accepting, closes idle connections and waits up to grace for requests in progress.
    // Returns ErrDeadlineExceeded when some were still running; their contexts are then cancelled.
    platform::Status Shutdown(std::chrono::steady_clock::duration grace);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace telvora::platform::http
