/*
 * Picks a route by path. Patterns without a trailing slash go into a hash map, the others into a
 * list kept longest first. Match checks that the path is clean, then tries the map, then the list,
 * and ends with a fixed 404 route. Redirects and the 404 are routes too, so a caller handles every
 * result alike. Match returns references into these tables without locking, so all patterns must
 * be added before requests are served.
 */
#include "internal/platform/http/router.h"

#include <algorithm>
#include <stdexcept>

namespace telvora::platform::http {

namespace {

void redirect(Request& request, Response& response, std::string location) {
    // The raw query is carried over undecoded: "/a//b?x=1" is sent to "/a/b?x=1".
    if (!request.RawQuery().empty()) {
        location.append("?").append(request.RawQuery());
    }
    response.SetHeader("Location", std::move(location));
    response.SetStatus(301);
}

// Match returns references to this route and the two below, so they live as long as the program.
// They never block, hence runs_inline.
const Router::Route kRedirectClean{
    .handler = [](Request& request,
                  Response& response) { redirect(request, response, CleanPath(request.Path())); },
    .runs_inline = true};

const Router::Route kRedirectSubtree{
    .handler = [](Request& request,
                  Response& response) { redirect(request, response, request.Path() + "/"); },
    .runs_inline = true};

const Router::Route kNotFound{.handler = [](Request&, Response& response) { NotFound(response); },
                              .runs_inline = true};

// True when no segment is empty, "." or "..": the common case, checked without allocating.
bool isClean(std::string_view path) {
    // Starts past the leading slash, which Match has already checked.
    std::size_t start = 1;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view segment = path.substr(start, end - start);
        const bool last = end == path.size();
        // An empty last segment is just a trailing slash, so "/a/" is clean, while "/a//b" has an
        // empty segment in the middle and is not.
        if ((segment.empty() && !last) || segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

// The result always passes isClean, so a redirect to it does not lead to another clean-path
// redirect.
std::string CleanPath(std::string_view path) {
    std::vector<std::string_view> segments;
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") {
            continue;
        }
        if (segment == "..") {
            // A ".." at the root is dropped: in "/a/../../b" the first one removes "a", the second
            // finds nothing, and the result is "/b".
            if (!segments.empty()) {
                segments.pop_back();
            }
            continue;
        }
        segments.push_back(segment);
    }
    std::string clean;
    for (const auto segment : segments) {
        clean.append("/").append(segment);
    }
    const bool trailing = !path.empty() && path.back() == '/';
    // Only a literal final slash counts: "/a/./" gives "/a/", but "/a/b/.." gives "/a". With no
    // segments left the path is "/".
    if (clean.empty() || trailing) {
        clean.push_back('/');
    }
    return clean;
}

void Router::Handle(const std::string& pattern, Handler handler, std::size_t read_ahead) {
    add(pattern, Route{.handler = std::move(handler), .read_ahead = read_ahead});
}

void Router::HandleInline(const std::string& pattern, Handler handler) {
    add(pattern, Route{.handler = std::move(handler), .runs_inline = true});
}

void Router::HandleScreened(const std::string& pattern, Screen screen, Handler handler) {
    add(pattern, Route{.handler = std::move(handler), .screen = std::move(screen)});
}

void Router::add(const std::string& pattern, Route route) {
    // A malformed or repeated pattern is a bug in the route table, found at start-up.
    if (pattern.empty() || pattern.front() != '/') {
        throw std::invalid_argument("http: invalid pattern " + pattern);
    }
    // The two kinds live in separate tables, so "/x" and "/x/" can both be registered.
    if (pattern.back() != '/') {
        if (!exact_.emplace(pattern, std::move(route)).second) {
            throw std::invalid_argument("http: pattern registered twice: " + pattern);
        }
        return;
    }
    const auto same = [&pattern](const auto& entry) { return entry.first == pattern; };
    if (std::any_of(subtrees_.begin(), subtrees_.end(), same)) {
        throw std::invalid_argument("http: pattern registered twice: " + pattern);
    }
    subtrees_.emplace_back(pattern, std::move(route));
    // Match takes the first subtree that fits, so "/a/b/" must stand before "/a/".
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

const Router::Route& Router::Match(const Request& request) const {
    const std::string& path = request.Path();
    if (path.empty() || path.front() != '/') {
        return kNotFound;
    }
    // CONNECT skips this redirect, but its path still goes through the lookups below.
    if (request.Method() != "CONNECT" && !isClean(path)) {
        return kRedirectClean;
    }
    if (const auto exact = exact_.find(path); exact != exact_.end()) {
        return exact->second;
    }
    for (const auto& [pattern, route] : subtrees_) {
        // The path "/x" meets the pattern "/x/" here. Being longer, that pattern comes before "/",
        // so the redirect wins over the catch-all; an exact "/x" was already found above.
        if (path.size() + 1 == pattern.size() && pattern.compare(0, path.size(), path) == 0) {
            return kRedirectSubtree;
        }
        // The pattern's own trailing slash makes the prefix end at a segment: "/x/" fits "/x/y"
        // but not "/xy".
        if (path.compare(0, pattern.size(), pattern) == 0) {
            return route;
        }
    }
    return kNotFound;
}

}  // namespace telvora::platform::http
