// Handlers and the router that picks one by path.
// Plain C++ only (no Beast or Asio).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"

namespace telvora::platform::http {

// A handler answers one request. Middleware is a function that takes a Handler and returns one.
using Handler = std::function<void(Request&, Response&)>;

// The first step of a route's handling, run on the I/O thread before the request goes to a
// worker; it must never block. It answers the request and returns true, or returns false to leave
// the request to the handler, to which it may attach what it found.
using Screen = std::function<bool(Request&, Response&)>;

// Patterns: "/x" matches that exact path only; "/x/" matches "/x/" and every path under it; "/"
// catches every path that no other pattern claims. The longest matching pattern wins. A path with
// "." or ".." segments or doubled slashes is redirected (301) to its clean form, and "/x" to "/x/"
// when only the subtree is registered.
class Router {
public:
    // A body up to this size is read by the server before the handler is called.
    static constexpr std::size_t kDefaultReadAhead = 64 * 1024;

    struct Route {
        Handler handler;
        // Runs on the I/O thread instead of the worker pool: only for handlers that never block.
        bool runs_inline = false;
        // A request body up to this size is read on the I/O threads, however slowly the client
        // sends it, and the handler is called once it is all there: a slow client never holds a
        // worker. A larger body is read when the handler asks for it, on the handler's thread.
        std::size_t read_ahead = kDefaultReadAhead;
        // When set, runs first (routes on the worker pool only).
        Screen screen = nullptr;
    };

    // The handler may block (database calls): it runs on the server's worker pool once the body
    // (up to read_ahead bytes) has arrived.
    void Handle(const std::string& pattern,
                Handler handler,
                std::size_t read_ahead = kDefaultReadAhead);
    // The handler never blocks (a fixed answer such as /healthz, or an embedded file): it runs on
    // the I/O thread, saving two thread hand-offs per request and never waiting for a worker. It
    // may read a body only up to kDefaultReadAhead.
    void HandleInline(const std::string& pattern, Handler handler);
    // The handler may block, and anyone may send the request in any number (a login): screen
    // answers on the I/O thread what it can without waiting (refusals), so that a flood of such
    // requests costs no hand-off to a worker and back.
    void HandleScreened(const std::string& pattern, Screen screen, Handler handler);

    // The route for the request; never null (an unmatched path gets a 404 route).
    const Route& Match(const Request& request) const;

    // A router is itself a handler, so route tables nest.
    void operator()(Request& request, Response& response) const {
        Match(request).handler(request, response);
    }

private:
    void add(const std::string& pattern, Route route);

    std::unordered_map<std::string, Route> exact_;
    // Subtree patterns, longest first.
    std::vector<std::pair<std::string, Route>> subtrees_;
};

// The path with "." and ".." segments resolved and doubled slashes folded; a trailing slash stays.
std::string CleanPath(std::string_view path);

}  // namespace telvora::platform::http
